// Hostile disc images: small files whose structures would make a reader
// without budgets spend far more (memory, reads, time) than the image's own
// size. The reader tests build them at run time at full strength; the fuzz
// seed corpora hold small versions in the fuzzers' input forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "iso_fixtures.h"
#include "udf_fixtures.h"

namespace hostile {

// ---------------------------------------------------------------- ISO 9660

// An image with a primary volume descriptor and its root directory record.
struct Iso {
  iso_builder::Image img;
  std::string root;  // the root directory record (volume descriptor bytes 156-189)
};

constexpr uint32_t ISO_ROOT_LBA = 18;

// The root directory at block 18 holding `recs` after "." (carrying an SP
// entry, so the primary tree is read with Rock Ridge names) and "..".
inline Iso iso_with_root(const std::vector<std::string>& recs) {
  using namespace iso_builder;
  std::vector<std::string> all{dots(ISO_ROOT_LBA, ISO_ROOT_LBA, sp())};
  all.insert(all.end(), recs.begin(), recs.end());
  // As Image::dir packs them: never across a sector.
  uint64_t sectors = 1, used = 0;
  for (const auto& r : all) {
    if (used + r.size() > SECTOR) {
      ++sectors;
      used = 0;
    }
    used += r.size();
  }
  Iso out;
  out.root = dir_rec(std::string(1, '\0'), ISO_ROOT_LBA, uint32_t(sectors * SECTOR));
  out.img.descriptors({vd(1, out.root), terminator()});
  out.img.dir(ISO_ROOT_LBA, all);
  return out;
}

// `records` files whose System Use areas all lead into one chain of `areas`
// continuation areas of `area_len` bytes each. With `nm` the areas are full
// of Rock Ridge name pieces (every file gets a name of about areas x
// area_len bytes); otherwise of padding entries, which cost reads and no
// memory. The chain starts at block `first_area`.
inline Iso shared_ce_chain(size_t records, size_t areas, uint32_t area_len, bool nm,
                           uint32_t first_area = 64) {
  using namespace iso_builder;
  const uint32_t area_sectors = uint32_t((area_len + SECTOR - 1) / SECTOR);
  std::vector<std::string> recs;
  for (size_t i = 0; i < records; ++i) {
    std::string id = "F" + std::to_string(i) + ";1";
    recs.push_back(rec(id, 40, 1, 0, ce(first_area, 0, area_len)));
  }
  Iso out = iso_with_root(recs);
  const std::string filler =
      nm ? iso_builder::nm(std::string(250, 'n'), 1) : susp("PD", std::string(251, 'p'));
  for (size_t a = 0; a < areas; ++a) {
    const uint32_t block = first_area + uint32_t(a) * area_sectors;
    // The last 28 bytes lead on to the next area (the last one has none).
    std::string area;
    while (area.size() + filler.size() + 28 <= area_len) area += filler;
    if (a + 1 < areas) area += ce(block + area_sectors, 0, area_len);
    area.resize(area_len, '\0');  // zeros: an entry length below 4 ends the area
    out.img.put(uint64_t(block) * SECTOR, area);
  }
  return out;
}

// A file of `extents` records (multi-extent: every record but the last
// continues it) in one directory.
inline Iso multi_extent_file(size_t extents) {
  using namespace iso_builder;
  std::vector<std::string> recs;
  for (size_t i = 0; i < extents; ++i) recs.push_back(rec("A", 40, SECTOR, i + 1 < extents ? 0x80 : 0));
  return iso_with_root(recs);
}

// `dirs` directories whose extents all start inside one region of
// `region_sectors` sectors of continuation records of a single file: each
// directory lists the region from its own sector to the end, so every one
// adds tens of thousands of extents.
inline Iso shared_extent_region(size_t dirs, uint32_t region_sectors, uint32_t region = 64) {
  using namespace iso_builder;
  std::vector<std::string> recs;
  for (size_t i = 0; i < dirs; ++i) {
    const uint32_t start = region + uint32_t(i % region_sectors);
    recs.push_back(
        dir_rec("D" + std::to_string(i), start, (region + region_sectors - start) * uint32_t(SECTOR)));
  }
  Iso out = iso_with_root(recs);
  const std::string piece = rec("A", 40, SECTOR, 0x80);  // 34 bytes: 60 to a sector
  std::string sector;
  while (sector.size() + piece.size() <= SECTOR) sector += piece;
  for (uint32_t s = 0; s < region_sectors; ++s) out.img.put(uint64_t(region + s) * SECTOR, sector);
  return out;
}

// A sparse image: `head` at its start, zeros up to `size` bytes.
struct Sparse {
  std::string head;
  uint64_t size;
};

// `dirs` directories, each `length` bytes long from its own block (64, 65,
// ...), in an image of `size` bytes that is all zeros past the root: each
// directory reads as much of the zeros as its length and the image allow.
inline Sparse long_directories(size_t dirs, uint32_t length, uint64_t size) {
  using namespace iso_builder;
  std::vector<std::string> recs;
  for (size_t i = 0; i < dirs; ++i)
    recs.push_back(dir_rec("D" + std::to_string(i), 64 + uint32_t(i), length));
  Iso iso = iso_with_root(recs);
  if (iso.img.bytes.size() > 64 * SECTOR) throw std::logic_error("root directory reaches the directories");
  return Sparse{iso.img.bytes, size};
}

inline void write_sparse(const std::filesystem::path& p, const Sparse& s) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(s.head.data(), std::streamsize(s.head.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
  std::filesystem::resize_file(p, s.size);
}

// ---------------------------------------------------------------- UDF

// `dirs` directories whose data are each one unrecorded extent of `len`
// bytes: zeros that cost nothing to store and `len` bytes to list.
inline udf_builder::Image udf_sparse_directories(uint32_t dirs, uint32_t len) {
  using namespace udf_builder;
  Image im = Image::standard();
  std::string fids;
  for (uint32_t i = 0; i < dirs; ++i) {
    fids += fid(DIR, n8("d" + std::to_string(i)), 10 + i);
    im.fe(Image::p0(10 + i), Fe(0, 0, sad(len, 0, 1)));
  }
  im.dir(1, fids);
  return im;
}

// `files` identifiers that all name one file entry whose allocation
// descriptors continue in one allocation extent descriptor.
inline udf_builder::Image udf_shared_continuation(size_t files) {
  using namespace udf_builder;
  Image im = Image::standard();
  im.partition(32, 0, P0, 0xFFFFFF);
  im.fe(Image::p0(2), Fe(0, 1, sad(2048, 3, 3)));
  im.aed(Image::p0(3), sad(1, 4));
  std::string fids;
  for (size_t i = 0; i < files; ++i) fids += fid(0, n8(std::to_string(i)), 2);
  im.put_sector(Image::p0(300), 0, fids);
  im.fe(Image::p0(1), Fe(0, fids.size(), sad(uint32_t(fids.size()), 300)));
  return im;
}

// ---------------------------------------------------------------- fuzz input forms

// The ISO 9660 fuzz target's input: the image from sector 16 on.
inline std::string iso_fuzz_input(const std::string& image) {
  return image.size() > 16 * iso_builder::SECTOR ? image.substr(16 * iso_builder::SECTOR) : "";
}

// The UDF fuzz target's sparse form: "UDFZ", then per sector that holds
// anything (sector number, 16-bit LE; length, 16-bit LE; the sector's bytes
// up to its last non-zero one).
inline std::string udf_fuzz_input(const std::string& image) {
  std::string out = "UDFZ";
  for (size_t s = 0; s * 2048 < image.size() && s <= 0xFFFF; ++s) {
    std::string sector = image.substr(s * 2048, 2048);
    size_t end = sector.find_last_not_of('\0');
    if (end == std::string::npos) continue;
    size_t len = end + 1;
    out += {char(s), char(s >> 8), char(len), char(len >> 8)};
    out += sector.substr(0, len);
  }
  return out;
}

}  // namespace hostile
