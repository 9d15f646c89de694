#include "udf.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bytes.h"
#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

constexpr int TAG_ANCHOR = 2;
constexpr int TAG_PARTITION = 5;
constexpr int TAG_LOGICAL_VOLUME = 6;
constexpr int TAG_TERMINATING = 8;
constexpr int TAG_FILE_SET = 256;
constexpr int TAG_FILE_ID = 257;
constexpr int TAG_FILE_ENTRY = 261;
constexpr int TAG_EXT_FILE_ENTRY = 266;

constexpr uint64_t ANCHOR_SECTOR = 256;
constexpr uint32_t EXTENT_LENGTH_MASK = 0x3FFFFFFF;
constexpr size_t FID_HEADER = 38;

// One File Identifier Descriptor worth listing.
struct FileId {
  std::string name;
  uint16_t ref;
  uint32_t lbn;
  bool is_dir;
};

class Udf {
 public:
  Udf(const File& f, const TreeDeadline& deadline, TreeBytes& bytes)
      : f_(f), deadline_(deadline), bytes_(bytes) {}

  // The root, or nullptr when the image carries no UDF recognition
  // sequence. Throws MalformedError, with the reason, for a UDF that cannot
  // be read.
  std::unique_ptr<Entry> parse();

 private:
  struct Partition {
    uint64_t start;   // block number of the partition's block 0
    uint64_t length;  // in blocks
  };

  bool recognised() const;
  uint64_t loc(uint16_t ref, uint32_t lbn) const;
  uint64_t icb(uint16_t ref, uint32_t lbn) const;
  Entry entry(std::string name, uint16_t ref, uint32_t lbn, bool is_dir, uint64_t* icb_off);
  std::vector<Extent> _ads(ByteView area, int kind, uint16_t ref);
  std::string dirdata(const Entry& node);
  std::vector<FileId> listdir(const Entry& node);
  void hold(uint64_t bytes);

  const File& f_;
  std::map<uint16_t, Partition> parts_;
  std::vector<std::optional<uint16_t>> maps_;
  size_t count_ = 0;
  const TreeDeadline& deadline_;
  TreeBytes& bytes_;
  size_t aed_reads_ = 0;
  uint64_t dir_bytes_ = 0;
  uint64_t held_ = 0;
};

bool Udf::recognised() const {
  for (uint64_t s = 16; s < 64; ++s) {
    std::string vsd = f_.pread(s * SECTOR, 7);
    if (vsd.size() < 7) return false;
    std::string_view id = std::string_view(vsd).substr(1, 5);
    if (id == "NSR02" || id == "NSR03") return true;
    if (id != "BEA01" && id != "CD001" && id != "CDW02" && id != "BOOT2" && id != "TEA01") return false;
  }
  return false;
}

uint64_t Udf::loc(uint16_t ref, uint32_t lbn) const {
  if (ref >= maps_.size() || !maps_[ref]) throw MalformedError("ukendt UDF-partition");
  auto it = parts_.find(*maps_[ref]);
  if (it == parts_.end()) throw MalformedError("ukendt UDF-partition");
  return (it->second.start + lbn) * SECTOR;
}

// Descriptors the walk reads (file entries, continuation extents) must lie
// inside their partition; file data keeps its address whatever it is, and
// reads of it simply end early.
uint64_t Udf::icb(uint16_t ref, uint32_t lbn) const {
  uint64_t off = loc(ref, lbn);
  if (lbn >= parts_.at(*maps_[ref]).length) throw MalformedError("UDF-blok uden for partitionen");
  return off;
}

void Udf::hold(uint64_t bytes) {
  held_ += bytes;
  if (held_ > UDF_MAX_TREE_BYTES) throw MalformedError("UDF-træet er for stort");
}

std::unique_ptr<Entry> Udf::parse() {
  if (!recognised()) return nullptr;

  std::string anchor = f_.pread(ANCHOR_SECTOR * SECTOR, SECTOR);
  if (_tag(anchor) != TAG_ANCHOR) throw MalformedError("intet UDF-anker i sektor 256");
  ByteView av(anchor);
  uint64_t vds_sectors = std::max<uint64_t>(1, av.le32(16) / SECTOR);
  uint64_t vds_loc = av.le32(20);

  bool have_lvd = false;
  uint32_t fsd_lbn = 0;
  uint16_t fsd_ref = 0;
  for (uint64_t i = 0; i < std::min(vds_sectors, UDF_MAX_VDS_SECTORS); ++i) {
    std::string d = f_.pread((vds_loc + i) * SECTOR, SECTOR);
    if (d.empty()) break;  // past the end of the image: every later read is empty too
    ByteView v(d);
    int tag = _tag(d);
    if (tag == TAG_PARTITION) {
      parts_[v.le16(22)] = Partition{v.le32(188), v.le32(192)};
    } else if (tag == TAG_LOGICAL_VOLUME) {
      have_lvd = true;
      fsd_lbn = v.le32(252);
      fsd_ref = v.le16(256);
      uint32_t nmaps = v.le32(268);
      // Each map moves on by at least 2 bytes and a map past the 2048 bytes
      // throws, so a huge map count cannot run long.
      size_t p = 440;
      for (uint32_t m = 0; m < nmaps; ++m) {
        uint8_t type = v.u8(p);
        uint8_t len = v.u8(p + 1);
        maps_.push_back(type == 1 ? std::optional<uint16_t>(v.le16(p + 4)) : std::nullopt);
        p += std::max<size_t>(2, len);
      }
    } else if (tag == TAG_TERMINATING) {
      break;
    }
  }
  if (!have_lvd) throw MalformedError("ingen logisk UDF-diskenhed i volumensekvensen");

  std::string fsd = f_.pread(icb(fsd_ref, fsd_lbn), SECTOR);
  if (_tag(fsd) != TAG_FILE_SET) throw MalformedError("ingen UDF-filsætbeskrivelse");
  ByteView fv(fsd);
  uint32_t root_lbn = fv.le32(404);
  uint16_t root_ref = fv.le16(408);

  uint64_t root_off = 0;
  auto root = std::make_unique<Entry>(entry("", root_ref, root_lbn, true, &root_off));
  bytes_.charge(_node_bytes(*root));

  // Depth first with an explicit stack. A directory whose file entry was
  // listed already (a loop back to an ancestor, or two identifiers sharing
  // one directory) stays empty, so a loop ends at once instead of nesting
  // the same entries ever deeper.
  struct Work {
    Entry* node;
    uint64_t icb_off;
    size_t depth;
  };
  std::vector<Work> stack{{root.get(), root_off, 0}};
  std::unordered_set<uint64_t> listed;
  while (!stack.empty()) {
    Work w = stack.back();
    stack.pop_back();
    if (!listed.insert(w.icb_off).second) continue;
    if (w.depth >= UDF_MAX_DEPTH) throw MalformedError("UDF-mapper ligger for dybt");

    // A later identifier under the same lower-cased name replaces the node
    // in place, so the node is pushed at its last production only.
    std::vector<std::pair<Entry*, uint64_t>> made;
    for (FileId& id : listdir(*w.node)) {
      deadline_.check();
      uint64_t off = 0;
      hold(id.name.size());
      Entry node = entry(std::move(id.name), id.ref, id.lbn, id.is_dir, &off);
      bytes_.charge(_node_bytes(node));
      Entry& stored = w.node->put_child(std::move(node));
      made.emplace_back(&stored, off);
    }
    std::unordered_set<Entry*> seen;
    std::vector<Work> dirs;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (seen.insert(it->first).second && it->first->is_dir)
        dirs.push_back({it->first, it->second, w.depth + 1});
    }
    stack.insert(stack.end(), dirs.rbegin(), dirs.rend());
  }
  return root;
}

Entry Udf::entry(std::string name, uint16_t ref, uint32_t lbn, bool is_dir, uint64_t* icb_off) {
  *icb_off = icb(ref, lbn);
  std::string raw = f_.pread(*icb_off, SECTOR);
  ByteView d(raw);
  size_t ea_at, start;
  switch (_tag(raw)) {
    case TAG_FILE_ENTRY:
      ea_at = 168;
      start = 176;
      break;
    case TAG_EXT_FILE_ENTRY:
      ea_at = 208;
      start = 216;
      break;
    default:
      throw MalformedError("ugyldig UDF file entry");
  }
  int kind = d.le16(34) & 7;
  uint64_t info = d.le64(56);
  uint64_t ea_len = d.le32(ea_at);
  uint64_t ad_len = d.le32(ea_at + 4);
  // The area is cut at the end of the sector read, never read past it.
  uint64_t a = std::min<uint64_t>(start + ea_len, d.size());
  uint64_t b = std::min<uint64_t>(a + ad_len, d.size());
  ByteView area = d.sub(a, b - a);

  Entry e(std::move(name), is_dir, is_dir ? 0 : info);
  e.dirsize = is_dir ? info : 0;
  if (kind == 3) {
    size_t n = size_t(std::min<uint64_t>(info, area.size()));
    hold(n);
    e.data = std::make_unique<std::string>(area.str(0, n));
  } else {
    e.extents = _ads(area, kind, ref);
  }
  return e;
}

std::vector<Extent> Udf::_ads(ByteView area, int kind, uint16_t ref) {
  const size_t step = kind == 0 ? 8 : 16;
  std::vector<Extent> out;
  std::unordered_set<uint64_t> chain;
  std::string aed;  // the continuation extent `area` points into
  for (;;) {
    std::optional<std::pair<uint16_t, uint32_t>> next;
    for (size_t p = 0; area.size() - p >= step; p += step) {
      uint32_t field = area.le32(p);
      uint32_t lbn = area.le32(p + 4);
      uint16_t r = kind == 0 ? ref : area.le16(p + 8);
      uint32_t type = field >> 30;
      uint64_t len = field & EXTENT_LENGTH_MASK;
      if (len == 0) break;
      if (type == 3) {
        next.emplace(r, lbn);
        break;
      }
      hold(sizeof(Extent));
      if (type == 0) {
        out.push_back(Extent{loc(r, lbn), len});
      } else {
        out.push_back(Extent{Extent::NO_OFFSET, len});
      }
    }
    if (!next) return out;

    uint64_t off = icb(next->first, next->second);
    if (!chain.insert(off).second) throw MalformedError("UDF-allokeringskæden løber i ring");
    if (chain.size() > UDF_MAX_AD_CHAIN) throw MalformedError("UDF-allokeringskæden er for lang");
    if (++aed_reads_ > UDF_MAX_AED_READS) throw MalformedError("for mange UDF-allokeringsudvidelser");
    std::string d = f_.pread(off, SECTOR);
    ByteView v(d);
    uint64_t n = v.le32(20);
    size_t end = size_t(std::min<uint64_t>(24 + n, v.size()));
    aed = std::move(d);
    area = ByteView(aed).sub(24, end - 24);
  }
}

// The directory's data: its inline data, or its extents joined in order as
// far as the image holds each (zeros for an extent without an address),
// then cut to the directory's size. Bytes past that size would be cut off
// anyway, so they are never read.
std::string Udf::dirdata(const Entry& node) {
  const uint64_t cut = node.dirsize != 0 ? node.dirsize : UINT64_MAX;
  std::string out;
  // Charges n more bytes of data to the directory and to the walk.
  auto charge = [&](uint64_t n) {
    if (n > UDF_MAX_DIR_BYTES - out.size()) throw MalformedError("UDF-mappen er for stor");
    if (n > UDF_MAX_WALK_DIR_BYTES - dir_bytes_) throw MalformedError("UDF-mapperne er for store");
    dir_bytes_ += n;
  };
  if (node.data) {
    uint64_t n = std::min<uint64_t>(node.data->size(), cut);
    charge(n);
    return node.data->substr(0, size_t(n));
  }
  const uint64_t image = f_.size();
  for (const Extent& e : node.extents) {
    if (out.size() >= cut) break;
    uint64_t n = std::min(e.length, cut - out.size());
    if (e.has_offset()) {
      // An extent past the end of the image reads short; the next one's
      // bytes follow straight on.
      n = e.offset >= image ? 0 : std::min(n, image - e.offset);
      charge(n);
      out += f_.pread(e.offset, size_t(n));
    } else {
      charge(n);
      out.append(size_t(n), '\0');
    }
  }
  return out;
}

std::vector<FileId> Udf::listdir(const Entry& node) {
  std::string data = dirdata(node);
  ByteView d(data);
  std::vector<FileId> out;
  size_t pos = 0;
  while (pos <= d.size() && d.size() - pos >= FID_HEADER) {
    if (_tag(data, pos) != TAG_FILE_ID) break;
    uint8_t chars = d.u8(pos + 18);
    size_t id_len = d.u8(pos + 19);
    uint32_t lbn = d.le32(pos + 24);
    uint16_t ref = d.le16(pos + 28);
    size_t iu_len = d.le16(pos + 36);
    size_t id_at = pos + FID_HEADER + iu_len;
    std::string_view ident;
    if (id_at < d.size()) ident = std::string_view(data).substr(id_at, id_len);
    // Identifiers are padded to 4 bytes counted from the directory's start.
    pos = (id_at + id_len + 3) & ~size_t(3);
    if (chars & 0x0C) continue;  // deleted, or the parent
    if (++count_ > MAX_ENTRIES) break;
    out.push_back(FileId{_dstring(ident), ref, lbn, (chars & 0x02) != 0});
  }
  return out;
}

}  // namespace

int _tag(std::string_view d, size_t off) {
  if (off > d.size() || d.size() - off < 2) return -1;
  return ByteView(d).le16(off);
}

std::string _dstring(std::string_view raw) {
  if (raw.empty()) return "";
  if (uint8_t(raw[0]) == 16) return utf16be_to_utf8(raw.substr(1));
  return latin1_to_utf8(raw.substr(1));
}

UdfReading _read_udf(const File& f, const TreeDeadline& deadline, TreeBytes* bytes) {
  UdfReading r;
  TreeBytes own;
  try {
    r.root = Udf(f, deadline, bytes ? *bytes : own).parse();
    if (r.root) {
      r.recognised = true;
    } else {
      r.refusal = "ingen UDF-genkendelse (NSR02 eller NSR03) i sektor 16-63";
    }
  } catch (const TreeTimeError&) {
    throw;
  } catch (const TreeSizeError&) {
    throw;
  } catch (const MalformedError& e) {
    r.recognised = true;
    r.refusal = e.what();
  }
  return r;
}

std::unique_ptr<Entry> _parse_udf(const File& f, const TreeDeadline& deadline, TreeBytes* bytes) {
  return _read_udf(f, deadline, bytes).root;
}

}  // namespace vardeen
