// Hostile disc images and initrds: small files whose structures would make
// a reader without budgets spend far more (memory, reads, time) than the
// file's own size, and a measure of the memory a reader spends on them. The
// reader tests build them at run time at full strength; the fuzz seed
// corpora hold small versions in the fuzzers' input forms.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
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

// ---------------------------------------------------------------- names

// Files of a Rock Ridge image: each path as its list of names (any bytes but
// "/" and NUL, as a hostile writer may put into NM entries: line breaks,
// control and non-UTF-8 bytes, names of hundreds of bytes), and its content.
using NamedFiles = std::vector<std::pair<std::vector<std::string>, std::string>>;

// An ISO 9660 image of `files` whose names are Rock Ridge names only: the
// ISO 9660 identifiers are made up ("D1", "F2;1"). Directories on the way are
// made. A name that does not fit into its record goes into a continuation
// area of its own.
inline iso_builder::Image named_iso(const NamedFiles& files) {
  using namespace iso_builder;
  struct Node {
    std::string name, data;
    bool dir = true;
    size_t parent = 0;
    std::vector<size_t> kids;
    uint32_t lba = 0, sectors = 1;
    uint32_t area = 0;  // block of the name's continuation area; 0: the name is in the record
  };
  std::vector<Node> nodes(1);
  for (const auto& [path, data] : files) {
    size_t at = 0;
    for (const auto& name : path) {
      size_t next = SIZE_MAX;
      for (size_t k : nodes[at].kids)
        if (nodes[k].name == name) next = k;
      if (next == SIZE_MAX) {
        next = nodes.size();
        nodes[at].kids.push_back(next);
        Node dir;
        dir.name = name;
        dir.parent = at;
        nodes.push_back(std::move(dir));
      }
      at = next;
    }
    nodes[at].dir = false;
    nodes[at].data = data;
    nodes[at].sectors = uint32_t(std::max<size_t>(1, (data.size() + SECTOR - 1) / SECTOR));
  }
  // NM entries of at most 200 name bytes each, all but the last continued.
  auto nm_entries = [](const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); i += 200)
      out += nm(name.substr(i, 200), i + 200 < name.size() ? 0x01 : 0);
    if (out.size() > SECTOR) throw std::logic_error("name too long for one continuation area");
    return out;
  };
  // A record's length does not depend on the blocks it names, so the
  // directories can be measured before anything is placed.
  auto records = [&](size_t k) {
    const Node& d = nodes[k];
    std::vector<std::string> recs{dots(d.lba, nodes[d.parent].lba, k == 0 ? sp() : "")};
    for (size_t c : d.kids) {
      const Node& n = nodes[c];
      const std::string names = nm_entries(n.name);
      const std::string su = names.size() > 150 ? ce(n.area, 0, uint32_t(names.size())) : names;
      const std::string id = (n.dir ? "D" : "F") + std::to_string(c) + (n.dir ? "" : ";1");
      recs.push_back(rec(id, n.lba, n.dir ? n.sectors * uint32_t(SECTOR) : uint32_t(n.data.size()),
                         n.dir ? 0x02 : 0, su));
    }
    return recs;
  };
  uint32_t next = ISO_ROOT_LBA;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!nodes[k].dir) continue;
    uint32_t sectors = 1, used = 0;
    for (const auto& r : records(k)) {
      if (used + r.size() > SECTOR) {
        ++sectors;
        used = 0;
      }
      used += uint32_t(r.size());
    }
    nodes[k].sectors = sectors;
    nodes[k].lba = next;
    next += sectors;
  }
  for (auto& n : nodes) {
    if (nm_entries(n.name).size() > 150) n.area = next++;
    if (!n.dir) {
      n.lba = next;
      next += n.sectors;
    }
  }
  Image img;
  img.descriptors({vd(1, dir_rec(std::string(1, '\0'), ISO_ROOT_LBA, nodes[0].sectors * uint32_t(SECTOR))),
                   terminator()});
  for (size_t k = 0; k < nodes.size(); ++k) {
    const Node& n = nodes[k];
    if (n.area) img.put(uint64_t(n.area) * SECTOR, nm_entries(n.name));
    if (n.dir)
      img.dir(n.lba, records(k));
    else
      img.put(uint64_t(n.lba) * SECTOR, n.data);
  }
  img.bytes.resize(std::max<uint64_t>(img.bytes.size(), uint64_t(next) * SECTOR), '\0');
  return img;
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

// ---------------------------------------------------------------- initrds

// The newc header and name of a file of `size` bytes named `name`, padded
// to 4 bytes, for an archive that starts at a multiple of 4.
inline std::string cpio_head(const std::string& name, uint64_t size) {
  char fields[111];
  std::snprintf(fields, sizeof fields, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08zX%08X", 1u,
                0100644u, 0u, 0u, 1u, 0u, unsigned(size), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
  std::string out(fields, 110);
  out += name;
  out += '\0';
  out.append(-out.size() & 3, '\0');
  return out;
}

// A newc trailer, as the last entry of an archive at a multiple of 4.
inline std::string cpio_trailer() { return cpio_head("TRAILER!!!", 0); }

// One gzip member of `data`.
inline std::string gzip_member(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// gzip members that unpack to one archive holding a file of `size` zero
// bytes: about 1 KB of input per MiB of output.
inline std::string gzip_bomb(uint64_t size) {
  const uint64_t MIB = 1 << 20;
  const std::string mib = gzip_member(std::string(MIB, '\0'));
  std::string out = gzip_member(cpio_head("bomb", size));
  for (uint64_t left = size; left > 0; left -= std::min(left, MIB))
    out += left >= MIB ? mib : gzip_member(std::string(left, '\0'));
  out += gzip_member(std::string(-size & 3, '\0') + cpio_trailer());
  return out;
}

// One Zstandard frame that unpacks to one archive holding a file of `size`
// zero bytes, in raw and RLE blocks, and states a window of 2^`window_log`
// bytes (at most 2^41) and its whole content size.
inline std::string zstd_bomb(uint64_t size, int window_log) {
  const std::string head = cpio_head("bomb", size);
  const std::string tail = std::string(-size & 3, '\0') + cpio_trailer();
  const uint64_t total = head.size() + size + tail.size();
  std::string f = "\x28\xb5\x2f\xfd";
  f += char(0xC0);                    // 8-byte content size; a window descriptor follows
  f += char((window_log - 10) << 3);  // exponent only
  for (int i = 0; i < 8; ++i) f += char(total >> (8 * i));
  auto block = [&](int type, uint32_t len, bool last) {
    const uint32_t h = len << 3 | uint32_t(type) << 1 | (last ? 1 : 0);
    f += {char(h), char(h >> 8), char(h >> 16)};
  };
  block(0, uint32_t(head.size()), false);  // raw
  f += head;
  const uint64_t BLOCK = 128 << 10;
  for (uint64_t left = size; left > 0;) {
    const uint64_t len = std::min(left, BLOCK);
    left -= len;
    block(1, uint32_t(len), false);  // RLE of one zero byte
    f += '\0';
  }
  block(0, uint32_t(tail.size()), true);
  f += tail;
  return f;
}

// ---------------------------------------------------------------- memory

// How much the resident memory of a process grew at most while `fn` ran,
// and what `fn` answered. Measured in a child process (its peak is reset
// first), so nothing of the caller's own memory counts and nothing `fn`
// allocates stays behind. Throws when the child fails.
struct MemoryUse {
  uint64_t peak_growth;
  std::string answer;
};
inline MemoryUse measure_memory(const std::function<std::string()>& fn) {
  auto status_field = [](const char* name) -> uint64_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::string(name).size())) * 1024;
    throw std::runtime_error(std::string("no ") + name + " in /proc/self/status");
  };
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    int code = 0;
    try {
      // 5: the peak ("high water mark") starts again from the current size.
      std::ofstream("/proc/self/clear_refs") << "5";
      const uint64_t before = status_field("VmRSS:");
      std::string answer = fn();
      const uint64_t peak = status_field("VmHWM:");
      report = std::to_string(peak > before ? peak - before : 0) + "\n" + answer;
    } catch (const std::exception& e) {
      report = e.what();
      code = 1;
    }
    for (size_t done = 0; done < report.size();) {
      ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    _exit(code);  // no exit handlers: the parent's are not the child's to run
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("measured child failed: " + report);
  const size_t nl = report.find('\n');
  return {std::stoull(report.substr(0, nl)), report.substr(nl + 1)};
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
