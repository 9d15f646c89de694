/*
 * Checks the UDF reader against two kinds of input: images written by other programs and compared
 * with the files that went in, and small images laid out by hand that each bend one structure,
 * limit or loop. Both go through _parse_udf or _read_udf to a tree of Entry nodes, which flatten
 * turns into a map by path and content turns back into file bytes. The UdfImage fixture keeps one
 * image file and replaces it at each parse, so bytes have to be checked before the next image is
 * parsed. Tests that change a tree budget put it back, because the setting outlasts the call.
 */
#include "udf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "errors.h"
#include "hostile_images.h"
#include "support.h"
#include "udf_fixtures.h"

namespace vardeen {
namespace {

using testing_support::TempDir;

// ---------------------------------------------------------------------------
// Looking at a parsed tree.

struct Node {
  bool is_dir;
  uint64_t size;
  // Points into the tree that was flattened and owns nothing, so the root must outlive the map.
  const Entry* entry;
};

// Every node below the root by its path ("a/b"), with an explicit stack.
std::map<std::string, Node> flatten(const Entry& root) {
  std::map<std::string, Node> out;
  std::vector<std::pair<const Entry*, std::string>> stack{{&root, ""}};
  while (!stack.empty()) {
    // The structured binding copies the pair, so the pop on the next line does not take the path
    // away while the children are still being named.
    auto [e, path] = stack.back();
    stack.pop_back();
    for (size_t i = 0; i < e->child_count(); ++i) {
      const Entry& c = e->child_at(i);
      // The root's path is empty, so its children get plain names without a leading slash: "boot",
      // then "boot/grub" one level down.
      std::string p = path.empty() ? c.name : path + "/" + c.name;
      out[p] = Node{c.is_dir, c.size, &c};
      if (c.is_dir) stack.emplace_back(&c, p);
    }
  }
  return out;
}

// A file's bytes as a reader of the tree gets them: inline data, or the
// extents in order (zeros where an extent has no offset), cut at the size.
std::string content(const File& f, const Entry& e) {
  std::string out;
  // Inline data is taken whenever it is set, even if it is an empty string; extents are looked at
  // only when there is none.
  if (e.data) {
    out = *e.data;
  } else {
    for (const Extent& x : e.extents) {
      out += x.has_offset() ? f.pread(x.offset, x.length) : std::string(x.length, '\0');
    }
  }
  // This only ever shortens. Extents or inline data that give fewer bytes than the size are
  // returned as they are, so a comparison shows the missing bytes instead of padded ones.
  if (out.size() > e.size) out.resize(e.size);
  return out;
}

// ---------------------------------------------------------------------------
// Fixture trees made by other programs.

// Files to put into an image, by path; a path ending in "/" is an empty
// directory.
using Files = std::map<std::string, std::string>;

// The standard fixes the sequence mt19937 gives for a seed, so the same size and seed make the
// same bytes in every run. Only the low eight bits of each number are kept.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

// Parent directories are made as needed, so the map can list a deep file without naming its
// directories. Paths must not be empty, since back() is called on them.
void write_tree(const std::filesystem::path& dir, const Files& files) {
  for (const auto& [path, bytes] : files) {
    if (path.back() == '/') {
      std::filesystem::create_directories(dir / path);
    } else {
      std::filesystem::create_directories((dir / path).parent_path());
      testing_support::write_file(dir / path, bytes);
    }
  }
}

// The tree holds exactly `files` (and the directories on their paths), with
// their sizes and bytes.
void expect_tree(const File& f, const Entry& root, const Files& files) {
  // An ASSERT here leaves only this helper, not the test that called it, and it needs the function
  // to return void.
  ASSERT_TRUE(root.is_dir);
  EXPECT_EQ(root.name, "");
  std::map<std::string, Node> got = flatten(root);
  std::map<std::string, bool> want;  // path -> is_dir
  for (const auto& [path, bytes] : files) {
    std::string p = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    want[p] = path.back() == '/';
    // Adds each directory the path runs through: "boot/grub/grub.cfg" gives "boot" and
    // "boot/grub". Several files under one directory simply set the same key again.
    for (size_t cut = p.find('/'); cut != std::string::npos; cut = p.find('/', cut + 1)) {
      want[p.substr(0, cut)] = true;
    }
  }
  // Comparing whole maps of path and kind reports missing nodes, extra nodes and files read as
  // directories in one failure.
  std::map<std::string, bool> got_kinds;
  for (const auto& [p, n] : got) got_kinds[p] = n.is_dir;
  EXPECT_EQ(got_kinds, want);
  for (const auto& [path, bytes] : files) {
    if (path.back() == '/') continue;
    auto it = got.find(path);
    // A missing path has already failed the map comparison above; skipping it here keeps the
    // iterator from being used at the end.
    if (it == got.end()) continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(it->second.size, bytes.size());
    EXPECT_EQ(content(f, *it->second.entry), bytes);
  }
  for (const auto& [p, n] : got) {
    if (n.is_dir) {
      // In the tree a directory has size 0, and the length of its identifiers is kept apart in
      // dirsize. The check below needs images whose directories record a parent identifier, or
      // else an empty directory would have dirsize 0.
      EXPECT_EQ(n.size, 0u) << p;
      EXPECT_GT(n.entry->dirsize, 0u) << p;  // at least its parent identifier
    }
  }
}

// A missing tool is a failure and not a skip. GTEST_FAIL returns from this helper only, so the
// test goes on to run the tool and asserts the status itself.
void require_tool(const std::string& name) {
  if (!testing_support::have_tool(name)) GTEST_FAIL() << "missing tool: " << name;
}

// The large sizes are deliberately not whole sectors: 300000 bytes is 146 sectors of 2048 and 992
// bytes, and 70001 is 34 sectors and 369 bytes, so the cut of the last sector is tested. The rest
// brings in an empty file, an empty directory, nesting and a name outside ASCII.
const Files SAMPLE = {
    {"readme.txt", "hello from the root\n"},
    {"Empty.bin", ""},
    {"boot/vmlinuz", pattern(300000, 1)},
    {"boot/grub/grub.cfg", "set timeout=5\n"},
    {"boot/grub/fonts/", ""},
    {"sources/install.wim", pattern(70001, 2)},
    {"blåbærgrød.txt", "rødgrød\n"},
};

TEST(UdfTools, GenisoimageBridgeDisc) {
  require_tool("genisoimage");
  TempDir dir;
  write_tree(dir / "src", SAMPLE);
  // The source names are UTF-8 on disk, and the charset option makes genisoimage read them so;
  // "blåbærgrød.txt" has to come back unchanged through its recorded UDF name.
  auto r = testing_support::run({"genisoimage", "-quiet", "-udf", "-input-charset", "utf-8", "-o",
                                 (dir / "x.iso").string(), (dir / "src").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  File f(dir / "x.iso");
  auto root = _parse_udf(f);
  ASSERT_TRUE(root);
  expect_tree(f, *root, SAMPLE);
  // Look-ups go by the lower-cased name.
  EXPECT_NE(root->child("empty.bin"), nullptr);
}

TEST(UdfTools, PycdlibUdfTreeBesideOneFileIsoTree) {
  require_tool("/usr/bin/python3");
  TempDir dir;
  const Files files = {
      {"sources/boot.wim", pattern(10240, 3)},
      {"efi/boot/bootx64.efi", "MZ efi"},
      {"Setup €uro.exe", "MZ setup"},
      {"support/", ""},
  };
  write_tree(dir / "src", files);
  // os.walk goes from the top down, so a directory is added before anything inside it. At the top
  // level rel is ".", and normpath turns "./sources" into "sources" to give the path "/sources".
  // The length 10240 is written out in the script and must follow the size of boot.wim in the map
  // above.
  std::string script = R"(
import os, sys, pycdlib
src, out = sys.argv[1], sys.argv[2]
iso = pycdlib.PyCdlib()
iso.new(udf='2.60', interchange_level=3)
iso.add_fp(open(os.path.join(src, 'sources/boot.wim'), 'rb'), 10240, iso_path='/README.TXT;1')
for base, dirs, names in os.walk(src):
    rel = os.path.relpath(base, src)
    for d in sorted(dirs):
        iso.add_directory(udf_path='/' + os.path.normpath(os.path.join(rel, d)))
    for n in sorted(names):
        p = os.path.join(base, n)
        iso.add_fp(open(p, 'rb'), os.path.getsize(p), udf_path='/' + os.path.normpath(os.path.join(rel, n)))
iso.write(out)
)";
  auto r = testing_support::run(
      {"/usr/bin/python3", "-c", script, (dir / "src").string(), (dir / "p.iso").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  File f(dir / "p.iso");
  auto root = _parse_udf(f);
  ASSERT_TRUE(root);
  expect_tree(f, *root, files);  // the ISO 9660 file is not part of it
}

TEST(UdfTools, MkudffsWithUdfclientExtendedEntriesAndInlineData) {
  require_tool("mkudffs");
  require_tool("udfclient");
  TempDir dir;
  const Files files = {
      {"tiny.txt", "inline me"},
      {"big.bin", pattern(300000, 4)},
      {"sub/deeper/note.txt", "deep\n"},
      {"sub/half.bin", pattern(4097, 5)},
  };
  write_tree(dir / "src", files);
  std::string img = (dir / "img.udf").string();
  testing_support::write_file(img, "");
  std::filesystem::resize_file(img, 64 << 20);  // sparse; udfclient runs out of room in much less
  // The cd command further down spells out the volume's directory name, which is put together from
  // the identifiers given here, so a change to uuid, vsid, label or fsid has to be made in both
  // places. The block size matches the 2048-byte sectors the hand-laid images use.
  auto r = testing_support::run({"mkudffs", "--media-type=hd", "--blocksize=2048", "--udfrev=2.01",
                                 "--uuid=0123456789abcdef", "--vsid=V", "--label=T", "--fsid=F", img});
  ASSERT_EQ(r.status, 0) << r.err;
  // udfclient reads its commands from standard input; the volume appears as
  // a directory named after its identifiers.
  r = testing_support::run(
      {"sh", "-c", "cd \"$0\" && exec udfclient -b 2048 -W \"$1\"", (dir / "src").string(), img},
      "cd 0123456789abcdefV:T:T:F\nmput tiny.txt big.bin sub\nquit\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  File f(img);
  auto root = _parse_udf(f);
  ASSERT_TRUE(root);
  expect_tree(f, *root, files);
  // The point of this fixture: small files are embedded in their entries.
  auto nodes = flatten(*root);
  // at() throws if the path is missing, so a lost file cannot pass unnoticed. The second check is
  // the counterpart: 300000 bytes cannot fit inside an entry of one 2048-byte block and must be
  // reached through extents.
  EXPECT_TRUE(nodes.at("tiny.txt").entry->data);
  EXPECT_FALSE(nodes.at("big.bin").entry->extents.empty());
}

// ---------------------------------------------------------------------------
// Hand-built images (udf_fixtures.h).

using namespace udf_builder;

// Holds the one image under test. A call to parse or read writes the bytes to the same path and
// opens them afresh; parse gives just the tree, while read also gives the refusal text and whether
// UDF was recognised.
class UdfImage : public ::testing::Test {
 protected:
  std::unique_ptr<Entry> parse(const std::string& bytes) {
    // The old File is destroyed before its path is written over, so no open file sits on the
    // changing bytes.
    file_.reset();
    testing_support::write_file(dir_ / "img", bytes);
    file_.emplace(dir_ / "img");
    return _parse_udf(*file_);
  }
  std::unique_ptr<Entry> parse(Image& im) { return parse(im.bytes()); }
  UdfReading read(Image& im) {
    file_.reset();
    testing_support::write_file(dir_ / "img", im.bytes());
    file_.emplace(dir_ / "img");
    return _read_udf(*file_);
  }
  // Refers to the image of the latest parse or read, and one of them must have run first, as the
  // optional starts empty. A reference from an earlier image must not be kept across the next
  // call.
  const File& file() const { return *file_; }

  // Declared before file_, so that on teardown the open file is destroyed first and the directory
  // object after it.
  TempDir dir_;
  std::optional<File> file_;
};

// The standard image with a root holding `hello.txt` and `sub/inner.txt`.
Image small_tree() {
  // Many tests patch this image by partition block: 1 is the root's entry, 2 the entry of
  // hello.txt and 3 its data, 4 the entry of sub, 5 the entry of inner.txt and 6 its data. Block 5
  // lies at sector 64 + 5 = 69. Moving anything here changes what those tests hit.
  Image im = Image::standard();
  im.dir(1, fid(PARENT | DIR, "", 1) + fid(0, n8("hello.txt"), 2) + fid(DIR, n8("sub"), 4));
  im.file(2, 3, "Hello, UDF!\n");
  im.dir(4, fid(PARENT | DIR, "", 1) + fid(0, n8("inner.txt"), 5));
  im.file(5, 6, "inner");
  return im;
}

TEST_F(UdfImage, SmallTreeReadsBack) {
  Image im = small_tree();
  auto root = parse(im);
  ASSERT_TRUE(root);
  expect_tree(file(), *root, {{"hello.txt", "Hello, UDF!\n"}, {"sub/inner.txt", "inner"}});
  const Entry* hello = root->child("hello.txt");
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->extents.size(), 1u);
  // Extent offsets are bytes from the start of the image and not of the partition: (64 + 3) * 2048
  // = 137216.
  EXPECT_EQ(hello->extents[0].offset, (P0 + 3) * 2048);
  // Here that is 40 bytes for the parent identifier and 38 + 10 = 48 for inner.txt, 88 in all; the
  // parent counts in dirsize although it is no child.
  EXPECT_EQ(root->child("sub")->dirsize, (fid(PARENT | DIR, "", 1) + fid(0, n8("inner.txt"), 5)).size());
}

// A walk past the build's time budget is no "malformed UDF" refusal that
// would let the caller fall back on the ISO 9660 tree as if nothing were
// wrong: the time-out itself reaches the caller.
TEST_F(UdfImage, WalkPastItsTimeBudgetFailsRatherThanRefuses) {
  Image im = small_tree();
  // A deadline takes its budget when it is constructed. The budget is zero just long enough to
  // make this one, and is back to the default before any tree is read, so only the walk given this
  // object runs out of time.
  const vardeen::TreeDeadline spent = [] {
    vardeen::_set_tree_build_budget(std::chrono::nanoseconds(0));
    vardeen::TreeDeadline d;
    vardeen::_set_tree_build_budget(std::nullopt);
    return d;
  }();
  testing_support::write_file(dir_ / "img", im.bytes());
  File f(dir_ / "img");
  EXPECT_THROW(vardeen::_read_udf(f, spent), vardeen::TreeTimeError);
  EXPECT_TRUE(vardeen::_read_udf(f).root) << "a fresh budget reads the same tree";
}

// Nor is a tree past the build's memory budget: a UDF-only image would
// otherwise fail as "no ISO file", and a hybrid one fall back on its ISO
// 9660 tree after the UDF walk had already held its share.
TEST_F(UdfImage, TreePastItsMemoryBudgetFailsRatherThanRefuses) {
  Image im = small_tree();
  testing_support::write_file(dir_ / "img", im.bytes());
  File f(dir_ / "img");
  vardeen::TreeBytes all;
  ASSERT_TRUE(vardeen::_read_udf(f, vardeen::TreeDeadline(), &all).root);
  // The first read runs under the default budget merely to learn the exact cost, so the limits
  // below follow any change in the size of a node instead of relying on a fixed number.
  const uint64_t need = all.charged();
  // Puts the default budget back on each way out of the test, including an ASSERT that returns
  // early or an exception, so that a tight limit does not reach later tests.
  struct Restore {
    ~Restore() { vardeen::_set_tree_bytes_budget(std::nullopt); }
  } restore;
  vardeen::_set_tree_bytes_budget(need);
  // The limit is inclusive: a tally that ends at exactly the budget still gives a tree. Below, the
  // same tree with one byte charged beforehand goes over it.
  vardeen::TreeBytes exact;
  EXPECT_TRUE(vardeen::_read_udf(f, vardeen::TreeDeadline(), &exact).root);
  vardeen::TreeBytes shared;  // the other tree of the image took a byte already
  shared.charge(1);
  EXPECT_THROW(vardeen::_read_udf(f, vardeen::TreeDeadline(), &shared), vardeen::TreeSizeError);
  // Without a tally passed in, the reader is still bound by the budget, so one byte too few throws
  // here as well.
  vardeen::_set_tree_bytes_budget(need - 1);
  EXPECT_THROW(vardeen::_read_udf(f), vardeen::TreeSizeError);
}

TEST_F(UdfImage, RecognitionSequence) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    bool udf;
  } cases[] = {
      {"ISO 9660 only", {"CD001"}, false},
      {"bridge disc", {"CD001", "CD001", "BEA01", "NSR02", "TEA01"}, true},
      {"NSR03 without a BEA01 first", {"NSR03"}, true},
      {"boot descriptor and CDW02 passed over", {"BOOT2", "CDW02", "BEA01", "NSR03"}, true},
      {"unknown identifier ends the search", {"BEA01", "XYZ01", "NSR02"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = small_tree();
    // small_tree has its own identifiers in sectors 16-18. A shorter list such as a lone CD001
    // would leave the NSR02 of sector 17 behind it and be recognised by accident. Seven bytes
    // cover the leading byte, the five letters and the byte after them.
    for (uint64_t s = 16; s < 20; ++s) im.put_sector(s, 0, std::string(7, '\0'));
    im.vrs(c.ids);
    EXPECT_EQ(parse(im) != nullptr, c.udf);
  }
  {
    SCOPED_TRACE("every sector 16-63 an allowed identifier, none NSR");
    Image im = small_tree();
    // The 48 identifiers fill sectors 16 to 63 and stop just short of the partition at 64, so the
    // rest of the image is whole and only the lack of an NSR identifier can refuse it.
    im.vrs(std::vector<std::string>(48, "BEA01"));
    EXPECT_FALSE(parse(im));
  }
  {
    SCOPED_TRACE("image ends inside the recognition area");
    // Three bytes of sector 17 leave the leading byte and two letters, "NS", too little to match
    // NSR02.
    EXPECT_FALSE(parse(small_tree().bytes().substr(0, 17 * 2048 + 3)));
  }
}

TEST_F(UdfImage, VolumeStructureVariants) {
  struct Case {
    const char* what;
    void (*change)(Image&);
    bool udf;
  } cases[] = {
      {"anchor carries another tag", [](Image& im) { im.anchor(32, 16 * 2048, 3); }, false},
      {"no anchor at all", [](Image& im) { im.put_sector(256, 0, std::string(2048, '\0')); }, false},
      {"sequence length below a sector still reads the first one",
       [](Image& im) {
         // A length of 100 bytes covers just the sector at 32. That holds the logical volume, but
         // the partition its map names is in the next sector, so the file set cannot be placed.
         im.anchor(32, 100);
         im.lvd(32, 0, 0, {Image::map1(0)});
         im.partition(33, 0, P0, P0_LEN);  // not reached
       },
       false},
      {"sequence of two sectors reads both",
       [](Image& im) {
         // 4096 bytes are two sectors. The logical volume comes before the partition it refers to,
         // so this passes only if maps are resolved after the whole sequence has been read.
         im.anchor(32, 4095 + 1);
         im.lvd(32, 0, 0, {Image::map1(0)});
         im.partition(33, 0, P0, P0_LEN);
       },
       true},
      {"nothing read after the terminator",
       [](Image& im) {
         // Only the tag of sector 33 is replaced; its other fields stay but no longer count. The
         // complete logical volume in 34 is past the terminator.
         im.terminator(33);
         im.lvd(34, 0, 0, {Image::map1(0)});
       },
       false},
      {"no logical volume", [](Image& im) { im.put_sector(33, 0, le16(7)); }, false},
      {"later partition descriptor with the same number wins",
       [](Image& im) {
         // A partition starting at 9000 would put the file set far beyond this image of 257
         // sectors, so a tree appears only when the start of 64 from the later descriptor is used.
         im.partition(32, 0, 9000, P0_LEN);
         im.partition(33, 0, P0, P0_LEN);
         // Sector 34 held the terminator, which this descriptor now replaces, so a new one follows
         // in 35.
         im.lvd(34, 0, 0, {Image::map1(0)});
         im.terminator(35);
       },
       true},
      {"earlier partition descriptor with the same number loses",
       [](Image& im) {
         // The same pair in the opposite order: now the useless start of 9000 is the later one and
         // is the one used.
         im.partition(32, 0, P0, P0_LEN);
         im.partition(33, 0, 9000, P0_LEN);
         im.lvd(34, 0, 0, {Image::map1(0)});
         im.terminator(35);
       },
       false},
      {"file set in a type 2 map",
       [](Image& im) {
         // The file set's reference is an index into the map list. Index 1 is the type 2 map,
         // which the reader does not resolve; the next case keeps the same list but refers to
         // index 0 and gets its tree.
         im.lvd(33, 0, 1, {Image::map1(0), Image::map2()});
       },
       false},
      {"type 2 map present but unused",
       [](Image& im) {
         im.lvd(33, 0, 0, {Image::map1(0), Image::map2()});
       },
       true},
      {"map naming a partition nobody described", [](Image& im) { im.lvd(33, 0, 0, {Image::map1(7)}); },
       false},
      {"file set reference past the maps", [](Image& im) { im.lvd(33, 0, 3, {Image::map1(0)}); }, false},
      {"file set descriptor carries another tag", [](Image& im) { im.put_sector(P0, 0, le16(257)); }, false},
      {"map count runs the table past the descriptor",
       [](Image& im) { im.lvd(33, 0, 0, {Image::map1(0)}, 0xFFFFFFFF); }, false},
      {"absurd sequence length ends at the terminator", [](Image& im) { im.anchor(32, 0xFFFFFFFF); }, true},
      {"sequence beyond the end of the image", [](Image& im) { im.anchor(0xFFFFFFF0, 0xFFFFFFFF); }, false},
      {"second logical volume appends its maps",
       [](Image& im) {
         // Reference 1, where the file set now lies, exists only through
         // the second descriptor.
         im.lvd(33, 0, 7, {Image::map1(0)});
         // This descriptor's file set address also takes over from the first one's, whose
         // reference 7 matches no map.
         im.lvd(34, 0, 1, {Image::map1(0)});
         im.terminator(35);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = small_tree();
    c.change(im);
    auto root = parse(im);
    EXPECT_EQ(root != nullptr, c.udf);
    // Where a tree is expected, the file's bytes are checked too, as a wrong partition start could
    // otherwise pass with entries read from the wrong place.
    if (root) {
      EXPECT_EQ(content(file(), *root->child("hello.txt")), "Hello, UDF!\n");
    }
  }
}

TEST_F(UdfImage, FileEntryAndExtendedFileEntryGiveTheSameNode) {
  Image im = Image::standard();
  im.dir(1, fid(0, n8("plain"), 2) + fid(0, n8("extended"), 3));
  im.put_sector(Image::p0(10), 0, "payload bytes");
  std::string area = sad(13, 10);
  // Extended attributes shift the area differently in the two entry kinds.
  im.fe(Image::p0(2), Fe(0, 13, area).attrs(std::string(24, 'e')));
  // The plain entry has its descriptor at byte 168 + 8 + 24 = 200, this one at 208 + 8 + 40 = 256.
  // A reader using the wrong header size or leaving out the attribute length would pick up the
  // filler letters as a descriptor.
  im.fe(Image::p0(3), Fe(0, 13, area).ext().attrs(std::string(40, 'E')));
  auto root = parse(im);
  ASSERT_TRUE(root);
  const Entry* a = root->child("plain");
  const Entry* b = root->child("extended");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size, b->size);
  ASSERT_EQ(a->extents.size(), 1u);
  ASSERT_EQ(b->extents.size(), 1u);
  EXPECT_EQ(a->extents[0].offset, b->extents[0].offset);
  EXPECT_EQ(a->extents[0].length, b->extents[0].length);
  EXPECT_EQ(content(file(), *b), "payload bytes");
}

TEST_F(UdfImage, InlineData) {
  struct Case {
    const char* what;
    uint64_t info;
    std::string area;
    std::string want;
  } cases[] = {
      {"cut to the information length", 10, "0123456789AB", "0123456789"},
      {"area shorter than the information length", 20, "short", "short"},
      {"empty file", 0, "ignored", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = Image::standard();
    im.dir(1, fid(0, n8("f"), 2));
    im.fe(Image::p0(2), Fe(3, c.info, c.area).ext());
    auto root = parse(im);
    ASSERT_TRUE(root);
    const Entry* f = root->child("f");
    // An inline file of length 0 still has its data set, to an empty string, which tells it from a
    // file recorded with extents.
    ASSERT_TRUE(f && f->data);
    EXPECT_EQ(*f->data, c.want);
    EXPECT_TRUE(f->extents.empty());
    // The size stays the recorded information length even where fewer bytes are there: the second
    // case has size 20 and 5 bytes of data.
    EXPECT_EQ(f->size, c.info);
  }
}

// Two partitions: short descriptors stay in their file entry's partition,
// long ones name their own.
TEST_F(UdfImage, ShortAndLongDescriptorPartitions) {
  constexpr uint32_t P1 = 160;
  Image im = Image::standard();
  im.partition(32, 0, P0, 32);
  im.partition(34, 5, P1, 32);
  // References count places in this list and are not partition numbers: 0 means partition 0 and 1
  // means partition 5.
  im.lvd(33, 0, 0, {Image::map1(0), Image::map1(5)});
  im.terminator(35);
  im.dir(1, fid(0, n8("short"), 2, 1) + fid(0, n8("long"), 3, 1));
  // Both texts lie at block 4 of their partitions, sectors 164 and 68, and have the same length of
  // 17, so resolving a descriptor in the wrong partition gives the other text and not an error.
  im.put_sector(P1 + 4, 0, "in partition five");
  im.put_sector(P0 + 4, 0, "in partition zero");
  im.fe(P1 + 2, Fe(0, 17, sad(17, 4)));
  im.fe(P1 + 3, Fe(1, 17, lad(17, 4, 0)));
  auto root = parse(im);
  ASSERT_TRUE(root);
  EXPECT_EQ(content(file(), *root->child("short")), "in partition five");
  EXPECT_EQ(content(file(), *root->child("long")), "in partition zero");
}

TEST_F(UdfImage, ExtentTypesAndEndOfList) {
  Image im = Image::standard();
  im.dir(1, fid(0, n8("sparse"), 2) + fid(0, n8("bad-ref-unrecorded"), 3));
  im.put_sector(Image::p0(10), 0, std::string(2048, 'a'));
  im.put_sector(Image::p0(11), 0, std::string(100, 'b'));
  // recorded, allocated-not-recorded, recorded, neither, then a zero length
  // that ends the list before a descriptor that would point nowhere.
  std::string area = lad(2048, 10, 0) + lad(4096, 0, 0, 1) + lad(100, 11, 0) + lad(50, 0, 0, 2) +
                     lad(0, 99, 0) + lad(7, 0xFFFFFF, 9);
  // The information length is 6194, exactly the four extents before the zero length, so cutting at
  // the size cannot hide a missing or extra one.
  im.fe(Image::p0(2), Fe(1, 2048 + 4096 + 100 + 50, area));
  // An unrecorded extent needs no address: a bad reference there is fine.
  im.fe(Image::p0(3), Fe(1, 10, lad(10, 0xFFFF, 77, 1)));
  auto root = parse(im);
  ASSERT_TRUE(root);
  const Entry* f = root->child("sparse");
  ASSERT_TRUE(f);
  // The last descriptor has reference 9, which no map answers to. Reading on past the zero length
  // would refuse the whole tree and not just add an extent.
  ASSERT_EQ(f->extents.size(), 4u);
  EXPECT_FALSE(f->extents[1].has_offset());
  EXPECT_FALSE(f->extents[3].has_offset());
  EXPECT_EQ(content(file(), *f),
            std::string(2048, 'a') + std::string(4096, '\0') + std::string(100, 'b') + std::string(50, '\0'));
  EXPECT_EQ(content(file(), *root->child("bad-ref-unrecorded")), std::string(10, '\0'));
}

TEST_F(UdfImage, ContinuationExtents) {
  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind == 0 ? "short" : "long");
    // Builds the same list in either form. The entry's kind also settles how the descriptors in
    // its continuations are read, 8 bytes apart for short ones and 16 for long ones.
    auto ad = [&](uint32_t len, uint32_t lbn, uint32_t type = 0) {
      return kind == 0 ? sad(len, lbn, type) : lad(len, lbn, 0, type);
    };
    Image im = Image::standard();
    im.dir(1, fid(0, n8("f"), 2));
    im.put_sector(Image::p0(10), 0, std::string(2048, '1'));
    im.put_sector(Image::p0(11), 0, std::string(2048, '2'));
    im.put_sector(Image::p0(12), 0, std::string(5, '3'));
    // The descriptor after the continuation is never used.
    im.fe(Image::p0(2), Fe(kind, 4101, ad(2048, 10) + ad(2048, 20, 3) + ad(9, 30)));
    im.aed(Image::p0(20), ad(2048, 11) + ad(2048, 21, 3));
    im.aed(Image::p0(21), ad(5, 12));
    auto root = parse(im);
    ASSERT_TRUE(root);
    const Entry* f = root->child("f");
    // One extent comes from the entry and one from each continuation, 2048 + 2048 + 5 = 4101
    // bytes. A fourth would mean the 9-byte descriptor after the link had been used.
    ASSERT_EQ(f->extents.size(), 3u);
    EXPECT_EQ(content(file(), *f), std::string(2048, '1') + std::string(2048, '2') + "33333");
  }
}

TEST_F(UdfImage, ContinuationChainsThatNeverEnd) {
  {
    SCOPED_TRACE("continuation points at itself");
    Image im = Image::standard();
    im.dir(1, fid(0, n8("f"), 2));
    im.fe(Image::p0(2), Fe(0, 1, sad(2048, 20, 3)));
    im.aed(Image::p0(20), sad(1, 10) + sad(2048, 20, 3));
    // A chain that cannot end refuses the whole tree; the one good extent found on the way does
    // not make a partial file.
    EXPECT_FALSE(parse(im));
  }
  {
    SCOPED_TRACE("continuation loops back to an earlier one");
    Image im = Image::standard();
    im.dir(1, fid(0, n8("f"), 2));
    im.fe(Image::p0(2), Fe(0, 1, sad(2048, 20, 3)));
    im.aed(Image::p0(20), sad(2048, 21, 3));
    im.aed(Image::p0(21), sad(2048, 22, 3));
    // The loop is three long, 20 to 21 to 22 and back to 20, so comparing a link with only the one
    // before it would not find it.
    im.aed(Image::p0(22), sad(2048, 20, 3));
    EXPECT_FALSE(parse(im));
  }
  // A long chain of distinct extents: 4096 is accepted, one more is not.
  for (uint32_t links : {4096u, 4097u}) {
    SCOPED_TRACE(links);
    const uint32_t first = 300;  // past the anchor
    Image im = Image::standard();
    // The partition is lengthened so that the block check cannot refuse the chain: with 4096 links
    // the last one is block 4395 and the length is 4397. That leaves the number of links as the
    // only difference between the two rounds.
    im.partition(32, 0, P0, first + links + 1);
    im.dir(1, fid(0, n8("f"), 2));
    im.fe(Image::p0(2), Fe(0, links, sad(2048, first, 3)));
    for (uint32_t i = 0; i < links; ++i) {
      bool last = i + 1 == links;
      // Each link holds a one-byte extent and then the way to the next, so a chain that was read
      // to its end has as many extents as links.
      im.aed(Image::p0(first + i), sad(1, 3) + (last ? "" : sad(2048, first + i + 1, 3)));
    }
    auto root = parse(im);
    EXPECT_EQ(root != nullptr, links == 4096);
    if (root) {
      EXPECT_EQ(root->child("f")->extents.size(), links);
    }
  }
}

TEST_F(UdfImage, DirectoryListingRules) {
  Image im = Image::standard();
  std::string fids = fid(PARENT | DIR, "", 1) + fid(DELETED, n8("gone.txt"), 2) +
                     fid(HIDDEN, n8("hidden.txt"), 2) +
                     fid(0, n8("README"), 2, 0, std::string(7, 'i')) +  // implementation use before the name
                     fid(0, n8("readme"), 3);                           // same key: replaces in place
  std::string past = fid(0, n8("past-the-end"), 2);
  // The directory's information length stops the listing before `past`.
  im.put_sector(Image::p0(20), 0, fids + past);
  // The extent covers both parts, but the entry's information length covers just the first, so the
  // data is cut exactly before the extra identifier.
  im.fe(Image::p0(1), Fe(0, fids.size(), sad(uint32_t(fids.size() + past.size()), 20)));
  im.file(2, 10, "two");
  im.file(3, 11, "three");
  auto root = parse(im);
  ASSERT_TRUE(root);
  // Five identifiers lead to two children: the parent and the deleted one are passed over, hidden
  // ones are listed, and README and readme share one lower-cased key.
  ASSERT_EQ(root->child_count(), 2u);
  EXPECT_EQ(root->child_at(0).name, "hidden.txt");
  EXPECT_EQ(root->child_at(1).name, "readme");
  EXPECT_EQ(content(file(), root->child_at(1)), "three");
  EXPECT_EQ(root->dirsize, fids.size());
}

TEST_F(UdfImage, DirectoryEndsAtFirstForeignTag) {
  Image im = Image::standard();
  // The identifier for "a" is 38 + 2 = 40 bytes, so the zeros begin right where the next tag is
  // due. A tag of 0 ends the listing without refusing the directory, and the valid "b" after it is
  // not searched for.
  std::string fids = fid(0, n8("a"), 2) + std::string(40, '\0') + fid(0, n8("b"), 2);
  im.dir(1, fids);
  im.file(2, 10, "x");
  auto root = parse(im);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->child_count(), 1u);
}

TEST(UdfNames, Dstring) {
  struct Case {
    // The first byte chooses the form: 8 for one byte per character, 16 for two bytes with the
    // high one first. Some literals are split because a hex escape takes in all hex digits after
    // it, so "\xe5b" would not be two characters. Those holding zero bytes are given a length, as
    // they would otherwise end there.
    std::string raw;
    std::string want;
  } cases[] = {
      {"", ""},
      {n8("Bl\xe5"
          "b\xe6r"),
       "Blåbær"},
      {n16(u"\u20acuro \u00c6"), "€uro Æ"},
      {n16(u"\U0001F600"), "\U0001F600"},                     // surrogate pair
      {std::string("\x10\x00\x41\x00", 4), "A\xEF\xBF\xBD"},  // odd trailing byte
      {std::string("\x10\xD8\x00\x00\x41", 5),
       "\xEF\xBF\xBD"
       "A"},  // lone surrogate
      {"\xFE"
       "abc",
       "abc"},  // any other compression: 8-bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(_dstring(c.raw), c.want);
  }
  // The tag is two bytes with the low one first, 1 + 1 * 256 = 257. The result is -1 when both
  // bytes are not there, whether one is left at the offset or the offset lies past the end.
  EXPECT_EQ(_tag("\x01"), -1);
  EXPECT_EQ(_tag(std::string("\x01\x01", 2)), 257);
  EXPECT_EQ(_tag(std::string("\x01\x01", 2), 1), -1);
  EXPECT_EQ(_tag(std::string("\x01\x01", 2), 9), -1);
}

TEST_F(UdfImage, EightAndSixteenBitNamesInATree) {
  Image im = Image::standard();
  im.dir(1, fid(0,
                n8("GR\xd8"
                   "D.TXT"),
                2) +
                fid(0, n16(u"\u00c9t\u00e9 \u20ac"), 2));
  im.file(2, 10, "x");
  auto root = parse(im);
  ASSERT_TRUE(root);
  auto nodes = flatten(*root);
  EXPECT_TRUE(nodes.count("GRØD.TXT"));
  EXPECT_TRUE(nodes.count("Été €"));
  // Lower-casing for look-ups covers letters outside ASCII too, Ø as well as É, while the node
  // keeps its recorded spelling.
  EXPECT_NE(root->child("grød.txt"), nullptr);
  EXPECT_NE(root->child("été €"), nullptr);
}

TEST_F(UdfImage, DirectoryDataFromShortAndUnrecordedExtents) {
  Image im = Image::standard();
  std::string head = fid(0, n8("a"), 2);
  std::string tail = fid(0, n8("b"), 2);
  std::string after = fid(0, n8("c"), 2);
  // The first extent claims a whole sector but the image ends after `head`;
  // `tail` follows straight on; the zeros of an unrecorded extent end the
  // listing before `after`.
  im.put_sector(257, 0, head);
  im.put_sector(Image::p0(20), 0, tail);
  im.put_sector(Image::p0(21), 0, after);
  std::string area = sad(2048, 257 - P0) + sad(uint32_t(tail.size()), 20) + sad(4096, 0, 1) +
                     sad(uint32_t(after.size()), 21);
  // An information length of 0 means no cut here: all the joined data is listed, and dirsize is
  // still reported as the recorded 0.
  im.fe(Image::p0(1), Fe(0, 0, area));
  im.file(2, 10, "x");
  // The short read depends on the image ending right after the first identifier, so this fails at
  // once if a later write ever makes the file longer.
  ASSERT_EQ(im.bytes().size(), 257 * 2048 + head.size());
  auto root = parse(im);
  ASSERT_TRUE(root);
  std::vector<std::string> names;
  for (size_t i = 0; i < root->child_count(); ++i) names.push_back(root->child_at(i).name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root->dirsize, 0u);
}

// The directory's extents are joined as far as the image holds each, and
// only then cut to its size: an extent that reads short does not use up
// the size that the bytes after it are listed under.
TEST_F(UdfImage, DirectoryDataJoinedThenCut) {
  // Each identifier is 40 bytes, so the joined data is 120. If the first extent's claim of 2048
  // bytes were taken off the size, nothing would be left for "b" and "c"; a size of 80 cuts after
  // "b".
  const std::string head = fid(0, n8("a"), 2);
  const std::string b = fid(0, n8("b"), 2), c = fid(0, n8("c"), 2);
  struct Case {
    const char* what;
    uint64_t dirsize;
    std::vector<std::string> want;
  } cases[] = {
      {"size of what the image holds", head.size() + b.size() + c.size(), {"a", "b", "c"}},
      {"size cuts inside the second extent", head.size() + b.size(), {"a", "b"}},
      {"no size: everything joined", 0, {"a", "b", "c"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Image im = Image::standard();
    // The first extent claims a whole sector; the image ends after `head`.
    im.put_sector(257, 0, head);
    im.put_sector(Image::p0(20), 0, b + c);
    im.fe(Image::p0(1), Fe(0, cs.dirsize, sad(2048, 257 - P0) + sad(uint32_t(b.size() + c.size()), 20)));
    im.file(2, 10, "x");
    ASSERT_EQ(im.bytes().size(), 257 * 2048 + head.size());
    auto root = parse(im);
    ASSERT_TRUE(root);
    std::vector<std::string> names;
    for (size_t i = 0; i < root->child_count(); ++i) names.push_back(root->child_at(i).name);
    EXPECT_EQ(names, cs.want);
  }
}

TEST_F(UdfImage, DirectoryLoopsEnd) {
  struct Case {
    const char* what;
    uint32_t target;
  } cases[] = {{"back to the root", 1}, {"back to itself", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = Image::standard();
    im.dir(1, fid(0, n8("top.txt"), 2) + fid(DIR, n8("sub"), 4));
    im.file(2, 10, "x");
    im.dir(4, fid(0, n8("inner.txt"), 2) + fid(DIR, n8("again"), c.target));
    auto root = parse(im);
    ASSERT_TRUE(root);
    auto nodes = flatten(*root);
    std::vector<std::string> paths;
    for (auto& [p, n] : nodes) paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{"sub", "sub/again", "sub/inner.txt", "top.txt"}));
    // The directory that closes the loop stays in the tree as an empty node. The walk ends there,
    // and the rest of the tree is kept.
    EXPECT_EQ(nodes.at("sub/again").entry->child_count(), 0u);
  }
}

TEST_F(UdfImage, MalformedStructuresLeaveNoTree) {
  struct Case {
    const char* what;
    void (*change)(Image&);
    const char* why;  // the refusal, as vardeen-inspect shows it
  } cases[] = {
      {"file entry with a foreign tag deep in the tree",
       [](Image& im) { im.put_sector(Image::p0(5), 0, le16(257)); }, "ugyldig UDF file entry"},
      {"root entry with a foreign tag", [](Image& im) { im.put_sector(Image::p0(1), 0, le16(0)); },
       "ugyldig UDF file entry"},
      {"identifier points past the partition", [](Image& im) { im.dir(4, fid(0, n8("inner.txt"), P0_LEN)); },
       "UDF-blok uden for partitionen"},
      {"identifier points past the image",
       [](Image& im) {
         // With the partition this long, block 100000 passes the partition check, and it is the
         // missing sector in the image that refuses the entry.
         im.partition(32, 0, P0, 0xFFFFFFFF);
         im.dir(4, fid(0, n8("inner.txt"), 100000));
       },
       "ugyldig UDF file entry"},
      {"identifier in an unknown partition", [](Image& im) { im.dir(4, fid(0, n8("inner.txt"), 5, 1)); },
       "ukendt UDF-partition"},
      {"file extent in a type 2 map",
       [](Image& im) {
         im.lvd(33, 0, 0, {Image::map1(0), Image::map2()});
         im.fe(Image::p0(5), Fe(1, 5, lad(5, 6, 1)));
       },
       "ukendt UDF-partition"},
      {"continuation outside the partition",
       [](Image& im) { im.fe(Image::p0(5), Fe(0, 5, sad(2048, 500, 3))); }, "UDF-blok uden for partitionen"},
      {"continuation cut short by the image end",
       [](Image& im) {
         // Block 257 - 64 = 193 is outside the standard 192 blocks, so the partition is widened to
         // let the continuation be read. The resize then leaves 10 bytes of that sector, which is
         // the number the refusal names.
         im.partition(32, 0, P0, 0xFFFFFFFF);
         im.fe(Image::p0(5), Fe(0, 5, sad(2048, 257 - P0, 3)));
         im.bytes().resize(257 * 2048 + 10);
       },
       "felt uden for en struktur på 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = small_tree();
    c.change(im);
    UdfReading r = read(im);
    EXPECT_FALSE(r.root);
    EXPECT_TRUE(r.recognised);
    EXPECT_EQ(r.refusal, c.why);
    EXPECT_FALSE(parse(im));  // the plain form agrees
  }
}

// What the reader says about a disc without a usable UDF: nothing to say
// when the disc does not announce UDF, the reason when it does.
TEST_F(UdfImage, RefusalsSayWhy) {
  struct Case {
    const char* what;
    void (*change)(Image&);
    bool recognised;
    const char* why;
  } cases[] = {
      {"whole tree", [](Image&) {}, true, ""},
      {"no recognition sequence",
       [](Image& im) {
         for (uint64_t s = 16; s < 20; ++s) im.put_sector(s, 0, std::string(7, '\0'));
       },
       false, "ingen UDF-genkendelse (NSR02 eller NSR03) i sektor 16-63"},
      {"anchor carries another tag", [](Image& im) { im.anchor(32, 16 * 2048, 3); }, true,
       "intet UDF-anker i sektor 256"},
      {"no logical volume", [](Image& im) { im.put_sector(33, 0, le16(7)); }, true,
       "ingen logisk UDF-diskenhed i volumensekvensen"},
      {"file set descriptor carries another tag", [](Image& im) { im.put_sector(P0, 0, le16(257)); }, true,
       "ingen UDF-filsætbeskrivelse"},
      {"file set in a type 2 map",
       [](Image& im) {
         im.lvd(33, 0, 1, {Image::map1(0), Image::map2()});
       },
       true, "ukendt UDF-partition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = small_tree();
    c.change(im);
    UdfReading r = read(im);
    // A tree and a refusal exclude each other: the text is empty exactly when there is a root.
    EXPECT_EQ(r.root != nullptr, *c.why == '\0');
    EXPECT_EQ(r.recognised, c.recognised);
    EXPECT_EQ(r.refusal, c.why);
  }
}

TEST_F(UdfImage, AbsurdLengthFields) {
  struct Case {
    const char* what;
    Fe fe;
    uint64_t size;
    // A short descriptor takes 8 bytes, so a length of 7 yields none. With a length of 0xFFFFFFFF
    // the zeros after the first descriptor read as a zero length and end the list, leaving one.
    // Neither refuses the tree, and the size stays as recorded.
    size_t extents;
  } cases[] = {
      {"extended attribute length past the sector", Fe(0, 5, sad(5, 6)).ea_length(0xFFFFFFFF), 5, 0},
      {"descriptor length past the sector", Fe(0, 5, sad(5, 6)).ad_length(0xFFFFFFFF), 5, 1},
      {"descriptor length cuts a descriptor", Fe(0, 5, sad(5, 6)).ad_length(7), 5, 0},
      {"information length of 2^64-1", Fe(0, ~uint64_t(0), sad(5, 6)), ~uint64_t(0), 1},
      {"largest extent length", Fe(0, 5, sad(0x3FFFFFFF, 6)), 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = small_tree();
    im.fe(Image::p0(5), c.fe);
    auto root = parse(im);
    ASSERT_TRUE(root);
    const Entry* f = root->child("sub")->child("inner.txt");
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->extents.size(), c.extents);
  }
  {
    SCOPED_TRACE("implementation use length past the directory");
    Image im = small_tree();
    std::string bad = fid(0, n8("x"), 5);
    // Sets the implementation use length to 65535. The name begins after that many bytes, at 38 +
    // 65535, far past the end of the directory.
    bad[36] = bad[37] = '\xFF';
    im.dir(4, fid(0, n8("inner.txt"), 5) + bad);
    auto root = parse(im);
    ASSERT_TRUE(root);
    // The identifier lies past the data: an empty name, listed.
    EXPECT_EQ(root->child("sub")->child_count(), 2u);
    EXPECT_NE(root->child("sub")->child(""), nullptr);
  }
  {
    SCOPED_TRACE("continuation with a descriptor length past its sector");
    Image im = small_tree();
    im.fe(Image::p0(5), Fe(0, 5, sad(2048, 30, 3)));
    im.aed(Image::p0(30), sad(5, 6), 0xFFFFFFFF);
    auto root = parse(im);
    ASSERT_TRUE(root);
    EXPECT_EQ(content(file(), *root->child("sub")->child("inner.txt")), "inner");
  }
}

TEST_F(UdfImage, OversizedDirectoryData) {
  struct Case {
    const char* what;
    std::string area;
    // With 0 the extents count in full, so 2 * 32 MiB is just allowed and one byte more is not. A
    // size above 0 limits what is needed first, which is why the gigabyte extent passes with 4096.
    uint64_t dirsize;
    bool udf;
  } cases[] = {
      {"one unrecorded extent of a gigabyte", sad(0x3FFFFFFF, 0, 1), 0, false},
      {"two extents just past 64 MiB", sad(32 << 20, 0, 1) + sad((32 << 20) + 1, 0, 1), 0, false},
      {"exactly 64 MiB", sad(32 << 20, 0, 1) + sad(32 << 20, 0, 1), 0, true},
      {"a huge extent cut to a small directory size", sad(0x3FFFFFFF, 0, 1), 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = small_tree();
    im.fe(Image::p0(4), Fe(0, c.dirsize, c.area));
    auto root = parse(im);
    EXPECT_EQ(root != nullptr, c.udf);
  }
}

// Identifiers that share one structure must not multiply its cost: many
// directories on one big sparse extent, many files on one continuation
// extent, many files on one entry with hundreds of extents.
TEST_F(UdfImage, SharedStructuresCannotMultiplyWork) {
  {
    SCOPED_TRACE("five directories on 60 MiB of zeros each");
    Image im = hostile::udf_sparse_directories(5, 60 << 20);
    // At 60 MiB each directory is below the 64 MiB allowed for one, so it is the sum over the tree
    // that refuses this: 300 MiB is too much, and the 240 MiB of the next case is not.
    EXPECT_EQ(read(im).refusal, "UDF-mapperne er for store");
  }
  {
    SCOPED_TRACE("four of them fit");
    Image im = hostile::udf_sparse_directories(4, 60 << 20);
    EXPECT_TRUE(read(im).root);
  }
  {
    SCOPED_TRACE("65537 files sharing one continuation extent");
    Image im = hostile::udf_shared_continuation(65537);
    // Every file has a chain of a single link, nowhere near the 4096 allowed for one file; the
    // links are counted across the tree, and again for each file that shares the extent.
    EXPECT_EQ(read(im).refusal, "for mange UDF-allokeringsudvidelser");
  }
  {
    SCOPED_TRACE("74000 files sharing one entry of 232 extents");
    Image im = Image::standard();
    im.partition(32, 0, P0, 0xFFFFFF);
    std::string area;
    // 232 short descriptors take 1856 bytes and fit with the 176 bytes before them in one sector.
    // Shared by 74000 files, they stand for 17168000 extents in the tree.
    for (int i = 0; i < 232; ++i) area += sad(1, 4);
    im.fe(Image::p0(2), Fe(0, 232, area));
    std::string fids;
    for (size_t i = 0; i < 74000; ++i) fids += fid(0, n8(std::to_string(i)), 2);
    im.put_sector(Image::p0(300), 0, fids);
    im.fe(Image::p0(1), Fe(0, fids.size(), sad(uint32_t(fids.size()), 300)));
    // The build's memory budget, which counts the nodes besides their
    // extents, is reached first; without it the tree's own bound holds.
    EXPECT_THROW(read(im), vardeen::TreeSizeError);
    struct Restore {
      ~Restore() { vardeen::_set_tree_bytes_budget(std::nullopt); }
    } restore;
    // Lifts the memory budget out of the way so that the bound on the tree itself is the one
    // reached.
    vardeen::_set_tree_bytes_budget(UINT64_MAX);
    EXPECT_EQ(read(im).refusal, "UDF-træet er for stort");
  }
}

TEST_F(UdfImage, NestingDepth) {
  for (uint32_t depth : {1023u, 1024u}) {
    SCOPED_TRACE(depth);
    Image im = Image::standard();
    im.partition(32, 0, P0, 200 + depth);
    // The chain of directories lies past the anchor, each holding the next.
    im.dir(1, fid(DIR, n8("d"), 200));
    // Directory block 200 + i names block 201 + i, and the last gets an empty list. There are then
    // exactly as many levels below the root as depth says: 1023 are read, and 1024 refuse the
    // tree.
    for (uint32_t i = 0; i < depth; ++i) im.dir(200 + i, i + 1 < depth ? fid(DIR, n8("d"), 201 + i) : "");
    auto root = parse(im);
    EXPECT_EQ(root != nullptr, depth == 1023);
  }
}

TEST_F(UdfImage, TruncatedImages) {
  Image im = small_tree();
  std::string full = im.bytes();
  // The file `hello.txt` has its data at sector P0 + 3; cut inside it the
  // tree is still whole (its extent simply reads short), cut before the
  // entries or descriptors there is no tree.
  struct Case {
    size_t len;
    bool udf;
  } cases[] = {
      {0, false},
      {16 * 2048 + 6, false},
      {256 * 2048, false},
      {256 * 2048 + 23, false},
      {(P0 + 1) * 2048 + 100, false},  // root entry cut
      {(P0 + 3) * 2048 + 5, false},    // data of hello.txt cut, but sub's entries are further on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(parse(full.substr(0, c.len)) != nullptr, c.udf);
  }
  // Every cut still parses without fault; the last sectors hold only the
  // anchor's tail, so cutting there keeps the tree.
  for (size_t len = 0; len <= full.size(); len += 997) parse(full.substr(0, len));
  // The anchor's length and location take bytes 16 to 23 of sector 256, so 24 bytes hold them
  // whole, while the cut at 23 above loses the last byte of the location.
  EXPECT_TRUE(parse(full.substr(0, 256 * 2048 + 24)));
}

TEST_F(UdfImage, FileExtentPastTheImageKeepsItsAddress) {
  Image im = small_tree();
  im.fe(Image::p0(5), Fe(0, 5000, sad(5000, 100000)));
  auto root = parse(im);
  ASSERT_TRUE(root);
  const Entry* f = root->child("sub")->child("inner.txt");
  ASSERT_EQ(f->extents.size(), 1u);
  // Block 100000 is outside both the partition and the image. For a file's data this is no
  // refusal, unlike for an entry or a continuation: the address is worked out and kept, and
  // reading it is left to whoever uses the tree.
  EXPECT_EQ(f->extents[0].offset, (P0 + 100000) * 2048);
  EXPECT_EQ(f->size, 5000u);
}

TEST_F(UdfImage, RandomBytes) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (size_t size : {0, 1, 2048, 40000, 600000}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = char(rng());
    EXPECT_FALSE(parse(bytes));
  }
  // Random sectors behind a valid recognition sequence and anchor: no
  // fault, whatever comes out.
  for (int round = 0; round < 20; ++round) {
    Image im = small_tree();
    for (uint64_t s = P0; s < P0 + 8; ++s) {
      if (rng() % 2) {
        std::string junk(2048, '\0');
        for (auto& c : junk) c = char(rng());
        // 5 + 1 * 256 = 261, the tag that fe writes for a plain entry.
        junk[0] = char(5);  // a file entry's tag, so the junk gets read as one
        junk[1] = char(1);
        im.put_sector(s, 0, junk);
      }
    }
    // The result is ignored on purpose, as junk may or may not leave a tree. The test is that
    // parse returns: a crash or an exception that escapes it fails.
    parse(im);
  }
}

TEST_F(UdfImage, EntryCountStopsAtMaxEntries) {
  Image im = Image::standard();
  im.partition(32, 0, P0, 0xFFFFFF);
  std::string fids;
  fids.reserve((MAX_ENTRIES + 1) * 48);
  char name[16];
  for (size_t i = 0; i <= MAX_ENTRIES; ++i) {
    // Six hex digits make each name unique, so none replaces another, and keep every identifier at
    // 38 + 7 bytes padded to 48, the figure used in the reserve above.
    std::snprintf(name, sizeof name, "%06zx", i);
    fids += fid(0, n8(name), 2);
  }
  // All names share this entry. Its one byte is inline, so each name adds a node but no extents,
  // and the limit on entries is what the test reaches.
  im.fe(Image::p0(2), Fe(3, 1, "x"));
  im.put_sector(Image::p0(300), 0, fids);
  im.fe(Image::p0(1), Fe(0, fids.size(), sad(uint32_t(fids.size()), 300)));
  auto root = parse(im);
  ASSERT_TRUE(root);
  // Going over the limit cuts the listing short and keeps the tree. Names count from 0, so hex
  // 07a11f, 499999, is the 500000th entry and 07a120 is the first left out.
  EXPECT_EQ(root->child_count(), MAX_ENTRIES);
  EXPECT_NE(root->child("07a11f"), nullptr);  // entry number MAX_ENTRIES, the last kept
  EXPECT_EQ(root->child("07a120"), nullptr);  // the one over
}

}  // namespace
}  // namespace vardeen
