// Positional reads of image files: short reads at the end, and failure
// texts that reach the administrator (Danish, the system's own text after
// a colon).
#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>

#include "errors.h"
#include "support.h"

namespace {

using testing_support::TempDir;
using vardeen::File;

// The text of the IoError that `fn` throws, or "(no failure)".
template <class Fn>
std::string io_text(Fn&& fn) {
  try {
    fn();
  } catch (const vardeen::IoError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(File, ReadsShortOnlyAtTheEnd) {
  TempDir dir;
  testing_support::write_file(dir / "f", "0123456789");
  File f(dir / "f");
  EXPECT_EQ(f.size(), 10u);
  EXPECT_EQ(f.pread(2, 3), "234");
  EXPECT_EQ(f.pread(7, 100), "789");
  EXPECT_EQ(f.pread(10, 1), "");
  EXPECT_EQ(f.pread(UINT64_MAX, SIZE_MAX), "");
}

TEST(File, FailuresAreDanishWithTheSystemText) {
  TempDir dir;
  const std::string missing = (dir / "missing.iso").string();
  EXPECT_EQ(io_text([&] { File f(missing); }), "kan ikke åbne " + missing + ": No such file or directory");
  // A directory opens for reading, but cannot be read from.
  File d(dir.path());
  char buf[16];
  EXPECT_EQ(io_text([&] { d.pread_into(0, buf, sizeof buf); }), "kan ikke læse fra filen: Is a directory");
}

}  // namespace
