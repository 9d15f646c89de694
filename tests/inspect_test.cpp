// vardeen-inspect run as a program against images built by xorriso.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string INSPECT = std::string(VARDEEN_BUILD_DIR) + "/vardeen-inspect";

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 + i / 253);
  return s;
}

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_tool("xorriso")) GTEST_FAIL() << "xorriso not found";
    auto src = dir / "src";
    std::filesystem::create_directories(src / "casper");
    std::filesystem::create_directories(src / "EFI" / "boot");
    write_file(src / "casper" / "vmlinuz", pattern(100000));
    write_file(src / "EFI" / "boot" / "bootx64.efi", "MZ");
    write_file(src / "md5sum.txt", "sums\n");
    // Any extension: the tool looks at the bytes, not the name.
    image = (dir / "disc.bin").string();
    auto r = run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", image, src.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  TempDir dir;
  std::string image;
};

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
  EXPECT_EQ(p.out.rfind("{\"os\": \"casper\", \"label\": ", 0), 0u) << p.out;
  EXPECT_NE(p.out.find("\"premount_order\": null"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\"fs\": \"ISO9660\""), std::string::npos) << p.out;

  auto b = run({INSPECT, image, "--boot-lines", "--base", "http://198.18.0.1:8080/"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out.rfind("kernel http://198.18.0.1:8080/iso/ubuntu.iso/casper/vmlinuz initrd=initrd0 boot=casper", 0),
            0u)
      << b.out;
  EXPECT_NE(b.out.find("\ninitrd -n initrd0 http://198.18.0.1:8080/iso/ubuntu.iso/casper/initrd\n"),
            std::string::npos)
      << b.out;

  write_file(dir / "notes.iso", "just text");
  auto bad = run({INSPECT, (dir / "notes.iso").string(), "--profile"});
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("ikke en ISO-fil (hverken ISO9660 eller UDF)"), std::string::npos) << bad.err;
}
