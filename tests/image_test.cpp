#include "image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "errors.h"
#include "iso_fixtures.h"
#include "isofs.h"
#include "support.h"
#include "udf.h"

using namespace iso_builder;
using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;
using vardeen::Entry;
using vardeen::Extent;
using vardeen::IsoImage;
using vardeen::OpenIsoStep;
using vardeen::Piece;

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

// The bytes of every piece a reader gives, and with `kinds` also what kind
// of piece each was.
std::vector<std::string> pieces_of(vardeen::RangeReader r, std::vector<Piece::Kind>* kinds = nullptr) {
  std::vector<std::string> out;
  for (Piece p; r.next(p);) {
    std::string bytes;
    EXPECT_EQ(vardeen::append_piece(bytes, p), p.size()) << "a piece that delivers less than it names";
    out.push_back(std::move(bytes));
    if (kinds) kinds->push_back(p.kind);
  }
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

// 3,000 nested directories of 200-byte names, a file on each level: only
// the files whose path fits are listed, and nothing below the cut-off.
TEST(ImagePaths, WalkLeavesOutPathsNoSystemCouldName) {
  auto root = std::make_unique<Entry>("", true);
  Entry* dir = root.get();
  const std::string name(200, 'n');
  for (int level = 0; level < 3000; ++level) {
    dir->put_child(file("f", 1));
    dir = &dir->put_child(Entry(name + std::to_string(level), true));
  }
  IsoImage img("unused.iso", std::move(root), "ISO9660");
  auto files = img.walk();
  size_t longest = 0;
  for (const auto& [p, e] : files) longest = std::max(longest, p.size());
  EXPECT_LE(longest, vardeen::WALK_MAX_PATH_BYTES);
  // Each level adds 201 bytes plus its number; the file is "f" beneath.
  EXPECT_GT(files.size(), 15u);
  EXPECT_LT(files.size(), 25u);
  EXPECT_GT(longest, vardeen::WALK_MAX_PATH_BYTES - 300);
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

// A Rock Ridge image whose links take every shape a writer makes: relative,
// absolute (from the image's root), through "." and "..", to a directory in
// the middle of a path, out of the image, in loops and past the hop budget.
//   data.txt "DATA"         linkdir -> live          rootlink -> /
//   c0 -> c1 -> ... -> c40 -> data.txt (41 links)
//   live/vmlinuz-6.1 "KERNEL", live/vmlinuz -> vmlinuz-6.1, and the links
//   named in the table below; deep/inner.txt "INNER".
std::string linked_iso(const std::filesystem::path& dir) {
  const uint32_t ROOT_LBA = 18, LIVE = 20, DEEP = 21, DATA = 22, KERNEL = 23, INNER = 24;
  auto file_rec = [](std::string_view name, uint32_t lba, uint32_t len) {
    return rec(name, lba, len, 0, nm(name));
  };
  auto link_rec = [](std::string_view name, std::string_view su) {
    return rec(name, 0, 0, 0, nm(name) + std::string(su));
  };
  auto sub_dir = [](std::string_view name, uint32_t lba) { return dir_rec(name, lba, SECTOR, nm(name)); };
  std::vector<std::string> root{dots(ROOT_LBA, ROOT_LBA, sp()),
                                file_rec("data.txt", DATA, 4),
                                sub_dir("live", LIVE),
                                sub_dir("deep", DEEP),
                                link_rec("linkdir", sl_path("live")),
                                link_rec("rootlink", sl_path("/"))};
  for (int i = 0; i <= 40; ++i)
    root.push_back(
        link_rec("c" + std::to_string(i), sl_path(i == 40 ? "data.txt" : "c" + std::to_string(i + 1))));
  Image img;
  img.descriptors({vd(1, dir_rec(std::string(1, '\0'), ROOT_LBA, 2 * SECTOR)), terminator()});
  img.dir(ROOT_LBA, root);
  img.dir(
      LIVE,
      {dots(LIVE, ROOT_LBA), file_rec("vmlinuz-6.1", KERNEL, 6), link_rec("vmlinuz", sl_path("vmlinuz-6.1")),
       link_rec("abs", sl_path("/live/vmlinuz-6.1")), link_rec("up", sl_path("../data.txt")),
       link_rec("dot", sl_path("./vmlinuz")), link_rec("todir", sl_path("/deep")),
       link_rec("escape", sl_path("../../data.txt")), link_rec("loop1", sl_path("loop2")),
       link_rec("loop2", sl_path("./loop1")), link_rec("self", sl_path("self")), link_rec("empty", sl("")),
       link_rec("host", sl(sl_comp(0x20) + sl_comp(0, "data.txt"))),
       link_rec("viafile", sl_path("vmlinuz-6.1/..")),
       link_rec("split", sl(sl_comp(0x04) + sl_comp(0x01, "da"), 0x01) + sl(sl_comp(0, "ta.txt")))});
  img.dir(DEEP, {dots(DEEP, ROOT_LBA), file_rec("inner.txt", INNER, 5)});
  img.put(DATA * SECTOR, "DATA");
  img.put(KERNEL * SECTOR, "KERNEL");
  img.put(INNER * SECTOR, "INNER");
  std::string p = (dir / "linked.iso").string();
  write_file(p, img.bytes);
  return p;
}

TEST(ImageLinks, LookupsFollowLinksThatStayInsideTheImage) {
  TempDir dir;
  IsoImage img(linked_iso(dir.path()));
  ASSERT_EQ(img.fs, "ISO9660");
  struct Case {
    const char* path;
    const char* content;  // nullptr: not found; "/" a directory
  } cases[] = {
      {"live/vmlinuz", "KERNEL"},           // relative, same directory
      {"LIVE/VMLINUZ", "KERNEL"},           // the link's name is matched without case
      {"live/abs", "KERNEL"},               // absolute: from the image's root
      {"live/up", "DATA"},                  // ".." to the parent
      {"live/dot", "KERNEL"},               // "." and a link to a link
      {"live/split", "DATA"},               // a name cut across components and SL entries
      {"linkdir/vmlinuz", "KERNEL"},        // a link to a directory in the middle of a path
      {"linkdir/up", "DATA"},               // ".." from the directory reached through a link
      {"linkdir", "/"},                     // a link to a directory, as the last part
      {"live/todir/inner.txt", "INNER"},    // absolute link to a directory
      {"rootlink/live/vmlinuz", "KERNEL"},  // a link to the root
      {"c1", "DATA"},                       // exactly LINK_MAX_HOPS links
      {"c0", nullptr},                      // one more than the budget
      {"live/escape", nullptr},             // climbs out of the image
      {"live/loop1", nullptr},              // a loop of two
      {"live/self", nullptr},               // a link to itself
      {"live/empty", nullptr},              // an empty target
      {"live/host", nullptr},               // a target this reader cannot spell
      {"live/viafile", nullptr},            // ".." after a file
      {"live/vmlinuz/x", nullptr},          // through a link to a file
      {"live/../data.txt", nullptr},        // a request's own ".." stays an ordinary name
      {"linkdir/missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Entry* e = img.lookup(c.path);
    if (!c.content) {
      EXPECT_EQ(e, nullptr);
      EXPECT_FALSE(img.exists(c.path));
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->link) << "a look-up answered a link node";
    if (std::string_view(c.content) == "/") {
      EXPECT_TRUE(e->is_dir);
      EXPECT_FALSE(img.is_file(c.path));
    } else {
      EXPECT_TRUE(img.is_file(c.path));
      EXPECT_EQ(img.read(*e), c.content);
    }
  }
  EXPECT_EQ(img.listdir("linkdir"), img.listdir("live"));
  EXPECT_EQ(img.member("live", "vmlinuz"), img.lookup("live/vmlinuz-6.1"));
  EXPECT_EQ(img.member("", "linkdir"), img.lookup("live"));
  // A link is another name of a node listed where it lies.
  std::vector<std::string> files;
  for (const auto& [p, e] : img.walk()) files.push_back(p);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"data.txt", "deep/inner.txt", "live/vmlinuz-6.1"}));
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
    std::vector<Piece::Kind> kinds;
    auto pieces = pieces_of(img.iter_range(f, c.offset, c.length, c.chunk), &kinds);
    uint64_t pos = begin;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_GT(pieces[i].size(), 0u);
      EXPECT_LE(pieces[i].size(), c.chunk);
      // No piece mixes stored bytes and zeros, and the zeros need no read.
      bool in_zeros = pos >= 3000 && pos < 5000;
      EXPECT_EQ(kinds[i], in_zeros ? Piece::Kind::zeros : Piece::Kind::file) << "piece at " << pos;
      pos += pieces[i].size();
      got += pieces[i];
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(img.read(f, c.offset, c.length), want);
  }
}

TEST_F(ImageRangeTest, FilePiecesNameTheImageFileAndStopAtItsEnd) {
  // Stored bytes come as file pieces at their place in the image file (for
  // sending without a copy); the last extent runs past the image file's end.
  Entry f = file("f", 7000, {{100, 2000}, {NONE, 1000}, {18500, 4000}});
  IsoImage img(path, std::make_unique<Entry>("", true), "ISO9660");
  auto r = img.iter_range(f, 1500, std::nullopt, 1024);
  struct Want {
    Piece::Kind kind;
    uint64_t offset;  // in the image file, for file pieces
    uint64_t size;
  };
  const Want want[] = {
      {Piece::Kind::file, 1600, 500},    // the rest of the first extent
      {Piece::Kind::zeros, 0, 1000},     // all of the zero extent
      {Piece::Kind::file, 18500, 1024},  // a chunk of the last extent
      {Piece::Kind::file, 19524, 476},   // cut at the image file's end (20000)
  };
  Piece p;
  for (const auto& w : want) {
    ASSERT_TRUE(r.next(p));
    EXPECT_EQ(p.kind, w.kind);
    EXPECT_EQ(p.size(), w.size);
    if (w.kind == Piece::Kind::file) {
      EXPECT_EQ(p.offset, w.offset);
      ASSERT_NE(p.file, nullptr);
      EXPECT_EQ(p.file->pread(p.offset, size_t(p.size())), data.substr(size_t(w.offset), size_t(w.size)));
    }
  }
  EXPECT_FALSE(r.next(p));
  EXPECT_FALSE(r.next(p)) << "a finished reader stays finished";

  // The push form hands over the same pieces.
  uint64_t total = 0;
  img.iter_range(f, 1500, std::nullopt, 1024).for_each([&](const Piece& q) { total += q.size(); });
  EXPECT_EQ(total, 500u + 1000 + 1024 + 476);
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
    std::vector<Piece::Kind> kinds;
    EXPECT_EQ(pieces_of(img.iter_range(e, c.offset, c.length, 1), &kinds), c.want);
    EXPECT_EQ(kinds, std::vector<Piece::Kind>{Piece::Kind::bytes});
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
        for (Piece p; r.next(p);) vardeen::append_piece(got, p);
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
  // A 20-sector ISO 9660 image with one file, `file_name`, holding `text`.
  std::string small_iso(const std::string& name, const std::string& text = "hello",
                        const std::string& file_name = "HELLO.TXT") {
    Image img;
    img.descriptors({vd(1, dir_rec(std::string(1, '\0'), 18)), terminator()});
    img.dir(18, {dots(18, 18), rec(file_name + ";1", 19, uint32_t(text.size()))});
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
  for (int i = 0; i < 2; ++i) {  // the failure is remembered: the same every time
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

// An image renamed over by another file while a tree of the old one is in
// use: reads through that tree refuse the new file instead of answering
// its bytes at the old tree's places.
TEST_F(ImageOpenTest, ReadsRefuseAFileThatReplacedTheImage) {
  std::string p = small_iso("a.iso", "old bytes");
  IsoImage old(p);
  const vardeen::Entry* e = old.lookup("hello.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(old.read(*e), "old bytes");
  std::string q = small_iso("b.iso", "new bytes");
  std::filesystem::rename(q, p);
  EXPECT_THROW(old.read(*e), vardeen::IoError);
  EXPECT_THROW(old.iter_range(*e), vardeen::IoError);
  EXPECT_EQ(IsoImage(p).read(*IsoImage(p).lookup("hello.txt")), "new bytes")
      << "a fresh tree reads the new file";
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
  EXPECT_NE(first->lookup("hello.txt"), nullptr) << "old holders keep a usable tree";
  EXPECT_THROW(first->read(*first->lookup("hello.txt")), vardeen::IoError)
      << "but no bytes of the changed file read at the old tree's places";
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

// Building an image's trees has a time budget besides its entry budget: a
// build past it fails with its own error, which is remembered for that
// version of the file (one build, however often it is asked for), and once
// the file has changed a build within the budget reads the image.
TEST_F(ImageOpenTest, TreeBuildPastItsTimeBudgetFails) {
  std::string p = small_iso("slow.iso");
  struct Restore {
    ~Restore() { vardeen::_set_tree_build_budget(std::nullopt); }
  } restore;
  vardeen::_set_tree_build_budget(std::chrono::nanoseconds(0));
  const uint64_t start = vardeen::_tree_builds();
  for (int i = 0; i < 3; ++i) {
    if (i == 2) vardeen::_set_tree_build_budget(std::nullopt);  // still the same file
    try {
      vardeen::open_iso(p);
      ADD_FAILURE() << "no failure";
    } catch (const vardeen::TreeTimeError& e) {
      EXPECT_STREQ(e.what(), "billedets filer tog mere end 20 sekunder at læse");
    }
  }
  EXPECT_EQ(vardeen::_tree_builds() - start, 1u) << "a build that ran out of time was run again";
  static_assert(vardeen::TREE_BUILD_BUDGET == std::chrono::seconds(20));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto image = vardeen::open_iso(p);
  EXPECT_EQ(image->read(*image->lookup("hello.txt")), "hello");
  EXPECT_EQ(vardeen::_tree_builds() - start, 2u);
}

// The nodes of one build have a memory budget: a build past it fails with
// its own error instead of holding hundreds of MB of a crafted tree.
TEST_F(ImageOpenTest, TreeBuildPastItsMemoryBudgetFails) {
  std::string p = small_iso("large.iso");
  const uint64_t need = vardeen::_tree_bytes(*IsoImage(p).root);
  struct Restore {
    ~Restore() { vardeen::_set_tree_bytes_budget(std::nullopt); }
  } restore;
  static_assert(vardeen::TREE_BUILD_BYTES == uint64_t(256) << 20);
  for (uint64_t budget : {need, need + 1, need - 1, uint64_t(0)}) {
    SCOPED_TRACE(budget);
    vardeen::_set_tree_bytes_budget(budget);
    try {
      IsoImage img(p);
      EXPECT_GE(budget, need) << "a tree past its budget was built";
      EXPECT_EQ(img.read(*img.lookup("hello.txt")), "hello");
    } catch (const vardeen::TreeSizeError& e) {
      EXPECT_LT(budget, need) << "a tree within its budget failed";
      EXPECT_STREQ(e.what(), "billedets filfortegnelse fylder mere end 256 MB i hukommelsen");
    }
  }
}

// A build that fails for what the file holds is remembered for that version
// of the file: asking again fails at once with the same error instead of
// building again (a client repeating requests for a crafted image must not
// keep a core busy), until the file changes. A read error may pass, so it
// is not remembered.
TEST_F(ImageOpenTest, FailuresOfTheFileAreRememberedUntilItChanges) {
  struct Restore {
    static void clear() {
      vardeen::_set_tree_build_budget(std::nullopt);
      vardeen::_set_tree_bytes_budget(std::nullopt);
      vardeen::_set_open_iso_hook({});
    }
    ~Restore() { clear(); }
  } restore;
  auto garbage = [&](const std::string& name) {
    std::string p = (dir / name).string();
    write_file(p, std::string(40 * SECTOR, 'x'));
    return p;
  };
  auto bad_name = [&](const std::string& name) {
    Image img;
    img.descriptors({vd(1, dir_rec(std::string(1, '\0'), 18)), terminator()});
    img.dir(18, {dots(18, 18, sp()), rec("A;1", 19, 1, 0, std::string("NM\x05\x01", 4))});
    std::string p = (dir / name).string();
    write_file(p, img.bytes);
    return p;
  };
  auto good = [&](const std::string& name) { return small_iso(name); };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> make;  // writes the image under a name, gives its path
    std::function<void()> fault;                          // sets up what makes the build fail
    const char* error;
    bool remembered;
    bool good_file;  // the image reads once the fault is gone and the file has changed
  };
  const Case cases[] = {
      {"not an image", garbage, [] {}, "ikke en ISO-fil (hverken ISO9660 eller UDF)", true, false},
      {"malformed Rock Ridge name", bad_name, [] {}, "Rock Ridge-navnepost (NM) uden flagbyte", true, false},
      {"past the time budget", good, [] { vardeen::_set_tree_build_budget(std::chrono::nanoseconds(0)); },
       "billedets filer tog mere end 20 sekunder at læse", true, true},
      {"past the memory budget", good, [] { vardeen::_set_tree_bytes_budget(1); },
       "billedets filfortegnelse fylder mere end 256 MB i hukommelsen", true, true},
      {"a read error", good,
       [] {
         vardeen::_set_open_iso_hook([](OpenIsoStep step) {
           if (step == OpenIsoStep::building) throw vardeen::IoError("læsefejl");
         });
       },
       "læsefejl", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = c.make("case" + std::to_string(n++) + ".iso");
    auto error_of_open = [&]() -> std::string {
      try {
        vardeen::open_iso(p);
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    };
    c.fault();
    const uint64_t start = vardeen::_tree_builds();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of_open(), c.error);
    EXPECT_EQ(vardeen::_tree_builds() - start, c.remembered ? 1u : 3u);
    Restore::clear();
    if (c.remembered) {
      EXPECT_EQ(error_of_open(), c.error) << "the failure was forgotten while the file stayed the same";
      EXPECT_EQ(vardeen::_tree_builds() - start, 1u);
      struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + n, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    EXPECT_EQ(error_of_open(), c.good_file ? "" : c.error);
    const uint64_t after = vardeen::_tree_builds() - start;
    EXPECT_EQ(after, c.remembered ? 2u : 4u) << "a changed file was not built again";
    vardeen::forget(p);
  }
}

// The cache keeps trees up to its budget and lets go of the least recently
// used first; a dropped image is built again when asked for, and whoever
// still holds the dropped tree keeps a working one.
TEST_F(ImageOpenTest, CacheDropsLeastRecentlyUsedTreesPastItsBudget) {
  const std::string a = small_iso("a.iso", "A"), b = small_iso("b.iso", "B"), c = small_iso("c.iso", "C");
  const uint64_t one = vardeen::_tree_bytes(*IsoImage(a).root);
  ASSERT_EQ(vardeen::_tree_bytes(*IsoImage(c).root), one);
  struct Restore {
    ~Restore() { vardeen::_set_tree_cache_budget(std::nullopt); }
  } restore;
  vardeen::_set_tree_cache_budget(2 * one + one / 2);  // room for two trees
  auto builds = [] { return vardeen::_tree_builds(); };

  const uint64_t start = builds();
  auto first_a = vardeen::open_iso(a);
  auto first_b = vardeen::open_iso(b);
  EXPECT_EQ(vardeen::open_iso(a), first_a);  // a is now more recent than b
  auto first_c = vardeen::open_iso(c);       // drops b
  EXPECT_EQ(builds() - start, 3u);
  EXPECT_EQ(vardeen::open_iso(c), first_c) << "the newest tree was dropped";
  EXPECT_EQ(vardeen::open_iso(a), first_a) << "a recently used tree was dropped";
  EXPECT_EQ(builds() - start, 3u);
  auto again_b = vardeen::open_iso(b);  // built again; drops c, now the least recent
  EXPECT_EQ(builds() - start, 4u) << "the least recently used tree stayed in the cache";
  EXPECT_NE(again_b.get(), first_b.get());
  EXPECT_EQ(first_b->read(*first_b->lookup("hello.txt")), "B") << "a holder keeps its tree";
  EXPECT_EQ(vardeen::open_iso(a), first_a);
  EXPECT_EQ(builds() - start, 4u);
  EXPECT_NE(vardeen::open_iso(c).get(), first_c.get());
  EXPECT_EQ(builds() - start, 5u);
  for (const auto& p : {a, b, c}) vardeen::forget(p);
}

// Holds callers of open_iso at OpenIsoStep::built: the builds numbered in
// `held` (1 = the first build to finish) wait there until released. Counts
// the builds, the callers that waited for another's build and the callers
// that are done. Runs the test's callers on threads of its own; at its end
// it releases every held build, joins them and removes the hook.
class BuildGate {
 public:
  explicit BuildGate(std::set<int> held) : held_(std::move(held)) {
    vardeen::_set_open_iso_hook([this](OpenIsoStep step) { on(step); });
  }
  ~BuildGate() {
    {
      std::lock_guard lock(mu_);
      all_released_ = true;
    }
    cv_.notify_all();
    join();
    vardeen::_set_open_iso_hook({});
  }

  // Starts a caller; answers its number for join_one.
  size_t run(std::function<void()> caller) {
    threads_.emplace_back([this, caller = std::move(caller)] {
      caller();
      std::lock_guard lock(mu_);
      ++finished_;
      cv_.notify_all();
    });
    return threads_.size() - 1;
  }
  void join_one(size_t i) { threads_[i].join(); }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  void release(int build) {
    {
      std::lock_guard lock(mu_);
      released_.insert(build);
    }
    cv_.notify_all();
  }
  // Waits until `done(built, waiting, finished)` holds; false when it does
  // not come within a generous bound (the test then fails, never hangs).
  bool wait_until(const std::function<bool(int built, int waiting, int finished)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done(built_, waiting_, finished_); });
  }
  int built() {
    std::lock_guard lock(mu_);
    return built_;
  }

 private:
  void on(OpenIsoStep step) {
    if (step == OpenIsoStep::building) return;
    std::unique_lock lock(mu_);
    if (step == OpenIsoStep::waiting) {
      ++waiting_;
      cv_.notify_all();
      return;
    }
    int n = ++built_;
    cv_.notify_all();
    if (held_.count(n)) cv_.wait(lock, [&] { return all_released_ || released_.count(n) > 0; });
  }

  std::set<int> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  int built_ = 0;
  int waiting_ = 0;
  int finished_ = 0;
  std::set<int> released_;
  bool all_released_ = false;
  std::vector<std::thread> threads_;
};

TEST_F(ImageOpenTest, ConcurrentOpensShareOneBuild) {
  std::string p = small_iso("c.iso");
  std::vector<std::shared_ptr<const IsoImage>> got(8);
  {
    BuildGate gate({1});
    gate.run([&] { got[0] = vardeen::open_iso(p); });
    ASSERT_TRUE(gate.wait_until([](int built, int, int) { return built == 1; }));
    // The first build is done but not stored yet: every further caller now
    // either waits for it or goes its own way to an answer.
    for (size_t i = 1; i < got.size(); ++i) gate.run([&, i] { got[i] = vardeen::open_iso(p); });
    int others = int(got.size()) - 1;
    ASSERT_TRUE(
        gate.wait_until([&](int, int waiting, int finished) { return waiting + finished == others; }));
    EXPECT_EQ(gate.built(), 1) << "overlapping opens built trees of their own";
    gate.release(1);
    gate.join();
  }
  auto cached = vardeen::open_iso(p);
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g, cached);
  }
  EXPECT_EQ(cached->read(*cached->lookup("hello.txt")), "hello");
}

TEST_F(ImageOpenTest, FailedBuildIsSharedAndRemembered) {
  std::string p = (dir / "notes.iso").string();
  write_file(p, std::string(40 * SECTOR, 'x'));
  std::vector<std::string> errors(4);
  auto open = [&](size_t i) {
    try {
      vardeen::open_iso(p);
    } catch (const vardeen::MalformedError& e) {
      errors[i] = e.what();
    }
  };
  BuildGate gate({1});
  gate.run([&] { open(0); });
  ASSERT_TRUE(gate.wait_until([](int built, int, int) { return built == 1; }));
  for (size_t i = 1; i < errors.size(); ++i) gate.run([&, i] { open(i); });
  int others = int(errors.size()) - 1;
  ASSERT_TRUE(gate.wait_until([&](int, int waiting, int finished) { return waiting + finished == others; }));
  EXPECT_EQ(gate.built(), 1) << "a failing build was repeated by callers that overlapped it";
  gate.release(1);
  gate.join();
  for (const auto& e : errors) EXPECT_EQ(e, "ikke en ISO-fil (hverken ISO9660 eller UDF)");
  // The failure is the file's own and was kept: the next caller gets it
  // without a build of its own.
  EXPECT_THROW(vardeen::open_iso(p), vardeen::MalformedError);
  EXPECT_EQ(gate.built(), 1);
}

TEST_F(ImageOpenTest, ForgetDuringBuildKeepsThatTreeOutOfTheCache) {
  std::string p = small_iso("f.iso", "hello", "OLD.TXT");
  struct stat before;
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  BuildGate gate({1, 2});
  std::shared_ptr<const IsoImage> first, second;
  size_t old_build = gate.run([&] { first = vardeen::open_iso(p); });
  ASSERT_TRUE(gate.wait_until([](int built, int, int) { return built == 1; }));
  // An upload replaces the file while the old tree is being built: same
  // size, same time, so only forget() tells the versions apart.
  small_iso("f.iso", "hello", "NEW.TXT");
  struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  vardeen::forget(p);
  // A caller after the forget builds the new tree; it is still running
  // when the old build finishes.
  gate.run([&] { second = vardeen::open_iso(p); });
  ASSERT_TRUE(gate.wait_until([](int built, int, int) { return built == 2; }));
  gate.release(1);
  gate.join_one(old_build);
  gate.release(2);
  gate.join();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->exists("old.txt")) << "the caller of the old build still gets its tree";
  auto now = vardeen::open_iso(p);
  EXPECT_NE(now, first);
  EXPECT_TRUE(now->exists("new.txt"));
  EXPECT_FALSE(now->exists("old.txt"));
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

// The build holds both trees until it has chosen one, so both count against
// one memory budget: a budget each tree fits alone fails them together.
TEST_F(ImageToolTest, HybridImageTreesShareOneMemoryBudget) {
  need("genisoimage");
  auto src = dir / "src";
  std::filesystem::create_directories(src / "sources");
  write_file(src / "sources" / "boot.wim", pattern(5000));
  write_file(src / "setup.exe", "MZ");
  std::string both = (dir / "both.iso").string();
  auto r = run({"genisoimage", "-quiet", "-udf", "-R", "-J", "-o", both, src.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  uint64_t iso = 0, udf = 0;
  {
    vardeen::File f(both);
    auto iso_root = vardeen::_parse_iso9660(f);
    auto udf_root = vardeen::_parse_udf(f);
    ASSERT_TRUE(iso_root && udf_root);
    iso = vardeen::_tree_bytes(*iso_root);
    udf = vardeen::_tree_bytes(*udf_root);
  }
  struct Restore {
    ~Restore() { vardeen::_set_tree_bytes_budget(std::nullopt); }
  } restore;
  struct Case {
    uint64_t budget;
    bool fits;
  };
  for (const Case& c : {Case{iso + udf, true}, Case{iso + udf - 1, false}, Case{std::max(iso, udf), false}}) {
    SCOPED_TRACE(c.budget);
    vardeen::_set_tree_bytes_budget(c.budget);
    if (c.fits) {
      EXPECT_EQ(IsoImage(both).fs, "UDF");
    } else {
      EXPECT_THROW(IsoImage{both}, vardeen::TreeSizeError);
    }
  }
}

TEST_F(ImageToolTest, MultiExtentFileOver4GiB) {
  // A hand-built image, sparse on disk, with one file in two extents as
  // xorriso records a file past 4 GiB: the first as long as an extent may
  // be, the second starting beyond 4 GiB into the image file.
  const uint64_t boundary = 0xFFFFF800;  // xorriso's largest extent
  const uint64_t size = (4ull << 30) + 4096;
  const uint32_t first_lba = 20;
  const uint32_t second_lba = first_lba + uint32_t(boundary / SECTOR);
  // The reader needs only the root record; xorriso also wants the logical
  // block size and the file structure version.
  std::string pvd = vd(1, dir_rec(std::string(1, '\0'), 18));
  pvd[128] = pvd[131] = 0x00;
  pvd[129] = pvd[130] = 0x08;  // 2048, both byte orders
  pvd[881] = 1;
  Image img;
  img.descriptors({pvd, terminator()});
  img.dir(18, {dots(18, 18), rec("BIG.BIN;1", first_lba, uint32_t(boundary), 0x80),
               rec("BIG.BIN;1", second_lba, uint32_t(size - boundary))});
  std::string iso = (dir / "big.iso").string();
  write_file(iso, img.bytes);
  const uint64_t image_size = uint64_t(second_lba) * SECTOR + (size - boundary);
  std::filesystem::resize_file(iso, image_size);
  std::string marks = "before-the-boundary|after-the-boundary";
  // Writes bytes of the file into the image, each where its extent keeps it.
  auto put_at = [&](uint64_t file_pos, const std::string& bytes) {
    int fd = ::open(iso.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint64_t p = file_pos + i;
      uint64_t at =
          p < boundary ? uint64_t(first_lba) * SECTOR + p : uint64_t(second_lba) * SECTOR + (p - boundary);
      EXPECT_EQ(::pwrite(fd, &bytes[i], 1, off_t(at)), 1);
    }
    ::close(fd);
  };
  put_at(boundary - 20, marks);  // runs across the two extents
  put_at(size - 4, "TAIL");

  IsoImage image(iso);
  const Entry* e = image.lookup("big.bin");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, size);
  ASSERT_EQ(e->extents.size(), 2u);
  EXPECT_EQ(e->extents[0].length, boundary);
  EXPECT_EQ(e->extents[1].offset, uint64_t(second_lba) * SECTOR);
  EXPECT_GT(e->extents[1].offset, 4ull << 30);
  EXPECT_EQ(image.read(*e, boundary - 20, marks.size()), marks);
  EXPECT_EQ(image.read(*e, size - 4), "TAIL");
  std::vector<Piece::Kind> kinds;
  std::string across;
  for (const auto& p : pieces_of(image.iter_range(*e, boundary - 30, 60, 16), &kinds)) across += p;
  EXPECT_EQ(across, std::string(10, '\0') + marks + std::string(12, '\0'));
  EXPECT_EQ(kinds, std::vector<Piece::Kind>(kinds.size(), Piece::Kind::file));

  // xorriso reads the hand-built directory the same way.
  need("xorriso");
  EXPECT_EQ(xorriso_files(iso), (std::vector<std::pair<std::string, uint64_t>>{{"BIG.BIN", size}}));
}

}  // namespace
