#include "isofs.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text.h"

namespace vardeen {

namespace {

// The volume descriptor set starts at sector 16; a set longer than 48
// descriptors does not occur on real media, and the bound keeps a scan of
// random bytes short.
constexpr uint64_t FIRST_DESCRIPTOR = 16;
constexpr uint64_t END_OF_DESCRIPTOR_SCAN = 64;
// Rock Ridge detection looks only at the start of the root directory.
constexpr uint32_t RR_PROBE_BYTES = 4 * SECTOR;
// One directory's data is read in one piece; MAX_ENTRIES records of the
// largest record size (255 bytes) need less than this, so a larger length
// field can only be hostile.
constexpr uint64_t MAX_DIR_BYTES = 128ull << 20;
// Continuation areas followed for one record. Writers use one, rarely two;
// the bound keeps a hostile chain cheap.
constexpr int MAX_CE_AREAS = 8;
// Longest continuation area read. Long names and ACLs take a few KiB at most.
constexpr uint32_t MAX_CE_LENGTH = 64 * 1024;

constexpr size_t MIN_RECORD = 34;

// Where the System Use area of a directory record starts.
size_t su_start(size_t nl) { return 33 + nl + (nl % 2 == 0 ? 1 : 0); }

// Reads a SUSP continuation area named by the CE entry at `pos` of `area`,
// or returns false when it is unusable: too short an entry, an area outside
// the image or too long, or one already visited for this record.
bool read_continuation(ByteView area, size_t pos, size_t len, const File& f, std::vector<uint64_t>& visited,
                       std::string& out) {
  if (len < 24 || !area.has(pos, 24)) return false;
  uint64_t off = uint64_t(area.le32(pos + 4)) * SECTOR + area.le32(pos + 12);
  uint32_t n = area.le32(pos + 20);
  if (n == 0 || n > MAX_CE_LENGTH) return false;
  uint64_t size = f.size();
  if (off >= size || n > size - off) return false;
  if (std::find(visited.begin(), visited.end(), off) != visited.end()) return false;
  visited.push_back(off);
  out = f.pread(off, n);
  return out.size() == n;
}

// Calls fn(signature, area, pos, len) for every SUSP entry of the record's
// System Use area and, with `f`, of the continuation areas that CE entries
// lead to. An entry length below 4 ends the area; ST ends the whole scan;
// fn returning false ends it too. `area` is valid only during the call.
template <class Fn>
void for_each_susp(ByteView rec, size_t start, const File* f, Fn&& fn) {
  std::string buf;
  std::vector<uint64_t> visited;
  ByteView area = rec;
  size_t pos = start;
  for (int followed = 0;; ++followed) {
    size_t ce_pos = 0, ce_len = 0;
    while (area.has(pos, 4)) {
      size_t len = area.u8(pos + 2);
      if (len < 4) break;
      std::string_view sig = area.str(pos, 2);
      if (sig == "ST") return;
      if (sig == "CE") {
        ce_pos = pos;
        ce_len = len;
      }
      if (!fn(sig, area, pos, len)) return;
      pos += len;
    }
    if (!f || ce_len == 0 || followed == MAX_CE_AREAS) return;
    std::string next;
    if (!read_continuation(area, ce_pos, ce_len, *f, visited, next)) return;
    buf = std::move(next);
    area = ByteView(buf);
    pos = 0;
  }
}

bool rock_ridge_in_root(const File& f, ByteView root_rec) {
  bool found = false, first = true;
  _iso_records(f, root_rec.le32(2), std::min(root_rec.le32(10), RR_PROBE_BYTES), [&](ByteView rec) {
    if (found) return;
    size_t start = su_start(rec.u8(32));
    if (start < rec.size()) {
      std::string_view su = rec.str().substr(start);
      if ((first && su.substr(0, 2) == "SP") || su.find("NM") != std::string_view::npos) found = true;
    }
    first = false;
    if (found) return;
    // A name too long for the record continues in a continuation area.
    for_each_susp(rec, start, &f, [&](std::string_view, ByteView area, size_t, size_t) {
      if (area.data() != rec.data() && area.str().find("NM") != std::string_view::npos) found = true;
      return !found;
    });
  });
  return found;
}

std::string entry_name(ByteView rec, size_t nl, WalkMode mode, const File& f) {
  if (mode == WalkMode::rr) {
    if (auto rr = _rr_name(rec, nl, &f)) return std::move(*rr);
  }
  std::string_view ident = rec.str(33, std::min(nl, rec.size() - 33));
  std::string name = mode == WalkMode::joliet ? utf16be_to_utf8(ident) : latin1_to_utf8(ident);
  if (size_t semi = name.find(';'); semi != std::string::npos) name.resize(semi);
  if (mode != WalkMode::joliet) {
    while (!name.empty() && name.back() == '.') name.pop_back();
  }
  return name;
}

}  // namespace

void _iso_records(const File& f, uint32_t lba, uint32_t size, const std::function<void(ByteView)>& fn) {
  std::string data = f.pread(uint64_t(lba) * SECTOR, size_t(std::min<uint64_t>(size, MAX_DIR_BYTES)));
  ByteView dir(data);
  size_t pos = 0;
  while (pos < dir.size()) {
    size_t len = dir.u8(pos);
    if (len == 0) {
      // The rest of this sector is padding: records never span the gap.
      pos = (pos / SECTOR + 1) * SECTOR;
      continue;
    }
    size_t have = std::min(len, dir.size() - pos);
    if (have < MIN_RECORD) return;
    fn(dir.sub(pos, have));
    pos += len;
  }
}

std::optional<std::string> _rr_name(ByteView rec, size_t nl, const File* f) {
  std::string joined;
  bool any = false;
  for_each_susp(rec, su_start(nl), f, [&](std::string_view sig, ByteView area, size_t pos, size_t len) {
    if (sig != "NM") return true;
    // The flags byte must lie inside the record (or continuation area); u8
    // throws MalformedError when it does not.
    uint8_t flags = area.u8(pos + 4);
    if (flags & 0x06) return true;  // current or parent directory: no name
    any = true;
    size_t end = std::min(len, area.size() - pos);
    if (end > 5) joined.append(area.str(pos + 5, end - 5));
    return true;
  });
  if (!any) return std::nullopt;
  std::string name = utf8_replace(joined);
  if (name.empty()) return std::nullopt;
  return name;
}

std::unique_ptr<Entry> _walk_iso(const File& f, ByteView root_rec, WalkMode mode) {
  auto root = std::make_unique<Entry>("", true);
  struct Item {
    Entry* dir;
    uint32_t lba;
    uint32_t len;
  };
  std::vector<Item> stack{{root.get(), root_rec.le32(2), root_rec.le32(10)}};
  // A same-key record replaces a child in place. When the child replaced is
  // a directory still waiting on the stack, its listing must go into a
  // detached node instead of into whatever now sits at that address.
  std::unordered_map<const Entry*, size_t> queued;
  std::vector<std::unique_ptr<Entry>> detached;
  std::unordered_set<uint32_t> listed;
  size_t count = 0;
  bool full = false;

  while (!stack.empty() && !full) {
    Item item = stack.back();
    stack.pop_back();
    queued.erase(item.dir);
    if (!listed.insert(item.lba).second) continue;
    Entry* pending = nullptr;
    _iso_records(f, item.lba, item.len, [&](ByteView rec) {
      if (full) return;
      size_t nl = rec.u8(32);
      if (nl == 1 && (rec.u8(33) == 0 || rec.u8(33) == 1)) return;
      uint8_t flags = rec.u8(25);
      uint32_t lba = rec.le32(2);
      uint32_t len = rec.le32(10);
      std::string name = entry_name(rec, nl, mode, f);
      bool is_dir = flags & 0x02;
      Entry* current;
      if (pending && pending->name == name) {
        pending->extents.push_back({uint64_t(lba) * SECTOR, len});
        pending->size += len;
        current = pending;
      } else {
        Entry node(std::move(name), is_dir, is_dir ? 0 : len);
        if (!is_dir) node.extents.push_back({uint64_t(lba) * SECTOR, len});
        size_t before = item.dir->child_count();
        Entry& stored = item.dir->put_child(std::move(node));
        if (item.dir->child_count() == before) {
          if (auto q = queued.find(&stored); q != queued.end()) {
            detached.push_back(std::make_unique<Entry>("", true));
            stack[q->second].dir = detached.back().get();
            queued.erase(q);
          }
        }
        current = &stored;
        if (++count > MAX_ENTRIES) {
          full = true;
          return;
        }
        if (is_dir) {
          queued[&stored] = stack.size();
          stack.push_back({&stored, lba, len});
        }
      }
      pending = (flags & 0x80) ? current : nullptr;
    });
  }
  return root;
}

std::unique_ptr<Entry> _parse_iso9660(const File& f) {
  std::optional<std::string> primary, joliet;
  for (uint64_t s = FIRST_DESCRIPTOR; s < END_OF_DESCRIPTOR_SCAN; ++s) {
    std::string d = f.pread(s * SECTOR, SECTOR);
    if (d.size() < SECTOR || d.compare(1, 5, "CD001") != 0) break;
    uint8_t type = uint8_t(d[0]);
    if (type == 1) {
      if (!primary) primary = d.substr(156, 34);
    } else if (type == 2) {
      std::string_view esc(d.data() + 88, 3);
      if (esc == "%/@" || esc == "%/C" || esc == "%/E") joliet = d.substr(156, 34);
    } else if (type == 255) {
      break;
    }
  }
  if (!primary) return nullptr;
  if (rock_ridge_in_root(f, ByteView(*primary))) return _walk_iso(f, ByteView(*primary), WalkMode::rr);
  if (joliet) return _walk_iso(f, ByteView(*joliet), WalkMode::joliet);
  return _walk_iso(f, ByteView(*primary), WalkMode::plain);
}

}  // namespace vardeen
