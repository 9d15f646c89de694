// Initrd archives: reading files out of concatenated, compressed newc
// archives made by the real tools, hand-built malformed headers, and the
// writer checked by extracting its output with GNU cpio.
#include "initrd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "support.h"

namespace vardeen {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::sh;
using testing_support::TempDir;
using testing_support::write_file;
using Files = std::map<std::string, std::string>;

// Runs a compressor from one scratch file to another; any failure ends the
// test loudly rather than producing an empty fixture. Files, not pipes: a
// pipe fed and drained by one thread stalls once both sides are full.
std::string tool(const std::string& command, const std::string& input) {
  // The scratch directory lives only for this call, so fixtures built one after another can't pick
  // up each other's "in" or "out".
  TempDir dir;
  write_file(dir / "in", input);
  // Single quotes keep a scratch path with spaces as one word. The command itself goes in
  // unquoted, so its options still split.
  auto r = sh(command + " < '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "'");
  if (r.status != 0) throw std::runtime_error(command + " failed: " + r.err);
  return read_file(dir / "out");
}
// With -n no name or timestamp goes into the gzip header, so equal input gives equal bytes and the
// damage tests hit the same spot on each run.
std::string gz(const std::string& s) { return tool("gzip -c -n", s); }
std::string xz(const std::string& s) { return tool("xz -c", s); }
// The zstd command line tool ends a frame with a content checksum by default, and the
// ZstdChecksumMismatch row depends on that checksum being there.
std::string zst(const std::string& s) { return tool("zstd -c -q", s); }

// A newc archive written by GNU cpio from a tree: path -> content, or
// nothing for a directory.
std::string tool_cpio(const TempDir& tmp, const std::string& sub,
                      const std::map<std::string, std::optional<std::string>>& tree) {
  // Each tree gets its own subdirectory, because a test that builds several archives from one
  // TempDir would otherwise pack the files of one into the next.
  fs::path root = tmp / sub;
  fs::create_directories(root);
  for (auto& [path, data] : tree) {
    if (data) {
      fs::create_directories((root / path).parent_path());
      write_file(root / path, *data);
    } else {
      fs::create_directories(root / path);
    }
  }
  // The C locale sorts by byte value, so a directory comes before what it holds and the order
  // doesn't vary with the machine. The -mindepth 1 keeps the root "." out. find prints "./a",
  // while the tests ask for "a": they rely on cpio dropping the "./", since the reader keeps such
  // a prefix, as the DotSlashNameIsNotTheBarePath row shows.
  auto r = sh("cd '" + root.string() + "' && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet");
  if (r.status != 0) throw std::runtime_error("cpio failed: " + r.err);
  return r.out;
}

// Appends one newc entry by hand; the size fields can be replaced by any
// 8 characters to forge a header.
struct Hand {
  // The trailing defaults let a table row spell out fields just up to the one it forges; put()
  // computes a size left empty.
  Hand(std::string name, std::string data, std::string magic = "070701", std::string file_size = "",
       std::string name_size = "")
      : name(std::move(name)),
        data(std::move(data)),
        magic(std::move(magic)),
        file_size(std::move(file_size)),
        name_size(std::move(name_size)) {}
  std::string name;
  std::string data;
  std::string magic;
  std::string file_size;  // empty: the real one, in upper-case hex
  std::string name_size;  // likewise
};
// Gives exactly the eight digits of a newc field, for example 10 becomes "0000000A". The ninth
// byte of the buffer is for the terminator.
std::string hex8(size_t v) {
  char b[9];
  snprintf(b, sizeof b, "%08zX", v);
  return b;
}
// Alignment is counted from the start of the whole buffer, not of the entry. The two agree as long
// as each entry starts on a multiple of 4, which put() ensures by padding after the data as well.
void pad4(std::string& buf) {
  while (buf.size() % 4) buf += '\0';
}
// The header is 6 bytes of magic and 13 fields of 8 digits, 110 bytes in all. An entry named "a"
// with data "1" has its name and NUL end at 112, its data at 113 and its padding at 116. The
// offsets expected further down come from this sum.
std::string& put(std::string& buf, const Hand& e) {
  buf += e.magic;
  // 000081A4 is octal 0100644, a regular file with mode 0644. Hand entries all carry it, so
  // directories aren't covered by these archives.
  buf +=
      "00000001"
      "000081A4"
      "00000000"
      "00000000"
      "00000001"
      "65000000";  // inode to mtime
  buf += e.file_size.empty() ? hex8(e.data.size()) : e.file_size;
  // Four device number fields, all zero.
  buf += std::string(32, '0');
  // The name size counts the terminating NUL, hence the + 1. Forging it changes just this field:
  // the name written below keeps its real length.
  buf += e.name_size.empty() ? hex8(e.name.size() + 1) : e.name_size;
  // The checksum field stays zero even under the 070702 magic. The ChecksumMagicRead row has data
  // "crc", whose bytes add up to 312, and still expects it to be read, so a reader that compared
  // the sum would fail there.
  buf += "00000000";
  buf += e.name;
  buf += '\0';
  pad4(buf);
  buf += e.data;
  pad4(buf);
  return buf;
}
// The trailer takes 110 + 11 bytes, padded to 124, and nothing rounds the archive up to a 512-byte
// block. Joined archives therefore follow each other directly, at offsets that can be added up by
// hand.
std::string archive(const std::vector<Hand>& entries, bool trailer = true) {
  std::string buf;
  for (auto& e : entries) put(buf, e);
  if (trailer) put(buf, {"TRAILER!!!", ""});
  return buf;
}

// Turns a failure into a string that a table row can compare. Only MalformedError is caught, so an
// exception of another type still fails the test, and input that reads without error shows up as a
// readable mismatch.
std::string message_of(const std::string& data, const std::set<std::string>& wanted, uint64_t cap) {
  try {
    read_files(data, wanted, cap);
  } catch (const MalformedError& e) {
    return e.what();
  }
  return "(no failure)";
}

class InitrdTools : public ::testing::Test {
 protected:
  // GTEST_FAIL returns from SetUp with a fatal failure, and googletest then skips the test body,
  // so a missing tool is reported by name instead of as a confusing archive error.
  void SetUp() override {
    for (const char* t : {"cpio", "gzip", "xz", "zstd"})
      if (!testing_support::have_tool(t)) GTEST_FAIL() << "missing tool: " << t;
  }
  // googletest builds a new fixture object for each test, so no two tests share this directory.
  TempDir tmp;
};

const std::string CASPER = "#!/bin/sh\n# live-media= is understood here\n";
const std::string ORDER = "/scripts/casper-premount/10driver_updates \"$@\"\n";

// Directories are reported with empty content, just like empty files. A path that isn't in the
// archive gets no key at all, and "/scripts/casper" doesn't match the entry without the slash.
TEST_F(InitrdTools, FindsWantedFilesInCpioArchive) {
  std::string a = tool_cpio(tmp, "t",
                            {{"scripts/casper", CASPER},
                             {"scripts/casper-premount/ORDER", ORDER},
                             {"conf/other", "x"},
                             {"empty", std::nullopt}});
  auto got = read_files(a, {"scripts/casper", "scripts/casper-premount/ORDER", "scripts", "empty", "missing",
                            "/scripts/casper"});
  Files want = {
      {"scripts/casper", CASPER}, {"scripts/casper-premount/ORDER", ORDER}, {"scripts", ""}, {"empty", ""}};
  EXPECT_EQ(got, want);
}

// GNU cpio pads names and data from the archive's start; every combination
// of name length and data length modulo 4 must line up.
TEST_F(InitrdTools, NameAndDataPaddingOfEveryLength) {
  // The appended digit makes the names 2 to 6 characters long, and the data runs from 0 to 5
  // bytes, so both cover every remainder modulo 4. For "a2" the name ends at 113 and is padded to
  // 116, then come 2 bytes of data and 2 of padding.
  std::map<std::string, std::optional<std::string>> tree;
  Files want;
  std::set<std::string> wanted;
  for (std::string name : {"a", "ab", "abc", "abcd", "abcde"})
    for (size_t n = 0; n <= 5; ++n) {
      std::string path = name + std::to_string(n);
      // The letter depends on the length, so data read from a neighbour of another length wouldn't
      // pass as the right content.
      std::string data(n, char('A' + n));
      tree[path] = data;
      want[path] = data;
      wanted.insert(path);
    }
  EXPECT_EQ(read_files(tool_cpio(tmp, "t", tree), wanted), want);
}

// An Ubuntu-style initrd: an uncompressed early cpio (microcode) followed by
// the compressed main cpio, and the other layouts that the kernel accepts.
TEST_F(InitrdTools, ConcatenatedPlainAndCompressedSections) {
  std::string early =
      tool_cpio(tmp, "early", {{"kernel/x86/microcode/GenuineIntel.bin", "ucode"}, {"shared", "early"}});
  std::string main = tool_cpio(tmp, "main", {{"scripts/casper", CASPER}, {"shared", "main"}});
  // A stream that would replace "shared" if anything of it were kept.
  std::string late = xz(tool_cpio(tmp, "late", {{"shared", "late"}}));
  std::string cut_late = late.substr(0, late.size() / 2);
  std::string bad_late = late;
  bad_late[bad_late.size() - 12] ^= 0x55;  // footer CRC: every byte decodes, then the check fails
  // Damaged near its start, so that it hands out garbage before its
  // checks fail.
  std::string garbled_late = late;
  garbled_late[31] ^= 0x55;
  std::string nul(512, '\0');
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"PlainThenPlainAfterNuls", early + nul + main},
      {"PlainThenGzip", early + gz(main)},
      {"PlainThenXz", early + xz(main)},
      {"PlainThenZstd", early + zst(main)},
      {"PlainThenNulsThenZstd", early + nul + zst(main)},
      {"GzipTwoMembers", gz(early) + gz(main)},
      {"GzipNulPaddingBetweenAndAfter", gz(early) + std::string(7, '\0') + gz(main) + std::string(13, '\0')},
      {"ZstdTwoFrames", zst(early) + zst(main)},
      {"XzTwoStreamsWithPadding", xz(early) + std::string(4, '\0') + xz(main)},
      {"XzTrailingGarbageIgnored", early + xz(main) + "not an xz stream"},
      {"XzCutStreamAfterValidOneIgnored", early + xz(main) + cut_late},
      {"XzDamagedStreamAfterValidOneIgnored", early + xz(main) + std::string(4, '\0') + bad_late},
      {"XzGarbledStreamAfterValidOneIgnored", early + xz(main) + garbled_late},
      {"GzipInsideXz", early + xz(gz(main))},
  };
  Files want = {
      {"kernel/x86/microcode/GenuineIntel.bin", "ucode"}, {"scripts/casper", CASPER}, {"shared", "main"}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_files(row.bytes, {"kernel/x86/microcode/GenuineIntel.bin", "scripts/casper", "shared"}),
              want);
    // Streamed in pieces of a few bytes, every decoder hands out what it
    // has before it has seen the rest, and the answer is the same.
    const std::string& data = row.bytes;
    InitrdSource pieces = [&](uint64_t offset, char* out, size_t n) -> size_t {
      if (offset >= data.size()) return 0;
      n = std::min<size_t>({n, data.size() - size_t(offset), 3});
      std::copy_n(data.data() + offset, n, out);
      return n;
    };
    EXPECT_EQ(read_files(
                  pieces,
                  {{"kernel/x86/microcode/GenuineIntel.bin", 100}, {"scripts/casper", 100}, {"shared", 100}}),
              want);
  }
}

// Each failure reaches the caller whole, even when files were found before
// the bad section.
TEST_F(InitrdTools, CorruptAndTruncatedCompressedSections) {
  std::string early = tool_cpio(tmp, "early", {{"shared", "early"}});
  // The fixed timestamp makes the archive the same on every run, so the cuts and flipped bytes
  // below land in the same places.
  std::string main = build_cpio({{"scripts/casper", CASPER, 0644}}, 1700000000);
  // Counts back from the end, where 1 is the last byte. XOR with a nonzero value always changes
  // the byte. A gzip member ends in 4 bytes of CRC and 4 of length, so 8 hits the CRC; an xz
  // stream ends in a 12-byte footer that starts with its CRC, so 12 hits that; a zstd frame ends
  // in its checksum, so 1 is enough.
  auto flip = [](std::string s, size_t from_end) {
    s[s.size() - from_end] ^= 0x55;
    return s;
  };
  auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  // A first stream that is cut or damaged is an error for all three formats. Unlike gzip, zstd
  // accepts not even zero bytes after its last frame. For an unknown format the message shows up
  // to four leading bytes in hex: "XYZW" gives 58595a57, and a section of two bytes shows both.
  // The Lz4 row passes its length because the literal contains a NUL.
  struct Row {
    const char* name;
    std::string bytes;
    std::string message;
  } rows[] = {
      {"GzipTruncated", half(gz(main)), "gzip-data i initrd'en slutter for tidligt"},
      {"GzipCrcMismatch", flip(gz(main), 8), "beskadigede gzip-data i initrd'en"},
      {"GzipGarbageAfterMember", gz(main) + "junk", "ugyldige data efter gzip-data i initrd'en"},
      {"GzipSecondMemberTruncated", gz(main) + half(gz(main)), "gzip-data i initrd'en slutter for tidligt"},
      {"XzTruncated", half(xz(main)), "xz-data i initrd'en slutter for tidligt"},
      {"XzFooterCrcMismatch", flip(xz(main), 12), "beskadigede xz-data i initrd'en"},
      {"ZstdTruncated", half(zst(main)), "zstd-data i initrd'en slutter for tidligt"},
      {"ZstdChecksumMismatch", flip(zst(main), 1), "beskadigede zstd-data i initrd'en"},
      {"ZstdNulsAfterFrame", zst(main) + std::string(4, '\0'), "ugyldige data efter zstd-data i initrd'en"},
      {"ZstdGarbageAfterFrame", zst(main) + "junk", "ugyldige data efter zstd-data i initrd'en"},
      {"Lz4IsUnknown", std::string("\x02\x21\x4c\x18\x00\x01", 6), "ukendt initrd-komprimering (02214c18)"},
      {"ShortUnknownSection", "\x01\x02", "ukendt initrd-komprimering (0102)"},
      {"StrayTextAfterArchive", "XYZW", "ukendt initrd-komprimering (58595a57)"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The intact archive in front contains the wanted "shared", so a reader that returned what it
    // had found so far would give "(no failure)" here.
    EXPECT_EQ(message_of(early + row.bytes, {"shared", "scripts/casper"}, MAX_DECOMPRESSED), row.message);
  }
}

// A small cap stands in for the production one: the output stops at the
// cap exactly, whichever decompressor produces it.
TEST_F(InitrdTools, DecompressionBombStopsAtCap) {
  // 2 MiB of zeros, which shrink to a small input for each of the compressors.
  const size_t n = 2 << 20;
  std::string zeros(n, '\0');
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {{"gzip", gz(zeros)}, {"xz", xz(zeros)}, {"zstd", zst(zeros)}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Output that exactly fills the cap is allowed; one byte less, in the check below, is a
    // failure.
    EXPECT_EQ(_decompress(row.bytes, n).size(), n);
    // Nothing is wanted, yet the section is still unpacked and counted, so the cap holds whatever
    // the caller asks for.
    EXPECT_EQ(message_of(row.bytes, {}, n - 1),
              "udpakket initrd fylder mere end " + std::to_string(n - 1) + " bytes");
  }
}

// The cap covers all layers together, not each one.
TEST_F(InitrdTools, CapCountsEveryLayer) {
  // Two layers of 600 KiB each fit a 1 MiB cap one at a time, not together.
  std::string noise;
  uint32_t x = 12345;
  for (size_t i = 0; i < (600u << 10); ++i) noise += char((x = x * 1103515245 + 12345) >> 24);
  // An archive, so that each layer's output is walked until the cap stops
  // it; incompressible, so the outer layer's output is as big.
  std::string layer1 = gz(build_cpio({{"f", noise, 0644}}, 0));
  ASSERT_GT(layer1.size(), 600u << 10);
  EXPECT_EQ(message_of(gz(layer1), {}, 1 << 20), "udpakket initrd fylder mere end 1048576 bytes");
  // Below the cap, a cpio, then a compressed section inside another, reads.
  std::string inner = gz(build_cpio({{"f", noise, 0644}}, 0));
  EXPECT_EQ(read_files(gz(build_cpio({}, 0) + inner), {"f"}, 2 << 20), (Files{{"f", noise}}));
}

TEST_F(InitrdTools, NestedCompressionLimit) {
  std::string ok = build_cpio({{"f", "inside", 0644}}, 0);
  // After the loop the archive has exactly MAX_LAYERS layers, the most that is accepted. The last
  // check wraps it once more to go one past the limit.
  for (int i = 0; i < MAX_LAYERS; ++i) ok = gz(ok);
  EXPECT_EQ(read_files(ok, {"f"}), (Files{{"f", "inside"}}));
  EXPECT_EQ(message_of(gz(ok), {"f"}, MAX_DECOMPRESSED), "initrd'en er pakket i for mange lag");
}

TEST_F(InitrdTools, BuiltArchiveExtractsWithCpio) {
  // No data means a directory. "ELF" is a separate literal because its E would otherwise be read
  // as part of the hex escape, and the length 13 keeps the NULs inside. The p names have 2 to 5
  // characters and 1 to 4 bytes of data, so every amount of padding occurs. The directory modes
  // 0755 and 0700 differ so that a default mode would be noticed.
  std::vector<CpioFile> files = {
      {"vardeen", std::nullopt, 0755},
      {"vardeen/busybox",
       std::string("\x7f"
                   "ELF\0\0\x01binary",
                   13),
       0755},
      {"scripts", std::nullopt, 0755},
      {"scripts/casper-premount", std::nullopt, 0700},
      {"scripts/casper-premount/ORDER", ORDER, 0644},
      {"scripts/casper-premount/empty", "", 0600},
      {"æblegrød – ø.txt", "utf-8 name", 0640},
      {"p1", "1", 0644},
      {"p22", "22", 0644},
      {"p333", "333", 0644},
      {"p4444", "4444", 0644},
  };
  fs::path out = tmp / "out";
  fs::create_directories(out);
  write_file(tmp / "a.cpio", build_cpio(files));
  // With umask 0 the shell's mask can't hide a wrong mode. The first cpio extracts and the second
  // lists the names, which are what is compared with r.out at the end.
  auto r = sh("cd '" + out.string() +
              "' && umask 0 && cpio -id --quiet < ../a.cpio && cpio -it --quiet < ../a.cpio");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string listing;
  for (auto& f : files) {
    SCOPED_TRACE(f.path);
    listing += f.path + "\n";
    fs::path p = out / f.path;
    struct stat st {};
    // lstat doesn't follow links, so a symlink extracted by mistake would fail the type checks
    // below.
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // those fails too.
    EXPECT_EQ(st.st_mode & 07777, f.perm);
    if (f.data) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(p), *f.data);
    } else {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  EXPECT_EQ(r.out, listing);  // list order, nothing else
}

TEST(InitrdWriter, EmptyListIsTrailerOnly) {
  // The timestamp is chosen so that its hex digits can be recognised in the header below. It's
  // stamped on the trailer as well, whose inode number stays 0.
  std::string a = build_cpio({}, 0x12345678);
  std::string want =
      "070701"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000001"
      "12345678"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "0000000B"
      "00000000"
      "TRAILER!!!";
  // Header, name and NUL take 110 + 11 = 121 bytes, rounded up to 124. The writer then fills the
  // archive with zeros to a full 512-byte block.
  want.append(124 - want.size(), '\0');
  want.append(512 - 124, '\0');
  EXPECT_EQ(a, want);
}

TEST(InitrdWriter, HeaderFieldsOfDirectoryAndFile) {
  // The directory is given as plain 0755 and comes out as 41ED, octal 040755, so the writer adds
  // the type. The file is given with its type already set, 0100644, and must come out unchanged as
  // 81A4. Inode numbers count up from 1.
  std::string a = build_cpio({{"d", std::nullopt, 0755}, {"d/f", "xyz", 0100644}}, 0x65000000);
  // The lengths are explicit because a plain literal would end at its first NUL. The directory
  // takes 110 + 2 = 112 bytes and needs no padding. The file's name ends at 114 and is padded to
  // 116, and its 3 bytes of data end at 119, padded to 120.
  std::string want = std::string(
                         "070701"
                         "00000001"
                         "000041ED"
                         "00000000"
                         "00000000"
                         "00000001"
                         "65000000"
                         "00000000"
                         "00000000"
                         "00000000"
                         "00000000"
                         "00000000"
                         "00000002"
                         "00000000"
                         "d\0\0",
                         112) +
                     std::string(
                         "070701"
                         "00000002"
                         "000081A4"
                         "00000000"
                         "00000000"
                         "00000001"
                         "65000000"
                         "00000003"
                         "00000000"
                         "00000000"
                         "00000000"
                         "00000000"
                         "00000004"
                         "00000000"
                         "d/f\0\0\0xyz\0",
                         120);
  want += std::string(
      "070701"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000001"
      "65000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "0000000B"
      "00000000"
      "TRAILER!!!");
  want.append(512 - want.size(), '\0');
  EXPECT_EQ(a, want);
}

TEST(InitrdWriter, StampsCurrentTime) {
  auto before = std::time(nullptr);
  std::string a = build_cpio({{"f", "x", 0644}});
  auto after = std::time(nullptr);
  // The time is the sixth field after the magic: 6 + 5 * 8 = 46. Bracketing it with two clock
  // readings lets the second change during the call.
  long t = std::stol(a.substr(46, 8), nullptr, 16);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // The entry for "f" takes 112 bytes for header and name and 1 for data, padded to 116, so the
  // trailer's header starts there.
  EXPECT_EQ(a.substr(116 + 46, 8), a.substr(46, 8));  // one time for the whole archive
}

TEST(InitrdWriter, RoundTripThroughReader) {
  // The binary file starts and ends with a NUL, so code that treated the data as a C string would
  // lose bytes.
  std::vector<CpioFile> files = {{"dir", std::nullopt, 0755},
                                 {"dir/bin", std::string("\0\1\2\3\0", 5), 0755},
                                 {"dir/text", std::string(1000, 'q'), 0644},
                                 {"dir/empty", "", 0644}};
  Files want = {{"dir", ""},
                {"dir/bin", std::string("\0\1\2\3\0", 5)},
                {"dir/text", std::string(1000, 'q')},
                {"dir/empty", ""}};
  EXPECT_EQ(read_files(build_cpio(files), {"dir", "dir/bin", "dir/text", "dir/empty"}), want);
}

TEST(InitrdEntries, WalkStopsAfterTrailer) {
  // The first archive is 116 bytes of entry and 124 of trailer, 240 in all, and that is where the
  // second one starts.
  std::string buf = archive({{"a", "1"}}) + archive({{"b", "22"}});
  auto walk = _entries(buf, 0);
  auto a = walk.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->data, "1");
  // An entry's end is the end of its data, before the padding: 113, although the next header is at
  // 116.
  EXPECT_EQ(a->end, 112u + 1);
  auto t = walk.next();
  // The trailer is handed out like any other entry; the walk stops after it, and further calls
  // keep returning nothing.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "TRAILER!!!");
  EXPECT_EQ(t->end, 116u + 124);
  EXPECT_FALSE(walk.next());
  EXPECT_FALSE(walk.next());
  EXPECT_EQ(walk.end(), 240u);
  // The second archive is its own walk, from where the first one ended.
  auto second = _entries(buf, 240);
  EXPECT_EQ(second.next()->name, "b");
}

TEST(InitrdEntries, WalkWithoutMagicYieldsNothing) {
  // The text is longer than a full header, so it's the unknown magic that stops the walk and not a
  // lack of bytes. No error is raised, and the end stays at the start position.
  std::string buf = "070703" + std::string(200, '0');
  auto walk = _entries(buf, 0);
  EXPECT_FALSE(walk.next());
  EXPECT_EQ(walk.end(), 0u);
}

// Archives that read cleanly, with what they give for the wanted paths.
TEST(InitrdReader, HandBuiltArchives) {
  std::string invalid_utf8_name = "bad\xff";
  // The header has its full 110 bytes, with 88 zeros for the first eleven fields, but the archive
  // stops right after the name's NUL, 3 bytes short of the usual padding.
  std::string trailer_unpadded = archive({{"f", "x"}}, false) + "070701" + std::string(88, '0') + "0000000B" +
                                 std::string(8, '0') + "TRAILER!!!" + '\0';
  // Names are compared as stored, so "./a" and "a" differ. Of duplicates the last one counts, both
  // within an archive and across archives, with or without a trailer between them. A byte that
  // isn't valid UTF-8 becomes U+FFFD, so the caller has to ask for EF BF BD in its place.
  struct Row {
    const char* name;
    std::string bytes;
    std::set<std::string> wanted;
    Files want;
  } rows[] = {
      {"EmptyInput", "", {"a"}, {}},
      {"OnlyNuls", std::string(1000, '\0'), {"a"}, {}},
      {"DotSlashNameIsNotTheBarePath", archive({{"./a", "dot"}}), {"a", "./a"}, {{"./a", "dot"}}},
      {"DuplicateInOneArchiveLaterWins",
       archive({{"a", "first"}, {"a", "second"}}),
       {"a"},
       {{"a", "second"}}},
      {"NextArchiveWinsAfterTrailer",
       archive({{"a", "1"}, {"b", "b"}}) + archive({{"a", "2"}}),
       {"a", "b"},
       {{"a", "2"}, {"b", "b"}}},
      {"NulsBetweenPlainArchives",
       archive({{"a", "1"}}) + std::string(64, '\0') + archive({{"c", "3"}}),
       {"a", "c"},
       {{"a", "1"}, {"c", "3"}}},
      {"ArchiveWithoutTrailerThenNext",
       archive({{"a", "1"}}, false) + archive({{"a", "2"}}),
       {"a"},
       {{"a", "2"}}},
      {"ChecksumMagicRead", archive({{"a", "crc", "070702"}}), {"a"}, {{"a", "crc"}}},
      {"LowerCaseHexSizes",
       archive({{"a", std::string(10, 'z'), "070701", "0000000a", "00000002"}}),
       {"a"},
       {{"a", std::string(10, 'z')}}},
      {"InvalidUtf8NameReplaced",
       archive({{invalid_utf8_name, "v"}}),
       {"bad\xEF\xBF\xBD"},
       {{"bad\xEF\xBF\xBD", "v"}}},
      {"TrailerWithoutPaddingAtEnd", trailer_unpadded, {"f"}, {{"f", "x"}}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_files(row.bytes, row.wanted), row.want);
  }
}

// Each wanted file is kept up to its own limit; the last entry of a name
// decides, as it decides the content.
TEST(InitrdReader, WantedFileLimits) {
  const std::string four = archive({{"a", "1234"}});
  const std::string five = archive({{"a", "12345"}});
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;  // the content of "a", or the failure
  } rows[] = {
      {"AtTheLimit", four, "1234"},
      {"OverTheLimit", five, "a i initrd'en fylder mere end 4 bytes"},
      {"OverThenWithinInALaterArchive", five + four, "1234"},
      {"WithinThenOverInALaterArchive", four + five, "a i initrd'en fylder mere end 4 bytes"},
      {"OverButCutShort", archive({{"a", "1234567", "070701", "0000000A"}}, false),
       "afkortet cpio-post ved byte 0"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string data = row.bytes;
    InitrdSource source = [&](uint64_t offset, char* out, size_t n) -> size_t {
      if (offset >= data.size()) return 0;
      n = std::min<size_t>({n, data.size() - size_t(offset), 3});  // small pieces: every seam is crossed
      std::copy_n(data.data() + offset, n, out);
      return n;
    };
    std::string got;
    try {
      got = read_files(source, {{"a", 4}, {"b", 0}}, MAX_DECOMPRESSED).at("a");
    } catch (const MalformedError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.want);
  }
}

// The answer is the same however the source hands out the bytes: whole,
// or in pieces of a few bytes that cut every header and block apart.
TEST_F(InitrdTools, SameAnswerWhateverThePieces) {
  // Content size 0, 37 empty raw blocks, then a last RLE block of size 0:
  // libzstd's streamed path takes the RLE byte for a block too big for the
  // empty window, its one-pass path does not.
  const std::string empty_rle_frame = std::string("\x28\xb5\x2f\xfd\x31\x00\x00", 7) +
                                      std::string(111, '\0') + std::string("\x03\x00\x00\x66", 4);
  ASSERT_EQ(empty_rle_frame.size(), 122u);
  const std::string a = archive({{"a", "1"}});
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"ZstdEmptyFrameEndingInEmptyRleBlock", empty_rle_frame},
      {"ZstdEmptyFrameAfterArchive", a + empty_rle_frame},
      {"ZstdEmptyFrameInsideGzip", gz(a + empty_rle_frame)},
      {"ZstdEmptyFrameAfterFrame", zst(a) + empty_rle_frame},
  };
  auto answer = [](const InitrdSource& source) -> std::string {
    try {
      std::string out;
      for (auto& [name, data] : read_files(source, {{"a", 100}}, MAX_DECOMPRESSED))
        out += name + "=" + data + ";";
      return out;
    } catch (const MalformedError& e) {
      return e.what();
    }
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& data = row.bytes;
    const std::string whole = answer([&](uint64_t offset, char* out, size_t n) -> size_t {
      if (offset >= data.size()) return 0;
      n = std::min<size_t>(n, data.size() - size_t(offset));
      std::copy_n(data.data() + offset, n, out);
      return n;
    });
    for (size_t piece : {1, 7}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(answer([&](uint64_t offset, char* out, size_t n) -> size_t {
                  if (offset >= data.size()) return 0;
                  n = std::min<size_t>({n, data.size() - size_t(offset), piece});
                  std::copy_n(data.data() + offset, n, out);
                  return n;
                }),
                whole);
    }
  }
}

// What the source throws reaches the caller unchanged.
TEST(InitrdReader, SourceFailureReachesTheCaller) {
  InitrdSource failing = [](uint64_t, char*, size_t) -> size_t { throw IoError("kan ikke læse"); };
  EXPECT_THROW(read_files(failing, {{"a", 1}}), IoError);
}

// Headers that lie about their sizes or end early.
TEST(InitrdReader, MalformedHeaders) {
  std::string a = archive({{"a", "1"}}, false);  // 116 bytes, a wanted file first
  // The byte in each message is where the faulty entry's header starts, not where the bad field
  // is. Size fields must be eight hex digits: the forms with "0x", a space or a minus sign are
  // ones that strtoul would accept. In NamePastEnd the name claims 32 bytes, ending at 142 in an
  // archive of 112. In DataCutShort 10 bytes from 112 would end at 122, but the padded archive has
  // 120.
  struct Row {
    const char* name;
    std::string bytes;
    std::string message;
  } rows[] = {
      {"MagicOnly", "070701", "afkortet cpio-hoved ved byte 0"},
      {"HeaderCutShort", "070701" + std::string(100, '0'), "afkortet cpio-hoved ved byte 0"},
      {"HeaderCutAfterEntry", a + "070701" + std::string(60, '0'), "afkortet cpio-hoved ved byte 116"},
      {"FileSizeNotHex", archive({{"a", "1", "070701", "0000000G"}}),
       "ugyldigt talfelt i cpio-hoved ved byte 0"},
      {"FileSizeWithPrefix", archive({{"a", "1", "070701", "0x000001"}}),
       "ugyldigt talfelt i cpio-hoved ved byte 0"},
      {"FileSizeWithSpace", archive({{"a", "1", "070701", " 0000001"}}),
       "ugyldigt talfelt i cpio-hoved ved byte 0"},
      {"FileSizeNegative", archive({{"a", "1", "070701", "-0000001"}}),
       "ugyldigt talfelt i cpio-hoved ved byte 0"},
      {"NameSizeNotHex", a + archive({{"b", "1", "070701", "", "zzzzzzzz"}}),
       "ugyldigt talfelt i cpio-hoved ved byte 116"},
      {"NameSizeZero", archive({{"a", "1", "070701", "", "00000000"}}),
       "ugyldig navnelængde i cpio-hoved ved byte 0"},
      {"NameSizeHuge", archive({{"a", "1", "070701", "", "FFFFFFFF"}}),
       "ugyldig navnelængde i cpio-hoved ved byte 0"},
      {"NameSizeOverLimit", archive({{"a", "1", "070701", "", hex8(MAX_CPIO_NAME + 1)}}),
       "ugyldig navnelængde i cpio-hoved ved byte 0"},
      {"NamePastEnd", archive({{"a", "", "070701", "", "00000020"}}, false), "afkortet cpio-post ved byte 0"},
      {"FileSizeHuge", archive({{"a", "1", "070701", "FFFFFFFF"}}), "afkortet cpio-post ved byte 0"},
      {"DataCutShort", archive({{"a", "123456", "070701", "0000000A"}}, false),
       "afkortet cpio-post ved byte 0"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // "a" is wanted and in some rows stands intact before the bad header, so finding it must not
    // hide the error.
    EXPECT_EQ(message_of(row.bytes, {"a", "b"}, MAX_DECOMPRESSED), row.message);
  }
}

}  // namespace
}  // namespace vardeen
