#include "entry.h"

#include <stdexcept>

#include "text.h"

namespace vardeen {

// A directory's children: the nodes in insertion order plus an open
// addressing hash table over their lower-cased names. The table holds
// indexes, the hashes sit beside the nodes, so a look-up lower-cases a
// stored name only when the hashes already agree.
struct Entry::Dir {
  std::vector<std::unique_ptr<Entry>> items;
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> slots;  // index + 1; 0 is empty

  static uint64_t hash(std::string_view key) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  }

  size_t find_slot(std::string_view key, uint64_t h) const {
    size_t mask = slots.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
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
  size_t s = dir_->find_slot(key, h);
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

size_t Entry::child_count() const { return dir_ ? dir_->items.size() : 0; }
const Entry& Entry::child_at(size_t i) const { return *dir_->items.at(i); }
Entry& Entry::child_at(size_t i) { return *dir_->items.at(i); }

}  // namespace vardeen
