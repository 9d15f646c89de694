// Fixtures for the image reader tests: a tiny builder of ISO 9660 byte
// images (descriptors, directory records and SUSP entries laid out by hand,
// so a test holds exactly the structure or the fault it is about), and the
// file listing of an image as xorriso loads it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace iso_builder {

constexpr size_t SECTOR = 2048;

inline void put_le32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = char(v >> (8 * i));
}
inline void put_be32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = char(v >> (8 * (3 - i)));
}

// A directory record; the padding byte after an even-length identifier is
// added, then the System Use bytes `su`.
inline std::string rec(std::string_view ident, uint32_t lba, uint32_t len, uint8_t flags = 0,
                       std::string_view su = "") {
  size_t nl = ident.size();
  size_t total = 33 + nl + (nl % 2 == 0 ? 1 : 0) + su.size();
  std::string r(total, '\0');
  r[0] = char(total);
  put_le32(r, 2, lba);
  put_be32(r, 6, lba);
  put_le32(r, 10, len);
  put_be32(r, 14, len);
  r[25] = char(flags);
  r[32] = char(nl);
  std::memcpy(&r[33], ident.data(), nl);
  std::memcpy(&r[total - su.size()], su.data(), su.size());
  return r;
}

inline std::string dir_rec(std::string_view ident, uint32_t lba, uint32_t len = SECTOR,
                           std::string_view su = "") {
  return rec(ident, lba, len, 0x02, su);
}

// "." and ".." records of a directory at `self` whose parent is at `parent`.
inline std::string dots(uint32_t self, uint32_t parent, std::string_view su = "") {
  return rec(std::string(1, '\0'), self, SECTOR, 0x02, su) + rec(std::string(1, '\1'), parent, SECTOR, 0x02);
}

// A SUSP entry: signature, length, version 1, payload.
inline std::string susp(std::string_view sig, std::string_view payload) {
  std::string e(sig);
  e += char(4 + payload.size());
  e += char(1);
  e += payload;
  return e;
}
inline std::string nm(std::string_view piece, uint8_t flags = 0) {
  return susp("NM", std::string(1, char(flags)) + std::string(piece));
}
// A Rock Ridge SL component record: flags (0x01 continues in the next
// component, 0x02 ".", 0x04 "..", 0x08 root, 0x10 volume root, 0x20 host),
// then its text.
inline std::string sl_comp(uint8_t flags, std::string_view text = "") {
  return std::string(1, char(flags)) + char(text.size()) + std::string(text);
}
// An SL entry holding `components` (sl_comp records); flags 0x01 means the
// link goes on in the next SL entry.
inline std::string sl(std::string_view components, uint8_t flags = 0) {
  return susp("SL", std::string(1, char(flags)) + std::string(components));
}
// The SL entry of a target text as a writer spells it: a root component for
// a leading "/", "." and ".." as flagged components, each name whole.
inline std::string sl_path(std::string_view target) {
  std::string comps;
  if (!target.empty() && target[0] == '/') comps += sl_comp(0x08);
  size_t i = 0;
  while (i <= target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view part = target.substr(i, j - i);
    if (part == ".")
      comps += sl_comp(0x02);
    else if (part == "..")
      comps += sl_comp(0x04);
    else if (!part.empty())
      comps += sl_comp(0, part);
    i = j + 1;
  }
  return sl(comps);
}
inline std::string sp() { return susp("SP", std::string("\xBE\xEF\x00", 3)); }
inline std::string ce(uint32_t block, uint32_t offset, uint32_t len) {
  std::string p(24, '\0');
  put_le32(p, 0, block);
  put_be32(p, 4, block);
  put_le32(p, 8, offset);
  put_be32(p, 12, offset);
  put_le32(p, 16, len);
  put_be32(p, 20, len);
  return susp("CE", p);
}

// A volume descriptor of `type` with a root directory record and, for a
// supplementary one, its escape sequences.
inline std::string vd(uint8_t type, std::string_view root, std::string_view esc = "") {
  std::string d(SECTOR, '\0');
  d[0] = char(type);
  std::memcpy(&d[1], "CD001", 5);
  d[6] = 1;
  std::memcpy(&d[88], esc.data(), esc.size());
  std::memcpy(&d[156], root.data(), root.size());
  return d;
}
inline std::string terminator() { return vd(255, ""); }

struct Image {
  std::string bytes = std::string(20 * SECTOR, '\0');

  void put(uint64_t off, std::string_view b) {
    if (bytes.size() < off + b.size()) bytes.resize(off + b.size(), '\0');
    std::memcpy(&bytes[off], b.data(), b.size());
  }
  // Descriptors from sector 16 on, one per sector.
  void descriptors(const std::vector<std::string>& vds) {
    for (size_t i = 0; i < vds.size(); ++i) put((16 + i) * SECTOR, vds[i]);
  }
  // Records packed into the sectors from `lba` on, never across a sector.
  void dir(uint32_t lba, const std::vector<std::string>& recs) {
    uint64_t off = uint64_t(lba) * SECTOR, used = 0;
    for (const auto& r : recs) {
      if (used + r.size() > SECTOR) {
        off += SECTOR;
        used = 0;
      }
      put(off + used, r);
      used += r.size();
    }
  }
};

}  // namespace iso_builder

// ---------------------------------------------------------------- xorriso

#include <algorithm>
#include <regex>
#include <sstream>
#include <utility>

#include "support.h"

namespace iso_builder {

// Files of an image as xorriso itself loads it: sorted (path without the
// leading "/", size). Names must not contain quotes (xorriso escapes them).
inline std::vector<std::pair<std::string, uint64_t>> xorriso_files(const std::string& image) {
  auto r = testing_support::run({"xorriso", "-indev", image, "-find", "/", "-type", "f", "-exec", "lsdl"});
  std::vector<std::pair<std::string, uint64_t>> files;
  static const std::regex line(R"(^\S+\s+\d+\s+\S+\s+\S+\s+(\d+)\s.*? '/(.*)'$)");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) files.emplace_back(m[2], std::stoull(m[1]));
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace iso_builder
