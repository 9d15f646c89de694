// vardeen-inspect run as a program against images built by xorriso.
#include <gtest/gtest.h>

#include <filesystem>

#include "iso_fixtures.h"
#include "support.h"
#include "udf_fixtures.h"

using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Starts the built vardeen-inspect binary as a child process and holds its exit status, stdout and
// stderr against expected text. InspectTest builds one small xorriso disc per test for the
// listing, the --cat and the failure checks. The InspectProfile and InspectUdf tests stand outside
// that fixture and make their own images, the UDF ones laid out sector by sector. Results are
// expected on stdout and explanations on stderr, so a successful run may still have something to
// say there.
const std::string INSPECT = std::string(VARDEEN_BUILD_DIR) + "/vardeen-inspect";

// Byte i is i * 13 + i / 253, cut to eight bits. The first term alone would repeat every 256
// bytes; the second breaks that, so s[0] is 0 but s[256] is 3328 + 1, which is 1. A read that
// starts a sector too early or too late therefore gives different bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 + i / 253);
  return s;
}

class InspectTest : public ::testing::Test {
 protected:
  // A machine without xorriso fails here instead of skipping, and the fatal failure keeps the test
  // body from running on an image that was never made.
  void SetUp() override {
    if (!testing_support::have_tool("xorriso")) GTEST_FAIL() << "xorriso not found";
    auto src = dir / "src";
    std::filesystem::create_directories(src / "casper");
    std::filesystem::create_directories(src / "EFI" / "boot");
    // 100000 bytes fill 48 sectors of 2048 and 1696 bytes of another, so reads cross sectors and
    // the file ends inside one.
    write_file(src / "casper" / "vmlinuz", pattern(100000));
    write_file(src / "EFI" / "boot" / "bootx64.efi", "MZ");
    write_file(src / "md5sum.txt", "sums\n");
    // Any extension: the tool looks at the bytes, not the name.
    image = (dir / "disc.bin").string();
    // -R and -J store the names as they are written here; the plain ISO 9660 names alone would not
    // keep the lower case that the listing expects.
    auto r = run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", image, src.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  TempDir dir;
  std::string image;
};

// The order is part of the contract: the root's own file comes before those in subdirectories,
// although "md5sum.txt" sorts after both directory names, and EFI comes before casper.
TEST_F(InspectTest, ListsFileSystemThenFilesInWalkOrder) {
  auto r = run({INSPECT, image});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ISO9660\n"
            "md5sum.txt\t5\n"
            "EFI/boot/bootx64.efi\t2\n"
            "casper/vmlinuz\t100000\n");
}

TEST_F(InspectTest, CatWritesFileOrRange) {
  // Paths match whatever their case and with either slash. Ranges are clipped to the file: offset
  // 99990 leaves 10 bytes, a length of 100 on the 5-byte file gives 5, and an offset past the end
  // gives nothing yet still succeeds.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--cat", "CASPER/VMLINUZ"}, pattern(100000)},
      {{"--cat", "\\casper\\vmlinuz", "--offset", "99990"}, pattern(100000).substr(99990)},
      {{"--cat", "casper/vmlinuz", "--offset", "70000", "--length", "5000"},
       pattern(100000).substr(70000, 5000)},
      {{"--cat", "casper/vmlinuz", "--offset", "200000"}, ""},
      {{"--cat", "md5sum.txt", "--length", "100"}, "sums\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{INSPECT, image};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[1]);
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(InspectTest, FailuresGoToStderr) {
  std::string junk = (dir / "junk.iso").string();
  // The junk is longer than 32768 bytes, so it reaches past sector 16 where the descriptors would
  // start, and has to be refused for its content and not for being short.
  write_file(junk, std::string(100000, 'j'));
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // expected in stderr
  } cases[] = {
      {{INSPECT, junk}, "ikke en ISO-fil (hverken ISO9660 eller UDF)"},
      {{INSPECT, (dir / "missing.iso").string()}, "missing.iso"},
      {{INSPECT, image, "--cat", "casper/nothing"}, "findes ikke i billedet: casper/nothing"},
      {{INSPECT, image, "--cat", "casper"}, "er en mappe: casper"},
      {{INSPECT, image, "--offset", "3"}, "--cat"},
      {{INSPECT}, "IMAGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = run(c.argv);
    EXPECT_NE(r.status, 0);
    // Nothing may reach stdout on failure, so a caller that pipes the output never takes an error
    // for data.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace

TEST(InspectProfile, PrintsProfileAndBootLines) {
  TempDir dir;
  auto src = dir / "src";
  write_file(src / "casper" / "vmlinuz", pattern(1000));  // not an x86 kernel: no NBD
  write_file(src / "casper" / "initrd", "x");
  auto image = (dir / "ubuntu.iso").string();
  auto mk = run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", image, src.string()});
  ASSERT_EQ(mk.status, 0) << mk.err;

  auto p = run({INSPECT, image, "--profile"});
  ASSERT_EQ(p.status, 0) << p.err;
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(p.out.rfind("{\"os\": \"casper\", \"label\": ", 0), 0u) << p.out;
  EXPECT_NE(p.out.find("\"premount_order\": null"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\"fs\": \"ISO9660\""), std::string::npos) << p.out;

  // The base ends in a slash while the expected URLs have a single one before "iso/", so the tool
  // must not double it.
  auto b = run({INSPECT, image, "--boot-lines", "--base", "http://198.18.0.1:8080/"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out.rfind(
                "kernel http://198.18.0.1:8080/iso/ubuntu.iso/casper/vmlinuz initrd=initrd0 boot=casper", 0),
            0u)
      << b.out;
  // The newlines on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(b.out.find("\ninitrd -n initrd0 http://198.18.0.1:8080/iso/ubuntu.iso/casper/initrd\n"),
            std::string::npos)
      << b.out;

  // With --profile a file that is no image must also fail with empty stdout, not print a profile
  // that describes the error.
  write_file(dir / "notes.iso", "just text");
  auto bad = run({INSPECT, (dir / "notes.iso").string(), "--profile"});
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("ikke en ISO-fil (hverken ISO9660 eller UDF)"), std::string::npos) << bad.err;
}

// A disc that announces UDF but whose UDF cannot be read: the tool says why,
// beside its answer from the ISO 9660 tree or beside the failure when there
// is none.
TEST(InspectUdf, SaysWhyTheUdfWasRefused) {
  using udf_builder::Image;
  TempDir dir;
  // A tree with one file; its file set lies in a partition map of type 2,
  // which the reader does not follow.
  auto udf_image = [] {
    Image im = Image::standard();
    im.dir(1, udf_builder::fid(0, udf_builder::n8("a.txt"), 2));
    im.file(2, 3, "a");
    im.lvd(33, 0, 1, {Image::map1(0), Image::map2()});
    return im;
  };
  // UDF only.
  Image bare = udf_image();
  const std::string bare_path = (dir / "bare.iso").string();
  write_file(bare_path, bare.bytes());
  // A bridge disc: ISO 9660 descriptors at 16 and 17, the UDF recognition
  // sequence after them, and an ISO 9660 root at sector 40.
  Image bridge = udf_image();
  // The strings put into sectors 18 and 19 below are six bytes long, so the sectors are blanked
  // first to leave nothing else in them.
  for (uint64_t s = 16; s < 20; ++s) bridge.put_sector(s, 0, std::string(2048, '\0'));
  // The root's identifier is a single zero byte, so it needs the counted constructor; a "\0"
  // literal would arrive as an empty string.
  const std::string root = iso_builder::dir_rec(std::string(1, '\0'), 40);
  bridge.put_sector(16, 0, iso_builder::vd(1, root));
  bridge.put_sector(17, 0, iso_builder::terminator());
  // Byte 0 of a recognition descriptor is its type, here zero; the identifier starts at byte 1 and
  // the version follows it.
  bridge.put_sector(18, 1, "BEA01\x01");
  bridge.put_sector(19, 1, "NSR02\x01");
  bridge.put_sector(20, 1, "TEA01\x01");
  bridge.put_sector(40, 0, iso_builder::dots(40, 40) + iso_builder::rec("README.TXT;1", 41, 5));
  bridge.put_sector(41, 0, "hello");
  const std::string bridge_path = (dir / "bridge.iso").string();
  write_file(bridge_path, bridge.bytes());

  auto bare_run = run({INSPECT, bare_path});
  EXPECT_EQ(bare_run.status, 1);
  EXPECT_EQ(bare_run.out, "");
  EXPECT_EQ(bare_run.err, bare_path + ": ikke en ISO-fil (hverken ISO9660 eller UDF)\n" + bare_path +
                              ": UDF-delen kan ikke læses: ukendt UDF-partition\n");

  // The listing and --profile must give the same note; stdout is compared for the listing only.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--profile"}}) {
    std::vector<std::string> argv{INSPECT, bridge_path};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.empty() ? "listing" : args[0]);
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    if (args.empty()) {
      EXPECT_EQ(r.out, "ISO9660\nREADME.TXT\t5\n");
    }
    EXPECT_EQ(r.err,
              bridge_path +
                  ": bemærk: UDF-delen kan ikke læses (ukendt UDF-partition), så ISO 9660-træet bruges\n");
  }

  // A sound UDF says nothing more.
  Image good = Image::standard();
  good.dir(1, udf_builder::fid(0, udf_builder::n8("a.txt"), 2));
  good.file(2, 3, "a");
  write_file(dir / "good.iso", good.bytes());
  auto ok = run({INSPECT, (dir / "good.iso").string()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "UDF\na.txt\t1\n");
  // An exact comparison, so any stray note about a readable UDF fails here.
  EXPECT_EQ(ok.err, "");
}
