// Detection on images built at test time with xorriso and pycdlib, and the
// premount-order probe on real initrd layouts (plain + compressed cpio).
#include "detect.h"

#include <glob.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <map>

#include "entry.h"
#include "errors.h"
#include "hostile_images.h"
#include "image.h"
#include "initrd.h"
#include "ipxe.h"
#include "menu_check.h"
#include "support.h"
#include "text.h"

using vardeen::Json;
namespace fs = std::filesystem;
namespace ts = testing_support;

using testing_support::real_kernel;

namespace {

// path -> content; a path ending in "/" is an empty directory, a content
// made by link_to() a symbolic link.
using Files = std::map<std::string, std::string>;

// The length 9 is passed because the literal starts with a NUL byte; without it the string would
// be built empty, and an empty mark would make all content look like a link. The content of one
// zero-filled floppy image further down also starts with NUL, but its second byte is not "s", so
// it stays a plain file.
const std::string LINK_MARK = std::string("\0symlink\0", 9);
std::string link_to(const std::string& target) { return LINK_MARK + target; }

// FAIL() only returns from this helper, so the loop in SetUp goes on and reports each missing tool
// in one run. The recorded fatal failure still makes GoogleTest skip the test body.
void need_tool(const std::string& tool) {
  if (!ts::have_tool(tool)) FAIL() << "missing fixture tool: " << tool;
}

// Keys must be relative: joining an absolute path to root would replace root and write outside the
// tree. Parent directories are made on demand, so a map needs no entries for them. The map is
// walked in byte order, so a key "live" is handled before "live-6.1/x", and that before "live/x".
void write_tree(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  for (const auto& [p, data] : files) {
    // Checked first because an empty directory has no file that would bring it into being. The
    // content given with such a key is ignored.
    if (p.ends_with("/")) {
      fs::create_directories(root / p);
      continue;
    }
    fs::create_directories((root / p).parent_path());
    if (data.starts_with(LINK_MARK)) {
      // The target is stored as text and not looked up, so a link may dangle, point outside the
      // tree, or be written before the thing it names.
      fs::create_symlink(data.substr(LINK_MARK.size()), root / p);
      continue;
    }
    ts::write_file(root / p, data);
  }
}

// An ISO 9660 image with Rock Ridge and Joliet, names and case as given.
fs::path make_iso(const ts::TempDir& dir, const std::string& name, const Files& files) {
  const fs::path tree = dir / (name + ".tree");
  write_tree(tree, files);
  const fs::path out = dir / name;
  // The tree is the last argument, so its contents, not the directory itself, become the root of
  // the image.
  auto r = ts::run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", out.string(), tree.string()});
  // The helpers that return a value throw, because GoogleTest's fatal assertions need a function
  // returning void. GoogleTest reports the exception as a failure of the running test.
  if (r.status != 0) throw std::runtime_error("xorriso failed: " + r.err);
  // Removing the tree lets a test build a second image under the same name. Left in place, files
  // of the earlier image would end up in the later one.
  fs::remove_all(tree);
  return out;
}

// A UDF image whose ISO 9660 side is empty, as Windows media are in effect.
fs::path make_udf(const ts::TempDir& dir, const std::string& name, const Files& files) {
  const fs::path tree = dir / (name + ".tree");
  write_tree(tree, files);
  const fs::path out = dir / name;
  // os.walk goes top down, so a directory is added to the image before anything inside it. Only
  // udf_path is given, which leaves the ISO 9660 side empty. Files are opened and read, so a link
  // would be stored as its target's content; the link tests therefore use make_iso. The BytesIO
  // objects stay open because pycdlib reads them when the image is written.
  const char* script = R"(
import io, os, sys, pycdlib
tree, out = sys.argv[1], sys.argv[2]
iso = pycdlib.PyCdlib()
iso.new(udf='2.60', interchange_level=3)
for top, dirs, files in os.walk(tree):
    rel = os.path.relpath(top, tree)
    base = '' if rel == '.' else '/' + rel
    for d in sorted(dirs):
        iso.add_directory(udf_path=base + '/' + d)
    for f in sorted(files):
        data = open(os.path.join(top, f), 'rb').read()
        iso.add_fp(io.BytesIO(data), len(data), udf_path=base + '/' + f)
iso.write(out)
)";
  // The interpreter is named by its full path, the same one SetUp asks for pycdlib; another
  // python3 found through PATH might not have the module.
  auto r = ts::run({"/usr/bin/python3", "-c", script, tree.string(), out.string()});
  if (r.status != 0) throw std::runtime_error("pycdlib failed: " + r.err);
  fs::remove_all(tree);
  return out;
}

// A newc archive of `files` (directories first, as mkinitramfs writes them).
std::string cpio(const ts::TempDir& dir, const Files& files) {
  // The counter is shared by all calls in the process, so archives built in one expression with
  // the same dir get separate trees.
  static int n = 0;
  const fs::path tree = dir / ("cpio" + std::to_string(++n));
  write_tree(tree, files);
  // The pipeline lists the tree without "." itself, strips the leading "./" and sorts by bytes. A
  // directory's name is a prefix of the paths below it, so it sorts ahead of them and is created
  // before its files on unpacking. Names travel one per line, so a name holding a line break
  // cannot be packed this way.
  auto r = ts::sh("cd '" + tree.string() + "' && find . -mindepth 1 | sed 's|^\\./||' | LC_ALL=C sort | " +
                  "cpio --quiet -o -H newc");
  if (r.status != 0) throw std::runtime_error("cpio failed: " + r.err);
  fs::remove_all(tree);
  return r.out;
}

// Runs the tool as a filter, data on standard input and the result on standard output. Gzip uses
// the plain "-c" form; xz and zstd replace the whole argument list.
std::string compress(const std::string& tool, const std::string& data) {
  std::vector<std::string> argv{tool, "-c"};
  if (tool == "xz") argv = {"xz", "-c", "--check=crc32"};  // as the kernel's own xz decoder wants
  if (tool == "zstd") argv = {"zstd", "-q", "-c"};
  auto r = ts::run(argv, data);
  if (r.status != 0) throw std::runtime_error(tool + " failed: " + r.err);
  return r.out;
}

// An arm64 Image: its magic at 0x38 and no x86 boot header at 0x202.
std::string arm64_kernel() {
  // At 65536 bytes the image is long enough for the x86 header position to be read and found zero,
  // so it is refused for its content and not for being short, which is what the 517-byte kernel in
  // the probe test covers.
  std::string k(65536, '\0');
  k.replace(0x38, 4, "ARM\x64");
  return k;
}

// Doubles the size, rounds up to whole GiB and adds one: 1 GiB gives 2 + 1 = 3, and anything from
// 1 byte to 512 MiB gives 1 + 1 = 2. It is worked out here apart from the library's _ram_need, so
// the two check each other. The doubling would overflow for sizes of 2^63 and above, far beyond
// the images it is used on.
uint64_t hand_ram_need(uint64_t size) {
  return (2 * size + (uint64_t(1) << 30) - 1) / (uint64_t(1) << 30) + 1;
}

const char* const UNKNOWN_NOTE =
    "Ukendt indhold – bootes med iPXE sanboot. Virker for mange små værktøjs-ISO'er.";
// Read back byte for byte where the probe succeeds, quotes and final line break included.
const char* const ORDER =
    "/scripts/casper-premount/10driver_updates \"$@\"\n[ -e /conf/param.conf ] && . /conf/param.conf\n";
// The live-media= branch is what sets this script apart from the old-casper fixture, which has
// only a netboot line and is expected to give no order at all.
const char* const CASPER_SCRIPT =
    "#!/bin/sh\nparse_cmdline() {\n  live-media=*) LIVEMEDIA=\"${x#live-media=}\" ;;\n}\n";

// The whole profile of an image that no rule recognises. Inside this function the parameter hides
// the namespace alias fs, so std::filesystem cannot be reached by its short name here.
Json unknown(const char* fs) {
  return {{"os", "fallback"},
          {"label", "Ukendt ISO"},
          {"support", "fallback"},
          {"note", UNKNOWN_NOTE},
          {"fs", fs}};
}

// GoogleTest builds a new fixture object for each test, so tests may reuse file names without
// meeting one another's images. Tests that need no outside tools use plain TEST and skip these
// checks.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"xorriso", "cpio", "gzip", "xz", "zstd"}) need_tool(t);
    // Importing the module is the check, since a python3 without pycdlib would otherwise fail only
    // later, inside make_udf.
    if (ts::run({"/usr/bin/python3", "-c", "import pycdlib"}).status != 0)
      FAIL() << "missing fixture tool: pycdlib";
  }
  ts::TempDir dir;
};

// One image and the complete profile expected from it. The udf flag chooses the builder, and the
// "fs" value in expected has to agree with it.
struct ImageCase {
  const char* what;
  bool udf;
  Files files;
  Json expected;
};

// Most files hold a single letter, so the kinds follow from names and directories and not from
// real kernels or boot images. The whole profile is compared, so a key that should be absent
// counts too: Proxmox found by its directory has no "shim", because that image carries no
// bootx64.efi.
TEST_F(DetectTest, EveryKindFromItsImage) {
  const Json windows_note =
      "Setup henter install.wim fra en skrivebeskyttet deling, som Vardeen opretter automatisk.";
  // Hits stand beside near misses. Taking away boot.sdi, filesystem.squashfs or LiveOS changes the
  // answer to unknown or to another kind. Order is checked as well: with both BCD stores present
  // the one under boot/ is reported, and Arch lists the Intel microcode, then AMD's, then the
  // initramfs, although "amd" sorts before "intel".
  const std::vector<ImageCase> cases = {
      {"windows with install.wim, names in upper case, both BCD stores",
       false,
       {{"SOURCES/BOOT.WIM", "w"},
        {"SOURCES/INSTALL.WIM", "w"},
        {"BOOT/BCD", "b"},
        {"BOOT/BOOT.SDI", "s"},
        {"EFI/MICROSOFT/BOOT/BCD", "b"},
        {"EFI/BOOT/BOOTX64.EFI", "e"}},
       {{"os", "windows"},
        {"label", "Windows-installation"},
        {"support", "partial"},
        {"bcd", "boot/bcd"},
        {"sdi", "boot/boot.sdi"},
        {"setup", true},
        {"note", windows_note},
        {"fs", "ISO9660"}}},
      {"windows on UDF with only install.esd and EFI stores",
       true,
       {{"sources/boot.wim", "w"},
        {"sources/install.esd", "w"},
        {"efi/microsoft/boot/bcd", "b"},
        {"efi/microsoft/boot/boot.sdi", "s"}},
       {{"os", "windows"},
        {"label", "Windows-installation"},
        {"support", "partial"},
        {"bcd", "efi/microsoft/boot/bcd"},
        {"sdi", "efi/microsoft/boot/boot.sdi"},
        {"setup", true},
        {"note", windows_note},
        {"fs", "UDF"}}},
      {"windows with split install.swm",
       false,
       {{"sources/boot.wim", "w"},
        {"sources/install.swm", "1"},
        {"sources/install2.swm", "2"},
        {"boot/bcd", "b"},
        {"boot/boot.sdi", "s"}},
       {{"os", "windows"},
        {"label", "Windows-installation"},
        {"support", "partial"},
        {"bcd", "boot/bcd"},
        {"sdi", "boot/boot.sdi"},
        {"setup", true},
        {"note", windows_note},
        {"fs", "ISO9660"}}},
      {"winpe without an installation image; install.wim as a directory does not count",
       true,
       {{"sources/boot.wim", "w"}, {"sources/install.wim/", ""}, {"boot/bcd", "b"}, {"boot/boot.sdi", "s"}},
       {{"os", "winpe"},
        {"label", "Windows PE"},
        {"support", "full"},
        {"bcd", "boot/bcd"},
        {"sdi", "boot/boot.sdi"},
        {"setup", false},
        {"note", "WinPE startes med wimboot."},
        {"fs", "UDF"}}},
      {"boot.wim and BCD without boot.sdi is no Windows image",
       false,
       {{"sources/boot.wim", "w"}, {"sources/install.wim", "w"}, {"boot/bcd", "b"}},
       unknown("ISO9660")},
      {"esxi; its bootx64.efi gives no shim",
       false,
       {{"BOOT.CFG", "kernel=/b.b00\n"}, {"EFI/BOOT/BOOTX64.EFI", "e"}, {"B.B00", "k"}},
       {{"os", "esxi"},
        {"label", "VMware ESXi"},
        {"support", "full"},
        {"efi_only", true},
        {"note", "Kun UEFI. boot.cfg omskrives automatisk til HTTP."},
        {"fs", "ISO9660"}}},
      {"esxi with s.v00 instead of b.b00",
       false,
       {{"boot.cfg", "x"}, {"efi/boot/bootx64.efi", "e"}, {"s.v00", "k"}},
       {{"os", "esxi"},
        {"label", "VMware ESXi"},
        {"support", "full"},
        {"efi_only", true},
        {"note", "Kun UEFI. boot.cfg omskrives automatisk til HTTP."},
        {"fs", "ISO9660"}}},
      {"esxi whose boot.cfg lies only under efi/boot is not recognised",
       false,
       {{"efi/boot/boot.cfg", "x"}, {"efi/boot/bootx64.efi", "e"}, {"b.b00", "k"}},
       unknown("ISO9660")},
      {"proxmox by its id file, with shim",
       false,
       {{"boot/linux26", "k"},
        {"boot/initrd.img", "i"},
        {".pve-cd-id.txt", "id"},
        {"efi/boot/bootx64.efi", "e"}},
       {{"os", "proxmox"},
        {"label", "Proxmox"},
        {"support", "full"},
        {"kernel", "boot/linux26"},
        {"initrds", {"boot/initrd.img"}},
        {"note", "Hele ISO'en lægges i RAM – klienten skal have mindst ISO-størrelse + 2 GB RAM."},
        {"fs", "ISO9660"},
        {"shim", "efi/boot/bootx64.efi"}}},
      {"proxmox by its directory",
       false,
       {{"boot/linux26", "k"}, {"boot/initrd.img", "i"}, {"proxmox/packages/a.deb", "d"}},
       {{"os", "proxmox"},
        {"label", "Proxmox"},
        {"support", "full"},
        {"kernel", "boot/linux26"},
        {"initrds", {"boot/initrd.img"}},
        {"note", "Hele ISO'en lægges i RAM – klienten skal have mindst ISO-størrelse + 2 GB RAM."},
        {"fs", "ISO9660"}}},
      {"debian live with shim",
       false,
       {{"live/vmlinuz-6.1.0-18-amd64", "k"},
        {"live/initrd.img-6.1.0-18-amd64", "i"},
        {"live/filesystem.squashfs", "s"},
        {"live/filesystem.packages", "p"},
        {"efi/boot/bootx64.efi", "e"}},
       {{"os", "debian-live"},
        {"label", "Debian / Kali live"},
        {"support", "full"},
        {"kernel", "live/vmlinuz-6.1.0-18-amd64"},
        {"initrds", {"live/initrd.img-6.1.0-18-amd64"}},
        {"squashfs", "live/filesystem.squashfs"},
        {"note", "filesystem.squashfs hentes over HTTP ved opstart."},
        {"fs", "ISO9660"},
        {"shim", "efi/boot/bootx64.efi"}}},
      {"live without squashfs falls through to the Debian installer",
       false,
       {{"live/vmlinuz", "k"}, {"live/initrd.img", "i"}, {"install.amd/vmlinuz", "k"}},
       {{"os", "fallback"},
        {"label", "Debian-installer"},
        {"support", "fallback"},
        {"note",
         "Debians cd-installer kan ikke læse ISO'en over netværket. Prøves med sanboot; brug hellere en "
         "Debian "
         "live-ISO."},
        {"fs", "ISO9660"}}},
      {"arch with both microcode files",
       false,
       {{"arch/boot/x86_64/vmlinuz-linux", "k"},
        {"arch/boot/x86_64/initramfs-linux.img", "i"},
        {"arch/boot/amd-ucode.img", "a"},
        {"arch/boot/intel-ucode.img", "u"}},
       {{"os", "arch"},
        {"label", "Arch Linux (archiso)"},
        {"support", "full"},
        {"kernel", "arch/boot/x86_64/vmlinuz-linux"},
        {"initrds",
         {"arch/boot/intel-ucode.img", "arch/boot/amd-ucode.img", "arch/boot/x86_64/initramfs-linux.img"}},
        {"note", "airootfs hentes over HTTP."},
        {"fs", "ISO9660"}}},
      {"anaconda pairs pxeboot kernel with isolinux initrd",
       false,
       {{"images/pxeboot/vmlinuz", "k"},
        {"isolinux/vmlinuz", "k"},
        {"isolinux/initrd.img", "i"},
        {".treeinfo", "t"}},
       {{"os", "anaconda"},
        {"label", "Fedora / RHEL-installer"},
        {"support", "full"},
        {"kernel", "images/pxeboot/vmlinuz"},
        {"initrds", {"isolinux/initrd.img"}},
        {"note", "Installeren bruger ISO'en som HTTP-repo."},
        {"fs", "ISO9660"}}},
      {"anaconda by install.img",
       false,
       {{"images/pxeboot/vmlinuz", "k"}, {"images/pxeboot/initrd.img", "i"}, {"images/install.img", "s"}},
       {{"os", "anaconda"},
        {"label", "Fedora / RHEL-installer"},
        {"support", "full"},
        {"kernel", "images/pxeboot/vmlinuz"},
        {"initrds", {"images/pxeboot/initrd.img"}},
        {"note", "Installeren bruger ISO'en som HTTP-repo."},
        {"fs", "ISO9660"}}},
      {"fedora live",
       false,
       {{"isolinux/vmlinuz", "k"}, {"isolinux/initrd.img", "i"}, {"LiveOS/squashfs.img", "s"}},
       {{"os", "dracut-live"},
        {"label", "Fedora live"},
        {"support", "full"},
        {"kernel", "isolinux/vmlinuz"},
        {"initrds", {"isolinux/initrd.img"}},
        {"note", "ISO'en hentes ind i RAM – klienten skal have mindst ISO-størrelse + 1 GB RAM."},
        {"fs", "ISO9660"}}},
      {"fedora-style kernel and initrd with nothing else is unknown",
       false,
       {{"isolinux/vmlinuz", "k"}, {"isolinux/initrd.img", "i"}},
       unknown("ISO9660")},
      {"opensuse installer",
       false,
       {{"boot/x86_64/loader/linux", "k"}, {"boot/x86_64/loader/initrd", "i"}},
       {{"os", "suse"},
        {"label", "openSUSE-installer"},
        {"support", "full"},
        {"kernel", "boot/x86_64/loader/linux"},
        {"initrds", {"boot/x86_64/loader/initrd"}},
        {"note", "Installeren bruger ISO'en som HTTP-kilde."},
        {"fs", "ISO9660"}}},
      {"opensuse live",
       false,
       {{"boot/x86_64/loader/linux", "k"}, {"boot/x86_64/loader/initrd", "i"}, {"LiveOS/", ""}},
       {{"os", "suse-live"},
        {"label", "openSUSE live"},
        {"support", "full"},
        {"kernel", "boot/x86_64/loader/linux"},
        {"initrds", {"boot/x86_64/loader/initrd"}},
        {"note", "ISO'en hentes ind i RAM."},
        {"fs", "ISO9660"}}},
      {"unknown on ISO 9660",
       false,
       {{"README.TXT", "hej"}, {"efi/boot/bootx64.efi", "e"}},
       unknown("ISO9660")},
      {"unknown on UDF", true, {{"data/a.bin", "x"}}, unknown("UDF")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A number per row keeps the images apart, and with them the source trees, whose names are
    // derived from the image name.
    const std::string name = "img" + std::to_string(++n) + ".iso";
    fs::path iso = c.udf ? make_udf(dir, name, c.files) : make_iso(dir, name, c.files);
    // Comparing the serialised text checks all keys in one go and prints both profiles in full
    // when they differ.
    EXPECT_EQ(vardeen::detect(iso.string()).dump(), c.expected.dump());
  }
}

// The kernels here are one letter long and have no boot header, so the probe can offer no NBD:
// premount_order is null and the note takes its RAM form. What varies is which directory and which
// files are picked, and that the names come back in their stored case.
TEST_F(DetectTest, CasperDirectoryAndMemberChoice) {
  // In the third row three directories match by name. Casper-old has a kernel but no initrd,
  // casper has neither, and only casper-hwe has both, so a directory counts only when the pair is
  // complete. In the first row the key "casper/initrd/x" is what turns initrd into a directory.
  struct {
    const char* what;
    Files files;
    std::string dir, kernel, initrd;
  } cases[] = {
      {"vmlinuz before vmlinuz.efi; a directory named initrd is passed over",
       {{"casper/vmlinuz.efi", "k"},
        {"casper/vmlinuz", "k"},
        {"casper/initrd/x", "d"},
        {"casper/initrd.lz", "i"}},
       "casper",
       "casper/vmlinuz",
       "casper/initrd.lz"},
      {"second patterns find versioned kernel and initrd.zst",
       {{"casper/vmlinuz-6.8.0-generic", "k"}, {"casper/initrd.zst", "i"}},
       "casper",
       "casper/vmlinuz-6.8.0-generic",
       "casper/initrd.zst"},
      {"casper without kernel hands over to casper-hwe; upper-case dir sorts first; files named casper "
       "skipped",
       {{"Casper-old/vmlinuz", "k"},
        {"casper/filesystem.squashfs", "s"},
        {"casper-hwe/vmlinuz", "k"},
        {"casper-hwe/initrd", "i"},
        {"casper.txt", "x"}},
       "casper-hwe",
       "casper-hwe/vmlinuz",
       "casper-hwe/initrd"},
      {"names kept as stored",
       {{"CASPER/VMLINUZ", "k"}, {"CASPER/INITRD.GZ", "i"}},
       "CASPER",
       "CASPER/VMLINUZ",
       "CASPER/INITRD.GZ"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path iso = make_iso(dir, "c" + std::to_string(++n) + ".iso", c.files);
    // Taken from the finished image, since the size includes what xorriso adds around the files.
    // These images are far below 512 MiB, so the result is 2.
    const uint64_t need = hand_ram_need(fs::file_size(iso));
    Json expected = {{"os", "casper"},
                     {"label", "Ubuntu / Mint (casper)"},
                     {"support", "full"},
                     {"kernel", c.kernel},
                     {"initrds", {c.initrd}},
                     {"casper_dir", c.dir},
                     {"premount_order", nullptr},
                     {"note",
                      "Initrd'en kan ikke udvides med NBD, så ISO'en hentes ind i RAM – klienten skal have "
                      "mindst " +
                          std::to_string(need) + " GB RAM."},
                     {"fs", "ISO9660"}};
    EXPECT_EQ(vardeen::detect(iso.string()).dump(), expected.dump());
  }
}

TEST_F(DetectTest, CasperWithRealKernelBootsFromNbd) {
  // Two archives back to back, the first plain with microcode only, the second compressed with the
  // casper scripts. The probe has to read on past the end of the first one to find the script and
  // ORDER.
  const std::string initrd =
      cpio(dir, {{"kernel/x86/microcode/GenuineIntel.bin", "ucode"}}) +
      compress("zstd",
               cpio(dir, {{"scripts/casper", CASPER_SCRIPT}, {"scripts/casper-premount/ORDER", ORDER}}));
  fs::path iso =
      make_iso(dir, "ubuntu.iso",
               {{"casper/vmlinuz", real_kernel()}, {"casper/initrd", initrd}, {"efi/boot/bootx64.efi", "e"}});
  // Compared with the RAM profile, only premount_order and the note show that NBD is possible. The
  // shim key comes from the bootx64.efi added to this image.
  Json expected = {{"os", "casper"},
                   {"label", "Ubuntu / Mint (casper)"},
                   {"support", "full"},
                   {"kernel", "casper/vmlinuz"},
                   {"initrds", {"casper/initrd"}},
                   {"casper_dir", "casper"},
                   {"premount_order", ORDER},
                   {"note", "Bootes som netværksdrev (NBD) – ISO'en hentes ikke ind i RAM."},
                   {"fs", "ISO9660"},
                   {"shim", "efi/boot/bootx64.efi"}};
  EXPECT_EQ(vardeen::detect(iso.string()).dump(), expected.dump());
}

// Distributions link the fixed names to versioned files; the links are
// followed inside the image and nowhere else.
TEST_F(DetectTest, LinkedKernelsAndInitrds) {
  const std::string initrd =
      cpio(dir, {{"scripts/casper", CASPER_SCRIPT}, {"scripts/casper-premount/ORDER", ORDER}});
  {
    SCOPED_TRACE("casper kernel and initrd linked: the probe reads the targets and NBD stays");
    // Both links are relative to their own directory, one of them written with a leading "./". The
    // versioned names are the real files.
    fs::path iso = make_iso(dir, "linked-casper.iso",
                            {{"casper/vmlinuz-6.8.0-generic", real_kernel()},
                             {"casper/vmlinuz", link_to("vmlinuz-6.8.0-generic")},
                             {"casper/initrd.img-6.8.0-generic", initrd},
                             {"casper/initrd", link_to("./initrd.img-6.8.0-generic")}});
    // The profile must name the links and not their targets, while premount_order can only be
    // filled if the probe followed both links to a usable kernel and initrd.
    Json p = vardeen::detect(iso.string());
    EXPECT_EQ(p.value("kernel", ""), "casper/vmlinuz");
    EXPECT_EQ(p.value("initrds", Json()), Json({"casper/initrd"}));
    EXPECT_EQ(p.value("premount_order", Json()), ORDER);
  }
  // Each row gives only the kernel side; the loop adds the initrd and squashfs that a live image
  // also needs. Where the fixed name is a link that cannot be used, the versioned kernel must be
  // chosen instead.
  struct {
    const char* what;
    Files files;
    const char* kernel;
  } cases[] = {
      {"a kernel link climbing out of the image is passed over",
       {{"live/vmlinuz", link_to("../../boot/vmlinuz")}, {"live/vmlinuz-6.1", "k"}},
       "live/vmlinuz-6.1"},
      {"a kernel link to a directory is passed over",
       {{"live/vmlinuz", link_to("/boot")}, {"boot/x", "d"}, {"live/vmlinuz-6.1", "k"}},
       "live/vmlinuz-6.1"},
      {"an absolute link is read from the image's root",
       {{"live/vmlinuz", link_to("/boot/vmlinuz-6.1")}, {"boot/vmlinuz-6.1", "k"}},
       "live/vmlinuz"},
      {"a live directory that is a link",
       {{"live", link_to("live-6.1")}, {"live-6.1/vmlinuz", "k"}},
       "live/vmlinuz"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row is const, so the shared files go into a copy.
    Files files = c.files;
    files["live-6.1/initrd.img"] = "i";
    files["live-6.1/filesystem.squashfs"] = "s";
    // When "live" is itself a link to live-6.1, these keys must stay out: write_tree would go
    // through the link and try to create live-6.1/initrd.img, which already exists by then, and
    // fail. In the other rows they add one relative link that climbs but stays inside the image,
    // and one absolute link.
    if (!files.count("live")) {
      files["live/initrd.img"] = link_to("../live-6.1/initrd.img");
      files["live/filesystem.squashfs"] = link_to("/live-6.1/filesystem.squashfs");
    }
    fs::path iso = make_iso(dir, "linked" + std::to_string(++n) + ".iso", files);
    // The image is opened here and handed to _detect_iso, so that the same object can be asked
    // afterwards what the reported path leads to.
    vardeen::IsoImage image(iso.string());
    Json p = vardeen::_detect_iso(image);
    EXPECT_EQ(p.value("os", ""), "debian-live");
    EXPECT_EQ(p.value("kernel", ""), c.kernel);
    // The reported path must be readable through the image and give the fixture's own byte. For
    // the absolute link this shows that /boot was looked up inside the image and not on the
    // machine running the test.
    const vardeen::Entry* k = image.lookup(c.kernel);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(image.read(*k), "k");
  }
}

// One image holds every kernel and initrd variant; the probe is asked about
// each pair.
TEST_F(DetectTest, PremountOrderProbe) {
  // An uncompressed archive without any casper script, put in front of most initrds below so that
  // the probe has to get past it to the main archive.
  const std::string early = cpio(dir, {{"kernel/x86/microcode/AuthenticAMD.bin", "ucode"}});
  const std::string full =
      cpio(dir, {{"scripts/casper", CASPER_SCRIPT}, {"scripts/casper-premount/ORDER", ORDER}});
  const std::string no_order = cpio(dir, {{"scripts/casper", CASPER_SCRIPT}});
  // A casper script without the live-media case: present and readable, yet not one that NBD
  // booting can use.
  const std::string old_casper = cpio(dir, {{"scripts/casper", "#!/bin/sh\nnetboot=url\n"}});
  // The literal is split after \xff because a hex escape takes as many hex digits as follow;
  // "\xffb" would be read as a single, too large character. The expected value in the table is
  // split for the same reason.
  const std::string bad_order = cpio(dir, {{"scripts/casper", CASPER_SCRIPT},
                                           {"scripts/casper-premount/ORDER",
                                            "a\xff"
                                            "b\n"}});
  // The longest ORDER kept, and one byte more.
  const std::string order_at_limit(vardeen::MAX_PREMOUNT_ORDER, 'o');
  const std::string at_limit =
      cpio(dir, {{"scripts/casper", CASPER_SCRIPT}, {"scripts/casper-premount/ORDER", order_at_limit}});
  // One extra line break passes the limit. The probe must then give no order at all, since a
  // shortened ORDER would be a different script.
  const std::string over_limit = cpio(
      dir, {{"scripts/casper", CASPER_SCRIPT}, {"scripts/casper-premount/ORDER", order_at_limit + "\n"}});
  // The first third stays whole, magic bytes included, so the data is still recognised as
  // Zstandard and the failure comes while decoding. XOR with a non-zero value changes each byte it
  // touches.
  std::string corrupt = compress("zstd", full);
  for (size_t i = corrupt.size() / 3; i < corrupt.size() * 2 / 3; ++i) corrupt[i] = char(corrupt[i] ^ 0x5A);
  const std::string gz = compress("gzip", full);
  // The header magic takes bytes 514 to 517, so a kernel that can hold it needs 518 bytes. This
  // one has 517 and ends after "Hdr", which tests the length check at its exact edge.
  std::string short_kernel(517, '\0');
  short_kernel.replace(514, 3, "Hdr");

  // In later-wins the second archive brings its own scripts/casper. As when the kernel unpacks an
  // initrd, the later file replaces the earlier one, so the old script decides and the good ORDER
  // in the first archive no longer helps.
  fs::path iso = make_iso(dir, "probe.iso",
                          {
                              {"k/x86", real_kernel()},
                              {"k/arm64", arm64_kernel()},
                              {"k/short", short_kernel},
                              {"i/zstd", early + compress("zstd", full)},
                              {"i/gzip", early + compress("gzip", full)},
                              {"i/xz", early + compress("xz", full)},
                              {"i/plain", early + full},
                              {"i/no-order", compress("zstd", no_order)},
                              {"i/old-casper", early + compress("gzip", old_casper)},
                              {"i/later-wins", full + compress("gzip", old_casper)},
                              {"i/bad-order", compress("xz", bad_order)},
                              {"i/order-at-limit", compress("gzip", at_limit)},
                              {"i/order-over-limit", compress("gzip", over_limit)},
                              {"i/corrupt", early + corrupt},
                              {"i/truncated", early + gz.substr(0, gz.size() / 2)},
                              {"i/garbage", "this is not an initrd at all"},
                              {"i/empty", ""},
                              {"i/dir/", ""},
                          });
  auto image = vardeen::open_iso(iso.string());
  // An empty optional means that NBD cannot be used. It differs from an empty string, which means
  // that the script is suitable and merely has no ORDER file, as in the no-order row.
  const std::optional<std::string> none;
  // The first rows hold the kernel steady and vary the initrd; the last two take the initrd that
  // works with k/x86 and change only the kernel. A directory, an empty file and a name that does
  // not exist are ordinary negative answers here, not exceptions.
  struct {
    const char* kernel;
    const char* initrd;
    std::optional<std::string> order;
  } cases[] = {
      {"k/x86", "i/zstd", ORDER},
      {"k/x86", "i/gzip", ORDER},
      {"k/x86", "i/xz", ORDER},
      {"k/x86", "i/plain", ORDER},
      {"k/x86", "i/no-order", ""},
      {"k/x86", "i/bad-order",
       "a\xef\xbf\xbd"
       "b\n"},
      {"k/x86", "i/order-at-limit", order_at_limit},
      {"k/x86", "i/order-over-limit", none},
      {"k/x86", "i/old-casper", none},
      {"k/x86", "i/later-wins", none},
      {"k/x86", "i/corrupt", none},
      {"k/x86", "i/truncated", none},
      {"k/x86", "i/garbage", none},
      {"k/x86", "i/empty", none},
      {"k/x86", "i/dir", none},
      {"k/x86", "i/missing", none},
      {"k/arm64", "i/zstd", none},
      {"k/short", "i/zstd", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " + " + c.initrd);
    EXPECT_EQ(vardeen::_casper_order(*image, c.kernel, c.initrd), c.order);
  }
}

// A casper image whose initrd cannot give NBD still gets its profile, with
// the RAM note sized from the image file.
TEST_F(DetectTest, CasperWithoutNbdGetsRamNote) {
  // One row for each side of the pair. The arm64 row uses an initrd that would be accepted with an
  // x86 kernel, and the other joins a good kernel to a Zstandard magic number followed by 3000
  // bytes that do not decode.
  struct {
    const char* what;
    std::string kernel;
    std::string initrd;
  } cases[] = {
      {"arm64 kernel", arm64_kernel(), compress("zstd", cpio(dir, {{"scripts/casper", CASPER_SCRIPT}}))},
      {"corrupt initrd", real_kernel(), std::string("\x28\xb5\x2f\xfd") + std::string(3000, '\x11')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path iso = make_iso(dir, "r" + std::to_string(++n) + ".iso",
                            {{"casper/vmlinuz", c.kernel}, {"casper/initrd", c.initrd}});
    Json p = vardeen::detect(iso.string());
    EXPECT_TRUE(p["premount_order"].is_null());
    // The figure is worked out from the finished file, so the note has to follow the size of the
    // image and not that of the initrd.
    EXPECT_EQ(p["note"],
              "Initrd'en kan ikke udvides med NBD, så ISO'en hentes ind i RAM – klienten skal have mindst " +
                  std::to_string(hand_ram_need(fs::file_size(iso))) + " GB RAM.");
  }
}

// A tree built by hand over a small file: an initrd that claims 3 GiB of
// sparse data must be refused by its size, never read into memory.
TEST_F(DetectTest, HugeInitrdIsRefusedBySize) {
  const fs::path file = dir / "kernel.bin";
  ts::write_file(file, real_kernel());
  // The tree is made directly from entries because no real file of 3 GiB is wanted. The kernel is
  // genuine, so a missing order can only come from the initrd.
  auto root = std::make_unique<vardeen::Entry>("", true);
  // The reference returned by put_child is the entry inside the tree; adding to it fills the tree
  // itself. The local entries are moved in, so they must be complete before that.
  vardeen::Entry& casper = root->put_child(vardeen::Entry("casper", true));
  vardeen::Entry k("vmlinuz", false, fs::file_size(file));
  // The backing file is nothing but the kernel, so one extent from offset 0 over the full length
  // describes it.
  k.extents.push_back({0, fs::file_size(file)});
  casper.put_child(std::move(k));
  // The cast comes first because 3 << 30 does not fit in a 32-bit int.
  const uint64_t huge = uint64_t(3) << 30;
  vardeen::Entry i("initrd", false, huge);
  // This extent has no place in the backing file, so the stated size is the only sign of how much
  // a read would produce.
  i.extents.push_back({vardeen::Extent::NO_OFFSET, huge});
  casper.put_child(std::move(i));
  vardeen::IsoImage image(file.string(), std::move(root), "ISO9660");
  EXPECT_EQ(vardeen::_casper_order(image, "casper/vmlinuz", "casper/initrd"), std::nullopt);
}

// A Zstandard frame of `n` zero bytes in RLE blocks, stating its size in
// its header: a few bytes per 128 KiB of output.
std::string zstd_zeros(uint64_t n) {
  std::string f = "\x28\xb5\x2f\xfd";
  f += char(0xC0);  // 8-byte content size; a window descriptor follows
  f += char(0x38);  // window of 2^(10 + 7) bytes, the largest block
  // The content size goes out as eight bytes, lowest first; the conversion to char keeps the low
  // byte of each shifted value.
  for (int i = 0; i < 8; ++i) f += char(n >> (8 * i));
  const uint64_t block = 128 << 10;
  // The body runs at least once, so n = 0 still yields one empty block flagged as last and the
  // frame is complete. For 1 MiB it runs eight times: 14 bytes of header and 8 blocks of 4 bytes
  // make 46 bytes.
  do {
    uint64_t len = std::min(n, block);
    n -= len;
    // Bit 0 marks the last block, bits 1 and 2 hold the type and the size starts at bit 3. A full
    // block of 131072 gives 0x100002, written lowest byte first as 02 00 10, or 03 00 10 when it
    // is the last. n has already been reduced, so zero means that nothing follows.
    uint32_t header = uint32_t(len) << 3 | 1 << 1 | (n == 0 ? 1 : 0);  // RLE block, last one flagged
    // Three header bytes and then the single byte that the decoder repeats len times.
    f += {char(header), char(header >> 8), char(header >> 16), '\0'};
  } while (n > 0);
  return f;
}

// The probe's own ceilings: an initrd past MAX_PROBE_INITRD is not read, and
// one that would decompress past MAX_PROBE_OUTPUT (below the archive
// reader's general ceiling) is given up; either only means "no NBD". Each
// over-the-limit initrd would otherwise offer NBD, like its control row.
TEST(DetectProbe, CeilingsEndTheProbe) {
  // If the probe's ceiling were not the lower of the two, the bomb row could be stopped by the
  // archive reader's general limit and would say nothing about the probe's own.
  static_assert(vardeen::MAX_PROBE_OUTPUT < vardeen::MAX_DECOMPRESSED);
  ts::TempDir dir;
  std::string kernel(1024, '\0');
  kernel.replace(514, 4, "HdrS");
  const std::string casper = vardeen::build_cpio({{"scripts/casper", CASPER_SCRIPT, 0644}}, 0);
  // The zeros after the archive add output but no files, so the small initrd still gives its
  // order. It differs from the bomb only in how much it unpacks to, which makes it the control.
  const std::string small = casper + zstd_zeros(1 << 20);
  const std::string bomb = casper + zstd_zeros(vardeen::MAX_PROBE_OUTPUT + 1);
  const fs::path file = dir / "image.bin";
  // Kernel, small and bomb lie end to end in one file; the extent offsets below are running sums
  // of these sizes and depend on this order.
  ts::write_file(file, kernel + small + bomb);
  const uint64_t past_end = uint64_t(1) << 40;  // reads as the end of the image

  auto root = std::make_unique<vardeen::Entry>("", true);
  // The entry's size is the sum of its extents, so a size can be claimed without the data being
  // there. The lambda uses root by reference, so all entries must be added before root is moved
  // into the image.
  auto add = [&](const std::string& name, std::vector<vardeen::Extent> extents) {
    uint64_t size = 0;
    for (const auto& x : extents) size += x.length;
    vardeen::Entry e(name, false, size);
    e.extents = std::move(extents);
    root->put_child(std::move(e));
  };
  add("vmlinuz", {{0, kernel.size()}});
  add("small", {{kernel.size(), small.size()}});
  add("bomb", {{kernel.size() + small.size(), bomb.size()}});
  // Sizes stated by the tree; what lies past the casper archive is never
  // there, so a read of the whole file would be cheap and succeed.
  add("at-size-limit",
      {{kernel.size(), casper.size()}, {past_end, vardeen::MAX_PROBE_INITRD - casper.size()}});
  // The two lengths add up to MAX_PROBE_INITRD + 1, a single byte more than the entry before it.
  // The data that can be read is the same, so a different answer can only come from the stated
  // size.
  add("over-size-limit",
      {{kernel.size(), casper.size()}, {past_end, vardeen::MAX_PROBE_INITRD - casper.size() + 1}});
  vardeen::IsoImage image(file.string(), std::move(root), "ISO9660");

  struct {
    const char* initrd;
    std::optional<std::string> order;
  } cases[] = {
      {"small", ""},
      {"bomb", std::nullopt},
      {"at-size-limit", ""},
      {"over-size-limit", std::nullopt},
  };
  // An empty string means that the probe ran to the end and found the script without an ORDER
  // file; an empty optional means that it gave up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initrd);
    EXPECT_EQ(vardeen::_casper_order(image, "vmlinuz", c.initrd), c.order);
  }
}

// Initrds of a few hundred KB that unpack to hundreds of MiB, or whose
// decoder asks for a huge window: detection reads them as a stream, so its
// memory stays within the reader's decoder budget whatever they hold.
TEST_F(DetectTest, InitrdBombsStayWithinTheMemoryBudget) {
  // The decoders' budget, and room for the reader's buffers, the image tree
  // and the allocator's own bookkeeping.
  const uint64_t bound = vardeen::MAX_DECODER_MEMORY + (uint64_t(32) << 20);
  const uint64_t payload = uint64_t(256) << 20;  // twice the bound, well within MAX_PROBE_OUTPUT
  // Keeps the table meaningful if the budget is changed: a window of 2^27 bytes, 128 MiB, must not
  // fit. It also keeps the bound below 160 MiB, so holding the 256 MiB payload in memory would be
  // noticed.
  static_assert(vardeen::MAX_DECODER_MEMORY < (uint64_t(128) << 20));
  std::string kernel(1024, '\0');
  // Without the header magic the probe could end at the kernel and leave the initrd unread, and
  // the memory figure would prove nothing.
  kernel.replace(514, 4, "HdrS");
  const std::string casper = vardeen::build_cpio({{"scripts/casper", CASPER_SCRIPT, 0644}}, 0);
  // The numbers 26 and 27 in the rows are the binary logarithms of the window size, 64 and 128
  // MiB.
  struct Row {
    const char* what;
    std::string initrd;
    std::optional<std::string> order;
  } rows[] = {
      {"gzip members of zeros", casper + hostile::gzip_bomb(payload), ""},
      // A window the budget has room for is used, and filled.
      {"zstd with a 64 MiB window", casper + hostile::zstd_bomb(payload, 26), ""},
      // A larger one is refused before it is allocated.
      {"zstd with a 128 MiB window", casper + hostile::zstd_bomb(payload, 27), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Guards the premise of the test: the growth measured below must come from unpacking and not
    // from the size of the input.
    ASSERT_LT(row.initrd.size(), 1u << 20);
    const fs::path iso =
        make_iso(dir, "bomb.iso", {{"casper/vmlinuz", kernel}, {"casper/initrd", row.initrd}});
    // The lambda answers with a string, so a JSON null is turned into the word "null". That keeps
    // it apart from the empty string, the answer for a probe that succeeded without an ORDER file.
    const auto use = hostile::measure_memory([&] {
      const Json p = vardeen::detect(iso.string());
      return p["premount_order"].is_null() ? std::string("null") : p["premount_order"].get<std::string>();
    });
    EXPECT_EQ(use.answer, row.order.value_or("null"));
    // Checked for the refused row as well, since a decoder that allocated the large window before
    // refusing it would still return the right answer.
    EXPECT_LT(use.peak_growth, bound) << "peak growth " << (use.peak_growth >> 20) << " MiB";
    // The next row writes a different image to the same path, so the path is forgotten and the
    // file removed before that.
    vardeen::forget(iso.string());
    fs::remove(iso);
  }
}

// Two detections of initrd bombs at once share one memory budget: what
// their probes hold together (counted by the reader in the detection pool:
// buffers, decoder windows, wanted files) never passes DETECT_MEMORY_BUDGET,
// though each alone holds more than half of it. The second probe waits for
// the first, and both still answer in full.
TEST_F(DetectTest, ConcurrentInitrdBombsShareOneMemoryBudget) {
  const uint64_t window = uint64_t(64) << 20;
  // Two windows together must exceed the budget. If both fitted, the probes could run side by side
  // and the test would pass without either having to wait.
  static_assert(2 * (uint64_t(64) << 20) > vardeen::DETECT_MEMORY_BUDGET);
  std::string kernel(1024, '\0');
  kernel.replace(514, 4, "HdrS");
  const std::string casper = vardeen::build_cpio({{"scripts/casper", CASPER_SCRIPT, 0644}}, 0);
  // A 64 MiB window, filled, and enough output that the two probes overlap.
  const std::string initrd = casper + hostile::zstd_bomb(uint64_t(512) << 20, 26);
  // Two separate files with equal content, so each task has an image of its own to detect.
  const fs::path one = make_iso(dir, "one.iso", {{"casper/vmlinuz", kernel}, {"casper/initrd", initrd}});
  const fs::path two = make_iso(dir, "two.iso", {{"casper/vmlinuz", kernel}, {"casper/initrd", initrd}});

  vardeen::MemoryPool& pool = vardeen::_detect_memory();
  ASSERT_EQ(pool.capacity(), vardeen::DETECT_MEMORY_BUDGET);
  // The pool is shared by the process and earlier probes may have raised its peak. The reset has
  // to come before the tasks start, or part of their use would be lost.
  pool.reset_peak();
  // Each task counts down and then waits for the other, so neither detection begins until both
  // threads are running.
  std::latch start(2);
  auto detect = [&](const fs::path& p) {
    // std::launch::async is essential: a deferred task would run inside a.get() and wait at the
    // latch for a partner that had not started. The path is copied because the parameter is gone
    // once the lambda returns; the latch is taken by reference and outlives both tasks, whose
    // futures end first.
    return std::async(std::launch::async, [&start, p] {
      start.arrive_and_wait();
      return vardeen::detect(p.string());
    });
  };
  // Both futures must be kept in variables. The destructor of a future from std::async waits for
  // its task, so a discarded first one would block at the latch before the second was started.
  auto a = detect(one);
  auto b = detect(two);
  // get() waits for the task and rethrows what it threw, so after this loop both detections are
  // over and the pool's figures are final.
  for (const Json& p : {a.get(), b.get()}) {
    EXPECT_EQ(p["os"], "casper");
    EXPECT_EQ(p["premount_order"], "") << "a probe failed instead of waiting its turn";
  }
  // The lower bound shows that the pool really counts the window; without it the upper bound would
  // also hold for a pool that recorded nothing.
  EXPECT_GT(pool.peak(), window) << "the decoder's window was not counted";
  EXPECT_LE(pool.peak(), vardeen::DETECT_MEMORY_BUDGET) << "peak " << (pool.peak() >> 20) << " MiB";
  EXPECT_EQ(pool.held(), 0u) << "memory still counted after both probes";
  for (const auto& p : {one, two}) vardeen::forget(p.string());
}

// A damaged or missing initrd only means that there is no NBD, but a kernel that cannot be read is
// an error of the image file and must reach the caller. The tree has no "initrd" entry, so the
// test also fixes the order: the kernel is read before a missing initrd could end the probe
// quietly.
TEST_F(DetectTest, KernelReadFailureEndsDetection) {
  auto root = std::make_unique<vardeen::Entry>("", true);
  vardeen::Entry k("vmlinuz", false, 4096);
  k.extents.push_back({0, 4096});
  root->put_child(std::move(k));
  // The backing file does not exist. The constructor stands outside EXPECT_THROW, so the exception
  // has to come from reading the kernel and not from building the image.
  vardeen::IsoImage image((dir / "gone.iso").string(), std::move(root), "ISO9660");
  EXPECT_THROW(vardeen::_casper_order(image, "vmlinuz", "initrd"), vardeen::IoError);
}

TEST_F(DetectTest, FixedProfilesByExtensionWithoutOpening) {
  // There is no "fs" key in these two profiles, because no file system was looked at. Case is
  // ignored, and only the part after the last dot counts, as in "a.b.Efi".
  const Json efi = {{"os", "efi"},
                    {"label", "EFI-program"},
                    {"support", "full"},
                    {"efi_only", true},
                    {"note", "Startes direkte med iPXE (kun UEFI)."}};
  const Json disk = {
      {"os", "disk"},
      {"label", "Diskbillede"},
      {"support", "fallback"},
      {"note", "Bootes med iPXE sanboot. Virker for små værktøjer, ikke altid for hele styresystemer."}};
  // None of these files exists: the fixed profiles never open them.
  for (const char* p : {"x.efi", "x.EFI", "/no/such/dir/a.b.Efi"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(vardeen::detect((dir / p).string()).dump(), efi.dump());
  }
  for (const char* p : {"x.img", "x.IMG"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(vardeen::detect((dir / p).string()).dump(), disk.dump());
  }
  // Leading dots make no extension: ".efi" is opened as a disc image.
  EXPECT_THROW(vardeen::detect((dir / ".efi").string()), vardeen::Error);
}

TEST_F(DetectTest, NotAnImageFailsWithImageLayerText) {
  const fs::path p = dir / "junk.iso";
  // 64 KiB reaches past sector 16 at byte 32768, where the volume descriptors of a disc image
  // begin. The file is therefore refused for what it holds there and not for being too short.
  ts::write_file(p, std::string(64 * 1024, 'j'));
  // A try block is used because EXPECT_THROW checks the type only, and here the wording shown to
  // the user matters. If nothing is thrown, FAIL() ends the test.
  try {
    vardeen::detect(p.string());
    FAIL() << "no failure";
  } catch (const vardeen::Error& e) {
    EXPECT_STREQ(e.what(), "ikke en ISO-fil (hverken ISO9660 eller UDF)");
  }
  EXPECT_THROW(vardeen::detect((dir / "missing.iso").string()), vardeen::IoError);
}

// Debian's own bootable images, booted whole: the boot catalogue decides
// which firmware can start them, and the recipe checks the client's.
TEST_F(DetectTest, WholeImagesKeepWhichFirmwareStartsThem) {
  const Json auto_settings = {{"method", "auto"}};
  // The firmware lists become JSON arrays and are compared in order. An image that both kinds can
  // start needs no platform check, so its recipe opens with sanboot; the others open with a test
  // that sends the wrong kind of client to a message.
  struct {
    const char* path;
    Json firmware;
    const char* first_line;  // of the recipe
  } cases[] = {
      {"/usr/lib/ipxe/ipxe.iso", {"bios", "uefi"}, "sanboot --no-describe http://s/iso/x.iso"},
      {"/usr/lib/grub-rescue/grub-rescue-cdrom.iso", {"bios"}, "iseq ${platform} pcbios || goto need_bios"},
      // Its BIOS entry is floppy emulation, which sanboot cannot start.
      {"/usr/lib/memtest86+/memtest86+x64.iso", {"uefi"}, "iseq ${platform} efi || goto need_efi"},
      {"/usr/lib/memtest86+/memtest86+ia32.iso", {"uefi"}, "iseq ${platform} efi || goto need_efi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // FAIL() returns from the test itself here, so a missing package also leaves out the checks
    // after the loop.
    if (!fs::exists(c.path)) FAIL() << "missing fixture package file: " << c.path;
    Json p = vardeen::detect(c.path);
    EXPECT_EQ(p.value("os", ""), "fallback");
    EXPECT_EQ(p.value("boot_firmware", Json()), c.firmware);
    EXPECT_EQ(vardeen::boot_lines("x.iso", p, auto_settings, "http://s").front(), c.first_line);
  }

  // A catalogue with only a floppy-emulation entry, read whole: neither
  // firmware can start the image, and every client gets the message.
  const fs::path floppy_tree = dir / "floppy.tree";
  // 1474560 bytes is 1440 KiB, the size of a 1.44 MB floppy. Floppy emulation accepts only the
  // sizes of real floppies.
  write_tree(floppy_tree, {{"floppy.img", std::string(1474560, '\0')}});
  const fs::path floppy = dir / "floppy.iso";
  // Without -no-emul-boot, mkisofs treats the boot image as a floppy; the second image below
  // passes that option.
  auto made = ts::run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-b", "floppy.img", "-o", floppy.string(),
                       floppy_tree.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const Json floppy_profile = vardeen::detect(floppy.string());
  // An empty array says that the catalogue was read and offers nothing usable. That is not the
  // same as a missing key, which says that nothing is known and is what the broken catalogue below
  // must give.
  EXPECT_EQ(floppy_profile.value("boot_firmware", Json()), Json::array());
  EXPECT_EQ(vardeen::boot_lines("x.iso", floppy_profile, auto_settings, "http://s").front(),
            "goto no_firmware");

  // A catalogue broken after xorriso wrote it: the firmware is unknown, the
  // profile is what it would be without a catalogue.
  const fs::path tree = dir / "boot.tree";
  write_tree(tree, {{"boot.img", std::string(2048, 'b')}, {"readme.txt", "r"}});
  const fs::path iso = dir / "broken-catalogue.iso";
  auto r = ts::run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-b", "boot.img", "-no-emul-boot", "-o",
                    iso.string(), tree.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The control: with the catalogue intact the image is known to start on BIOS, so the later loss
  // of the key is due to the changed byte alone.
  EXPECT_EQ(vardeen::detect(iso.string()).value("boot_firmware", Json()), Json({"bios"}));
  std::string bytes = ts::read_file(iso);
  // Sector 17 holds the El Torito boot record, and the catalogue's block number is stored at
  // offset 71, lowest byte first. The two low bytes suffice for images below 65536 blocks, or 128
  // MiB. The casts to uint8_t stop bytes above 0x7F from being widened as negative numbers.
  const uint32_t block = uint8_t(bytes[17 * 2048 + 71]) | uint8_t(bytes[17 * 2048 + 72]) << 8;
  // Makes sure that sector 17 really is the boot record before a byte found through it is changed;
  // otherwise the test could damage some other place and prove nothing.
  ASSERT_EQ(bytes.compare(17 * 2048 + 7, 23, "EL TORITO SPECIFICATION"), 0);
  // The entry's 16-bit words must add up to zero. Flipping this bit shifts one word by 32 and
  // leaves the entry's signature bytes as they were, so only the sum is wrong.
  bytes[size_t(block) * 2048 + 4] ^= 0x20;  // the validation entry's checksum no longer holds
  ts::write_file(iso, bytes);
  Json broken = vardeen::detect(iso.string());
  EXPECT_FALSE(broken.contains("boot_firmware")) << broken.dump();
  EXPECT_EQ(broken, unknown("ISO9660"));
}

TEST(DetectMatch, PatternsMatchWholeNamesIgnoringCase) {
  // A pattern must cover the whole name, so a suffix such as ".signed" or a leading "x" is enough
  // to fail. An escaped dot stands for a real dot only, which the rows with "X" in its place
  // check. The names of 100,000 characters would exhaust the stack of a matcher that recurses for
  // each character, in a match as well as in a near miss.
  struct {
    std::string name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"vmlinuz", "vmlinuz(\\.efi)?", true},
      {"VMLINUZ.EFI", "vmlinuz(\\.efi)?", true},
      {"vmlinuz.efi.signed", "vmlinuz(\\.efi)?", false},
      {"vmlinuzXefi", "vmlinuz(\\.efi)?", false},
      {"xvmlinuz", "vmlinuz.*", false},
      {"vmlinuz-6.8.0-generic", "vmlinuz.*", true},
      {"vmlinu", "vmlinuz.*", false},
      {"vmlinuzæ😀", "vmlinuz.*", true},
      {"initrd", "initrd(\\.lz|\\.gz|\\.img)?", true},
      {"initrd.GZ", "initrd(\\.lz|\\.gz|\\.img)?", true},
      {"initrd.zst", "initrd(\\.lz|\\.gz|\\.img)?", false},
      {"initrd.lz.gz", "initrd(\\.lz|\\.gz|\\.img)?", false},
      {"initrd.zst", "initrd.*", true},
      {"filesystem.squashfs", "filesystem\\.squashfs", true},
      {"filesystemXsquashfs", "filesystem\\.squashfs", false},
      {"initramfs-linux.img", "initramfs-linux.*\\.img", true},
      {"Initramfs-Linux-LTS.IMG", "initramfs-linux.*\\.img", true},
      {"initramfs-linux.img.bak", "initramfs-linux.*\\.img", false},
      {"initramfs-linux.im", "initramfs-linux.*\\.img", false},
      {"vmlinuz" + std::string(100000, 'a'), "vmlinuz.*", true},
      {"initramfs-linux" + std::string(100000, '.') + "x", "initramfs-linux.*\\.img", false},
      // Letter case beyond ASCII, folded as the tree's keys are.
      {"ÆBLE.TXT", "æble\\.txt", true},
      {"æble.txt", "ÆBLE\\.TXT", true},
      {"GRØD-Σ", "grød-.", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},
      {"\u212Aernel", "kernel", true},  // KELVIN SIGN lower-cases to k
      {"Æble", "aeble", false},
      {"\xFF", ".", true},  // an invalid byte is one code point, U+FFFD
  };
  for (const auto& c : cases) {
    // The name is cut so that a failing long row does not print 100,000 characters.
    SCOPED_TRACE(c.name.substr(0, 40) + " ~ " + c.pattern);
    EXPECT_EQ(vardeen::_name_matches(c.name, c.pattern), c.match);
  }
}

// A name matches the literal pattern of another exactly when the tree's
// look-up would take one for the other.
TEST(DetectMatch, CaseFoldingAgreesWithTreeKeys) {
  // None of these names holds a pattern character, so each can serve as a literal pattern. They
  // gather letters whose case mapping is uneven: dotted and dotless i, the two small forms of
  // sigma, the Kelvin sign and the title-case digraph.
  const std::vector<std::string> names = {"INITRD", "İnitrd", "ınitrd", "ΣΑΣ", "σας",
                                          "\u212A", "k",      "ǅ",      "ǆ"};
  for (const auto& a : names)
    for (const auto& b : names) {
      SCOPED_TRACE(a + " ~ " + b);
      // The expected value is computed with lower() instead of being listed, so the test asks only
      // that the two agree. All ordered pairs are tried, each name as text and as pattern.
      EXPECT_EQ(vardeen::_name_matches(a, b), vardeen::lower(a) == vardeen::lower(b));
    }
}

TEST(DetectRam, EstimateRoundsUpPerHalfGibibyte) {
  // The steps lie at multiples of 512 MiB: 536870912 bytes need 2, one byte more needs 3. For
  // 5000000000 the double is a little over 9.3 GiB, rounded up to 10, plus one. Doubling
  // UINT64_MAX would overflow, so its expected value is written with a shift: 2^35 - 1 + 2.
  struct {
    uint64_t size, need;
  } cases[] = {{0, 1},          {1, 2},          {536870912, 2},   {536870913, 3},
               {1073741824, 3}, {1073741825, 4}, {5000000000, 11}, {UINT64_MAX, (UINT64_MAX >> 29) + 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(vardeen::_ram_need(c.size), c.need);
  }
}

// ---------------------------------------------------------------- names from inside an image

TEST(ScriptSafePath, OnlyPlainPathsPass) {
  // The length limit is inclusive. Apart from characters, the shape counts: empty paths, a slash
  // at either end, double slashes and "." or ".." as a component are refused. The row with an
  // embedded NUL gives its length of 8, since the string would otherwise end after "casper" and
  // pass.
  struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"casper/vmlinuz", true},
      {"live/vmlinuz-6.1.0-18-amd64", true},
      {"arch/boot/x86_64/initramfs-linux.img", true},
      {"casper_pop-os_22.04/initrd.img-6.8.0+1~x=1,2", true},
      {"CASPER/INITRD.GZ", true},
      {std::string(vardeen::MAX_SCRIPT_PATH, 'a'), true},
      {std::string(vardeen::MAX_SCRIPT_PATH + 1, 'a'), false},
      {"", false},
      {"/casper/vmlinuz", false},
      {"casper/", false},
      {"casper//vmlinuz", false},
      {"casper/../other.iso", false},
      {"./casper", false},
      {"..", false},
      {"casper/vmlinuz\n:img0", false},
      {"casper\r", false},
      {"casper vmlinuz", false},
      {"casper\tvmlinuz", false},
      {std::string("casper\0x", 8), false},
      {"casper\x7f", false},
      {"casper-æble", false},
      {"casper\xff", false},
      {"casper?x", false},  // would end the path of a URL
      {"casper%41", false},
      {"http:x", false},  // a scheme, where a loader reads a relative path
      {"-", true},
  };
  // One character at a time, so that a failure names the one that slipped through. Each has a
  // meaning in a script, a shell or a loader's command line.
  for (const char* special :
       {"$", "{", "}", ";", "|", "&", "#", "\"", "'", "\\", "`", "<", ">", "*", "@", "!"})
    EXPECT_FALSE(vardeen::script_safe_path(std::string("casper") + special)) << special;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    EXPECT_EQ(vardeen::script_safe_path(c.path), c.safe);
  }
}

struct NamedCase {
  const char* what;
  // A path is a list of components and not one string, so a single name can itself contain a
  // slash, as in the row where the kernel climbs out of its directory.
  hostile::NamedFiles files;
  std::string shown;  // the refused path as its note shows it
};

// The smallest casper image that detection recognises, one directory with a kernel and an initrd;
// the defaults let a row spoil just one of the three names.
hostile::NamedFiles casper_files(const std::string& dir, const std::string& kernel = "vmlinuz",
                                 const std::string& initrd = "initrd") {
  return {{{dir, kernel}, "k"}, {{dir, initrd}, "i"}};
}

// The three files that make an image ESXi. Here the names under test come from the text of
// boot.cfg and not from the directory tree.
hostile::NamedFiles esxi_files(const std::string& boot_cfg) {
  return {{{"boot.cfg"}, boot_cfg}, {{"efi", "boot", "bootx64.efi"}, "e"}, {{"b.b00"}, "k"}};
}

// Rock Ridge names that would write script text of their own into the menu
// (line breaks, labels, jumps, expansions, separators, comments), or that
// iPXE and a URL cannot carry as they are (blanks, quotes, non-ASCII and
// invalid bytes, control bytes, climbing components, hundreds of bytes), in
// each place that detection takes a name from.
std::vector<NamedCase> hostile_name_cases() {
  // 306 bytes long. The note shows the first 60 followed by an ellipsis, so even a refused name
  // cannot make the note grow without limit.
  const std::string long_dir = "casper" + std::string(300, 'a');
  // The third value shows how a name is made fit for display: control bytes become escapes such as
  // \n or \x01, an invalid byte becomes U+FFFD, and other text stays as it is. A bad directory is
  // shown alone, a bad file with its directory. ESXi paths lose their leading slash, but a URL is
  // shown whole.
  return {
      {"line breaks in a casper directory add a label and a command",
       casper_files("casper\n:img0\nchain INJECTED"), "casper\\n:img0\\nchain INJECTED"},
      {"CR LF line breaks and a jump", casper_files("casper\r\n:img1\r\ngoto img0"),
       "casper\\r\\n:img1\\r\\ngoto img0"},
      {"blanks split the line into words", casper_files("casper goto img0"), "casper goto img0"},
      {"an expansion", casper_files("casper${INJECTED}"), "casper${INJECTED}"},
      {"a command separator", casper_files("casper||goto"), "casper||goto"},
      {"another separator", casper_files("casper;reboot"), "casper;reboot"},
      {"a comment", casper_files("casper#INJECTED"), "casper#INJECTED"},
      {"quotes", casper_files("casper\"x'"), "casper\"x'"},
      {"a trailing backslash that joins lines", casper_files("casper", "vmlinuz\\"), "casper/vmlinuz\\"},
      {"a tab", casper_files("casper\tx"), "casper\\tx"},
      {"control bytes", casper_files("casper\x01\x7f"), "casper\\x01\\x7f"},
      {"a Danish letter", casper_files("casper-æble"), "casper-æble"},
      {"an invalid byte", casper_files("casper\xff"), "casper\xef\xbf\xbd"},
      {"a very long name", casper_files(long_dir), long_dir.substr(0, 60) + "…"},
      {"a kernel name with line breaks", casper_files("casper", "vmlinuz\n:img0\nchain INJECTED"),
       "casper/vmlinuz\\n:img0\\nchain INJECTED"},
      {"an initrd name with a jump", casper_files("casper", "vmlinuz", "initrd.lz || goto img0"),
       "casper/initrd.lz || goto img0"},
      {"a kernel name that climbs out of its directory", casper_files("casper", "vmlinuz/../../x"),
       "casper/vmlinuz/../../x"},
      {"a Debian live kernel with an expansion",
       {{{"live", "vmlinuz-6.1 ${INJECTED}"}, "k"},
        {{"live", "initrd.img"}, "i"},
        {{"live", "filesystem.squashfs"}, "s"}},
       "live/vmlinuz-6.1 ${INJECTED}"},
      {"an Arch initramfs with a label",
       {{{"arch", "boot", "x86_64", "vmlinuz-linux"}, "k"},
        {{"arch", "boot", "x86_64", "initramfs-linux\n:img0.img"}, "i"}},
       "arch/boot/x86_64/initramfs-linux\\n:img0.img"},
      {"an ESXi module with a blank", esxi_files("kernel=/b.b00\nmodules=/jumpstrt.gz --- /a b.gz\n"),
       "a b.gz"},
      {"an ESXi kernel that is a URL of its own", esxi_files("kernel=http://198.51.100.7/k\n"),
       "http://198.51.100.7/k"},
  };
}

std::string unsafe_note(const std::string& shown) {
  return "Navnet \"" + shown +
         "\" i billedet kan ikke bruges sikkert i et bootscript – bootes med iPXE sanboot som ukendt ISO.";
}

// Detection must not fail on such an image. It reports the same kind as for unknown content and
// differs only in the note, which names the path that was refused.
TEST_F(DetectTest, NamesThatCannotStandInAScriptMakeTheUnknownImage) {
  int n = 0;
  for (const auto& c : hostile_name_cases()) {
    SCOPED_TRACE(c.what);
    const fs::path iso = dir / ("named" + std::to_string(++n) + ".iso");
    // The image is produced as bytes and not through a directory tree, because a tree on disk
    // cannot hold a name with a slash in it.
    ts::write_file(iso, hostile::named_iso(c.files).bytes);
    const Json expected = {{"os", "fallback"},
                           {"label", "Ukendt ISO"},
                           {"support", "fallback"},
                           {"note", unsafe_note(c.shown)},
                           {"fs", "ISO9660"}};
    EXPECT_EQ(vardeen::detect(iso.string()).dump(), expected.dump());
  }
  // The same fixtures with names that are plain paths keep their kinds.
  struct {
    const char* what;
    hostile::NamedFiles files;
    const char* os;
    const char* kernel;
  } plain[] = {
      {"casper with versioned names",
       casper_files("casper_pop-os_22.04", "vmlinuz-6.8.0-31-generic", "initrd.img-6.8.0+1~x=1,2"), "casper",
       "casper_pop-os_22.04/vmlinuz-6.8.0-31-generic"},
      {"esxi", esxi_files("kernel=/b.b00\nmodules=/jumpstrt.gz --- /s.v00 --- --- /k.b00\n"), "esxi", ""},
  };
  // The control for the loop above: the same image builder with plain names must still yield real
  // kinds, so the refusals are due to the names. The counter runs on, which keeps the file names
  // distinct.
  for (const auto& c : plain) {
    SCOPED_TRACE(c.what);
    const fs::path iso = dir / ("named" + std::to_string(++n) + ".iso");
    ts::write_file(iso, hostile::named_iso(c.files).bytes);
    const Json p = vardeen::detect(iso.string());
    EXPECT_EQ(p.value("os", ""), c.os) << p.dump();
    // The ESXi profile has no kernel key, so the default "" is what its row expects.
    EXPECT_EQ(p.value("kernel", ""), c.kernel);
  }
}

// The attack on the menu: hostile images whose names sort before those of
// the others. Each one falls back to the whole-image line; the others keep
// their recipes and the default, and every label stays unique.
TEST_F(DetectTest, HostileNamesNeverReachTheMenu) {
  std::vector<vardeen::BootEntry> entries;
  const Json settings = {{"title", ""}, {"enabled", true}, {"method", "auto"}, {"args", ""}, {"nbd", false}};
  // Entries are numbered in the order they are added, and the img labels follow that order, so the
  // checks below can work out each label from its position.
  auto add = [&](const std::string& name, const hostile::NamedFiles& files) {
    const fs::path iso = dir / name;
    ts::write_file(iso, hostile::named_iso(files).bytes);
    entries.push_back({name, vardeen::detect(iso.string()), settings});
  };
  const auto hostile_cases = hostile_name_cases();
  // Starting at 100 gives all names three digits, so they sort in the order of the table and ahead
  // of debian, esxi and ubuntu.
  for (size_t i = 0; i < hostile_cases.size(); ++i)
    add("a" + std::to_string(100 + i) + ".iso", hostile_cases[i].files);
  add("ubuntu.iso", casper_files("casper"));
  add("debian.iso",
      {{{"live", "vmlinuz"}, "k"}, {{"live", "initrd.img"}, "i"}, {{"live", "filesystem.squashfs"}, "s"}});
  add("esxi.iso", esxi_files("kernel=/b.b00\nmodules=/jumpstrt.gz --- /s.v00\n"));

  vardeen::Config cfg(dir.path());
  // The default is one of the harmless images. It was added second after the hostile ones, which
  // is why its label below is their count plus one.
  cfg.update({{"default_image", "debian.iso"}, {"menu_timeout", 30}});
  const std::string base = "http://10.0.0.5:8080";
  const std::string menu = vardeen::menu_script(entries, cfg, base, "10.0.0.5");
  const auto shape = menu_check::menu_shape(menu);
  menu_check::expect_sound(shape);
  // The labels of a menu without images. Each entry may add exactly one to them, so a label
  // smuggled in through a name would upset the count.
  const auto fixed = menu_check::menu_shape(vardeen::menu_script({}, cfg, base, "10.0.0.5")).labels;
  EXPECT_EQ(shape.labels.size(), fixed.size() + entries.size());
  EXPECT_EQ(shape.default_choice, "img" + std::to_string(hostile_cases.size() + 1));
  // Several of the names carry this marker word. It must be missing from the whole menu, titles
  // and notes included.
  EXPECT_EQ(menu.find("INJECTED"), std::string::npos) << menu;

  for (size_t i = 0; i < hostile_cases.size(); ++i) {
    SCOPED_TRACE(hostile_cases[i].what);
    const std::string& name = entries[i].name;
    // The complete block is compared, so a single extra line would show. The image's file name is
    // the only part that varies, and nothing read from inside the image appears.
    EXPECT_EQ(shape.blocks.at("img" + std::to_string(i)),
              (std::vector<std::string>{"echo Starter " + name + " ...",
                                        "sanboot --no-describe " + base + "/iso/" + name + " || goto failed",
                                        "boot || goto failed", ""}));
  }
  const size_t first = hostile_cases.size();
  const auto& ubuntu = shape.blocks.at("img" + std::to_string(first));
  // ASSERT and not EXPECT, since the line after it indexes into the block and must not run when
  // the block is too short.
  ASSERT_GE(ubuntu.size(), 2u);
  EXPECT_TRUE(
      ubuntu[1].starts_with("kernel " + base + "/iso/ubuntu.iso/casper/vmlinuz initrd=initrd0 boot=casper"))
      << ubuntu[1];
  const auto& debian = shape.blocks.at("img" + std::to_string(first + 1));
  ASSERT_GE(debian.size(), 2u);
  EXPECT_TRUE(
      debian[1].starts_with("kernel " + base + "/iso/debian.iso/live/vmlinuz initrd=initrd0 boot=live"))
      << debian[1];
  const auto& esxi = shape.blocks.at("img" + std::to_string(first + 2));
  ASSERT_GE(esxi.size(), 3u);
  EXPECT_EQ(esxi[2], "chain " + base + "/iso/esxi.iso/efi/boot/bootx64.efi -c " + base +
                         "/esxi/esxi.iso/boot.cfg || goto failed");
}

}  // namespace
