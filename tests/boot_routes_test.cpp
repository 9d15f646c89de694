// The boot routes over real HTTP against a running server with the real
// library: the first script, the boot menu as the stored images and the
// settings make it, boot programs from the bin directory, whole images and
// files inside them with byte ranges, the download notes, the WinPE start
// files, the casper NBD hook as the settings of its request make it, the
// rewritten ESXi configuration, and what every route does with wrong methods
// and hostile paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "casper_hook.h"
#include "config.h"
#include "download_notes.h"
#include "http_client.h"
#include "http_server.h"
#include "initrd.h"
#include "ipxe.h"
#include "iso_fixtures.h"
#include "json.h"
#include "library_services.h"
#include "log_support.h"
#include "support.h"
#include "udf_fixtures.h"

namespace fs = std::filesystem;
namespace ts = testing_support;
using Answer = ts::Client::Answer;
using ts::Client;
using ts::last_event_id;
using ts::logged;
using vardeen::Json;

namespace {

// Header values are compared exactly, so the charset and its spelling are part of what the text
// routes must send.
const std::string TEXT = "text/plain; charset=utf-8";
const std::string OCTETS = "application/octet-stream";
// The base URL of every test: server_ip 127.0.0.1 and the default HTTP port.
const std::string BASE = "http://127.0.0.1:8080";
// The /iso/ and /esxi/ tests both compare against this text. They expect it in the JSON error of a
// 500 and again in the log line of the same failure, so a change of wording in the server has to
// be made here too.
const char* const NOT_AN_IMAGE = "ikke en ISO-fil (hverken ISO9660 eller UDF)";

// The path starts at the source directory given at build time, so the tests find these files from
// any working directory. The text is compared byte for byte with an answer, line feeds included.
std::string golden(const std::string& name) {
  return ts::read_file(fs::path(VARDEEN_SOURCE_DIR) / "tests/golden/boot" / name);
}

// The C++ standard fixes the output of std::mt19937, so the same length and seed give the same
// bytes on any platform. Each fixture piece has a seed of its own, which makes swapped or repeated
// pieces show up as a difference. The cast keeps the low eight bits of each number, so NUL and
// high bytes occur as well.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

// The search goes on behind the inserted text, so a replacement may contain what it replaces: "\n"
// to "\r\n" ends after one pass instead of finding its own line feed again. `from` must not be
// empty, because an empty string is found at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// ---------------------------------------------------------------- fixtures

using Files = std::map<std::string, std::string>;

// One and a half stream pieces and seven odd bytes: long enough that reading it crosses a piece
// boundary, and of a length that is no multiple of a piece.
const std::string BOOT_WIM = pattern(vardeen::CHUNK + vardeen::CHUNK / 2 + 7, 1);

// The image's own boot.cfg: CR LF line ends, an old prefix, absolute module
// paths and one byte that is no UTF-8.
const std::string ESXI_CFG =
    "bootstate=0\r\n"
    "title=Installér ESXi \xff\r\n"
    "timeout=5\r\n"
    "prefix=/gammel\r\n"
    "kernel=/b.b00\r\n"
    "kernelopt=runweasel cdromBoot\r\n"
    "modules=/jumpstrt.gz --- /useropts.gz---//features.gz\r\n"
    "build=8.0.2\r\n";

// The three pieces of the multi-extent file in file order; the image keeps
// them out of order.
const std::string MULTI_A = pattern(4096, 2), MULTI_B = pattern(2048, 3), MULTI_C = pattern(1000, 4);
// The UDF file: a recorded extent, an unrecorded one (zeros), a recorded one.
const std::string UDF_A = pattern(2048, 5), UDF_C = pattern(3000, 6);
// 2048 + 4096 + 3000 = 9144 bytes, with seams at offsets 2048 and 6144. The zeros in the middle
// are stored nowhere in the image, so the reader has to supply them.
const std::string UDF_BIG = UDF_A + std::string(4096, '\0') + UDF_C;

// An ISO 9660 image by hand whose BIG.BIN is recorded in three extents at
// sectors 40, 30 and 50, beside a one-extent SMALL.TXT.
std::string multi_extent_iso() {
  using namespace iso_builder;
  // The root directory record names its sector, 18, where the directory is written below. A name
  // of one NUL byte is how ISO 9660 marks a directory's record of itself.
  std::string pvd = vd(1, dir_rec(std::string(1, '\0'), 18));
  // The volume size in sectors, recorded in both byte orders. It has to agree with the length of
  // the finished image, whose last sector is number 60.
  put_le32(pvd, 80, 61);
  put_be32(pvd, 84, 61);
  pvd[128] = pvd[131] = 0x00;
  pvd[129] = pvd[130] = 0x08;  // logical block size 2048, both byte orders
  pvd[881] = 1;                // file structure version
  Image img;
  img.descriptors({pvd, terminator()});
  // Flag 0x80 says that another record of the same file follows, and the third BIG.BIN record
  // without it ends the file. The order of the records makes the file, not the order on the disc:
  // sectors 40-41, then 30, then 50, together 4096 + 2048 + 1000 = 7144 bytes. An extent that is
  // not the last fills whole sectors.
  img.dir(18, {dots(18, 18), rec("BIG.BIN;1", 40, 4096, 0x80), rec("BIG.BIN;1", 30, 2048, 0x80),
               rec("BIG.BIN;1", 50, 1000), rec("SMALL.TXT;1", 60, 5)});
  img.put(40 * SECTOR, MULTI_A);
  img.put(30 * SECTOR, MULTI_B);
  img.put(50 * SECTOR, MULTI_C);
  img.put(60 * SECTOR, "small");
  // A zero in the last byte of sector 60 stretches the image to 61 full sectors, the size its
  // volume descriptor claims. Without it the image would end right behind "small".
  img.put(61 * SECTOR - 1, std::string(1, '\0'));
  return img.bytes;
}

// A UDF image by hand whose big.bin has three allocation descriptors.
std::string udf_multi_ad() {
  using namespace udf_builder;
  Image im = Image::standard();
  // The root directory holds the entry for its parent and one for big.bin, whose file entry lies
  // in block 2 and is written further down.
  im.dir(1, fid(PARENT | DIR, "", 1) + fid(0, n8("big.bin"), 2));
  // Only the two recorded extents are written. As in the ISO image, the piece that comes first in
  // the file has the higher block number, so reading in disc order would give the wrong bytes.
  im.put_sector(Image::p0(40), 0, UDF_A);
  im.put_sector(Image::p0(30), 0, UDF_C);
  // The three descriptors stand in file order: 2048 bytes at block 40, 4096 bytes of extent type
  // 1, which is space without recorded data, and 3000 bytes at block 30. Their lengths must add up
  // to the file size in the entry, 9144.
  im.fe(Image::p0(2), Fe(0, UDF_BIG.size(), sad(2048, 40) + sad(4096, 0, 1) + sad(3000, 30)));
  return im.bytes();
}

// One temporary directory for the whole test process, and the path of each image built so far by
// its name. The build helpers also use the directory for their working trees.
struct FixtureDir {
  ts::TempDir dir;
  std::map<std::string, fs::path> built;
};

// The local static is made on the first call, so no temporary directory exists until a test asks
// for an image, and nothing depends on the order in which globals are initialised.
FixtureDir& fixture_dir() {
  static FixtureDir f;
  return f;
}

// An ISO 9660 image with Rock Ridge and Joliet made by xorriso, with
// `links` (path -> target) as symbolic links.
std::string xorriso_image(const Files& files, const Files& links = {}) {
  static int n = 0;
  const fs::path tree = fixture_dir().dir / ("tree" + std::to_string(++n));
  for (const auto& [p, data] : files) {
    fs::create_directories((tree / p).parent_path());
    ts::write_file(tree / p, data);
  }
  for (const auto& [p, target] : links) {
    fs::create_directories((tree / p).parent_path());
    fs::create_symlink(target, tree / p);
  }
  const fs::path out = tree.string() + ".iso";
  auto r = ts::run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", out.string(), tree.string()});
  if (r.status != 0) throw std::runtime_error("xorriso: " + r.err);
  fs::remove_all(tree);
  std::string bytes = ts::read_file(out);
  fs::remove(out);
  return bytes;
}

// A newc archive of `files` made by cpio itself, as an initrd.
std::string cpio_archive(const Files& files) {
  static int n = 0;
  const fs::path tree = fixture_dir().dir / ("initrd" + std::to_string(++n));
  for (const auto& [p, data] : files) {
    fs::create_directories((tree / p).parent_path());
    ts::write_file(tree / p, data);
  }
  // The change of directory makes the names relative to the archive root, and -mindepth 1 leaves
  // out the root itself. Sorting by bytes gives a fixed order in which a directory comes before
  // its contents, since its name is a prefix of theirs.
  auto r =
      ts::sh("cd '" + tree.string() + "' && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc");
  if (r.status != 0) throw std::runtime_error("cpio: " + r.err);
  fs::remove_all(tree);
  return r.out;
}

// The premount order of the casper image that can boot from NBD: its last
// line without a line feed, a name that is not ASCII.
const std::string CASPER_ORDER =
    "/scripts/casper-premount/10driver_updates \"$@\"\n"
    "/scripts/casper-premount/20bånd \"$@\"";

// A casper image whose kernel carries the x86 boot header and whose initrd
// holds a casper that knows live-media=, with `order` as its premount ORDER
// (none when absent).
std::string casper_image(const std::optional<std::string>& order) {
  // The Linux boot protocol for x86 puts the signature "HdrS" at offset 0x202, which is 514. The
  // rest may stay zero, because nothing here starts the kernel; 1024 bytes are just enough to hold
  // the header's place.
  std::string kernel(1024, '\0');
  kernel.replace(514, 4, "HdrS");
  Files initrd = {{"scripts/casper", "#!/bin/sh\n  live-media=*) LIVEMEDIA=\"${x#live-media=}\" ;;\n"}};
  // An absent value leaves the file out altogether, which is a different case from an ORDER file
  // that is empty.
  if (order) initrd["scripts/casper-premount/ORDER"] = *order;
  return xorriso_image({{"casper/vmlinuz", kernel}, {"casper/initrd", cpio_archive(initrd)}});
}

// Every fixture image by its image name.
const std::map<std::string, std::function<std::string()>>& catalogue() {
  static const std::map<std::string, std::function<std::string()>> c = {
      {"ubuntu-24.04.iso",
       [] {
         return xorriso_image({{"casper/vmlinuz", "kein Kernel"},
                               {"casper/initrd", pattern(5000, 7)},
                               {"efi/boot/bootx64.efi", "shim"},
                               {"boot/grub/grub.cfg", "set timeout=5\n"}},
                              {{"boot/kernel", "../casper/vmlinuz"},
                               {"boot/outside", "../../casper/vmlinuz"},
                               {"linked", "/casper"}});
       }},
      {"win11.iso",
       [] {
         return xorriso_image({{"sources/boot.wim", BOOT_WIM},
                               {"sources/install.wim", "install"},
                               {"boot/bcd", "bcd"},
                               {"boot/boot.sdi", "sdi"},
                               {"setup.exe", "MZ"}});
       }},
      {"winpe10.iso",
       [] {
         return xorriso_image({{"sources/boot.wim", "wim"}, {"boot/bcd", "bcd"}, {"boot/boot.sdi", "sdi"}});
       }},
      {"esxi8.iso",
       [] {
         return xorriso_image({{"boot.cfg", ESXI_CFG},
                               {"efi/boot/boot.cfg", "kernel=/fra-efi-mappen\n"},
                               {"efi/boot/bootx64.efi", "esxi loader"},
                               {"b.b00", "vmkernel"}});
       }},
      {"esxi-efi.iso",
       [] {
         return xorriso_image(
             {{"efi/boot/boot.cfg", "title=Kun EFI\nkernel=/b.b00\nmodules=/a.v00 --- /b.v00\n"},
              {"efi/boot/bootx64.efi", "esxi loader"},
              {"b.b00", "vmkernel"}});
       }},
      {"esxi-bad.iso",
       [] {
         return xorriso_image({{"boot.cfg", "title=x\nkernel\n"}});
       }},
      {"media.iso",
       [] {
         return xorriso_image({{"readme.txt", "læs mig"},
                               {"UPPER.TXT", "upper"},
                               {"logo.png", "\x89PNG"},
                               {"page.html", "<p>"},
                               {"s.b00", "module"},
                               {"noext", "bare"},
                               {"empty", ""},
                               {"dir.d/file", "in a dotted directory"}});
       }},
      {"mint_22.1-nbd.iso", [] { return casper_image(CASPER_ORDER); }},
      {"casper-no-order.iso", [] { return casper_image(std::nullopt); }},
      {"multi.iso", multi_extent_iso},
      {"udf.iso", udf_multi_ad},
      {"disk.img", [] { return pattern(10000, 8); }},
      {"tool.efi", [] { return std::string("MZ an EFI program"); }},
      {"broken.iso", [] { return std::string(8192, 'j'); }},
  };
  return c;
}

// The fixture image `name`, built on first use in this process.
const fs::path& fixture(const std::string& name) {
  // Tests share the stored image, so they copy it and must not change it. A name that is not in
  // the catalogue makes at() throw std::out_of_range. The returned reference points into the map
  // and stays valid when other images are added later.
  auto& f = fixture_dir();
  auto it = f.built.find(name);
  if (it != f.built.end()) return it->second;
  fs::path p = f.dir / name;
  ts::write_file(p, catalogue().at(name)());
  return f.built[name] = p;
}

// A file of an image as xorriso itself extracts it.
std::string xorriso_extract(const fs::path& image, const std::string& inner) {
  // A second reader, independent of the server, gives the bytes that the server's answer is
  // compared with. The target is removed first so that a result of an earlier call cannot pass for
  // this one. xorriso copies files out of an image only with -osirrox on.
  const fs::path out = fixture_dir().dir / "extracted";
  fs::remove_all(out);
  auto r = ts::run({"xorriso", "-osirrox", "on", "-indev", image.string(), "-extract", inner, out.string()});
  if (r.status != 0) throw std::runtime_error("xorriso: " + r.err);
  std::string bytes = ts::read_file(out);
  fs::remove_all(out);
  return bytes;
}

// ---------------------------------------------------------------- checks

// A text answer of the boot routes: plain UTF-8 text, never cached.
void expect_text(const Answer& a, int status, const std::string& body) {
  // The length is compared with the expected text, so this fits answers that carry their body and
  // not those to HEAD, which keep the length but send nothing.
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.header("Content-Type"), TEXT);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(body.size()));
}

// A streamed answer of `bytes` of a resource of `size`: 200 when `whole`,
// else 206 with its Content-Range; never cached, ranges offered.
void expect_stream(const Answer& a, const std::string& ctype, const std::string& bytes, uint64_t start,
                   uint64_t size, bool whole) {
  // `start` and `size` matter only for a partial answer. Such an answer must carry at least one
  // byte, because the last position is worked out as start + length - 1.
  EXPECT_EQ(a.status, whole ? 200 : 206);
  EXPECT_EQ(a.header("Content-Type"), ctype);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.header("Cache-Control"), "<none>");
  EXPECT_EQ(a.header("Content-Range"), whole ? "<none>"
                                             : "bytes " + std::to_string(start) + "-" +
                                                   std::to_string(start + bytes.size() - 1) + "/" +
                                                   std::to_string(size));
  // Compared as a truth value on purpose: EXPECT_EQ would print both bodies, which can be whole
  // images of binary data, when they differ.
  EXPECT_TRUE(a.body == bytes) << "body of " << a.body.size() << " bytes differs";
}

// The error rule's answer for `method` `path`, logged since `mark`; gives
// the failure's text.
std::string expect_failure(const Answer& a, const std::string& method, const std::string& path,
                           int64_t mark) {
  // Checks three things that belong together: status 500, a JSON object with a non-empty error
  // text, and the same text in the log under the request's method and path. `mark` must be taken
  // before the request is sent, or the line could lie ahead of it.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  // With exceptions turned off, a body that is no JSON gives a value that is no object, so the
  // check below reports it as an ordinary test failure instead of a thrown exception.
  Json body = Json::parse(a.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) {
    ADD_FAILURE() << "no error text in " << a.body;
    return {};
  }
  std::string error = body["error"];
  EXPECT_FALSE(error.empty());
  // The line is searched for among all since the mark and need not be the only one: a request
  // below /iso/ may log its download note just before it fails.
  auto lines = logged("HTTP", mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fejl i " + method + " " + path + ": " + error),
            lines.end())
      << "no error line for " << path;
  return error;
}

// GoogleTest makes a new fixture object for each test, so each starts with its own server and
// settings. The server runs inside the test process, which lets a test change its configuration or
// its directories between two requests without a restart.
class BootRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool fails the test instead of skipping it, so a machine that lacks xorriso cannot
    // report success. A fatal failure in SetUp keeps GoogleTest from running the test body.
    if (!ts::have_tool("xorriso")) GTEST_FAIL() << "missing fixture tool: xorriso";
    cfg().update({{"server_ip", "127.0.0.1"}});
  }
  // The override lives outside the fixture and would outlast it. Clearing it after each test lets
  // the test of the built attach tool see the default directory, whichever tests ran before.
  void TearDown() override { vardeen::set_winpe_dir({}); }

  vardeen::Config& cfg() { return server.app->cfg; }
  // copy_file throws when the target exists, so a test may put each name only once. The derived
  // fixtures already put some images in their SetUp, and their tests must not repeat those.
  void put(std::initializer_list<std::string> names) {
    for (const auto& n : names) fs::copy_file(fixture(n), server.images() / n);
  }
  // Opens a new connection for each call; tests about several requests on one connection hold a
  // Client themselves. `source` is the local address to send from, which lets one machine appear
  // as several clients such as 127.0.0.2. `extra` is raw header text and must end in CR LF.
  Answer get(const std::string& target, const std::string& extra = "", const char* source = nullptr) {
    Client c(server.port(), source);
    return c.request("GET", target, extra);
  }

  ts::RunningServer server;
};

// ---------------------------------------------------------------- scripts

// The menu replaces the first script, so that the menu's own end (the local
// disk) is what iPXE hands to the firmware; only a menu that cannot be
// fetched opens the shell.
TEST_F(BootRoutes, FirstScriptChainsToTheMenuAtTheCurrentBaseUrl) {
  const std::string script = "#!ipxe\nchain --replace " + BASE +
                             "/menu.ipxe?mac=${netX/mac}&platform=${platform}&arch=${buildarch} || shell\n";
  Client c(server.port());
  for (const char* target : {"/boot.ipxe", "/boot.ipxe?x=1", "/boot%2Eipxe"}) {
    SCOPED_TRACE(target);
    expect_text(c.request("GET", target), 200, script);
  }
  // The base URL is worked out for every request; port 80 is left out.
  cfg().update({{"server_ip", "127.0.0.9"}, {"http_port", 80}});
  expect_text(c.request("GET", "/boot.ipxe"), 200,
              "#!ipxe\nchain --replace "
              "http://127.0.0.9/menu.ipxe?mac=${netX/mac}&platform=${platform}&arch=${buildarch} "
              "|| shell\n");
}

TEST_F(BootRoutes, PathsBesideTheRoutesAndTheNbdHookAreNotFound) {
  // The image is really there, so the 404 for its hook below comes from what is in it and not from
  // an unknown name.
  put({"ubuntu-24.04.iso"});
  Client c(server.port());
  for (const char* target : {"/boot.ipxe/", "/boot.ipxe2", "/menu.ipxe.bak", "/menu.ipxe/x", "/BOOT.IPXE",
                             "/nbd/", "/nbd/ubuntu-24.04.iso/vardeen.cpio",
                             "/nbd/ubuntu-24.04.iso/other.cpio", "/nbd/nope.iso/vardeen.cpio"}) {
    SCOPED_TRACE(target);
    expect_text(c.request("GET", target), 404, "Ikke fundet");
  }
}

TEST_F(BootRoutes, MenuWithoutImages) {
  auto a = get("/menu.ipxe");
  expect_text(a, 200, golden("menu-empty.ipxe"));
}

TEST_F(BootRoutes, MenuFollowsTheStoredImagesAndTheirSettings) {
  // The five images cover the kinds the menu has to tell apart, among them a raw disk and an EFI
  // program. The expected menu is a stored text, so the order of its entries is checked as well.
  put({"disk.img", "esxi8.iso", "tool.efi", "ubuntu-24.04.iso", "win11.iso"});
  Client c(server.port());
  expect_text(c.request("GET", "/menu.ipxe"), 200, golden("menu-initial.ipxe"));

  // What an upload and the web interface change shows in the next menu.
  fs::copy_file(fixture("winpe10.iso"), server.images() / "winpe10.iso");
  // The settings are changed in the running server and the image above was copied straight into
  // its directory, so the next answer shows that the menu is made anew for each request and not
  // kept from the first.
  cfg().set_image("win11.iso", {{"title", "Windows 11 – skole æøå?"}});
  cfg().set_image("disk.img", {{"enabled", false}});
  cfg().set_image("ubuntu-24.04.iso", {{"args", "quiet splash  "}});
  cfg().update(
      {{"default_image", "ubuntu-24.04.iso"}, {"menu_title", "Skolens værksted"}, {"menu_timeout", 0}});
  expect_text(c.request("GET", "/menu.ipxe?mac=52:54:00:12:34:56"), 200, golden("menu-changed.ipxe"));

  // A default that names a disabled image leaves "local" preselected.
  cfg().update({{"default_image", "disk.img"}});
  auto a = c.request("GET", "/menu.ipxe");
  // The line feeds on both sides make this match the complete line, so a longer choose line that
  // merely contains the text would not pass.
  EXPECT_NE(a.body.find("\nchoose --default local target || goto local\n"), std::string::npos) << a.body;
}

TEST_F(BootRoutes, MenuRequestIsLoggedWithTheClientAndItsQuery) {
  struct Case {
    const char* source;
    const char* query;
    const char* line;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1 (?, ? ) hentede bootmenuen"},
      {"127.0.0.1", "?mac=52:54:00:12:34:56&platform=efi&arch=x86_64",
       "127.0.0.1 (52:54:00:12:34:56, efi x86_64) hentede bootmenuen"},
      {"127.0.0.2", "?platform=pcbios", "127.0.0.2 (?, pcbios ) hentede bootmenuen"},
      {"127.0.0.3", "?arch=i386&mac=&x=1", "127.0.0.3 (?, ? i386) hentede bootmenuen"},
      {"127.0.0.1", "?platform=pc+bios&mac=aa%3Abb", "127.0.0.1 (aa:bb, pc bios ) hentede bootmenuen"},
  };
  // A missing MAC address or platform is logged as "?", and an empty mac= counts as missing. A
  // missing arch is left empty, which is why a space stands before the bracket in "(?, ? )".
  // Values are decoded first: "pc+bios" becomes "pc bios" and "aa%3Abb" becomes "aa:bb".
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.source) + cs.query);
    const int64_t mark = last_event_id();
    EXPECT_EQ(get(std::string("/menu.ipxe") + cs.query, "", cs.source).status, 200);
    // Comparing the whole list also proves that one request writes one line. The mark keeps the
    // lines of the earlier cases out.
    EXPECT_EQ(logged("HTTP", mark), std::vector<std::string>{cs.line});
  }
}

// ---------------------------------------------------------------- /bin/

TEST_F(BootRoutes, BootProgramsByTheirLastPathComponent) {
  // Asked before the files are written: the same server answers 404 now and serves the programs
  // further down, so the directory is looked at for each request.
  for (const char* target : {"/bin/wimboot", "/bin/ipxe.efi", "/bin/busybox-x86_64"}) {
    SCOPED_TRACE(target);
    expect_text(get(target), 404, "Ikke fundet");
  }
  const std::string wimboot = pattern(70000, 9), ipxe = pattern(3000, 10), undi = pattern(500, 11);
  ts::write_file(server.bin() / "wimboot", wimboot);
  ts::write_file(server.bin() / "ipxe.efi", ipxe);
  ts::write_file(server.bin() / "undionly.kpxe", undi);
  // These lie one level down and must stay out of reach. The route looks for the last part of the
  // path directly in the bin directory, so /bin/sb/ipxe.efi gives the file in bin, and a name that
  // exists only in sb is not found.
  ts::write_file(server.bin() / "sb" / "snponly-shim.efi", "signed shim");
  ts::write_file(server.bin() / "sb" / "ipxe.efi", "signed ipxe");
  ts::write_file(server.bin() / "sb" / "snponly.efi", "signed snponly");
  ts::write_file(server.bin() / "notes.txt", "not a boot program");
  // A directory that carries the name of a boot program: the name alone is not enough, it has to
  // be a file. The wimboot in the image directory is there to show that no other directory is
  // searched.
  fs::create_directories(server.bin() / "snponly.efi");
  ts::write_file(server.images() / "wimboot", "not in the bin directory");

  // Paths that try to climb out do no harm to the lookup, since only the last part counts:
  // "/bin/..%2F..%2Fwimboot" still means bin/wimboot. The same route to config.json ends at a name
  // that is no boot program and gives 404, as does notes.txt although it lies in bin.
  struct Case {
    std::string target;
    const std::string* served;  // nullptr: 404 "Ikke fundet"
  } cases[] = {
      {"/bin/wimboot", &wimboot},
      {"/bin/undionly.kpxe", &undi},
      {"/bin/sb/ipxe.efi", &ipxe},  // the bin directory's own file
      {"/bin/x/y/z/wimboot", &wimboot},
      {"/bin/../wimboot", &wimboot},
      {"/bin/..%2F..%2Fwimboot", &wimboot},
      {"/bin/sb/snponly-shim.efi", nullptr},
      {"/bin/sb/ipxe-shim.efi", nullptr},
      {"/bin/sb/snponly.efi", nullptr},  // a directory of that name in bin
      {"/bin/snponly.efi", nullptr},
      {"/bin/snponly-arm64.efi", nullptr},  // not fetched yet
      {"/bin/notes.txt", nullptr},
      {"/bin/..%2F..%2Fconfig.json", nullptr},
      {"/bin/%2e%2e/images/wimboot/", nullptr},
      {"/bin/", nullptr},
      {"/bin/wimboot/", nullptr},
      {"/bin/WIMBOOT", nullptr},
      {"/bin/wimboot%00", nullptr},
      {"/bin/" + std::string(5000, 'w'), nullptr},
#ifndef _WIN32
      {"/bin/sb%5Cwimboot", nullptr},  // a backslash separates only on Windows
#endif
  };
  Client c(server.port());
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.target);
    auto a = c.request("GET", cs.target);
    if (cs.served)
      expect_stream(a, OCTETS, *cs.served, 0, cs.served->size(), true);
    else
      expect_text(a, 404, "Ikke fundet");
  }
  expect_stream(c.request("GET", "/bin/wimboot", "Range: bytes=65536-\r\n"), OCTETS, wimboot.substr(65536),
                65536, wimboot.size(), false);
  // HEAD and the GET after it share one connection. If the server sent a body with HEAD, the
  // client would read it as the start of the next answer and the last check would fail.
  auto head = c.request("HEAD", "/bin/ipxe.efi");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(ipxe.size()));
  EXPECT_EQ(head.body, "");
  expect_stream(c.request("GET", "/bin/ipxe.efi"), OCTETS, ipxe, 0, ipxe.size(), true);
}

// ---------------------------------------------------------------- /iso/

TEST_F(BootRoutes, WholeImagesWithRangesAndHead) {
  put({"win11.iso", "disk.img", "tool.efi"});
  Client c(server.port());
  for (const char* name : {"win11.iso", "disk.img", "tool.efi"}) {
    SCOPED_TRACE(name);
    const std::string bytes = ts::read_file(fixture(name));
    // A slash behind the image name leaves an empty inner path, and that means the image itself
    // and not its root directory.
    for (const std::string& target : {"/iso/" + std::string(name), "/iso/" + std::string(name) + "/"})
      expect_stream(c.request("GET", target), OCTETS, bytes, 0, bytes.size(), true);
    expect_stream(c.request("GET", "/iso/" + std::string(name), "Range: bytes=-10\r\n"), OCTETS,
                  bytes.substr(bytes.size() - 10), bytes.size() - 10, bytes.size(), false);
    auto head = c.request("HEAD", "/iso/" + std::string(name));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(head.header("Content-Type"), OCTETS);
  }
  // The primary volume descriptor, read through the whole image.
  expect_stream(c.request("GET", "/iso/win11.iso", "Range: bytes=32768-32773\r\n"), OCTETS,
                std::string("\x01"
                            "CD001"),
                32768, fs::file_size(fixture("win11.iso")), false);
  // The HEAD answers left no body behind on the connection.
  expect_text(c.request("GET", "/nbd/"), 404, "Ikke fundet");
}

TEST_F(BootRoutes, FilesInsideAnImageAreFoundWithoutRegardToCase) {
  put({"ubuntu-24.04.iso"});
  const std::string kernel = "kein Kernel";
  struct Case {
    std::string inner;
    bool found;
  } cases[] = {
      {"casper/vmlinuz", true},
      {"CASPER/VMLINUZ", true},
      {"Casper/VmLinuz", true},
      {"/casper//vmlinuz/", true},
      {"casper%5Cvmlinuz", true},  // "\" separates inside an image
      {"boot/kernel", true},       // a symbolic link to it
      {"LINKED/vmlinuz", true},    // through a link to its directory
      {"boot/outside", false},     // a link that climbs out of the image
      {"casper", false},           // a directory
      {"casper/", false},
      {"/", false},  // the root
      {"casper/vmlinuz/more", false},
      {"casper/missing", false},
      {"casper/../casper/vmlinuz", false},
      {"%2e%2e/%2e%2e/etc/passwd", false},
      {"/etc/passwd", false},
      {"casper/vmlinuz%00.txt", false},
      {std::string(20000, 'a'), false},
  };
  Client c(server.port());
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.inner.substr(0, 60));
    auto a = c.request("GET", "/iso/ubuntu-24.04.iso/" + cs.inner);
    if (cs.found) {
      expect_stream(a, OCTETS, kernel, 0, kernel.size(), true);
    } else if (cs.inner.find("%00") != std::string::npos) {
      EXPECT_EQ(a.status, 404);  // the front door keeps NUL bytes from every route
    } else {
      expect_text(a, 404, "Ikke fundet i ISO");
    }
  }
}

TEST_F(BootRoutes, UnknownImageNames) {
  put({"ubuntu-24.04.iso"});
  // The longest stem an image name may have is stored and served; one
  // character more is no image name, even when such a file lies there.
  const std::string longest = std::string(120, 'l') + ".iso", too_long = std::string(121, 'l') + ".iso";
  fs::copy_file(fixture("ubuntu-24.04.iso"), server.images() / longest);
  fs::copy_file(fixture("ubuntu-24.04.iso"), server.images() / too_long);
  fs::copy_file(fixture("ubuntu-24.04.iso"), server.images() / "x.iso");
  // This and the folder below really exist in the image directory, so a lookup that only asked
  // whether the name is there would serve them.
  fs::copy_file(fixture("ubuntu-24.04.iso"), server.images() / ".x.iso.part");
  fs::create_directories(server.images() / "folder.iso");
  ts::write_file(server.images() / "folder.iso" / "casper", "in a folder");
  Client c(server.port());
  EXPECT_EQ(c.request("GET", "/iso/" + longest + "/casper/vmlinuz").status, 200);
  // Image names are compared exactly, case included, although paths inside an image are not: x.iso
  // exists and both X.ISO and x.ISO are unknown. An encoded slash or backslash stays part of the
  // name and cannot lead to another directory.
  const std::vector<std::string> unknown = {
      "/iso/",
      "/iso//casper/vmlinuz",
      "/iso/X.ISO",
      "/iso/x.ISO/casper/vmlinuz",
      "/iso/Ubuntu-24.04.iso",
      "/iso/nope.iso",
      "/iso/" + too_long + "/casper/vmlinuz",
      "/iso/" + std::string(3000, 'n') + ".iso",
      "/iso/folder.iso/casper",
      "/iso/%2e%2e/images/x.iso",
      "/iso/..%2Fimages%2Fx.iso/casper/vmlinuz",
      "/iso/images%5Cx.iso",
      "/iso/%2Fetc%2Fpasswd",
      "/iso/.x.iso.part",  // an upload in progress
      "/iso/%20x.iso",
      "/iso/%C3%A6ble.iso",
      "/iso/%zz.iso",
  };
  for (const std::string& target : unknown) {
    SCOPED_TRACE(target.substr(0, 80));
    expect_text(c.request("GET", target), 404, "Ukendt billede");
  }
  // The text of this 404 is left open, because the request is turned away before it reaches the
  // route. What counts is that the name is not cut at the NUL byte, which would turn it into x.iso
  // and serve the kernel.
  for (const char* target : {"/iso/x.iso%00", "/iso/x.iso%00/casper/vmlinuz"}) {
    SCOPED_TRACE(target);
    auto a = c.request("GET", target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body.find("Kernel"), std::string::npos);
  }
  expect_stream(c.request("GET", "/iso/x.iso/casper/vmlinuz"), OCTETS, "kein Kernel", 0, 11, true);
}

// An image deleted while a client sat in the menu (or between the route's
// look and its open) is unknown, not a failure, and the log says which
// image the client asked for. Text that is no image name stays out of it.
TEST_F(BootRoutes, ImageGoneDuringTheRequestIsUnknownAndLogged) {
  struct Row {
    std::string target;
    bool delete_on_the_way;  // deleted after the route found it
    bool logged;
    std::string client;  // one each: a client's repeated requests log once
  };
  const Row rows[] = {
      {"/iso/ubuntu-24.04.iso/casper/vmlinuz", true, true, "127.0.0.1"},
      {"/iso/ubuntu-24.04.iso", true, true, "127.0.0.2"},
      {"/iso/ubuntu-24.04.iso/casper/vmlinuz", false, true, "127.0.0.3"},  // gone before it came
      {"/iso/slettet.iso", false, true, "127.0.0.4"},
      {"/iso/%C3%A6ble.iso", false, false, "127.0.0.5"},
      {"/iso/..%2Fconfig.json", false, false, "127.0.0.6"},
  };
  struct Unhook {
    ~Unhook() { vardeen::_set_image_route_hook({}); }
  } unhook;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    vardeen::_set_image_route_hook({});
    if (row.delete_on_the_way || row.target.find("ubuntu") != std::string::npos) {
      fs::remove(server.images() / "ubuntu-24.04.iso");
      put({"ubuntu-24.04.iso"});
    }
    if (row.delete_on_the_way) {
      vardeen::_set_image_route_hook(
          [this](const std::string& name) { server.app->library().delete_image(name); });
    } else if (row.target.find("ubuntu") != std::string::npos) {
      server.app->library().delete_image("ubuntu-24.04.iso");
    }
    const int64_t mark = last_event_id();
    expect_text(get(row.target, "", row.client.c_str()), 404, "Ukendt billede");
    auto lines = logged("HTTP", mark);
    const std::string name = row.target.substr(5, row.target.find('/', 5) - 5);
    const std::string line = row.client + " bad om " + name + ", som ikke findes (længere)";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), row.logged ? 1 : 0);
    for (const auto& l : lines) EXPECT_EQ(l.find("fejl i "), std::string::npos) << l;
    if (!row.logged) {
      for (const auto& l : lines) EXPECT_EQ(l.find("bad om"), std::string::npos) << l;
    }
  }
}

TEST_F(BootRoutes, ContentTypeFollowsTheInnerExtension) {
  put({"media.iso"});
  // The type depends on the extension without regard to case, and an unknown or missing one gives
  // the general binary type. The text type has no charset here, unlike the answers the server
  // writes itself, since these are bytes from an image.
  struct Case {
    const char* inner;
    const char* ctype;
    std::string bytes;
  } cases[] = {
      {"readme.txt", "text/plain", "læs mig"},
      {"README.TXT", "text/plain", "læs mig"},
      {"upper.txt", "text/plain", "upper"},
      {"logo.png", "image/png", "\x89PNG"},
      {"page.html", "text/html", "<p>"},
      {"s.b00", "application/octet-stream", "module"},
      {"noext", "application/octet-stream", "bare"},
      {"dir.d/file", "application/octet-stream", "in a dotted directory"},
  };
  Client c(server.port());
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.inner);
    expect_stream(c.request("GET", std::string("/iso/media.iso/") + cs.inner), cs.ctype, cs.bytes, 0,
                  cs.bytes.size(), true);
  }
}

TEST_F(BootRoutes, EmptyFileInsideAnImage) {
  put({"media.iso"});
  Client c(server.port());
  expect_stream(c.request("GET", "/iso/media.iso/empty"), OCTETS, "", 0, 0, true);
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    SCOPED_TRACE(range);
    auto a = c.request("GET", "/iso/media.iso/empty", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.header("Content-Range"), "bytes */0");
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(BootRoutes, RangesInsideImagesCrossExtentsAndPieces) {
  put({"multi.iso", "udf.iso", "win11.iso"});
  // Both ends of a pair are inclusive, as in the Range header, so the expected piece has end -
  // start + 1 bytes.
  struct File {
    std::string target;
    std::string bytes;
    std::vector<std::pair<uint64_t, uint64_t>> across;  // ranges over the file's seams
  };
  const uint64_t chunk = vardeen::CHUNK;
  // The first range of BIG.BIN, 4000-6200, touches all three extents: 96 bytes of the first, 2048
  // of the second and 57 of the third, 2201 in total. The pairs such as 4095-4096 take one byte on
  // each side of a seam, where an error of one would show.
  const File files[] = {
      // ISO 9660 multi-extent: seams at 4096 and 6144, compared with xorriso.
      {"/iso/multi.iso/big.bin",
       xorriso_extract(fixture("multi.iso"), "/BIG.BIN"),
       {{4000, 6200}, {4095, 4096}, {6143, 6144}}},
      // UDF: recorded, unrecorded (zeros), recorded; seams at 2048 and 6144.
      {"/iso/udf.iso/BIG.BIN", UDF_BIG, {{2000, 7000}, {2047, 2048}, {6143, 6144}}},
      // One extent, longer than one piece of the stream.
      {"/iso/win11.iso/sources/boot.wim",
       xorriso_extract(fixture("win11.iso"), "/sources/boot.wim"),
       {{0, 1023}, {chunk - 5, chunk + 5}, {100, chunk + 1000}}},
  };
  // Checks the fixtures before the server: xorriso must read the pieces in the intended order. The
  // assertions are fatal because the comparisons below would mean nothing with wrong expected
  // bytes.
  ASSERT_EQ(files[0].bytes, MULTI_A + MULTI_B + MULTI_C);
  ASSERT_EQ(files[2].bytes, BOOT_WIM);
  for (const File& f : files) {
    SCOPED_TRACE(f.target);
    // BIG.BIN has 7144 bytes, so the 1100-byte suffix asked for below starts at 6044, which is 100
    // bytes before its last seam at 6144.
    const uint64_t size = f.bytes.size();
    Client c(server.port());
    // Whole, without and with a range.
    expect_stream(c.request("GET", f.target), OCTETS, f.bytes, 0, size, true);
    // A range that happens to cover the whole file is still answered as a range, with 206 and a
    // Content-Range.
    expect_stream(c.request("GET", f.target, "Range: bytes=0-\r\n"), OCTETS, f.bytes, 0, size, false);
    for (auto [start, end] : f.across) {
      SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end));
      expect_stream(c.request("GET", f.target,
                              "Range: bytes=" + std::to_string(start) + "-" + std::to_string(end) + "\r\n"),
                    OCTETS, f.bytes.substr(start, end - start + 1), start, size, false);
    }
    // A suffix over the last seam, and an end past the file cut to it.
    expect_stream(c.request("GET", f.target, "Range: bytes=-1100\r\n"), OCTETS, f.bytes.substr(size - 1100),
                  size - 1100, size, false);
    // The end is cut to the last byte of the file and the answer stays 206; only a start beyond
    // the file makes a range impossible to serve.
    expect_stream(c.request("GET", f.target, "Range: bytes=1-99999999\r\n"), OCTETS, f.bytes.substr(1), 1,
                  size, false);
    // Ranges that cannot be served, and headers that are no single range.
    for (const std::string& range : {"bytes=" + std::to_string(size) + "-",
                                     "bytes=" + std::to_string(size + 5) + "-" + std::to_string(size + 9),
                                     std::string("bytes=20-10"), std::string("bytes=-0")}) {
      SCOPED_TRACE(range);
      // A start equal to the size is the first that cannot be served, as the last byte has the
      // position size - 1. A reversed range and a suffix of no bytes are refused in the same way,
      // and the answer names the real size so that a client can ask again.
      auto a = c.request("GET", f.target, "Range: " + range + "\r\n");
      EXPECT_EQ(a.status, 416);
      EXPECT_EQ(a.header("Content-Range"), "bytes */" + std::to_string(size));
      EXPECT_EQ(a.header("Content-Length"), "0");
      EXPECT_EQ(a.body, "");
    }
    // Headers the server does not take for a single byte range are ignored, and the whole file
    // comes with 200. This covers a list of ranges, a capital letter in the unit, a range without
    // numbers and another unit.
    for (const char* range : {"bytes=0-9,20-29", "Bytes=0-9", "bytes=-", "items=0-9"}) {
      SCOPED_TRACE(range);
      expect_stream(c.request("GET", f.target, std::string("Range: ") + range + "\r\n"), OCTETS, f.bytes, 0,
                    size, true);
    }
    auto head = c.request("HEAD", f.target, "Range: bytes=10-19\r\n");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.header("Content-Range"), "bytes 10-19/" + std::to_string(size));
    // Everything above went over one connection: no answer ran into the next.
    expect_stream(c.request("GET", f.target, "Range: bytes=5-8\r\n"), OCTETS, f.bytes.substr(5, 4), 5, size,
                  false);
  }
}

TEST_F(BootRoutes, ImagesWithoutAFileSystemAreServedOnlyWhole) {
  put({"disk.img", "tool.efi", "broken.iso"});
  Client c(server.port());
  for (const char* name : {"disk.img", "tool.efi", "broken.iso"}) {
    SCOPED_TRACE(name);
    const std::string bytes = ts::read_file(fixture(name));
    const std::string path = "/iso/" + std::string(name) + "/boot/x";
    const int64_t mark = last_event_id();
    // The content decides, not the extension: broken.iso is 8192 bytes of one letter and ends long
    // before offset 32768, where an ISO 9660 image has its descriptors. Asking for a file inside
    // such an image is a failure with 500 and not a 404, while the image as a whole is still
    // served.
    EXPECT_EQ(expect_failure(c.request("GET", path), "GET", path, mark), NOT_AN_IMAGE);
    expect_stream(c.request("GET", "/iso/" + std::string(name)), OCTETS, bytes, 0, bytes.size(), true);
  }
}

// ---------------------------------------------------------------- download notes

TEST_F(BootRoutes, DownloadNotesOncePerClientAndImage) {
  put({"win11.iso", "ubuntu-24.04.iso", "disk.img"});
  const int64_t mark = last_event_id();
  {
    // HEAD makes the note too; what follows from the same client, over
    // this and other connections, found or not, makes none.
    Client a(server.port(), "127.0.0.1");
    auto head = a.request("HEAD", "/iso/win11.iso");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(fs::file_size(fixture("win11.iso"))));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(logged("HTTP", mark), std::vector<std::string>{"127.0.0.1 henter win11.iso"});
    EXPECT_EQ(a.request("GET", "/iso/win11.iso/boot/bcd").status, 200);
    EXPECT_EQ(a.request("GET", "/iso/win11.iso/sources/boot.wim", "Range: bytes=0-1023\r\n").status, 206);
    EXPECT_EQ(a.request("GET", "/iso/win11.iso/nothing").status, 404);
  }
  EXPECT_EQ(get("/iso/win11.iso/boot/boot.sdi", "", "127.0.0.1").status, 200);
  EXPECT_EQ(logged("HTTP", mark), std::vector<std::string>{"127.0.0.1 henter win11.iso"});

  // Another client, another image: a line of their own.
  EXPECT_EQ(get("/iso/win11.iso/boot/bcd", "", "127.0.0.2").status, 200);
  EXPECT_EQ(get("/iso/win11.iso/boot/bcd", "", "127.0.0.2").status, 200);
  EXPECT_EQ(get("/iso/ubuntu-24.04.iso/missing", "", "127.0.0.1").status, 404);
  // Routes other than /iso/ and unknown images make no note (an unknown
  // image has a line of its own).
  EXPECT_EQ(get("/iso/nope.iso", "", "127.0.0.4").status, 404);
  EXPECT_EQ(get("/win/win11.iso/winpeshl.ini", "", "127.0.0.5").status, 200);
  EXPECT_EQ(get("/esxi/ubuntu-24.04.iso/boot.cfg", "", "127.0.0.5").status, 404);
  // A client asking for a gone image in a loop logs it once, whatever part
  // of it, over one connection or many; another client or another name has
  // a line of its own.
  {
    Client loop(server.port(), "127.0.0.4");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(loop.request("GET", "/iso/nope.iso/casper/vmlinuz").status, 404);
  }
  EXPECT_EQ(get("/iso/nope.iso", "", "127.0.0.4").status, 404);
  EXPECT_EQ(get("/iso/nope.iso", "", "127.0.0.6").status, 404);
  EXPECT_EQ(get("/iso/other.iso", "", "127.0.0.4").status, 404);
  EXPECT_EQ(get("/iso/other.iso", "", "127.0.0.4").status, 404);
  // A file inside a raw image fails after the note was made.
  const int64_t before_failure = last_event_id();
  EXPECT_EQ(get("/iso/disk.img/x", "", "127.0.0.3").status, 500);
  EXPECT_EQ(logged("HTTP", mark),
            (std::vector<std::string>{
                "127.0.0.1 henter win11.iso", "127.0.0.2 henter win11.iso",
                "127.0.0.1 henter ubuntu-24.04.iso", "127.0.0.4 bad om nope.iso, som ikke findes (længere)",
                "127.0.0.6 bad om nope.iso, som ikke findes (længere)",
                "127.0.0.4 bad om other.iso, som ikke findes (længere)", "127.0.0.3 henter disk.img",
                std::string("fejl i GET /iso/disk.img/x: ") + NOT_AN_IMAGE}));
  EXPECT_EQ(logged("HTTP", before_failure).size(), 2u);
}

// ---------------------------------------------------------------- /win/

class WindowsStartFiles : public BootRoutes {
 protected:
  // The tools are written before the directory is set, so the route finds both from its first
  // request. The base class clears the override again after the test.
  void SetUp() override {
    BootRoutes::SetUp();
    put({"win11.iso"});
    ts::write_file(winpe.path() / "discpin-x64.exe", X64);
    ts::write_file(winpe.path() / "discpin-x86.exe", X86);
    vardeen::set_winpe_dir(winpe.path());
  }
  // Stand-in builds of the attach tool, with NUL and high bytes.
  const std::string X64 = std::string("MZ\x90\0\x03\0x64", 9) + pattern(5000, 12);
  // The length is given because a string made from a plain literal ends at the first NUL. The nine
  // bytes are "MZ", 0x90, NUL, 0x03, NUL and "x86". The extra NUL at the end shows whether the
  // answer keeps a trailing zero.
  const std::string X86 = std::string("MZ\x90\0\x03\0x86", 9) + pattern(3000, 13) + std::string(1, '\0');
  ts::TempDir winpe;
};

TEST_F(WindowsStartFiles, FilesOfAWindowsInstallation) {
  Client c(server.port());
  expect_text(c.request("GET", "/win/win11.iso/winpeshl.ini"), 200,
              "[LaunchApps]\r\n"
              "%SYSTEMROOT%\\System32\\wpeinit.exe\r\n"
              "%SYSTEMROOT%\\System32\\cmd.exe, \"/c %SYSTEMROOT%\\System32\\vardeen.cmd\"\r\n");
  // The tools have the binary type but may not be cached, so neither of the two general checks
  // fits and the headers are compared one by one.
  for (auto [file, bytes] : {std::pair{"discpin-x64.exe", &X64}, std::pair{"discpin-x86.exe", &X86}}) {
    SCOPED_TRACE(file);
    auto a = c.request("GET", std::string("/win/win11.iso/") + file);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), OCTETS);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(bytes->size()));
    EXPECT_TRUE(a.body == *bytes);
  }
  // File names are compared exactly.
  for (const char* file : {"WINPESHL.INI", "Vardeen.cmd", "discpin-x64.EXE", "discpin.exe", "",
                           "sub/winpeshl.ini", "winpeshl.ini/", "boot.wim"}) {
    SCOPED_TRACE(file);
    expect_text(c.request("GET", std::string("/win/win11.iso/") + file), 404, "Ikke fundet");
  }
  expect_text(c.request("GET", "/win/win11.iso"), 404, "Ikke fundet");
}

// Without an override the route serves the winpe directory beside the
// executable, where the build puts both builds of the attach tool.
TEST_F(BootRoutes, TheBuiltAttachToolIsServed) {
  // No directory is set here, which is the point of the test: it needs the cleared override that
  // the other tests leave behind.
  put({"win11.iso"});
  for (std::string_view file : vardeen::DISCPIN) {
    SCOPED_TRACE(file);
    const fs::path built = fs::path(VARDEEN_BUILD_DIR) / "winpe" / std::string(file);
    ASSERT_TRUE(fs::is_regular_file(built)) << built << " is built with mingw-w64 (scripts/install-deps)";
    const std::string bytes = ts::read_file(built);
    // Guards the comparison that follows: an empty or cut-off build would also equal its own copy
    // from the server. "MZ" is the signature at the start of a Windows program.
    ASSERT_GT(bytes.size(), 1024u);
    EXPECT_EQ(bytes.substr(0, 2), "MZ");
    auto a = get("/win/win11.iso/" + std::string(file));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), OCTETS);
    EXPECT_TRUE(a.body == bytes) << a.body.size() << " bytes served, " << bytes.size() << " built";
  }
}

TEST_F(WindowsStartFiles, StartScriptCarriesTheShareAndItsAccount) {
  // The stored script has placeholders in braces and bare line feeds; the loop fills in the values
  // of each case and turns the line ends into CR LF last.
  const std::string script = golden("vardeen.cmd");
  // The settings add up from case to case, so the order matters. The third case means something
  // only because the automatic account of the second is still set, and the last still has the host
  // nas.local from the fourth. That fourth case also shows that the automatic account is not
  // handed to a configured host.
  struct Case {
    const char* what;
    Json settings;
    const char* host;
    const char* share;
    const char* credentials;
  } cases[] = {
      {"nothing prepared yet", Json::object(), "127.0.0.1", "Vardeen", ""},
      {"the automatic account",
       {{"smb_auto_user", "VardeenPXE"}, {"smb_auto_password", "a%b\"c"}},
       "127.0.0.1",
       "Vardeen",
       " /user:VardeenPXE \"a%%bc\""},
      {"a configured user wins over the automatic account",
       {{"smb_user", "anna%x"}, {"smb_password", "hemmelig"}},
       "127.0.0.1",
       "Vardeen",
       " /user:anna%%x \"hemmelig\""},
      {"a configured host without a user",
       {{"smb_user", ""}, {"smb_password", ""}, {"smb_host", "nas.local"}, {"smb_share", "Billeder"}},
       "nas.local",
       "Billeder",
       ""},
      {"a configured host and user, empty password",
       {{"smb_user", "elev"}, {"smb_share", ""}},
       "nas.local",
       "Vardeen",
       " /user:elev \"\""},
  };
  Client c(server.port());
  for (const Case& cs : cases) {
    // In a batch file a percent sign has to be doubled to stand for itself, and a quotation mark
    // would end the quoted password, so it is dropped: a%b"c becomes a%%bc. An empty share name
    // falls back to "Vardeen", but an empty password for a configured user is still written, as
    // "".
    SCOPED_TRACE(cs.what);
    if (!cs.settings.empty()) cfg().update(cs.settings);
    std::string want = replace_all(script, "{host}", cs.host);
    want = replace_all(want, "{share}", cs.share);
    want = replace_all(want, "{name}", "win11.iso");
    want = replace_all(want, "{credentials}", cs.credentials);
    expect_text(c.request("GET", "/win/win11.iso/vardeen.cmd"), 200, replace_all(want, "\n", "\r\n"));
  }
}

// The start script carries the share's password: a page of a foreign site
// whose name was turned to point here must not read it, while WinPE, which
// fetches it by the address wimboot was given, still does.
TEST_F(WindowsStartFiles, StartScriptIsRefusedToAForeignHost) {
  cfg().update({{"smb_user", "anna"}, {"smb_password", "Sup3rS3cret"}});
  struct Case {
    const char* host;
    int status;
  };
  for (const Case& cs : {Case{"127.0.0.1:8080", 200}, Case{"127.0.0.1", 200}, Case{"evil.example:8080", 403},
                         Case{"localhost.evil.example", 403}}) {
    SCOPED_TRACE(cs.host);
    Client c(server.port(), "127.0.0.2");
    c.send(std::string("GET /win/win11.iso/vardeen.cmd HTTP/1.1\r\nHost: ") + cs.host + "\r\n\r\n");
    auto a = c.read_answer();
    EXPECT_EQ(a.status, cs.status);
    EXPECT_EQ(a.body.find("Sup3rS3cret") != std::string::npos, cs.status == 200) << a.body;
  }
}

TEST_F(WindowsStartFiles, OnlyWindowsInstallationsHaveThem) {
  put({"ubuntu-24.04.iso", "winpe10.iso", "disk.img", "tool.efi", "broken.iso", "esxi8.iso"});
  Client c(server.port());
  // An image without a readable file system is a plain 404 on this route, whereas /iso/ answers
  // 500 for a file inside it. win11.iso itself is present from SetUp, so the names that differ
  // from it only in case or path fail because of their spelling.
  for (const char* name :
       {"ubuntu-24.04.iso", "winpe10.iso", "disk.img", "tool.efi", "broken.iso", "esxi8.iso", "nope.iso",
        "WIN11.ISO", "win11.ISO", "", "..", "%2e%2e%2Fimages%2Fwin11.iso"}) {
    for (const char* file : {"winpeshl.ini", "vardeen.cmd", "discpin-x64.exe"}) {
      SCOPED_TRACE(std::string(name) + "/" + file);
      expect_text(c.request("GET", "/win/" + std::string(name) + "/" + file), 404, "Ikke et Windows-billede");
    }
  }
  expect_text(c.request("GET", "/win/"), 404, "Ikke et Windows-billede");
}

TEST_F(WindowsStartFiles, MissingAttachToolFollowsTheErrorRule) {
  // The file goes away while the server is running, and the request must notice: the tool is read
  // when it is asked for. A known name whose file is missing is a failure of the installation and
  // gives 500, not 404.
  fs::remove(winpe.path() / "discpin-x86.exe");
  Client c(server.port());
  const int64_t mark = last_event_id();
  expect_failure(c.request("GET", "/win/win11.iso/discpin-x86.exe"), "GET", "/win/win11.iso/discpin-x86.exe",
                 mark);
  // The other build, and the connection, are still there.
  auto a = c.request("GET", "/win/win11.iso/discpin-x64.exe");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == X64);
}

// ---------------------------------------------------------------- /nbd/

// The lines a casper image's hook must carry for `name` at `ip` and `port`.
std::vector<std::string> nbd_lines(const std::string& name, const std::string& ip, int port) {
  const std::string at = ip + " " + std::to_string(port);
  return {"echo \"Vardeen: forbinder /dev/nbd0 til " + ip + ":" + std::to_string(port) + " (" + name + ")\"",
          "/vardeen/busybox nbd-client -block-size 512 -persist -N " + name + " " + at + " /dev/nbd0"};
}

class NbdHook : public BootRoutes {
 protected:
  // BusyBox is a file of the server's bin directory and goes into the hook from there. Without it
  // the hook is not found, so it is put in place for each test.
  void SetUp() override {
    BootRoutes::SetUp();
    if (!ts::have_tool("cpio")) GTEST_FAIL() << "missing fixture tool: cpio";
    put({"mint_22.1-nbd.iso", "casper-no-order.iso", "ubuntu-24.04.iso", "win11.iso", "disk.img"});
    ts::write_file(busybox(), BUSYBOX);
  }
  fs::path busybox() { return server.bin() / "busybox-x86_64"; }

  // The hook of a 200 answer: its files by path.
  std::map<std::string, std::string> unpack(const Answer& a) {
    // Gives only the three files the tests ask about. A wrong status is reported but does not stop
    // here, so the checks of the caller may fail after it.
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
    EXPECT_EQ(a.header("Content-Type"), OCTETS);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    return vardeen::read_files(a.body, {"vardeen/busybox", "scripts/casper-premount/05vardeen_nbd",
                                        "scripts/casper-premount/ORDER"});
  }

  // ELF-like bytes with NULs, of a length that needs padding in the archive.
  const std::string BUSYBOX = std::string(
                                  "\x7f"
                                  "ELF\0\0",
                                  6) +
                              pattern(20001, 14);
};

// The start of the ORDER file in the hook. The hook's own script stands first, so the connection
// is made before the scripts of the image run, and the image's own order is added behind this
// text.
const std::string HOOK_ORDER =
    "/scripts/casper-premount/05vardeen_nbd \"$@\"\n"
    "[ -e /conf/param.conf ] && . /conf/param.conf\n";

TEST_F(NbdHook, HookCarriesTheImageOrderAndTheAddressOfThisRequest) {
  Client c(server.port());
  struct Step {
    const char* what;
    Json settings;
    const char* ip;
    int port;
  } steps[] = {
      {"as the server starts", Json::object(), "127.0.0.1", 10809},
      // The NBD server listens on the port it was started with until the
      // next start: the hook names that one, not the one saved since.
      {"another NBD port saved", {{"nbd_port", 10900}}, "127.0.0.1", 10809},
      {"another address", {{"server_ip", "127.0.0.5"}}, "127.0.0.5", 10809},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (!st.settings.empty()) cfg().update(st.settings);
    for (const auto& [name, order] :
         {std::pair{"mint_22.1-nbd.iso", CASPER_ORDER}, std::pair{"casper-no-order.iso", std::string()}}) {
      SCOPED_TRACE(name);
      auto files = unpack(c.request("GET", "/nbd/" + std::string(name) + "/vardeen.cpio"));
      EXPECT_TRUE(files["vardeen/busybox"] == BUSYBOX);
      const std::string& hook_order = files["scripts/casper-premount/ORDER"];
      EXPECT_TRUE(hook_order.starts_with("/scripts/casper-premount/05vardeen_nbd \"$@\"\n")) << hook_order;
      EXPECT_TRUE(hook_order.ends_with(order)) << hook_order;
      EXPECT_EQ(hook_order, HOOK_ORDER + order);
      const std::string script = "\n" + files["scripts/casper-premount/05vardeen_nbd"];
      for (const std::string& line : nbd_lines(name, st.ip, st.port))
        EXPECT_NE(script.find("\n" + line + "\n"), std::string::npos) << line << " not in\n" << script;
    }
  }
  // A new BusyBox is taken as it lies there.
  ts::write_file(busybox(), "nyere busybox");
  EXPECT_EQ(unpack(c.request("GET", "/nbd/mint_22.1-nbd.iso/vardeen.cpio"))["vardeen/busybox"],
            "nyere busybox");
}

// The port of the NBD server of this start, from the command line or the
// settings, is the one in the hook.
TEST(NbdHookPort, HookNamesThePortTheServerWasStartedWith) {
  if (!ts::have_tool("xorriso") || !ts::have_tool("cpio")) GTEST_FAIL() << "missing fixture tool";
  ts::TempDir data;
  vardeen::Args args;
  args.data = data.path().string();
  args.nbd_port = "10811";
  vardeen::ServiceFactory f;
  f.library = vardeen::ServiceFactory::real().library;
  vardeen::App app(args, f);
  EXPECT_EQ(app.nbd_port, 10811);
  app.cfg.update({{"server_ip", "127.0.0.1"}, {"nbd_port", 10812}});
  fs::copy_file(fixture("mint_22.1-nbd.iso"), app.cfg.images_dir / "mint_22.1-nbd.iso");
  ts::write_file(app.cfg.bin_dir / "busybox-x86_64", "busybox");
  vardeen::HttpServer server(app, 0);
  std::thread serving([&] { server.serve_forever(); });
  Client c(server.port());
  auto a = c.request("GET", "/nbd/mint_22.1-nbd.iso/vardeen.cpio");
  server.shutdown();
  serving.join();
  ASSERT_EQ(a.status, 200);
  auto files = vardeen::read_files(a.body, {"scripts/casper-premount/05vardeen_nbd"});
  const std::string script = "\n" + files["scripts/casper-premount/05vardeen_nbd"];
  for (const std::string& line : nbd_lines("mint_22.1-nbd.iso", "127.0.0.1", 10811))
    EXPECT_NE(script.find("\n" + line + "\n"), std::string::npos) << line << " not in\n" << script;
}

// The image name, the file name and the number of path parts must all be exact. The cases with
// other images use ones that are really there, so their 404 comes from what is in them.
TEST_F(NbdHook, OnlyTheHookOfABootableCasperImageIsFound) {
  struct Case {
    const char* what;
    std::string target;
  } cases[] = {
      {"another file", "/nbd/mint_22.1-nbd.iso/other.cpio"},
      {"the name in capitals", "/nbd/mint_22.1-nbd.iso/VARDEEN.CPIO"},
      {"a slash after the file", "/nbd/mint_22.1-nbd.iso/vardeen.cpio/"},
      {"a path below the image", "/nbd/mint_22.1-nbd.iso/x/vardeen.cpio"},
      {"no file", "/nbd/mint_22.1-nbd.iso"},
      {"an empty file name", "/nbd/mint_22.1-nbd.iso/"},
      {"casper without a probed order", "/nbd/ubuntu-24.04.iso/vardeen.cpio"},
      {"a Windows image", "/nbd/win11.iso/vardeen.cpio"},
      {"a raw image", "/nbd/disk.img/vardeen.cpio"},
      {"an unknown image", "/nbd/nope.iso/vardeen.cpio"},
      {"the image name in capitals", "/nbd/MINT_22.1-NBD.ISO/vardeen.cpio"},
      {"a way out of the images", "/nbd/..%2Fimages%2Fmint_22.1-nbd.iso/vardeen.cpio"},
  };
  Client c(server.port());
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    expect_text(c.request("GET", cs.target), 404, "Ikke fundet");
  }
  // The one correct path still works on the same connection, which proves that the refusals above
  // were not caused by a broken fixture.
  EXPECT_EQ(c.request("GET", "/nbd/mint_22.1-nbd.iso/vardeen.cpio").status, 200);
}

TEST_F(NbdHook, WithoutBusyboxThereIsNoHook) {
  Client c(server.port());
  const std::string target = "/nbd/mint_22.1-nbd.iso/vardeen.cpio";
  // Each function breaks BusyBox in a different way, and all three must look like a hook that does
  // not exist: a 404 and not a failure. The loop repairs the file after each case, so no case
  // builds on the damage of another.
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"missing", [&] { fs::remove(busybox()); }},
      {"empty", [&] { ts::write_file(busybox(), ""); }},
      {"a directory",
       [&] {
         fs::remove(busybox());
         fs::create_directory(busybox());
       }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    cs.make();
    expect_text(c.request("GET", target), 404, "Ikke fundet");
    // remove_all copes with all three states: nothing there, an empty file, or the directory that
    // would block writing the file again.
    fs::remove_all(busybox());
    ts::write_file(busybox(), BUSYBOX);
    EXPECT_EQ(unpack(c.request("GET", target))["vardeen/busybox"], BUSYBOX);
  }
}

TEST_F(NbdHook, HeadAnswersWithTheLengthOfTheHook) {
  Client c(server.port());
  auto head = c.request("HEAD", "/nbd/mint_22.1-nbd.iso/vardeen.cpio");
  // The length in the HEAD answer is compared with the body a GET really sends, so it has to be
  // that of the finished archive and not of BusyBox alone.
  auto get = c.request("GET", "/nbd/mint_22.1-nbd.iso/vardeen.cpio");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), OCTETS);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(unpack(get)["vardeen/busybox"], BUSYBOX);
  auto missing = c.request("HEAD", "/nbd/nope.iso/vardeen.cpio");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  expect_text(c.request("GET", "/nbd/"), 404, "Ikke fundet");
}

// A BusyBox file gone wrong fails the request by the error rule; a file of
// exactly the limit is still served, and the connection serves on.
TEST_F(NbdHook, OversizedBusyboxFollowsTheErrorRule) {
  const std::string target = "/nbd/mint_22.1-nbd.iso/vardeen.cpio";
  Client c(server.port());
  // One byte over the limit, and 2^32 bytes. The low 32 bits of the second size are zero, so a
  // length cut to 32 bits would pass for an empty file and give 404 where 500 is expected.
  for (uint64_t size : {vardeen::MAX_BUSYBOX_BYTES + 1, uint64_t(1) << 32}) {
    SCOPED_TRACE(size);
    fs::resize_file(busybox(), size);  // sparse
    const int64_t mark = last_event_id();
    const std::string error = expect_failure(c.request("GET", target), "GET", target, mark);
    // The message has to name the file, so that whoever reads the log knows which one to replace.
    EXPECT_NE(error.find("busybox-x86_64"), std::string::npos) << error;
    EXPECT_EQ(c.request("HEAD", target).status, 500);
  }
  // Exactly the limit is allowed. Shrinking the file keeps its beginning, so the answer must still
  // start with the original bytes and have zeros behind them.
  fs::resize_file(busybox(), vardeen::MAX_BUSYBOX_BYTES);
  auto files = unpack(c.request("GET", target));
  EXPECT_EQ(files["vardeen/busybox"].size(), vardeen::MAX_BUSYBOX_BYTES);
  EXPECT_TRUE(files["vardeen/busybox"].starts_with(BUSYBOX));
  expect_text(c.request("GET", "/nbd/nope.iso/vardeen.cpio"), 404, "Ikke fundet");
}

// Every URL the server hands to a boot client names it in a way the Host
// check lets in: the first script, the menu with every recipe, and the
// rewritten ESXi configuration, with the address setting an address or a
// name.
TEST_F(BootRoutes, EveryUrlHandedOutPassesTheHostCheck) {
  put({"mint_22.1-nbd.iso", "ubuntu-24.04.iso", "win11.iso", "esxi8.iso", "disk.img", "tool.efi"});
  ts::write_file(server.bin() / "busybox-x86_64", "busybox");
  for (const char* address : {"127.0.0.1", "198.18.0.7", "boot-server.example"}) {
    SCOPED_TRACE(address);
    // Unchecked: the store takes only an IPv4 address now, and a name is
    // what an older file could hold.
    cfg()._set_unchecked("server_ip", address);
    std::vector<std::string> texts;
    for (const char* target : {"/boot.ipxe", "/menu.ipxe?mac=52:54:00:12:34:56&platform=efi&arch=x86_64",
                               "/esxi/esxi8.iso/boot.cfg"}) {
      auto a = get(target);
      ASSERT_EQ(a.status, 200) << target;
      texts.push_back(a.body);
    }
    size_t urls = 0;
    for (const auto& text : texts) {
      for (size_t at = text.find("http://"); at != std::string::npos; at = text.find("http://", at + 1)) {
        size_t end = text.find_first_of(" \n\"'", at);
        std::string url = text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
        const std::string authority = url.substr(0, url.find('/'));
        const std::string path = url.size() > authority.size() ? url.substr(authority.size()) : "/";
        SCOPED_TRACE(url);
        EXPECT_TRUE(authority.starts_with(address)) << authority;
        Client c(server.port(), "127.0.0.2");
        c.send("GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        auto a = c.read_answer();
        EXPECT_NE(a.status, 0);
        EXPECT_NE(a.status, 403) << a.body;
        ++urls;
      }
    }
    EXPECT_GT(urls, 10u);
  }
}

// ---------------------------------------------------------------- /esxi/

TEST_F(BootRoutes, EsxiConfigurationRewrittenForHttp) {
  put({"esxi8.iso", "esxi-efi.iso", "ubuntu-24.04.iso"});
  // What the rewriting does to the file: CR LF becomes LF, the old prefix line goes and a new one
  // comes last, slashes before the kernel and module names are dropped, even two of them, and
  // modules are separated by " --- " whatever the spacing was. The byte 0xFF, which is no UTF-8,
  // becomes U+FFFD. Other lines stay as they are.
  const std::string rewritten =
      "bootstate=0\n"
      "title=Installér ESXi \xEF\xBF\xBD\n"
      "timeout=5\n"
      "kernel=b.b00\n"
      "kernelopt=runweasel cdromBoot\n"
      "modules=jumpstrt.gz --- useropts.gz --- features.gz\n"
      "build=8.0.2\n"
      "prefix=";
  Client c(server.port());
  // The file name is accepted in any case here, unlike on the /win/ and /nbd/ routes. The image
  // name is still compared exactly, as ESXI8.ISO in the list below shows.
  for (const char* file : {"boot.cfg", "BOOT.CFG", "Boot.Cfg"}) {
    SCOPED_TRACE(file);
    expect_text(c.request("GET", std::string("/esxi/esxi8.iso/") + file), 200,
                rewritten + BASE + "/iso/esxi8.iso/\n");
  }
  // Only efi/boot/boot.cfg: served from there.
  expect_text(
      c.request("GET", "/esxi/esxi-efi.iso/boot.cfg"), 200,
      "title=Kun EFI\nkernel=b.b00\nmodules=a.v00 --- b.v00\nprefix=" + BASE + "/iso/esxi-efi.iso/\n");
  // The prefix follows the base URL of the request.
  cfg().update({{"http_port", 80}});
  expect_text(c.request("GET", "/esxi/esxi8.iso/boot.cfg"), 200,
              rewritten + "http://127.0.0.1/iso/esxi8.iso/\n");

  // ubuntu-24.04.iso can be read but has neither configuration file, so it gives 404; an image
  // that cannot be read at all is a failure and has a test of its own. The full path
  // efi/boot/boot.cfg is not offered either, since the route chooses between the two files itself.
  for (const char* target : {
           "/esxi/ubuntu-24.04.iso/boot.cfg",  // neither file
           "/esxi/nope.iso/boot.cfg",
           "/esxi/ESXI8.ISO/boot.cfg",
           "/esxi/esxi8.iso/efi/boot/boot.cfg",
           "/esxi/esxi8.iso/boot.cfg/",
           "/esxi/esxi8.iso/other.cfg",
           "/esxi/esxi8.iso/",
           "/esxi/esxi8.iso",
           "/esxi/",
           "/esxi/%2e%2e/boot.cfg",
           "/esxi/esxi8.iso/..%2Fboot.cfg",
       }) {
    SCOPED_TRACE(target);
    expect_text(c.request("GET", target), 404, "Ikke fundet");
  }
}

TEST_F(BootRoutes, EsxiConfigurationFailuresFollowTheErrorRule) {
  put({"disk.img", "broken.iso", "esxi-bad.iso"});
  Client c(server.port());
  for (const char* name : {"disk.img", "broken.iso"}) {
    SCOPED_TRACE(name);
    const std::string path = "/esxi/" + std::string(name) + "/boot.cfg";
    const int64_t mark = last_event_id();
    EXPECT_EQ(expect_failure(c.request("GET", path), "GET", path, mark), NOT_AN_IMAGE);
  }
  // A kernel line without "=" cannot be rewritten.
  const int64_t mark = last_event_id();
  // The text is not compared with a fixed one: the check demands only that there is a text and
  // that the answer and the log agree on it.
  expect_failure(c.request("GET", "/esxi/esxi-bad.iso/boot.cfg"), "GET", "/esxi/esxi-bad.iso/boot.cfg", mark);
  expect_text(c.request("GET", "/nbd/"), 404, "Ikke fundet");
}

// ---------------------------------------------------------------- methods

TEST_F(BootRoutes, OnlyGetAndHeadOnEveryPublicPath) {
  put({"win11.iso", "esxi8.iso"});
  ts::write_file(server.bin() / "wimboot", "wimboot");
  const std::string image = ts::read_file(server.images() / "win11.iso");
  Client c(server.port());
  // The method is judged before the path: unknown images and paths outside the routes give the
  // same 405 as valid ones, not 404.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    for (const char* target :
         {"/boot.ipxe", "/boot.ipxe2", "/menu.ipxe", "/menu.ipxe?mac=1", "/bin/wimboot", "/bin/",
          "/iso/win11.iso", "/iso/win11.iso/boot/bcd", "/iso/nope.iso", "/win/win11.iso/winpeshl.ini",
          "/nbd/win11.iso/vardeen.cpio", "/esxi/esxi8.iso/boot.cfg", "/esxi/"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      const int64_t mark = last_event_id();
      // The request has a body of four bytes. The server must take it off the connection, or
      // "data" would be read as the start of the next request in this loop.
      expect_text(c.request(method, target, "Content-Length: 4\r\n", "data"), 405, "Kun GET");
      // A refused method leaves no trace in the log: no menu line for /menu.ipxe and no download
      // note for an image.
      EXPECT_EQ(logged("HTTP", mark), std::vector<std::string>{});
    }
  }
  // Nothing was changed, and the connection still serves.
  EXPECT_TRUE(ts::read_file(server.images() / "win11.iso") == image);
  EXPECT_EQ(ts::read_file(server.bin() / "wimboot"), "wimboot");
  EXPECT_EQ(c.request("GET", "/iso/win11.iso/boot/bcd").body, "bcd");
}

TEST_F(BootRoutes, HeadAnswersLikeGetWithoutBody) {
  put({"win11.iso", "esxi8.iso", "disk.img"});
  Client c(server.port());
  // Answers of every kind: texts, streams, 404s and the error rule's 500.
  for (const char* target :
       {"/boot.ipxe", "/menu.ipxe", "/bin/wimboot", "/iso/win11.iso/boot/bcd", "/iso/win11.iso/nothing",
        "/iso/nope.iso", "/iso/disk.img/x", "/win/win11.iso/winpeshl.ini", "/win/win11.iso/vardeen.cmd",
        "/win/esxi8.iso/vardeen.cmd", "/nbd/win11.iso/vardeen.cpio", "/esxi/esxi8.iso/boot.cfg",
        "/esxi/disk.img/boot.cfg"}) {
    SCOPED_TRACE(target);
    auto g = c.request("GET", target);
    auto h = c.request("HEAD", target);
    EXPECT_EQ(h.status, g.status);
    EXPECT_EQ(h.body, "");
    // A header missing from both answers counts as equal, so one list serves texts, streams and
    // failures although they carry different headers.
    for (const char* header : {"Content-Type", "Content-Length", "Cache-Control", "Accept-Ranges"})
      EXPECT_EQ(h.header(header), g.header(header)) << header;
  }
  // No HEAD answer carried a body into the next answer.
  expect_text(c.request("GET", "/nbd/"), 404, "Ikke fundet");
}

TEST_F(BootRoutes, OverlongRequestIsRefusedAndTheServerServesOn) {
  put({"ubuntu-24.04.iso"});
  {
    Client c(server.port());
    // 70000 characters are more than the server takes for a request, while the 20000 of an earlier
    // test still reach the route and get its 404.
    auto a = c.request("GET", "/iso/ubuntu-24.04.iso/" + std::string(70000, 'a'));
    EXPECT_GE(a.status, 400);
    EXPECT_LT(a.status, 500);
    // The connection must end after the refusal, so the last check uses a new one. It shows that
    // only this client was affected.
    EXPECT_TRUE(c.closed_by_peer());
  }
  expect_stream(get("/iso/ubuntu-24.04.iso/casper/vmlinuz"), OCTETS, "kein Kernel", 0, 11, true);
}

}  // namespace

// The window between two requests of one download, with the clock in hand.
TEST(DownloadNotes, ALongerPauseStartsANewDownload) {
  // Used directly, without a server, because the time is an argument of note(): the test can step
  // over the limit without waiting.
  vardeen::DownloadNotes notes;
  struct Step {
    const char* client;
    const char* image;
    int64_t at;
    bool logged;
  };
  // The window counts from the last request and not from the first. At 1220 the download is 220 s
  // old, but the pause since 1100 is 120 s, so it goes on; 1220 to 1341 is 121 s and starts a new
  // one. Another client or another image has its own window and does not touch this one.
  const Step steps[] = {
      {"10.0.0.1", "a.iso", 1000, true},  {"10.0.0.1", "a.iso", 1100, false},
      {"10.0.0.1", "a.iso", 1220, false},  // 120 s after the last request: the same download
      {"10.0.0.2", "a.iso", 1221, true},  {"10.0.0.1", "b.iso", 1222, true},
      {"10.0.0.1", "a.iso", 1341, true},  // 121 s of quiet
      {"10.0.0.1", "a.iso", 1342, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.client) + " " + st.image + " at " + std::to_string(st.at));
    EXPECT_EQ(notes.note(st.client, st.image, st.at), st.logged);
  }
}

// Notes stop growing at their budget: stale ones go first, and a download
// that was already noted keeps its note while there is room.
TEST(DownloadNotes, TheBudgetDropsStaleNotesFirst) {
  vardeen::DownloadNotes notes;
  // Fills all places but one with notes at time 0. The condition adds to i instead of subtracting
  // from the limit, which would wrap around for an unsigned limit of zero.
  for (size_t i = 0; i + 1 < vardeen::MAX_DOWNLOAD_NOTES; ++i)
    notes.note("c" + std::to_string(i), "a.iso", 0);
  // Takes the last place. The old notes are 500 s old and stale by now, but reaching the budget
  // removes nothing yet; it takes one more pair to do that.
  EXPECT_TRUE(notes.note("fresh", "a.iso", 500));
  EXPECT_EQ(notes.size(), vardeen::MAX_DOWNLOAD_NOTES);
  // At 501 the table is full, so the stale notes go. "fresh" is one second old and stays, which
  // together with the new pair makes the two notes counted below.
  EXPECT_TRUE(notes.note("another", "a.iso", 501)) << "a new pair beyond the budget is still noted";
  EXPECT_EQ(notes.size(), 2u) << "the stale notes made room";
  // False means that the pair was still known, so making room did not start its download anew.
  EXPECT_FALSE(notes.note("fresh", "a.iso", 502)) << "a recent note survives";
}

// The notes of gone images have a budget of their own, far below that of
// downloads: a client that makes up names one after another holds at most
// that many, and each name it makes up is logged once.
TEST(DownloadNotes, GoneImageNotesStayWithinTheirBudget) {
  vardeen::DownloadNotes notes(vardeen::MAX_GONE_IMAGE_NOTES);
  size_t most = 0, logged = 0;
  for (size_t i = 0; i < 3 * vardeen::MAX_GONE_IMAGE_NOTES; ++i) {
    logged += notes.note("10.0.0.1", "x" + std::to_string(i) + ".iso", 1000 + int64_t(i / 1000));
    most = std::max(most, notes.size());
  }
  EXPECT_EQ(logged, 3 * vardeen::MAX_GONE_IMAGE_NOTES);
  EXPECT_EQ(most, vardeen::MAX_GONE_IMAGE_NOTES);
  EXPECT_LT(vardeen::MAX_GONE_IMAGE_NOTES, vardeen::MAX_DOWNLOAD_NOTES);
}
