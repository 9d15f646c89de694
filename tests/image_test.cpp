#include "image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "errors.h"
#include "iso_fixtures.h"
#include "support.h"

using namespace iso_builder;
using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;
using vardeen::Entry;
using vardeen::Extent;
using vardeen::IsoImage;

namespace {

constexpr uint64_t NONE = Extent::NO_OFFSET;

Entry file(std::string name, uint64_t size, std::vector<Extent> extents = {}) {
  Entry e(std::move(name), false, size);
  e.extents = std::move(extents);
  return e;
}

// Bytes whose value tells their position, so a misplaced range shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

std::vector<std::string> pieces_of(vardeen::RangeReader r) {
  std::vector<std::string> out;
  for (std::string p; r.next(p);) out.push_back(p);
  return out;
}

// A small hand-made tree: BOOT/BCD, ÆBLE/kerne, readme.txt, EFI/BOOT/.
std::unique_ptr<Entry> sample_tree() {
  auto root = std::make_unique<Entry>("", true);
  Entry& boot = root->put_child(Entry("BOOT", true));
  boot.put_child(file("BCD", 3, {{0, 3}}));
  Entry& aeble = root->put_child(Entry("ÆBLE", true));
  aeble.put_child(file("kerne", 1, {{0, 1}}));
  root->put_child(file("readme.txt", 4, {{0, 4}}));
  Entry& efi = root->put_child(Entry("EFI", true));
  efi.put_child(Entry("Boot", true));
  return root;
}

// ---------------------------------------------------------------- paths

TEST(ImagePaths, LookupIgnoresSeparatorsAndCase) {
  IsoImage img("unused.iso", sample_tree(), "ISO9660");
  const Entry* bcd = img.root->child("boot")->child("bcd");
  const Entry* kerne = img.root->child("æble")->child("kerne");
  struct Case {
    const char* path;
    const Entry* want;
  } cases[] = {
      {"\\BOOT\\BCD", bcd},      {"boot/bcd", bcd},         {"/boot//BCD/", bcd},
      {"BoOt\\/bCd", bcd},       {"", img.root.get()},      {"/", img.root.get()},
      {"\\\\", img.root.get()},  {"æble/KERNE", kerne},     {"ÆBLE/kerne", kerne},
      {"Æble/Kerne", kerne},     {"boot/bcd/x", nullptr},   {"readme.txt/", img.root->child("readme.txt")},
      {"boot/./bcd", nullptr},   {"boot/../boot", nullptr}, {"missing", nullptr},
      {"boot/missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(img.lookup(c.path), c.want);
    EXPECT_EQ(img.exists(c.path), c.want != nullptr);
    EXPECT_EQ(img.is_file(c.path), c.want != nullptr && !c.want->is_dir);
  }
}

TEST(ImagePaths, ListdirGivesStoredNamesInOrder) {
  IsoImage img("unused.iso", sample_tree(), "ISO9660");
  EXPECT_EQ(img.listdir(), (std::vector<std::string>{"BOOT", "ÆBLE", "readme.txt", "EFI"}));
  EXPECT_EQ(img.listdir("/efi/"), std::vector<std::string>{"Boot"});
  EXPECT_EQ(img.listdir("efi/boot"), std::vector<std::string>{});
  EXPECT_EQ(img.listdir("readme.txt"), std::vector<std::string>{});
  EXPECT_EQ(img.listdir("nowhere"), std::vector<std::string>{});
}

TEST(ImagePaths, WalkGivesFilesOfEachDirectoryThenLastStackedDirectory) {
  auto root = std::make_unique<Entry>("", true);
  root->put_child(file("a", 1));
  root->put_child(Entry("D1", true)).put_child(file("x", 1));
  root->put_child(file("b", 1));
  Entry& d2 = root->put_child(Entry("D2", true));
  Entry& d3 = d2.put_child(Entry("D3", true));
  d2.put_child(file("y", 1));
  d3.put_child(file("z", 1));
  IsoImage img("unused.iso", std::move(root), "ISO9660");
  std::vector<std::string> paths;
  for (const auto& [p, e] : img.walk()) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "D2/y", "D2/D3/z", "D1/x"}));
  EXPECT_EQ(vardeen::_count(*img.root), 8u);
}

// ---------------------------------------------------------------- ranges

class ImageRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = pattern(20000);
    path = (dir / "img.bin").string();
    write_file(path, data);
  }
  TempDir dir;
  std::string data;
  std::string path;
};

TEST_F(ImageRangeTest, RangesAcrossExtentsAndChunks) {
  // 3000 stored bytes, 2000 zeros, 5000 stored bytes from elsewhere.
  Entry f = file("f", 10000, {{1000, 3000}, {NONE, 2000}, {12000, 5000}});
  std::string whole = data.substr(1000, 3000) + std::string(2000, '\0') + data.substr(12000, 5000);
  IsoImage img(path, std::make_unique<Entry>("", true), "ISO9660");
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> length;
    size_t chunk;
  } cases[] = {
      {0, std::nullopt, vardeen::READ_CHUNK},  // whole file
      {0, std::nullopt, 7},                    // many pieces
      {2990, 20, 4},                           // stored into zeros
      {4990, 20, 6},                           // zeros into the next stored extent
      {2999, 2002, 1000},                      // last byte, all zeros, first byte
      {9990, 100, 3},                          // length past the size
      {100, 0, 5},                             // nothing asked
      {10000, 5, 5},                           // offset at the size
      {12345, std::nullopt, 5},                // offset past the size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + (c.length ? std::to_string(*c.length) : "rest") + " by " +
                 std::to_string(c.chunk));
    uint64_t begin = std::min<uint64_t>(c.offset, whole.size());
    std::string want = whole.substr(begin, c.length ? *c.length : std::string::npos);
    std::string got;
    for (const auto& p : pieces_of(img.iter_range(f, c.offset, c.length, c.chunk))) {
      EXPECT_GT(p.size(), 0u);
      EXPECT_LE(p.size(), c.chunk);
      got += p;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(img.read(f, c.offset, c.length), want);
  }
}

TEST_F(ImageRangeTest, ExtentPastImageEndReadsShort) {
  Entry f = file("f", 6000, {{19000, 3000}, {0, 3000}});
  IsoImage img(path, std::make_unique<Entry>("", true), "ISO9660");
  EXPECT_EQ(img.read(f), data.substr(19000));
  Entry gone = file("g", 100, {{1u << 30, 100}});
  EXPECT_EQ(img.read(gone), "");
}

TEST_F(ImageRangeTest, ZeroExtentsNeverTouchImage) {
  // A directory opens but cannot be read: any read of the image fails.
  IsoImage img(dir.path().string(), std::make_unique<Entry>("", true), "ISO9660");
  Entry sparse = file("s", 5000, {{NONE, 3000}, {NONE, 2000}});
  EXPECT_EQ(img.read(sparse, 10), std::string(4990, '\0'));
  Entry stored = file("t", 10, {{0, 10}});
  EXPECT_THROW(img.read(stored), vardeen::IoError);
}

TEST_F(ImageRangeTest, InlineDataIsOnePiece) {
  IsoImage img(dir.path().string(), std::make_unique<Entry>("", true), "UDF");
  Entry e = file("i", 8);
  e.data = std::make_unique<std::string>("hello");  // shorter than the size
  struct Case {
    uint64_t offset;
    std::optional<uint64_t> length;
    std::vector<std::string> want;
  } cases[] = {
      {0, std::nullopt, {"hello"}}, {1, 2, {"el"}},          {3, 100, {"lo"}},
      {5, std::nullopt, {""}},      {8, std::nullopt, {""}}, {50, 1, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(pieces_of(img.iter_range(e, c.offset, c.length, 1)), c.want);
  }
}

TEST_F(ImageRangeTest, ConcurrentReadersShareNothing) {
  Entry f = file("f", 20000, {{0, 20000}});
  IsoImage img(path, std::make_unique<Entry>("", true), "ISO9660");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        uint64_t off = uint64_t(t * 1000 + i * 37);
        if (img.read(f, off, 3333) != data.substr(off, 3333)) ++bad;
        auto r = img.iter_range(f, off, 500, 13);
        std::string got;
        for (std::string p; r.next(p);) got += p;
        if (got != data.substr(off, 500)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------- opening

class ImageOpenTest : public ::testing::Test {
 protected:
  // A 20-sector ISO 9660 image with one file, HELLO.TXT, holding `text`.
  std::string small_iso(const std::string& name, const std::string& text = "hello") {
    Image img;
    img.descriptors({vd(1, dir_rec(std::string(1, '\0'), 18)), terminator()});
    img.dir(18, {dots(18, 18), rec("HELLO.TXT;1", 19, uint32_t(text.size()))});
    img.put(19 * SECTOR, text);
    std::string p = (dir / name).string();
    write_file(p, img.bytes);
    return p;
  }
  TempDir dir;
};

TEST_F(ImageOpenTest, NotAnImageFailsWithMessage) {
  std::string p = (dir / "notes.iso").string();
  write_file(p, std::string(40 * SECTOR, 'x'));
  for (int i = 0; i < 2; ++i) {  // never cached: fails every time
    try {
      vardeen::open_iso(p);
      ADD_FAILURE() << "no failure";
    } catch (const vardeen::MalformedError& e) {
      EXPECT_STREQ(e.what(), "ikke en ISO-fil (hverken ISO9660 eller UDF)");
    }
  }
  EXPECT_THROW(vardeen::open_iso((dir / "missing.iso").string()), vardeen::IoError);
  EXPECT_THROW(IsoImage((dir / "missing.iso").string()), vardeen::IoError);
}

TEST_F(ImageOpenTest, MalformedRockRidgeNameFailsConstruction) {
  Image img;
  img.descriptors({vd(1, dir_rec(std::string(1, '\0'), 18)), terminator()});
  img.dir(18, {dots(18, 18, sp()), rec("A;1", 19, 1, 0, std::string("NM\x05\x01", 4))});
  std::string p = (dir / "bad.iso").string();
  write_file(p, img.bytes);
  EXPECT_THROW(vardeen::open_iso(p), vardeen::MalformedError);
}

TEST_F(ImageOpenTest, CacheReusesUntilFileChanges) {
  std::string p = small_iso("a.iso");
  auto first = vardeen::open_iso(p);
  EXPECT_EQ(first->fs, "ISO9660");
  EXPECT_EQ(first->path, p);
  EXPECT_EQ(first->read(*first->lookup("hello.txt")), "hello");
  EXPECT_EQ(vardeen::open_iso(p), first);
  // Another spelling of the same path shares the key.
  std::filesystem::create_directory(dir / "sub");
  std::string other = (dir.path() / "." / "sub" / ".." / "a.iso").string();
  EXPECT_EQ(vardeen::open_iso(other), first);

  // Same size, new modification time.
  small_iso("a.iso", "HELLO");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto second = vardeen::open_iso(p);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->read(*second->lookup("HELLO.TXT")), "HELLO");
  EXPECT_EQ(first->read(*first->lookup("hello.txt")), "HELLO") << "old holders keep a usable tree";
  EXPECT_EQ(vardeen::open_iso(p), second);

  // Same modification time, new size.
  {
    std::string bytes = read_file(p) + std::string(SECTOR, '\0');
    write_file(p, bytes);
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  auto third = vardeen::open_iso(p);
  EXPECT_NE(third, second);
  EXPECT_EQ(vardeen::open_iso(p), third);

  vardeen::forget(other);
  auto fourth = vardeen::open_iso(p);
  EXPECT_NE(fourth, third);
  vardeen::forget((dir / "never-opened.iso").string());
  EXPECT_EQ(vardeen::open_iso(p), fourth);
}

TEST_F(ImageOpenTest, ConcurrentOpensShareOneBuild) {
  std::string p = small_iso("c.iso");
  std::vector<std::shared_ptr<const IsoImage>> got(8);
  std::vector<std::thread> threads;
  std::latch start(std::ptrdiff_t(got.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = vardeen::open_iso(p);  // each thread's first open
    });
  }
  for (auto& t : threads) t.join();
  auto cached = vardeen::open_iso(p);
  EXPECT_EQ(vardeen::open_iso(p), cached) << "once stored, every caller gets the cached image";
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    // Opens that overlap wait for one build instead of making their own.
    EXPECT_EQ(g, cached);
    EXPECT_EQ(g->read(*g->lookup("hello.txt")), "hello");
  }
}

// ---------------------------------------------------------------- real images

class ImageToolTest : public ::testing::Test {
 protected:
  void need(const std::string& tool) {
    if (!testing_support::have_tool(tool)) GTEST_FAIL() << tool << " not found";
  }
  TempDir dir;
};

TEST_F(ImageToolTest, ReadsMatchXorrisoExtraction) {
  need("xorriso");
  auto src = dir / "src";
  std::filesystem::create_directories(src / "boot" / "grub");
  std::filesystem::create_directories(src / "casper");
  write_file(src / "boot" / "grub" / "grub.cfg", "set timeout=5\n");
  write_file(src / "casper" / "vmlinuz", pattern(300000));
  write_file(src / "casper" / "initrd", pattern(70001).substr(3));
  write_file(src / "empty", "");
  write_file(src / "Mixed Case Name.TXT", "x");
  std::string iso = (dir / "t.iso").string();
  auto r = run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso, src.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = dir / "out";
  r = run({"xorriso", "-osirrox", "on", "-indev", iso, "-extract", "/", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  IsoImage img(iso);
  EXPECT_EQ(img.fs, "ISO9660");
  auto files = img.walk();
  std::vector<std::pair<std::string, uint64_t>> listing;
  for (const auto& [p, e] : files) {
    SCOPED_TRACE(p);
    listing.emplace_back(p, e->size);
    EXPECT_EQ(img.read(*e), read_file(out / p));
    EXPECT_EQ(img.read(*e, 1000, 5000), read_file(out / p).substr(std::min<size_t>(1000, e->size), 5000));
  }
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(listing, xorriso_files(iso));
}

TEST_F(ImageToolTest, HybridImagePrefersUdfUnlessIsoTreeIsLarger) {
  need("genisoimage");
  auto src = dir / "src";
  std::filesystem::create_directories(src / "sources");
  write_file(src / "sources" / "boot.wim", pattern(5000));
  write_file(src / "setup.exe", "MZ");
  std::string both = (dir / "both.iso").string();
  auto r = run({"genisoimage", "-quiet", "-udf", "-R", "-J", "-o", both, src.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  IsoImage tie(both);
  EXPECT_EQ(tie.fs, "UDF");
  EXPECT_EQ(tie.read(*tie.lookup("SOURCES/BOOT.WIM")), pattern(5000));

  // pycdlib: one file only in the ISO 9660 tree makes that tree larger.
  std::string iso_larger = (dir / "iso-larger.iso").string();
  std::string script = R"(
import io, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.new(interchange_level=3, udf='2.60')
iso.add_fp(io.BytesIO(b'shared'), 6, '/SHARED.;1', udf_path='/shared')
iso.add_fp(io.BytesIO(b'only iso'), 8, '/ONLYISO.;1')
iso.write(sys.argv[1])
)";
  r = run({"/usr/bin/python3", "-c", script, iso_larger});
  ASSERT_EQ(r.status, 0) << r.err;
  IsoImage larger(iso_larger);
  EXPECT_EQ(larger.fs, "ISO9660");
  EXPECT_EQ(larger.read(*larger.lookup("onlyiso")), "only iso");
}

TEST_F(ImageToolTest, MultiExtentFileOver4GiB) {
  // A sparse source file: xorriso records it as several extents, and the
  // image stays sparse on disk.
  need("xorriso");
  auto src = dir / "src";
  std::filesystem::create_directories(src);
  const uint64_t size = (4ull << 30) + 4096;
  const uint64_t boundary = 0xFFFFF800;  // xorriso's largest extent
  std::string marks = "before-the-boundary|after-the-boundary";
  {
    auto big = (src / "big.bin").string();
    write_file(big, "");
    std::filesystem::resize_file(big, size);
    FILE* fp = fopen(big.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    fseeko(fp, off_t(boundary - 20), SEEK_SET);
    fwrite(marks.data(), 1, marks.size(), fp);
    fseeko(fp, off_t(size - 4), SEEK_SET);
    fwrite("TAIL", 1, 4, fp);
    fclose(fp);
  }
  std::string iso = (dir / "big.iso").string();
  auto r = testing_support::sh("xorriso -as mkisofs -quiet -iso-level 3 -R -o - '" + src.string() +
                               "' | cp --sparse=always /dev/stdin '" + iso + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  IsoImage img(iso);
  const Entry* e = img.lookup("big.bin");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, size);
  EXPECT_GT(e->extents.size(), 1u);
  EXPECT_EQ(e->extents[0].length, boundary);
  EXPECT_EQ(img.read(*e, boundary - 20, marks.size()), marks);
  EXPECT_EQ(img.read(*e, size - 4), "TAIL");
  std::string across;
  for (const auto& p : pieces_of(img.iter_range(*e, boundary - 30, 60, 16))) across += p;
  EXPECT_EQ(across, std::string(10, '\0') + marks + std::string(12, '\0'));
}

}  // namespace
