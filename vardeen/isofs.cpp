#include "isofs.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.h"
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

constexpr size_t MIN_RECORD = 34;

// Where the System Use area of a directory record starts.
size_t su_start(size_t nl) { return 33 + nl + (nl % 2 == 0 ? 1 : 0); }

// Reads a SUSP continuation area named by the CE entry at `pos` of `area`,
// or returns false when it is unusable: too short an entry, an area outside
// the image or too long, or one already visited for this record. The bytes
// read are charged to `budget`.
bool read_continuation(ByteView area, size_t pos, size_t len, const File& f, std::vector<uint64_t>& visited,
                       IsoBudget& budget, std::string& out) {
  if (len < 24 || !area.has(pos, 24)) return false;
  uint64_t off = uint64_t(area.le32(pos + 4)) * SECTOR + area.le32(pos + 12);
  uint32_t n = area.le32(pos + 20);
  if (n == 0 || n > ISO_MAX_CE_LENGTH) return false;
  uint64_t size = f.size();
  if (off >= size || n > size - off) return false;
  if (std::find(visited.begin(), visited.end(), off) != visited.end()) return false;
  visited.push_back(off);
  if (n > ISO_MAX_WALK_CE_BYTES - budget.ce_bytes)
    throw MalformedError("Rock Ridge-fortsættelserne er for store");
  budget.ce_bytes += n;
  out.resize(n);
  return f.pread_into(off, out.data(), n) == n;
}

// Calls fn(signature, area, pos, len) for every SUSP entry of the record's
// System Use area and, with `f`, of the continuation areas that CE entries
// lead to, charged to `budget`. An entry length below 4 ends the area; ST
// ends the whole scan; fn returning false ends it too. `area` is valid only
// during the call.
template <class Fn>
void for_each_susp(ByteView rec, size_t start, const File* f, IsoBudget& budget, Fn&& fn) {
  // Areas are read in turn into one of two buffers: the other still holds
  // the area whose CE entry is being followed.
  std::string bufs[2];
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
    if (!f || ce_len == 0 || followed == ISO_MAX_CE_AREAS) return;
    std::string& next = bufs[followed % 2];
    if (!read_continuation(area, ce_pos, ce_len, *f, visited, budget, next)) return;
    area = ByteView(next);
    pos = 0;
  }
}

// Room for one directory's data, reused from directory to directory of a
// walk: a walk of many large directories faults its memory in once.
class DirBuffer {
 public:
  uint8_t* get(size_t n) {
    if (n > size_) {
      // Not filled first: the read itself touches every byte it uses.
      data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// _iso_records, with the directory read into `buf`.
void list_records(const File& f, uint32_t lba, uint32_t size, IsoBudget* budget, DirBuffer& buf,
                  const std::function<void(ByteView)>& fn) {
  // A length past the end of the image is a cut-off directory and reads
  // short; only the bytes that are there count against the bounds.
  const uint64_t off = uint64_t(lba) * SECTOR;
  const uint64_t image = f.size();
  const uint64_t held = off >= image ? 0 : std::min<uint64_t>(size, image - off);
  if (held > ISO_MAX_DIR_BYTES)
    throw MalformedError("ISO 9660-mappen i blok " + std::to_string(lba) + " er for stor");
  if (budget) {
    if (held > ISO_MAX_WALK_DIR_BYTES - budget->dir_bytes)
      throw MalformedError("ISO 9660-mapperne er for store");
    budget->dir_bytes += held;
  }
  uint8_t* data = buf.get(size_t(held));
  ByteView dir(data, held == 0 ? 0 : f.pread_into(off, data, size_t(held)));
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

bool rock_ridge_in_root(const File& f, ByteView root_rec) {
  // The look at the root is a small walk of its own, with its own budget.
  IsoBudget budget;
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
    for_each_susp(rec, start, &f, budget, [&](std::string_view, ByteView area, size_t, size_t) {
      if (area.data() != rec.data() && area.str().find("NM") != std::string_view::npos) found = true;
      return !found;
    });
  });
  return found;
}

// The Rock Ridge name (NM) and symbolic link target (SL) of one record, read
// in one pass over its System Use entries, so continuation areas are read
// and charged once per record.
struct RrFields {
  std::optional<std::string> name;
  std::optional<std::string> link;
};

// SL component flags.
constexpr uint8_t SL_CONTINUE = 0x01, SL_CURRENT = 0x02, SL_PARENT = 0x04, SL_ROOT = 0x08;

// Collects the components of SL entries into a target text. A link this
// reader cannot spell (a volume-root or host component, a component record
// cut off by its entry, a "/" inside a name, a target past
// ISO_MAX_LINK_BYTES) becomes the empty target, which never resolves: a bad
// link hides one file instead of failing the whole image.
class SlTarget {
 public:
  void add(ByteView area, size_t pos, size_t len) {
    if (bad_) return;
    size_t end = std::min(len, area.size() - pos);
    size_t c = 5;
    while (c < end) {
      if (end - c < 2) return fail();
      uint8_t flags = area.u8(pos + c);
      size_t n = area.u8(pos + c + 1);
      if (n > end - c - 2) return fail();
      std::string_view text = area.str(pos + c + 2, n);
      c += 2 + n;
      if (flags & ~(SL_CONTINUE | SL_CURRENT | SL_PARENT | SL_ROOT)) return fail();
      if (flags & SL_ROOT) {
        absolute_ = true;
        parts_.clear();
        joining_ = false;
        continue;
      }
      std::string_view piece = (flags & SL_CURRENT) ? "." : (flags & SL_PARENT) ? ".." : text;
      if (piece.find('/') != std::string_view::npos) return fail();
      if (joining_ && !parts_.empty()) {
        parts_.back() += piece;
      } else if (!piece.empty() || (flags & SL_CONTINUE)) {
        parts_.emplace_back(piece);
      }
      joining_ = flags & SL_CONTINUE;
      bytes_ += piece.size() + 1;
      if (bytes_ > ISO_MAX_LINK_BYTES) return fail();
    }
    seen_ = true;
  }
  std::optional<std::string> target() const {
    if (!seen_ && !bad_) return std::nullopt;
    if (bad_) return std::string();
    std::string t = absolute_ ? "/" : "";
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i) t += '/';
      t += parts_[i];
    }
    return t;
  }

 private:
  void fail() { bad_ = true; }
  std::vector<std::string> parts_;
  size_t bytes_ = 0;
  bool absolute_ = false, joining_ = false, seen_ = false, bad_ = false;
};

RrFields rr_fields(ByteView rec, size_t nl, const File* f, IsoBudget& b) {
  std::string joined;
  bool any = false;
  SlTarget link;
  for_each_susp(rec, su_start(nl), f, b, [&](std::string_view sig, ByteView area, size_t pos, size_t len) {
    if (sig == "SL") {
      link.add(area, pos, len);
      return true;
    }
    if (sig != "NM") return true;
    // The flags byte must lie inside the record (or continuation area);
    // nothing outside it is read.
    if (!area.has(pos + 4, 1)) throw MalformedError("Rock Ridge-navnepost (NM) uden flagbyte");
    uint8_t flags = area.u8(pos + 4);
    if (flags & 0x06) return true;  // current or parent directory: no name
    any = true;
    size_t end = std::min(len, area.size() - pos);
    if (end > 5) joined.append(area.str(pos + 5, end - 5));
    if (joined.size() > ISO_MAX_NAME_BYTES) throw MalformedError("Rock Ridge-navnet er for langt");
    return true;
  });
  RrFields out;
  out.link = link.target();
  if (any) {
    std::string name = utf8_replace(joined);
    if (!name.empty()) out.name = std::move(name);
  }
  return out;
}

// The name of a record; in mode rr also its link target, into `link`.
std::string entry_name(ByteView rec, size_t nl, WalkMode mode, const File& f, IsoBudget& budget,
                       std::optional<std::string>& link) {
  if (mode == WalkMode::rr) {
    RrFields rr = rr_fields(rec, nl, &f, budget);
    link = std::move(rr.link);
    if (rr.name) return std::move(*rr.name);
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

void _iso_records(const File& f, uint32_t lba, uint32_t size, const std::function<void(ByteView)>& fn,
                  IsoBudget* budget) {
  DirBuffer buf;
  list_records(f, lba, size, budget, buf, fn);
}

std::optional<std::string> _rr_name(ByteView rec, size_t nl, const File* f, IsoBudget* budget) {
  IsoBudget own;
  return rr_fields(rec, nl, f, budget ? *budget : own).name;
}

std::optional<std::string> _rr_link(ByteView rec, size_t nl, const File* f, IsoBudget* budget) {
  IsoBudget own;
  return rr_fields(rec, nl, f, budget ? *budget : own).link;
}

std::unique_ptr<Entry> _walk_iso(const File& f, ByteView root_rec, WalkMode mode,
                                 const TreeDeadline& deadline, TreeBytes* bytes) {
  TreeBytes own;
  TreeBytes& held = bytes ? *bytes : own;
  auto root = std::make_unique<Entry>("", true);
  held.charge(_node_bytes(*root));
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
  IsoBudget budget;
  DirBuffer buf;
  size_t count = 0;
  bool full = false;

  while (!stack.empty() && !full) {
    Item item = stack.back();
    stack.pop_back();
    queued.erase(item.dir);
    if (!listed.insert(item.lba).second) continue;
    Entry* pending = nullptr;
    list_records(f, item.lba, item.len, &budget, buf, [&](ByteView rec) {
      if (full) return;
      deadline.check();
      size_t nl = rec.u8(32);
      if (nl == 1 && (rec.u8(33) == 0 || rec.u8(33) == 1)) return;
      uint8_t flags = rec.u8(25);
      uint32_t lba = rec.le32(2);
      uint32_t len = rec.le32(10);
      std::optional<std::string> link;
      std::string name = entry_name(rec, nl, mode, f, budget, link);
      bool is_dir = flags & 0x02;
      Entry* current;
      if (pending && pending->name == name) {
        if (++budget.extra_extents > ISO_MAX_EXTRA_EXTENTS)
          throw MalformedError("for mange ISO 9660-filafsnit");
        const size_t room = pending->extents.capacity();
        pending->extents.push_back({uint64_t(lba) * SECTOR, len});
        held.charge((pending->extents.capacity() - room) * sizeof(Extent));
        pending->size += len;
        current = pending;
      } else {
        Entry node(std::move(name), is_dir, is_dir ? 0 : len);
        if (!is_dir) node.extents.push_back({uint64_t(lba) * SECTOR, len});
        if (!is_dir && link) node.link = std::make_unique<std::string>(std::move(*link));
        held.charge(_node_bytes(node));
        size_t before = item.dir->child_count();
        Entry& stored = item.dir->put_child(std::move(node));
        if (item.dir->child_count() == before) {
          if (auto q = queued.find(&stored); q != queued.end()) {
            detached.push_back(std::make_unique<Entry>("", true));
            held.charge(_node_bytes(*detached.back()));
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

std::unique_ptr<Entry> _parse_iso9660(const File& f, const TreeDeadline& deadline, TreeBytes* bytes) {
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
  if (rock_ridge_in_root(f, ByteView(*primary)))
    return _walk_iso(f, ByteView(*primary), WalkMode::rr, deadline, bytes);
  if (joliet) return _walk_iso(f, ByteView(*joliet), WalkMode::joliet, deadline, bytes);
  return _walk_iso(f, ByteView(*primary), WalkMode::plain, deadline, bytes);
}

}  // namespace vardeen
