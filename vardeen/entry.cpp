#include "entry.h"

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>

#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

// The hash key of every directory in this process, drawn once at random: a
// crafted image cannot choose names that collide without knowing it, so
// building a directory stays linear whatever its names.
struct HashKey {
  uint64_t k0, k1;
};

HashKey draw_key() {
  std::random_device rd;
  auto word = [&] { return uint64_t(rd()) << 32 | uint32_t(rd()); };
  // The start time goes in too, in case a platform's random_device is weak.
  const auto now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return {word() ^ now, word()};
}

const HashKey& hash_key() {
  static const HashKey key = draw_key();
  return key;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3: a keyed hash made for exactly this (hash tables fed by an
// attacker), fast on short keys. std::hash is unkeyed (its collisions hold
// for every process), and no library the program links offers SipHash.
uint64_t siphash13(std::string_view m, const HashKey& k) {
  uint64_t v0 = k.k0 ^ 0x736f6d6570736575ull, v1 = k.k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k.k0 ^ 0x6c7967656e657261ull, v3 = k.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const size_t whole = m.size() & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t w = 0;
    for (int j = 7; j >= 0; --j) w = w << 8 | uint8_t(m[i + size_t(j)]);
    v3 ^= w;
    round();
    v0 ^= w;
  }
  uint64_t last = uint64_t(m.size()) << 56;
  for (size_t j = m.size() - whole; j-- > 0;) last |= uint64_t(uint8_t(m[whole + j])) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::atomic<std::chrono::nanoseconds::rep> build_budget_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(TREE_BUILD_BUDGET).count()};
std::atomic<uint64_t> bytes_budget{TREE_BUILD_BYTES};

}  // namespace

TreeDeadline::TreeDeadline()
    : end_(std::chrono::steady_clock::now() + std::chrono::nanoseconds(build_budget_ns.load())) {}

void TreeDeadline::check() const {
  if (std::chrono::steady_clock::now() >= end_)
    throw TreeTimeError("billedets filer tog mere end " + std::to_string(TREE_BUILD_BUDGET.count()) +
                        " sekunder at læse");
}

void _set_tree_build_budget(std::optional<std::chrono::nanoseconds> budget) {
  build_budget_ns = budget ? budget->count()
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(TREE_BUILD_BUDGET).count();
}

TreeBytes::TreeBytes() : limit_(bytes_budget.load()) {}

void TreeBytes::charge(uint64_t n) {
  charged_ = n > UINT64_MAX - charged_ ? UINT64_MAX : charged_ + n;
  if (charged_ > limit_)
    throw TreeSizeError("billedets filfortegnelse fylder mere end " + std::to_string(TREE_BUILD_BYTES >> 20) +
                        " MB i hukommelsen");
}

void _set_tree_bytes_budget(std::optional<uint64_t> bytes) {
  bytes_budget = bytes.value_or(TREE_BUILD_BYTES);
}

// A directory's children: the nodes in insertion order plus an open
// addressing hash table over their lower-cased names. The table holds
// indexes, the keyed hashes of the lower-cased names sit beside the nodes,
// so a probe compares numbers, and a stored name is lower-cased only when
// its hash is the one sought (in practice: for the name itself).
struct Entry::Dir {
  std::vector<std::unique_ptr<Entry>> items;
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> slots;  // index + 1; 0 is empty
  uint64_t probes = 0;          // slots looked at by put_child, for tests

  static uint64_t hash(std::string_view key) { return siphash13(key, hash_key()); }

  size_t find_slot(std::string_view key, uint64_t h, uint64_t* probed = nullptr) const {
    size_t mask = slots.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      if (probed) ++*probed;
      uint32_t v = slots[s];
      if (v == 0) return s;
      if (hashes[v - 1] == h && lower(items[v - 1]->name) == key) return s;
    }
  }

  void grow() {
    size_t n = slots.empty() ? 8 : slots.size() * 2;
    slots.assign(n, 0);
    for (size_t i = 0; i < items.size(); ++i) {
      size_t mask = n - 1;
      size_t s = hashes[i] & mask;
      while (slots[s]) s = (s + 1) & mask;
      slots[s] = uint32_t(i + 1);
    }
  }
};

Entry::Entry(std::string name_, bool is_dir_, uint64_t size_)
    : name(std::move(name_)), is_dir(is_dir_), size(size_) {
  if (is_dir) dir_ = std::make_unique<Dir>();
}
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() {
  // A crafted image can nest directories a million levels deep; tear the
  // subtree down with a work list, not one call level per tree level.
  if (!dir_) return;
  std::vector<std::unique_ptr<Entry>> work = std::move(dir_->items);
  while (!work.empty()) {
    std::unique_ptr<Entry> e = std::move(work.back());
    work.pop_back();
    if (e->dir_) {
      for (auto& c : e->dir_->items) work.push_back(std::move(c));
      e->dir_->items.clear();
    }
  }
}

Entry& Entry::put_child(Entry c) {
  if (!dir_) throw std::logic_error("put_child on a file");
  std::string key = lower(c.name);
  uint64_t h = Dir::hash(key);
  if (dir_->slots.empty()) dir_->grow();
  size_t s = dir_->find_slot(key, h, &dir_->probes);
  if (uint32_t v = dir_->slots[s]) {
    *dir_->items[v - 1] = std::move(c);
    return *dir_->items[v - 1];
  }
  dir_->items.push_back(std::make_unique<Entry>(std::move(c)));
  dir_->hashes.push_back(h);
  Entry& stored = *dir_->items.back();
  if (dir_->items.size() * 2 > dir_->slots.size()) {
    dir_->grow();
  } else {
    dir_->slots[s] = uint32_t(dir_->items.size());
  }
  return stored;
}

const Entry* Entry::child(std::string_view key) const {
  if (!dir_ || dir_->slots.empty()) return nullptr;
  uint32_t v = dir_->slots[dir_->find_slot(key, Dir::hash(key))];
  return v ? dir_->items[v - 1].get() : nullptr;
}

Entry* Entry::child(std::string_view key) {
  return const_cast<Entry*>(static_cast<const Entry*>(this)->child(key));
}

uint64_t Entry::_probes() const { return dir_ ? dir_->probes : 0; }

size_t Entry::child_count() const { return dir_ ? dir_->items.size() : 0; }
const Entry& Entry::child_at(size_t i) const { return *dir_->items.at(i); }
Entry& Entry::child_at(size_t i) { return *dir_->items.at(i); }

uint64_t _node_bytes(const Entry& e) {
  // Per node its block on the heap, its pointer in the parent's list, its
  // hash and about two table slots; plus what the allocator adds per block.
  constexpr uint64_t PER_BLOCK = 16;
  constexpr uint64_t PER_NODE =
      sizeof(Entry) + sizeof(void*) + sizeof(uint64_t) + 2 * sizeof(uint32_t) + PER_BLOCK;
  uint64_t n = PER_NODE;
  if (e.name.capacity() > 15) n += e.name.capacity() + 1 + PER_BLOCK;  // past the short-string buffer
  if (e.extents.capacity()) n += e.extents.capacity() * sizeof(Extent) + PER_BLOCK;
  if (e.data) n += sizeof(std::string) + e.data->capacity() + 2 * PER_BLOCK;
  if (e.link) n += sizeof(std::string) + e.link->capacity() + 2 * PER_BLOCK;
  if (e.is_dir) n += 80 + 3 * PER_BLOCK;  // the children table's own header
  return n;
}

}  // namespace vardeen
