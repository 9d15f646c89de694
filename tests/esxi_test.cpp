// The boot.cfg rewrite against hand-written expected texts.
#include "esxi.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "support.h"

namespace ts = testing_support;

namespace {

// Ends in a slash because the rewritten paths lose their leading ones: "/b.b00" becomes "b.b00"
// and joins the prefix with a single slash.
const std::string PREFIX = "http://10.0.0.5:8080/iso/esxi8.iso/";

TEST(EsxiBootCfg, EveryLineBreakKindAndRewriteMatchesExpectedText) {
  // The literal is split after the hex escapes because an escape takes in every hex digit that
  // follows: "\x1d" and "b=2" in one piece would read as \x1db.
  const std::string input =
      "bootstate=0\r\n"
      "title=Loading ESXi installer\r\n"
      "timeout=5\r\n"
      "prefix=/old\r\n"
      "kernel=/b.b00\r\n"
      "kernelopt=runweasel cdromBoot\r\n"
      "modules=/jumpstrt.gz --- /useropts.gz---//features.gz --- --- /k.b00\r\n"
      "build=8.0.2\r"
      "updated=0\x0b"
      "  PREFIX = /x\x0c"
      "Kernel = /b.b00\x1c"
      "a=1\x1d"
      "b=2\x1e"
      "c=3\xc2\x85"
      "d=4\xe2\x80\xa8"
      "e=5\xe2\x80\xa9"
      "f=æ\n"
      "\n"
      "last=1\n";
  // The source directory is compiled in, so the expected text is found from any working directory.
  // A change to the input needs the matching change in that file.
  EXPECT_EQ(vardeen::esxi_boot_cfg(input, PREFIX),
            ts::read_file(std::filesystem::path(VARDEEN_SOURCE_DIR) / "tests/golden/esxi/boot.cfg"));
}

// Each kept line comes back ending in \n, with the new prefix line last. Text before the = stays
// byte for byte, while the paths after it lose their outer spaces and leading slashes: "= /a ---
// /b" becomes "=a --- b".
TEST(EsxiBootCfg, SmallCases) {
  struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"empty input", "", "prefix=P\n"},
      {"only a final break", "\n", "\nprefix=P\n"},
      {"no final break", "kernel=/b.b00", "kernel=b.b00\nprefix=P\n"},
      {"kernelopt is not kernel", "kernelopt=/x --- /y\n", "kernelopt=/x --- /y\nprefix=P\n"},
      {"name part kept exactly", " modules\t= /a --- /b", " modules\t=a --- b\nprefix=P\n"},
      {"only the first = splits", "kernel=/a=b", "kernel=a=b\nprefix=P\n"},
      {"empty value", "modules=", "modules=\nprefix=P\n"},
      {"unit separator is no line break",
       "a=\x1f"
       "b\n",
       "a=\x1f"
       "b\nprefix=P\n"},
      {"U+0085 inside text only as its two bytes", "x=\xc2\xa0y\xc2\x85z=1", "x=\xc2\xa0y\nz=1\nprefix=P\n"},
      {"prefix lines dropped anywhere", "prefix=a\nx=1\nPrefix\n", "x=1\nprefix=P\n"},
      {"unicode spaces around key", "\xe3\x80\x80kernel\xc2\xa0=/k",
       "\xe3\x80\x80kernel\xc2\xa0=k\nprefix=P\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vardeen::esxi_boot_cfg(c.in, "P"), c.out);
  }
}

TEST(EsxiBootCfg, KernelOrModulesWithoutEqualsIsMalformed) {
  // Keys match regardless of case and surrounding spaces, and on any line. A bare "Prefix" is
  // simply dropped above, but these keys need a value.
  for (const char* line : {"kernel", "  Modules  ", "title=x\nkernel\n"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(vardeen::esxi_boot_cfg(line, "P"), vardeen::MalformedError);
  }
}

// The loader puts each path behind the prefix as it stands: one that is no
// plain path inside the image is refused, not written.
TEST(EsxiBootCfg, PathsThatAreNoPlainPathsAreRefused) {
  // Where a text lists two modules the first is plain, so the check has to reach the later ones
  // too.
  for (const char* text :
       {"modules=/a.gz --- /b c.gz\n", "kernel=/b.b00 ${x}\n", "kernel=http://198.51.100.7/k\n",
        "modules=/s.v00 --- /æ.v00\n", "kernel=/../other.iso/b.b00\n", "Modules = /a;b\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(vardeen::esxi_boot_cfg(text, "P"), vardeen::MalformedError);
  }
  // The kernel comes first, then the modules in order. Empty items between separators vanish,
  // "//c" loses both slashes, and the space in kernelopt and the $ in title pass because those
  // values aren't paths.
  EXPECT_EQ(vardeen::esxi_paths("kernel=/b.b00\nkernelopt=/x y\nmodules=/a --- --- //c\ntitle=$x\n"),
            (std::vector<std::string>{"b.b00", "a", "c"}));
  EXPECT_THROW(vardeen::esxi_paths("title=x\nmodules\n"), vardeen::MalformedError);
}

}  // namespace
