// The casper hook archive: its entries, their numbers, types and modes in
// order, the premount script written out by hand for each image name and
// address, the new ORDER in front of the image's own one byte for byte, all
// read three ways (the raw newc headers, the project's walker, Debian's
// cpio), and the script run by a real shell.
#include "casper_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "initrd.h"
#include "support.h"

namespace fs = std::filesystem;
namespace ts = testing_support;

namespace {

// The premount script as an image should receive it; {name}, {server_ip}
// and {port} are filled in per case.
const std::string SCRIPT = R"script(#!/bin/sh
# Vardeen: forbind /dev/nbd0 til {name} før casper leder efter sit medie (live-media=/dev/nbd0)
PREREQ=""
prereqs() { echo "$PREREQ"; }
case "$1" in prereqs) prereqs; exit 0 ;; esac

modprobe nbd nbds_max=1 2>/dev/null
i=0
while [ ! -b /dev/nbd0 ] && [ $i -lt 10 ]; do sleep 1; i=$((i + 1)); done
echo "Vardeen: forbinder /dev/nbd0 til {server_ip}:{port} ({name})"
/vardeen/busybox nbd-client -block-size 512 -persist -N {name} {server_ip} {port} /dev/nbd0
i=0
while [ "$(cat /sys/block/nbd0/size 2>/dev/null)" = "0" ] && [ $i -lt 30 ]; do sleep 1; i=$((i + 1)); done
# ISO'en starter 1048576 bytes inde – casper monterer den via losetup -o (ORDER indlæser param.conf)
echo "export LIVEMEDIA_OFFSET=1048576" >> /conf/param.conf
exit 0
)script";

// What the hook's ORDER puts in front of the image's own.
const std::string ORDER_HEAD =
    "/scripts/casper-premount/05vardeen_nbd \"$@\"\n"
    "[ -e /conf/param.conf ] && . /conf/param.conf\n";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string script_for(const std::string& name, const std::string& ip, int64_t port) {
  std::string s = replace_all(SCRIPT, "{name}", name);
  s = replace_all(s, "{server_ip}", ip);
  return replace_all(s, "{port}", std::to_string(port));
}

// Bytes of every value, NULs included, like a real binary.
std::string binary(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

struct Case {
  const char* what;
  std::string name;
  std::string server_ip;
  int64_t port;
  std::string order;    // the image's own ORDER
  std::string busybox;  // the BusyBox bytes
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"an Ubuntu image with its usual order", "ubuntu-24.04.1-desktop-amd64.iso", "192.168.1.20", 10809,
       "/scripts/casper-premount/10driver_updates \"$@\"\n[ -e /conf/param.conf ] && . /conf/param.conf\n",
       binary(4093, 1)},
      {"an empty order", "mint.iso", "10.0.0.1", 10809, "", binary(4096, 2)},
      {"an order without its last line feed", "kubuntu_22.04-live.iso", "198.18.0.1", 1,
       "/scripts/casper-premount/10driver_updates \"$@\"", binary(1, 3)},
      {"an order of CR LF lines, blank lines and UTF-8", "x.img", "172.16.255.254", 65535,
       "a\r\n\r\n# æøå – ok\n\n", binary(1048579, 4)},
      {"a BusyBox of no bytes", "a-b_c.d.iso", "127.0.0.1", 10810, "x\n", ""},
  };
  return c;
}

// One entry as it must stand in the archive: its name, the mode field
// (file type and permissions) and its data.
struct Want {
  std::string name;
  uint32_t mode;
  std::string data;
};

std::vector<Want> wanted(const Case& c) {
  return {
      {"vardeen", 040755, ""},
      {"vardeen/busybox", 0100755, c.busybox},
      {"scripts", 040755, ""},
      {"scripts/casper-premount", 040755, ""},
      {"scripts/casper-premount/05vardeen_nbd", 0100755, script_for(c.name, c.server_ip, c.port)},
      {"scripts/casper-premount/ORDER", 0100644, ORDER_HEAD + c.order},
  };
}

// Field `i` (0 = inode) of the newc header at `at`: 8 hexadecimal digits
// after the 6-byte magic.
uint32_t field(std::string_view archive, size_t at, int i) {
  return uint32_t(std::stoul(std::string(archive.substr(at + 6 + 8 * size_t(i), 8)), nullptr, 16));
}
enum { INO = 0, MODE = 1, UID = 2, GID = 3, NLINK = 4, MTIME = 5, FILESIZE = 6, NAMESIZE = 11 };

size_t round4(size_t n) { return (n + 3) & ~size_t(3); }

// The archive through its raw headers and the project's walker.
void check_headers(const std::string& archive, const std::vector<Want>& want, uint32_t t0, uint32_t t1) {
  EXPECT_EQ(archive.size() % 512, 0u) << archive.size();
  vardeen::CpioEntries walk(vardeen::ByteView(archive), 0);
  size_t at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    ASSERT_LE(at + vardeen::CPIO_HEADER, archive.size());
    EXPECT_EQ(archive.substr(at, 6), "070701");
    EXPECT_EQ(field(archive, at, INO), i + 1);
    EXPECT_EQ(field(archive, at, MODE), want[i].mode) << std::oct << field(archive, at, MODE);
    EXPECT_EQ(field(archive, at, UID), 0u);
    EXPECT_EQ(field(archive, at, GID), 0u);
    EXPECT_EQ(field(archive, at, NLINK), 1u);
    EXPECT_GE(field(archive, at, MTIME), t0);
    EXPECT_LE(field(archive, at, MTIME), t1);
    EXPECT_EQ(field(archive, at, FILESIZE), want[i].data.size());
    EXPECT_EQ(field(archive, at, NAMESIZE), want[i].name.size() + 1);

    auto e = walk.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, want[i].name);
    EXPECT_TRUE(e->data == want[i].data) << e->data.size() << " bytes, not " << want[i].data.size();
    at = round4(e->end);
  }
  // The walker hands out the trailer as the last entry.
  auto trailer = walk.next();
  ASSERT_TRUE(trailer.has_value());
  EXPECT_EQ(trailer->name, "TRAILER!!!");
  EXPECT_FALSE(walk.next().has_value());

  // The trailer, then NUL bytes to the next multiple of 512 and no further.
  ASSERT_LE(at + vardeen::CPIO_HEADER + 11, archive.size());
  EXPECT_EQ(archive.substr(at, 6), "070701");
  EXPECT_EQ(field(archive, at, FILESIZE), 0u);
  EXPECT_EQ(field(archive, at, NAMESIZE), 11u);
  EXPECT_EQ(archive.substr(at + vardeen::CPIO_HEADER, 11), std::string("TRAILER!!!\0", 11));
  const size_t tail = at + vardeen::CPIO_HEADER + 11;
  EXPECT_EQ(archive.find_first_not_of('\0', tail), std::string::npos);
  EXPECT_LT(archive.size() - tail, 512u);
}

// The archive as Debian's cpio lists and unpacks it.
void check_with_cpio(const std::string& archive, const std::vector<Want>& want) {
  ts::TempDir dir;
  ts::write_file(dir / "hook.cpio", archive);
  fs::create_directories(dir / "out");
  auto listing = ts::sh("cd '" + dir.path().string() + "' && cpio -itv --quiet < hook.cpio");
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::istringstream lines(listing.out);
  std::string line;
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(std::getline(lines, line));
    // drwxr-xr-x   2 root     root            0 Mar  3 10:00 vardeen
    std::istringstream words(line);
    std::string perms, links, user, group, size;
    words >> perms >> links >> user >> group >> size;
    EXPECT_EQ(perms, w.mode == 040755 ? "drwxr-xr-x" : w.mode == 0100755 ? "-rwxr-xr-x" : "-rw-r--r--");
    EXPECT_EQ(user, "root");
    EXPECT_EQ(group, "root");
    EXPECT_EQ(size, std::to_string(w.data.size()));
    EXPECT_TRUE(line.ends_with(" " + w.name)) << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << "more listed: " << line;

  auto unpack = ts::sh("cd '" + (dir / "out").string() + "' && umask 0 && cpio -id --quiet < ../hook.cpio");
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    struct stat st {};
    ASSERT_EQ(lstat((dir / "out" / w.name).c_str(), &st), 0);
    EXPECT_EQ(uint32_t(st.st_mode), w.mode) << std::oct << st.st_mode;
    if (S_ISREG(st.st_mode)) {
      EXPECT_TRUE(ts::read_file(dir / "out" / w.name) == w.data);
    }
  }
}

class CasperHook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::have_tool("cpio")) GTEST_FAIL() << "missing fixture tool: cpio";
  }
};

TEST_F(CasperHook, ArchiveHoldsBusyboxScriptAndOrderInThisOrder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const uint32_t t0 = uint32_t(std::time(nullptr));
    const std::string archive = vardeen::casper_hook(c.name, c.server_ip, c.port, c.order, c.busybox);
    const uint32_t t1 = uint32_t(std::time(nullptr));
    const auto want = wanted(c);
    check_headers(archive, want, t0, t1);
    check_with_cpio(archive, want);
  }
}

// The order is taken as bytes: what the image has is what follows the
// hook's two lines, with nothing added, dropped or converted.
TEST_F(CasperHook, ImageOrderFollowsTheTwoLinesByteForByte) {
  const std::string orders[] = {
      "",
      "\n",
      "no line feed",
      "one\n",
      "two\n\n",
      "\r\n",
      std::string("nul\0byte\n", 9),
      "\xff\xfe not UTF-8\n",
      std::string(70000, 'o'),
  };
  for (const std::string& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order.substr(0, 20)));
    const std::string archive = vardeen::casper_hook("u.iso", "10.1.2.3", 10809, order, "bb");
    vardeen::CpioEntries walk(vardeen::ByteView(archive), 0);
    std::optional<vardeen::CpioEntry> last;
    while (auto e = walk.next())
      if (e->name != "TRAILER!!!") last = e;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->name, "scripts/casper-premount/ORDER");
    EXPECT_TRUE(last->data == ORDER_HEAD + order) << ::testing::PrintToString(std::string(last->data));
  }
}

// The name and the address stand unquoted in the script: the shell must
// still read each as one word, exactly as given.
TEST_F(CasperHook, NameWithDotsHyphensAndUnderscoresIsOneShellWord) {
  const std::string name = "my_live-image.v2.0.iso", ip = "198.18.0.7";
  const std::string archive = vardeen::casper_hook(name, ip, 10811, "", "bb");
  const std::string script = vardeen::read_files(archive, {"scripts/casper-premount/05vardeen_nbd"})
                                 .at("scripts/casper-premount/05vardeen_nbd");
  ASSERT_EQ(script, script_for(name, ip, 10811));

  std::istringstream lines(script);
  std::string comment, connect, echo;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# Vardeen:")) comment = line;
    if (line.starts_with("/vardeen/busybox ")) connect = line;
    if (line.starts_with("echo \"Vardeen:")) echo = line;
  }
  EXPECT_EQ(comment,
            "# Vardeen: forbind /dev/nbd0 til my_live-image.v2.0.iso før casper leder efter sit medie "
            "(live-media=/dev/nbd0)");
  // The client's command line, run with printf in BusyBox's place: one
  // argument per line shows how the shell splits it.
  ASSERT_TRUE(connect.starts_with("/vardeen/busybox "));
  auto words = ts::run({"sh", "-c", "printf '%s\\n' " + connect.substr(17)});
  ASSERT_EQ(words.status, 0) << words.err;
  EXPECT_EQ(
      words.out,
      "nbd-client\n-block-size\n512\n-persist\n-N\nmy_live-image.v2.0.iso\n198.18.0.7\n10811\n/dev/nbd0\n");
  auto said = ts::run({"sh", "-c", echo});
  ASSERT_EQ(said.status, 0) << said.err;
  EXPECT_EQ(said.out, "Vardeen: forbinder /dev/nbd0 til 198.18.0.7:10811 (my_live-image.v2.0.iso)\n");
}

// initramfs-tools asks every premount script for its prerequisites first;
// the answer is an empty line and nothing else may happen then.
TEST_F(CasperHook, ScriptParsesAndAnswersPrereqs) {
  ts::TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string archive = vardeen::casper_hook(c.name, c.server_ip, c.port, c.order, "bb");
    const fs::path script = dir / "05vardeen_nbd";
    ts::write_file(script, vardeen::read_files(archive, {"scripts/casper-premount/05vardeen_nbd"})
                               .at("scripts/casper-premount/05vardeen_nbd"));
    auto syntax = ts::run({"sh", "-n", script.string()});
    EXPECT_EQ(syntax.status, 0) << syntax.err;
    EXPECT_EQ(syntax.err, "");
    auto prereqs = ts::run({"sh", script.string(), "prereqs"});
    EXPECT_EQ(prereqs.status, 0) << prereqs.err;
    EXPECT_EQ(prereqs.out, "\n");
    EXPECT_EQ(prereqs.err, "");
  }
}

}  // namespace
