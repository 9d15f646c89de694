// Fixtures for the UDF reader tests: a builder of UDF byte images laid out
// by hand (recognition sequence, anchor, descriptors, file entries and file
// identifiers), so a test holds exactly the structure or the fault it is
// about.
//
// Layout of the standard image: recognition sequence at sectors 16-18,
// anchor at 256 pointing at the volume descriptors at 32 (partition 0 at 32,
// logical volume at 33, terminator at 34), partition 0 from sector 64 for
// 192 blocks; file set at partition block 0, root directory entry at 1.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace udf_builder {

constexpr uint32_t P0 = 64;
constexpr uint32_t P0_LEN = 192;

inline std::string le16(uint16_t v) { return {char(v), char(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }
inline std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

// Short and long allocation descriptors; type in bits 30-31 of the length.
inline std::string sad(uint32_t len, uint32_t lbn, uint32_t type = 0) {
  return le32(type << 30 | len) + le32(lbn);
}
inline std::string lad(uint32_t len, uint32_t lbn, uint16_t ref, uint32_t type = 0) {
  return sad(len, lbn, type) + le16(ref) + std::string(6, '\0');
}

// File identifiers: compression byte then the name.
inline std::string n8(const std::string& latin1) { return "\x08" + latin1; }
inline std::string n16(const std::u16string& s) {
  std::string out = "\x10";
  for (char16_t c : s) out += {char(c >> 8), char(c)};
  return out;
}

constexpr uint8_t DIR = 0x02, DELETED = 0x04, PARENT = 0x08, HIDDEN = 0x01;

// One File Identifier Descriptor, padded to 4 bytes.
inline std::string fid(uint8_t chars, const std::string& ident, uint32_t lbn, uint16_t ref = 0,
                       const std::string& iu = "") {
  std::string d(38, '\0');
  std::memcpy(&d[0], le16(257).data(), 2);
  d[18] = char(chars);
  d[19] = char(ident.size());
  std::memcpy(&d[24], le32(lbn).data(), 4);
  std::memcpy(&d[28], le16(ref).data(), 2);
  std::memcpy(&d[36], le16(uint16_t(iu.size())).data(), 2);
  d += iu + ident;
  d.resize((d.size() + 3) & ~size_t(3), '\0');
  return d;
}

// A file entry to lay down; the recorded lengths default to the true ones.
struct Fe {
  Fe(int kind_, uint64_t info_, std::string area_) : kind(kind_), info(info_), area(std::move(area_)) {}
  Fe& ext() {
    extended = true;
    return *this;
  }
  Fe& attrs(std::string bytes) {
    ea = std::move(bytes);
    return *this;
  }
  Fe& ea_length(uint32_t n) {
    ea_len = n;
    return *this;
  }
  Fe& ad_length(uint32_t n) {
    ad_len = n;
    return *this;
  }

  bool extended = false;
  int kind;  // 0 short, 1 long, 3 inline
  uint64_t info;
  std::string area;  // allocation descriptors, or the inline content
  std::string ea;    // extended attributes before the area
  std::optional<uint32_t> ea_len, ad_len;
};

class Image {
 public:
  explicit Image(size_t sectors = 257) : img_(sectors * 2048, '\0') {}

  void put(uint64_t off, const std::string& b) {
    if (img_.size() < off + b.size()) img_.resize(off + b.size(), '\0');
    std::memcpy(&img_[off], b.data(), b.size());
  }
  void put_sector(uint64_t sector, size_t at, const std::string& b) { put(sector * 2048 + at, b); }

  void vrs(const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) put_sector(16 + i, 1, ids[i] + "\x01");
  }
  void anchor(uint32_t loc, uint32_t len, uint16_t tag = 2) {
    put_sector(256, 0, le16(tag));
    put_sector(256, 16, le32(len) + le32(loc));
  }
  void partition(uint64_t sector, uint16_t number, uint32_t start, uint32_t len) {
    put_sector(sector, 0, le16(5));
    put_sector(sector, 22, le16(number));
    put_sector(sector, 188, le32(start) + le32(len));
  }
  static std::string map1(uint16_t part) { return std::string{1, 6} + le16(1) + le16(part); }
  static std::string map2() { return std::string{2, 64} + std::string(62, '\0'); }
  void lvd(uint64_t sector, uint32_t fsd_lbn, uint16_t fsd_ref, const std::vector<std::string>& maps,
           std::optional<uint32_t> nmaps = std::nullopt) {
    put_sector(sector, 0, le16(6));
    put_sector(sector, 248, le32(2048) + le32(fsd_lbn) + le16(fsd_ref));
    put_sector(sector, 268, le32(nmaps ? *nmaps : uint32_t(maps.size())));
    std::string table;
    for (auto& m : maps) table += m;
    put_sector(sector, 440, table);
  }
  void terminator(uint64_t sector) { put_sector(sector, 0, le16(8)); }
  void fsd(uint64_t sector, uint32_t root_lbn, uint16_t root_ref = 0) {
    put_sector(sector, 0, le16(256));
    put_sector(sector, 404, le32(root_lbn) + le16(root_ref));
  }
  void fe(uint64_t sector, const Fe& e) {
    size_t ea_at = e.extended ? 208 : 168;
    put_sector(sector, 0, le16(e.extended ? 266 : 261));
    put_sector(sector, 34, le16(uint16_t(e.kind)));
    put_sector(sector, 56, le64(e.info));
    put_sector(sector, ea_at, le32(e.ea_len.value_or(uint32_t(e.ea.size()))));
    put_sector(sector, ea_at + 4, le32(e.ad_len.value_or(uint32_t(e.area.size()))));
    put_sector(sector, ea_at + 8, e.ea + e.area);
  }
  // An allocation extent descriptor holding `ads`.
  void aed(uint64_t sector, const std::string& ads, std::optional<uint32_t> len = std::nullopt) {
    put_sector(sector, 0, le16(258));
    put_sector(sector, 20, le32(len.value_or(uint32_t(ads.size()))));
    put_sector(sector, 24, ads);
  }

  // Partition-0 helpers of the standard layout.
  static uint64_t p0(uint32_t lbn) { return P0 + lbn; }
  void dir(uint32_t lbn, const std::string& fids) { fe(p0(lbn), Fe(3, fids.size(), fids)); }
  // A file recorded at partition block `data_lbn`, one short descriptor.
  void file(uint32_t lbn, uint32_t data_lbn, const std::string& bytes) {
    put_sector(p0(data_lbn), 0, bytes);
    fe(p0(lbn), Fe(0, bytes.size(), sad(uint32_t(bytes.size()), data_lbn)));
  }

  // Recognition, anchor, volume descriptors and file set; the root
  // directory's entry goes to partition block 1.
  static Image standard(size_t sectors = 257) {
    Image im(sectors);
    im.vrs({"BEA01", "NSR02", "TEA01"});
    im.anchor(32, 16 * 2048);
    im.partition(32, 0, P0, P0_LEN);
    im.lvd(33, 0, 0, {map1(0)});
    im.terminator(34);
    im.fsd(p0(0), 1);
    return im;
  }

  std::string& bytes() { return img_; }

 private:
  std::string img_;
};

}  // namespace udf_builder
