#include "isofs.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "errors.h"
#include "hostile_images.h"
#include "image.h"
#include "iso_fixtures.h"
#include "support.h"
#include "text.h"

using namespace iso_builder;
using testing_support::TempDir;
using testing_support::write_file;
using vardeen::_iso_records;
using vardeen::_parse_iso9660;
using vardeen::_walk_iso;
using vardeen::ByteView;
using vardeen::Entry;
using vardeen::File;
using vardeen::WalkMode;

namespace {

// Root directory record of the hand-built images: the root lies at block 18.
const std::string ROOT = dir_rec(std::string(1, '\0'), 18);

std::string utf16(std::string_view ascii) {
  std::string s;
  for (char c : ascii) {
    s += '\0';
    s += c;
  }
  return s;
}

// "name" for files, "name/" for directories, depth first in child order,
// with the children of each directory indented by its path.
void describe(const Entry& e, const std::string& prefix, std::vector<std::string>& out) {
  for (size_t i = 0; i < e.child_count(); ++i) {
    const Entry& c = e.child_at(i);
    std::string p = prefix + c.name;
    out.push_back(c.is_dir ? p + "/" : p);
    if (c.is_dir) describe(c, p + "/", out);
  }
}
std::vector<std::string> describe(const Entry* root) {
  std::vector<std::string> out;
  if (root) describe(*root, "", out);
  return out;
}

// The text of the MalformedError that `fn` throws, or "(no failure)".
std::string malformed_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vardeen::MalformedError& e) {
    return e.what();
  }
  return "(no failure)";
}

class IsoTest : public ::testing::Test {
 protected:
  std::string save(const std::string& bytes) {
    auto p = (dir / ("img" + std::to_string(n++) + ".iso")).string();
    write_file(p, bytes);
    return p;
  }
  std::unique_ptr<Entry> parse(const Image& img) {
    File f(save(img.bytes));
    return _parse_iso9660(f);
  }
  std::unique_ptr<Entry> walk(const Image& img, WalkMode mode, const std::string& root = ROOT) {
    File f(save(img.bytes));
    return _walk_iso(f, ByteView(root), mode);
  }
  TempDir dir;
  int n = 0;
};

// ---------------------------------------------------------------- descriptors

TEST_F(IsoTest, DescriptorScanPicksPrimaryAndJoliet) {
  // Four candidate trees, each with one file that names it.
  Image base;
  base.dir(30, {dots(30, 30), rec("FIRST", 40, 1)});
  base.dir(31, {dots(31, 31), rec("SECOND", 40, 1)});
  base.dir(32, {dots(32, 32), rec(utf16("ja"), 40, 1)});
  base.dir(33, {dots(33, 33), rec(utf16("jb"), 40, 1)});
  auto pvd_a = vd(1, dir_rec(std::string(1, '\0'), 30));
  auto pvd_b = vd(1, dir_rec(std::string(1, '\0'), 31));
  auto jol_a = vd(2, dir_rec(std::string(1, '\0'), 32), "%/E");
  auto jol_b = vd(2, dir_rec(std::string(1, '\0'), 33), "%/@");
  auto not_joliet = vd(2, dir_rec(std::string(1, '\0'), 32), "%/X");
  auto boot_record = vd(0, "");
  std::string junk(SECTOR, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> vds;
    std::vector<std::string> want;  // empty: no tree
  } cases[] = {
      {"no CD001 at sector 16", {junk, pvd_a}, {}},
      {"primary only", {pvd_a, terminator()}, {"FIRST"}},
      {"first primary wins", {pvd_a, pvd_b, terminator()}, {"FIRST"}},
      {"last Joliet wins", {pvd_a, jol_a, jol_b, terminator()}, {"jb"}},
      {"Joliet %/C", {pvd_a, vd(2, dir_rec(std::string(1, '\0'), 32), "%/C")}, {"ja"}},
      {"other escape sequences are not Joliet", {pvd_a, not_joliet, terminator()}, {"FIRST"}},
      {"Joliet without primary", {jol_a, terminator()}, {}},
      {"terminator ends the scan", {terminator(), pvd_a}, {}},
      {"Joliet after the terminator unused", {pvd_a, jol_a, terminator(), jol_b}, {"ja"}},
      {"unknown types passed over", {boot_record, pvd_b, terminator()}, {"SECOND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image img = base;
    img.descriptors(c.vds);
    auto root = parse(img);
    if (c.want.empty()) {
      EXPECT_EQ(root, nullptr);
    } else {
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(describe(root.get()), c.want);
    }
  }
}

TEST_F(IsoTest, ShortAndRandomImagesHaveNoTree) {
  Image img;
  img.descriptors({vd(1, ROOT), terminator()});
  img.dir(18, {dots(18, 18), rec("A", 19, 1)});
  std::string whole = img.bytes;
  for (size_t len : {size_t(0), size_t(16 * SECTOR), size_t(16 * SECTOR + 1000)}) {
    SCOPED_TRACE(len);
    File f(save(whole.substr(0, len)));
    EXPECT_EQ(_parse_iso9660(f), nullptr);
  }
  std::mt19937 rng(7);
  std::string noise(40 * SECTOR, '\0');
  for (auto& c : noise) c = char(rng());
  File f(save(noise));
  EXPECT_EQ(_parse_iso9660(f), nullptr);
}

// ---------------------------------------------------------------- names

TEST_F(IsoTest, NamesByWalkMode) {
  struct Case {
    const char* what;
    WalkMode mode;
    std::string ident;
    std::string su;
    std::string want;
  } cases[] = {
      {"version cut", WalkMode::plain, "README.TXT;1", "", "README.TXT"},
      {"trailing dot removed", WalkMode::plain, "FILE.;1", "", "FILE"},
      {"all trailing dots", WalkMode::plain, "A..;1", "", "A"},
      {"Latin-1", WalkMode::plain,
       "\xC6"
       "BLE;1",
       "", "ÆBLE"},
      {"Joliet keeps the dot", WalkMode::joliet, utf16("name.;1"), "", "name."},
      {"Joliet odd byte", WalkMode::joliet, std::string("\0a\0", 3), "", "a\xEF\xBF\xBD"},
      {"Joliet non-ASCII", WalkMode::joliet,
       std::string("\x00\xE6\x00"
                   "b",
                   4),
       "", "æb"},
      {"NM pieces joined", WalkMode::rr, "VMLINUZ.;1", nm("vmli", 1) + nm("nuz"), "vmlinuz"},
      {"NM current/parent add nothing", WalkMode::rr, "VMLINUZ.;1", nm("x", 0x02) + nm("y", 0x04), "VMLINUZ"},
      {"NM after a parent NM", WalkMode::rr, "A;1", nm("x", 0x04) + nm("real"), "real"},
      {"ST ends the scan", WalkMode::rr, "A;1", nm("a") + susp("ST", "") + nm("b"), "a"},
      {"length below 4 ends the scan", WalkMode::rr, "A;1", nm("a") + std::string("XX\x03\x01", 4) + nm("b"),
       "a"},
      {"other entries passed over", WalkMode::rr, "A;1", susp("PX", std::string(32, '\0')) + nm("linux"),
       "linux"},
      {"Rock Ridge name used whole", WalkMode::rr, "A;1", nm("semi;colon."), "semi;colon."},
      {"invalid UTF-8 replaced", WalkMode::rr, "A;1", nm("\xFFx"), "\xEF\xBF\xBDx"},
      {"empty NM falls back", WalkMode::rr, "FOO.;1", nm(""), "FOO"},
      {"no NM falls back", WalkMode::rr, "FOO.;1", "", "FOO"},
      {"NM ignored in plain mode", WalkMode::plain, "FOO;1", nm("foo"), "FOO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image img;
    img.dir(18, {dots(18, 18), rec(c.ident, 19, 1, 0, c.su)});
    auto root = walk(img, c.mode);
    EXPECT_EQ(describe(root.get()), std::vector<std::string>{c.want});
  }
}

TEST_F(IsoTest, SymbolicLinkTargets) {
  const std::string long_part(240, 'p');
  std::string too_long;
  for (size_t n = 0; n * 241 <= vardeen::ISO_MAX_LINK_BYTES; ++n) too_long += sl(sl_comp(0, long_part), 0x01);
  struct Case {
    const char* what;
    std::string su;
    std::optional<std::string> want;
    std::string area = "";  // a continuation area at sector 30
  } cases[] = {
      {"no SL: no link", nm("vmlinuz"), std::nullopt},
      {"a name", nm("vmlinuz") + sl_path("vmlinuz-6.1.0-18-amd64"), "vmlinuz-6.1.0-18-amd64"},
      {"root, names, dot, dot-dot",
       sl(sl_comp(0x08) + sl_comp(0, "usr") + sl_comp(0x02) + sl_comp(0x04) + sl_comp(0, "lib")),
       "/usr/./../lib"},
      {"a name continued in the next component", sl(sl_comp(0x01, "vmli") + sl_comp(0, "nuz")), "vmlinuz"},
      {"a name continued in the next SL entry", sl(sl_comp(0x01, "vm"), 0x01) + sl(sl_comp(0, "linuz")),
       "vmlinuz"},
      {"components after the name continue the path", sl(sl_comp(0, "a")) + sl(sl_comp(0, "b")), "a/b"},
      {"SL in a continuation area", ce(30, 0, uint32_t(sl_path("from/area").size())), "from/area",
       sl_path("from/area")},
      {"entries after ST are not read", susp("ST", "") + sl_path("x"), std::nullopt},
      {"no components: an empty target", sl(""), ""},
      {"volume-root component: unspellable", sl(sl_comp(0x10) + sl_comp(0, "x")), ""},
      {"host component: unspellable", sl(sl_comp(0x20, "host")), ""},
      {"a component cut off by its entry",
       susp("SL", std::string("\0\0\x09"
                              "ab",
                              5)),
       ""},
      {"a \"/\" inside a name", sl(sl_comp(0, "a/b")), ""},
      {"longer than ISO_MAX_LINK_BYTES", ce(30, 0, uint32_t(too_long.size())), "", too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image img;
    img.dir(18, {dots(18, 18), rec("A;1", 0, 0, 0, c.su)});
    img.put(30 * SECTOR, c.area.empty() ? std::string(1, '\0') : c.area);
    File f(save(img.bytes));
    EXPECT_EQ(vardeen::_rr_link(ByteView(rec("A;1", 0, 0, 0, c.su)), 3, &f), c.want);
    // The walk keeps the same target on the file's node.
    auto root = walk(img, WalkMode::rr);
    ASSERT_EQ(root->child_count(), 1u);
    const Entry& node = root->child_at(0);
    EXPECT_EQ(node.link ? std::optional<std::string>(*node.link) : std::nullopt, c.want);
  }
  // Links are Rock Ridge's: the other walk modes keep none, and a directory
  // record never becomes a link.
  Image img;
  img.dir(18, {dots(18, 18), rec("A;1", 0, 0, 0, sl_path("x")), dir_rec("D", 19, SECTOR, sl_path("x"))});
  img.dir(19, {dots(19, 18)});
  auto plain = walk(img, WalkMode::plain);
  EXPECT_FALSE(plain->child("a")->link);
  auto rr = walk(img, WalkMode::rr);
  EXPECT_TRUE(rr->child("a")->link);
  EXPECT_FALSE(rr->child("d")->link);
}

TEST_F(IsoTest, NmFlagsBytePastRecordEndIsMalformed) {
  // The NM header is the last 4 bytes of the record: its flags byte would be
  // the first byte after it.
  Image img;
  img.descriptors({vd(1, ROOT), terminator()});
  img.dir(18, {dots(18, 18, sp()), rec("A;1", 19, 1, 0, std::string("NM\x05\x01", 4))});
  // The text becomes the image's note in the web interface.
  EXPECT_EQ(malformed_text([&] { parse(img); }), "Rock Ridge-navnepost (NM) uden flagbyte");

  // The same inside a continuation area: the NM ends the area.
  Image cont;
  cont.dir(18, {dots(18, 18), rec("A;1", 19, 1, 0, ce(30, 0, 4))});
  cont.put(30 * SECTOR, std::string("NM\x05\x01", 4));
  EXPECT_EQ(malformed_text([&] { walk(cont, WalkMode::rr); }), "Rock Ridge-navnepost (NM) uden flagbyte");
}

// ---------------------------------------------------------------- Rock Ridge

TEST_F(IsoTest, RockRidgeDetectionChoosesTree) {
  // The primary tree's file is "PRIMARY" (Rock Ridge "rr-name" when it has an
  // NM), the Joliet tree's is "joliet".
  auto joliet_root = dir_rec(std::string(1, '\0'), 25);
  struct Case {
    const char* what;
    std::string dot_su;
    std::string file_su;
    bool ce_nm;  // an NM only in a continuation area of a later record
    std::vector<std::string> want;
  } cases[] = {
      {"SP on the first record", sp(), "", false, {"PRIMARY"}},
      {"NM on any record", "", nm("rr-name"), false, {"rr-name"}},
      {"no Rock Ridge: Joliet", "", "", false, {"joliet"}},
      {"SP only on a later record", "", sp(), false, {"joliet"}},
      {"NM only in a continuation area", "", ce(30, 100, 12), true, {"rr-name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image img;
    img.descriptors({vd(1, ROOT), vd(2, joliet_root, "%/E"), terminator()});
    img.dir(18, {dots(18, 18, c.dot_su), rec("PRIMARY;1", 40, 1, 0, c.file_su)});
    img.dir(25, {dots(25, 25), rec(utf16("joliet;1"), 40, 1)});
    if (c.ce_nm) img.put(30 * SECTOR + 100, nm("rr-name"));
    auto root = parse(img);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(describe(root.get()), c.want);
  }
}

TEST_F(IsoTest, RockRidgeDetectionReadsOnlyFourSectorsOfRoot) {
  // Root of five sectors; the only NM lies in the fifth.
  Image img;
  img.descriptors({vd(1, dir_rec(std::string(1, '\0'), 18, 5 * SECTOR)), terminator()});
  img.dir(18, {dots(18, 18), rec("A;1", 40, 1)});
  img.dir(22, {rec("B;1", 40, 1, 0, nm("bee"))});
  auto root = parse(img);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(describe(root.get()), (std::vector<std::string>{"A", "B"}));
}

TEST_F(IsoTest, ContinuationAreasCarryNamePieces) {
  struct Case {
    const char* what;
    std::string su;                                     // of the file's record
    std::vector<std::pair<uint64_t, std::string>> put;  // bytes placed in the image
    std::string want;
  } cases[] = {
      {"name continues in a CE area",
       nm("first-", 1) + ce(30, 0, 11),
       {{30 * SECTOR, nm("second")}},
       "first-second"},
      {"two chained areas at odd offsets",
       nm("a", 1) + ce(30, 7, 34),
       {{30 * SECTOR + 7, nm("b", 1) + ce(31, 300, 6)}, {31 * SECTOR + 300, nm("c")}},
       "abc"},
      {"area that names itself is read once",
       nm("a", 1) + ce(30, 0, 34),
       {{30 * SECTOR, nm("b", 1) + ce(30, 0, 34)}},
       "ab"},
      {"area outside the image ignored", nm("short", 1) + ce(5000, 0, 10), {}, "short"},
      {"area reaching past the end ignored", nm("short", 1) + ce(39, 2040, 100), {}, "short"},
      {"empty area ignored", nm("short", 1) + ce(30, 0, 0), {{30 * SECTOR, nm("x")}}, "short"},
      {"ST before the CE stops", nm("a", 1) + susp("ST", "") + ce(30, 0, 6), {{30 * SECTOR, nm("b")}}, "a"},
      {"CE area alone names a file", ce(30, 0, 9), {{30 * SECTOR, nm("long")}}, "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image img;
    img.dir(18, {dots(18, 18), rec("F;1", 19, 1, 0, c.su)});
    img.put(40 * SECTOR - 1, std::string(1, '\0'));  // image of 40 sectors
    for (const auto& [off, bytes] : c.put) img.put(off, bytes);
    auto root = walk(img, WalkMode::rr);
    EXPECT_EQ(describe(root.get()), std::vector<std::string>{c.want});
  }
}

TEST_F(IsoTest, ContinuationChainIsBounded) {
  // Twelve chained areas, each adding one letter: only the first eight are
  // followed.
  Image img;
  img.dir(18, {dots(18, 18), rec("F;1", 19, 1, 0, nm("0", 1) + ce(30, 0, 34))});
  for (uint32_t i = 0; i < 12; ++i)
    img.put((30 + i) * SECTOR, nm(std::string(1, char('a' + i)), 1) + ce(31 + i, 0, 34));
  auto root = walk(img, WalkMode::rr);
  EXPECT_EQ(describe(root.get()), std::vector<std::string>{"0abcdefgh"});
}

// ---------------------------------------------------------------- records

TEST_F(IsoTest, RecordListingRules) {
  auto a = rec("A", 40, 1), b = rec("B", 41, 1);
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::string>> bytes;  // placed in the directory
    uint32_t size;
    std::vector<std::string> want;
  } cases[] = {
      {"zero length skips to the next sector", {{0, a}, {1000, b}, {SECTOR, b}}, 2 * SECTOR, {"A", "B"}},
      {"length byte 1..33 ends the listing",
       {{0, a}, {a.size(), std::string(1, '\x21')}, {SECTOR, b}},
       2 * SECTOR,
       {"A"}},
      {"record cut by the data length ends the listing",
       {{0, a}, {a.size(), b}},
       uint32_t(a.size() + 20),
       {"A"}},
      {"records run to the data length", {{0, a}, {a.size(), b}}, uint32_t(a.size() + b.size()), {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image img;
    for (const auto& [off, bytes] : c.bytes) img.put(18 * SECTOR + off, bytes);
    File f(save(img.bytes));
    std::vector<std::string> got;
    _iso_records(f, 18, c.size, [&](ByteView r) { got.emplace_back(r.str(33, r.u8(32))); });
    EXPECT_EQ(got, c.want);
  }
  // Records packed from the start so that the last one begins ten bytes
  // before the sector boundary and ends after it. Record lengths are even:
  // eight of 250 bytes and one of 38 fill the 2038 bytes.
  Image crossing;
  size_t pos = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = rec(std::string(216, char('p' + i)), 40, 1);
    crossing.put(18 * SECTOR + pos, r);
    pos += r.size();
  }
  auto last = rec("QQQQ", 40, 1);
  crossing.put(18 * SECTOR + pos, last);
  pos += last.size();
  ASSERT_EQ(pos, SECTOR - 10);
  crossing.put(18 * SECTOR + pos, b);
  File g(save(crossing.bytes));
  std::vector<std::string> got;
  _iso_records(g, 18, 2 * SECTOR, [&](ByteView r) { got.emplace_back(r.str(33, r.u8(32))); });
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back(), "B");
}

TEST_F(IsoTest, MultiExtentRecordsJoinIntoOneFile) {
  Image img;
  img.dir(18, {dots(18, 18), rec("BIG;1", 40, SECTOR, 0x80), rec("BIG;1", 50, SECTOR, 0x80),
               rec("BIG;1", 60, 100, 0), rec("OTHER;1", 70, 10, 0x80), rec("NEXT;1", 71, 5, 0)});
  auto root = walk(img, WalkMode::plain);
  EXPECT_EQ(describe(root.get()), (std::vector<std::string>{"BIG", "OTHER", "NEXT"}));
  const Entry* big = root->child("big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, 2 * SECTOR + 100);
  ASSERT_EQ(big->extents.size(), 3u);
  EXPECT_EQ(big->extents[0].offset, 40 * SECTOR);
  EXPECT_EQ(big->extents[1].offset, 50 * SECTOR);
  EXPECT_EQ(big->extents[2].offset, 60 * SECTOR);
  EXPECT_EQ(big->extents[2].length, 100u);
  EXPECT_EQ(root->child("other")->extents.size(), 1u);
  EXPECT_EQ(root->child("next")->size, 5u);
}

// ---------------------------------------------------------------- walk

TEST_F(IsoTest, CaseCollisionKeepsLaterChild) {
  // A directory replaced by a same-key file before it was listed: its
  // records must not land in the file, and the tree holds only the file.
  Image img;
  img.dir(18, {dots(18, 18), rec("readme", 40, 1), rec("README", 41, 2), dir_rec("DOCS", 19),
               rec("docs", 42, 3), dir_rec("Mixed", 20), dir_rec("MIXED", 21)});
  img.dir(19, {dots(19, 18), rec("LOST", 43, 1)});
  img.dir(20, {dots(20, 18), rec("OLD", 43, 1)});
  img.dir(21, {dots(21, 18), rec("NEW", 43, 1)});
  auto root = walk(img, WalkMode::plain);
  EXPECT_EQ(describe(root.get()), (std::vector<std::string>{"README", "docs", "MIXED/", "MIXED/NEW"}));
  EXPECT_EQ(root->child("readme")->size, 2u);
}

TEST_F(IsoTest, DirectoryLoopsEndWalk) {
  Image img;
  img.dir(18, {dots(18, 18), dir_rec("SELF", 18), dir_rec("SUB", 19), rec("F", 40, 1)});
  img.dir(19, {dots(19, 18), dir_rec("UP", 18), dir_rec("LOOP", 19), rec("G", 40, 1)});
  auto root = walk(img, WalkMode::plain);
  EXPECT_EQ(describe(root.get()),
            (std::vector<std::string>{"SELF/", "SUB/", "SUB/UP/", "SUB/LOOP/", "SUB/G", "F"}));
}

TEST_F(IsoTest, DamagedExtentsReadShort) {
  Image img;
  img.descriptors({vd(1, dir_rec(std::string(1, '\0'), 18, 0xFFFFFFFF)), terminator()});
  img.dir(18, {dots(18, 18), dir_rec("GONE", 4000000), rec("FAR", 4000000, 123456),
               dir_rec("HUGE", 19, 0xFFFFFFFF)});
  img.dir(19, {dots(19, 18), rec("IN", 40, 1)});
  auto root = parse(img);
  ASSERT_NE(root, nullptr);
  // The root's listing runs to the end of the image, so it also takes in
  // the records of HUGE's sector.
  EXPECT_EQ(describe(root.get()), (std::vector<std::string>{"GONE/", "FAR", "HUGE/", "HUGE/IN", "IN"}));
  EXPECT_EQ(root->child("far")->size, 123456u);
}

TEST_F(IsoTest, StopsAfterMaxEntriesPlusOne) {
  // K directories whose extents overlap: directory i starts at sector i of
  // one run of K sectors of file records and reaches to its end, so the
  // image stays small while the tree passes the limit. No name repeats
  // inside a directory.
  constexpr uint32_t K = 140, RUN = 40;
  Image img;
  std::vector<std::string> root_recs{dots(18, 18)};
  for (uint32_t i = 0; i < K; ++i) {
    char name[8];
    snprintf(name, sizeof name, "D%03u", i);
    root_recs.push_back(dir_rec(name, RUN + i, (K - i) * SECTOR));
  }
  img.dir(18, root_recs);
  std::vector<std::string> files;
  for (uint32_t i = 0; i < K * 51; ++i) {
    char name[8];
    snprintf(name, sizeof name, "F%05X", i);
    files.push_back(rec(name, 10, 1));  // 40 bytes: 51 to a sector
  }
  img.dir(RUN, files);
  auto root = walk(img, WalkMode::plain, dir_rec(std::string(1, '\0'), 18, 3 * SECTOR));
  EXPECT_EQ(vardeen::_count(*root), vardeen::MAX_ENTRIES + 1);
}

// ---------------------------------------------------------------- budgets
//
// Hostile images (hostile_images.h) whose shared structures would cost a
// reader without budgets gigabytes; each must end at its bound with a
// Danish failure, and an image just inside the bound must still read.

TEST_F(IsoTest, RockRidgeNameLengthIsBounded) {
  // NM pieces of 200 bytes in one continuation area, then a last piece that
  // brings the name to exactly the bound or one byte past it.
  auto image = [](size_t last) {
    std::string area;
    for (size_t i = 0; i < vardeen::ISO_MAX_NAME_BYTES / 200; ++i)
      area += nm(std::string(200, 'a' + i % 26), 1);
    area += nm(std::string(last, 'z'));
    Image img;
    img.dir(18, {dots(18, 18), rec("F;1", 19, 1, 0, ce(30, 0, uint32_t(area.size())))});
    img.put(30 * SECTOR, area);
    return img;
  };
  const size_t fits = vardeen::ISO_MAX_NAME_BYTES % 200;
  auto root = walk(image(fits), WalkMode::rr);
  ASSERT_EQ(root->child_count(), 1u);
  EXPECT_EQ(root->child_at(0).name.size(), vardeen::ISO_MAX_NAME_BYTES);
  EXPECT_EQ(malformed_text([&] { walk(image(fits + 1), WalkMode::rr); }), "Rock Ridge-navnet er for langt");

  // 64 files sharing one chain of eight 64 KiB areas of name pieces: 64
  // names of half a megabyte each without the bound.
  auto shared = hostile::shared_ce_chain(64, vardeen::ISO_MAX_CE_AREAS, vardeen::ISO_MAX_CE_LENGTH, true);
  EXPECT_EQ(malformed_text([&] { parse(shared.img); }), "Rock Ridge-navnet er for langt");
}

TEST_F(IsoTest, ContinuationBytesPerWalkAreBounded) {
  // Files sharing one chain of eight 64 KiB areas of padding: each file
  // costs half a megabyte of reads, so 256 of them use the whole budget.
  const uint64_t per_file = uint64_t(vardeen::ISO_MAX_CE_AREAS) * vardeen::ISO_MAX_CE_LENGTH;
  const size_t files = size_t(vardeen::ISO_MAX_WALK_CE_BYTES / per_file);
  ASSERT_EQ(files, 256u);
  auto few = hostile::shared_ce_chain(4, vardeen::ISO_MAX_CE_AREAS, vardeen::ISO_MAX_CE_LENGTH, false);
  auto root = parse(few.img);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(describe(root.get()), (std::vector<std::string>{"F0", "F1", "F2", "F3"}));

  auto over =
      hostile::shared_ce_chain(files + 1, vardeen::ISO_MAX_CE_AREAS, vardeen::ISO_MAX_CE_LENGTH, false);
  EXPECT_EQ(malformed_text([&] { parse(over.img); }), "Rock Ridge-fortsættelserne er for store");
}

TEST_F(IsoTest, ContinuationRecordsPerWalkAreBounded) {
  // One file of 1 + ISO_MAX_EXTRA_EXTENTS records is whole; one more record
  // is past the bound.
  auto fits = hostile::multi_extent_file(vardeen::ISO_MAX_EXTRA_EXTENTS + 1);
  auto root = parse(fits.img);
  ASSERT_NE(root, nullptr);
  const Entry* a = root->child("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->extents.size(), vardeen::ISO_MAX_EXTRA_EXTENTS + 1);
  EXPECT_EQ(a->size, (vardeen::ISO_MAX_EXTRA_EXTENTS + 1) * SECTOR);

  auto over = hostile::multi_extent_file(vardeen::ISO_MAX_EXTRA_EXTENTS + 2);
  EXPECT_EQ(malformed_text([&] { parse(over.img); }), "for mange ISO 9660-filafsnit");

  // 60 directories starting inside one region of 512 sectors of
  // continuation records: each adds some 30,000 extents to its own copy of
  // the file.
  auto shared = hostile::shared_extent_region(60, 512);
  EXPECT_EQ(malformed_text([&] { parse(shared.img); }), "for mange ISO 9660-filafsnit");
}

TEST_F(IsoTest, DirectoryBytesAreBounded) {
  auto parse_sparse = [&](const hostile::Sparse& s) {
    auto p = dir / ("sparse" + std::to_string(n++) + ".iso");
    hostile::write_sparse(p, s);
    File f(p);
    return _parse_iso9660(f);
  };
  const uint32_t cap = uint32_t(vardeen::ISO_MAX_DIR_BYTES);
  const uint64_t region = 64 * SECTOR;  // where the directories start
  {
    SCOPED_TRACE("a length past the end of the image reads short");
    auto root = parse_sparse(hostile::long_directories(1, 0xFFFFFFFF, region + 4 * SECTOR));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(describe(root.get()), std::vector<std::string>{"D0/"});
  }
  {
    SCOPED_TRACE("one byte past the bound, held by the image");
    EXPECT_EQ(malformed_text([&] { parse_sparse(hostile::long_directories(1, cap + 1, region + cap + 1)); }),
              "ISO 9660-mappen i blok 64 er for stor");
  }
  {
    SCOPED_TRACE("16 directories of 4 GiB in a sparse gibibyte");
    // Listed last one first: the walk is depth first.
    EXPECT_EQ(
        malformed_text([&] { parse_sparse(hostile::long_directories(16, 0xFFFFFFFF, uint64_t(1) << 30)); }),
        "ISO 9660-mappen i blok " + std::to_string(64 + 15) + " er for stor");
  }
  {
    // Each directory is within its own bound (the walk lists four whole
    // ones); together they pass the walk's.
    SCOPED_TRACE("directories of the bound each, overlapping in one region");
    const size_t dirs = size_t(vardeen::ISO_MAX_WALK_DIR_BYTES / cap) + 1;
    EXPECT_EQ(malformed_text(
                  [&] { parse_sparse(hostile::long_directories(dirs, cap, region + dirs * SECTOR + cap)); }),
              "ISO 9660-mapperne er for store");
  }
}

// ---------------------------------------------------------------- xorriso

class IsoXorrisoTest : public IsoTest {
 protected:
  void SetUp() override {
    if (!testing_support::have_tool("xorriso")) GTEST_FAIL() << "xorriso not found";
    src = dir / "src";
    std::filesystem::create_directories(src / "sub" / "deeper");
    write_file(src / "Hello World.txt", "hello\n");
    write_file(src / "FILE.", "dot\n");
    write_file(src / "sub" / "readme.txt", std::string(5000, 'r'));
    write_file(src / "sub" / "deeper" / "empty", "");
    write_file(src / "sub" / long_name, "long\n");
  }
  std::string make(std::vector<std::string> args) {
    std::string out = (dir / ("x" + std::to_string(n++) + ".iso")).string();
    std::vector<std::string> argv{"xorriso", "-as", "mkisofs", "-quiet", "-o", out};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(src.string());
    auto r = testing_support::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  static std::vector<std::pair<std::string, uint64_t>> files_of(const std::string& image) {
    vardeen::IsoImage img(image);
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const auto& [p, e] : img.walk()) files.emplace_back(p, e->size);
    std::sort(files.begin(), files.end());
    return files;
  }
  std::filesystem::path src;
  // Longer than a directory record can hold: Rock Ridge continues it in a
  // continuation area.
  const std::string long_name = std::string(200, 'n') + "-end-of-a-long-name.txt";
};

TEST_F(IsoXorrisoTest, TreesMatchXorrisoListing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"Rock Ridge and Joliet", {"-R", "-J", "-joliet-long"}},
      {"Rock Ridge only", {"-R"}},
      {"Joliet only", {"--norock", "-J"}},
      {"plain", {"--norock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = make(c.args);
    auto want = xorriso_files(image);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(files_of(image), want);
  }
}

TEST_F(IsoXorrisoTest, LongRockRidgeNameFromContinuationArea) {
  auto image = make({"-R", "-J", "-joliet-long"});
  vardeen::IsoImage img(image);
  const Entry* e = img.lookup("sub/" + long_name);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, long_name);
  EXPECT_EQ(img.read(*e), "long\n");
}

TEST_F(IsoXorrisoTest, HiddenNamesDifferBetweenTrees) {
  // Native xorriso hides one file from the Rock Ridge/ISO tree and another
  // from the Joliet tree; which one shows tells which tree was read.
  auto build = [&](const std::string& rock) {
    std::string out = (dir / ("h" + std::to_string(n++) + ".iso")).string();
    auto r = testing_support::run({"xorriso", "-outdev", out, "-rockridge", rock, "-joliet", "on", "-map",
                                   src.string(), "/", "-hide", "iso_rr", "/FILE.", "--", "-hide", "joliet",
                                   "/Hello World.txt", "--", "-commit"});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  };
  auto rr = vardeen::IsoImage(build("on"));
  EXPECT_TRUE(rr.exists("Hello World.txt"));
  EXPECT_FALSE(rr.exists("FILE."));
  EXPECT_FALSE(rr.exists("FILE"));
  auto joliet = vardeen::IsoImage(build("off"));
  EXPECT_FALSE(joliet.exists("Hello World.txt"));
  EXPECT_TRUE(joliet.is_file("FILE."));
}

}  // namespace
