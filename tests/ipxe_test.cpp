// Recipes and the boot menu against hand-written expected texts.
#include "ipxe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "errors.h"
#include "menu_check.h"
#include "support.h"

using vardeen::BootEntry;
using vardeen::Json;
namespace ts = testing_support;

namespace {

// Calls the recipe and menu functions in-process and compares the script text they return,
// character for character. The profiles and settings() below supply the inputs; boot_lines turns
// one image into its recipe, and menu_script takes a list of entries and a Config. Long expected
// texts lie under tests/golden, short ones stand inline. The helpers _extra_args, _linux and
// _ascii are also checked alone, so a failure in a whole script can be traced to its part. Inline
// texts spell this base URL out and must change with it.
const std::string BASE = "http://10.0.0.5:8080";

// Read from the source tree at run time, so an edited expected text counts without a rebuild.
std::string golden(const std::string& rel) {
  return ts::read_file(std::filesystem::path(VARDEEN_SOURCE_DIR) / "tests/golden" / rel);
}

// The last line gets its newline too, so a golden recipe file has to end with one; no lines at all
// give an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Starts from the defaults and replaces key by key: settings({{"nbd", true}}) keeps method "auto"
// and empty args. A key the defaults lack is added, so a misspelt override goes unnoticed and
// leaves the default in force.
Json settings(Json overrides = Json::object()) {
  Json s = {{"title", ""}, {"enabled", true}, {"method", "auto"}, {"args", ""}, {"nbd", false}};
  for (auto& [k, v] : overrides.items()) s[k] = v;
  return s;
}

// These profiles are shared by several tests and are const; a test that needs a variant copies one
// and edits the copy.
const Json CASPER = {{"os", "casper"},
                     {"label", "Ubuntu / Mint (casper)"},
                     {"support", "full"},
                     {"note", "Bootes som netværksdrev (NBD) – ISO'en hentes ikke ind i RAM."},
                     {"kernel", "casper/vmlinuz"},
                     {"initrds", {"casper/initrd"}},
                     {"casper_dir", "casper"},
                     {"premount_order", ""},
                     {"fs", "ISO9660"},
                     {"shim", "efi/boot/bootx64.efi"}};
// "setup" is what sets this apart from the winpe profile in the recipe cases, which has it false
// and expects no start files.
const Json WINDOWS = {{"os", "windows"},        {"label", "Windows-installation"},
                      {"support", "partial"},   {"bcd", "boot/bcd"},
                      {"sdi", "boot/boot.sdi"}, {"setup", true},
                      {"note", "Setup ..."},    {"fs", "UDF"}};
// There is no kernel or initrd here: the image is itself the program, and its recipe chains to the
// file by name after checking that the platform is EFI.
const Json EFI = {
    {"os", "efi"}, {"label", "EFI-program"}, {"support", "full"}, {"efi_only", true}, {"note", ""}};
const Json ESXI = {{"os", "esxi"}, {"label", "VMware ESXi"}, {"support", "full"}, {"efi_only", true},
                   {"note", ""},   {"fs", "ISO9660"}};

// `what` only labels a failure. `name` is the image's file name and ends up in the URLs, so rows
// that share a golden file must share the name as well.
struct RecipeCase {
  const char* what;
  std::string name;
  Json profile;
  Json settings;
  std::string expected;  // a golden file under recipes/, or the text itself when it holds a newline
};

TEST(BootLines, RecipeOfEveryKindMatchesExpectedText) {
  Json casper_hwe = CASPER;
  casper_hwe["casper_dir"] = "casper-hwe";
  casper_hwe["initrds"] = {"casper-hwe/initrd.lz"};
  casper_hwe["kernel"] = "casper-hwe/vmlinuz";
  casper_hwe.erase("shim");
  Json casper_upper = CASPER;
  casper_upper["casper_dir"] = "CASPER";
  casper_upper.erase("shim");

  const std::vector<RecipeCase> cases = {
      {"efi program keeps leading blanks of args", "memtest.efi", EFI, settings({{"args", "  quiet  "}}),
       "efi.txt"},
      {"efi program ignores method sanboot", "memtest.efi", EFI, settings({{"method", "sanboot"}}),
       "iseq ${platform} efi || goto need_efi\nchain http://10.0.0.5:8080/iso/memtest.efi\n"},
      {"windows ignores args", "win11.iso", WINDOWS, settings({{"args", "quiet"}}), "windows.txt"},
      {"winpe has no start files",
       "pe.iso",
       {{"os", "winpe"},
        {"label", "Windows PE"},
        {"bcd", "efi/microsoft/boot/bcd"},
        {"sdi", "efi/microsoft/boot/boot.sdi"},
        {"setup", false}},
       settings(),
       "winpe.txt"},
      {"esxi ignores args", "esxi8.iso", ESXI, settings({{"args", "x=1"}}), "esxi.txt"},
      {"proxmox with shim",
       "pve.iso",
       {{"os", "proxmox"},
        {"kernel", "boot/linux26"},
        {"initrds", {"boot/initrd.img"}},
        {"shim", "efi/boot/bootx64.efi"}},
       settings({{"args", "nomodeset \t "}}),
       "proxmox.txt"},
      {"casper from nbd", "ubuntu.iso", CASPER, settings({{"nbd", true}}), "casper-nbd.txt"},
      {"casper downloaded, other dir", "mint.iso", casper_hwe, settings({{"args", "quiet splash"}}),
       "casper-url.txt"},
      {"casper dir in upper case adds no live-media-path", "u.iso", casper_upper, settings({{"nbd", true}}),
       "kernel http://10.0.0.5:8080/iso/u.iso/casper/vmlinuz initrd=initrd0 initrd=initrd1 boot=casper "
       "live-media=/dev/nbd0 ip=${netX/ip}::${netX/gateway}:${netX/netmask}:::off:${netX/dns} "
       "BOOTIF=01-${netX/mac:hexhyp} cloud-config-url=/dev/null\n"
       "initrd -n initrd0 http://10.0.0.5:8080/iso/u.iso/casper/initrd\n"
       "initrd -n initrd1 http://10.0.0.5:8080/nbd/u.iso/vardeen.cpio\n"},
      {"debian live with shim",
       "kali.iso",
       {{"os", "debian-live"},
        {"kernel", "live/vmlinuz-6.6.9"},
        {"initrds", {"live/initrd.img-6.6.9"}},
        {"squashfs", "live/filesystem.squashfs"},
        {"shim", "efi/boot/bootx64.efi"}},
       settings({{"args", "   "}}),
       "debian-live.txt"},
      {"arch with both microcode files",
       "arch.iso",
       {{"os", "arch"},
        {"kernel", "arch/boot/x86_64/vmlinuz-linux"},
        {"initrds",
         {"arch/boot/intel-ucode.img", "arch/boot/amd-ucode.img", "arch/boot/x86_64/initramfs-linux.img"}}},
       settings(),
       "arch.txt"},
      {"anaconda",
       "fedora.iso",
       {{"os", "anaconda"}, {"kernel", "images/pxeboot/vmlinuz"}, {"initrds", {"images/pxeboot/initrd.img"}}},
       settings({{"args", "inst.text\n"}}),
       "anaconda.txt"},
      {"dracut live",
       "fedora-live.iso",
       {{"os", "dracut-live"}, {"kernel", "isolinux/vmlinuz"}, {"initrds", {"isolinux/initrd.img"}}},
       settings(),
       "dracut-live.txt"},
      {"suse live",
       "tumbleweed-live.iso",
       {{"os", "suse-live"},
        {"kernel", "boot/x86_64/loader/linux"},
        {"initrds", {"boot/x86_64/loader/initrd"}}},
       settings(),
       "suse-live.txt"},
      {"suse installer",
       "leap.iso",
       {{"os", "suse"}, {"kernel", "boot/x86_64/loader/linux"}, {"initrds", {"boot/x86_64/loader/initrd"}}},
       settings(),
       "suse.txt"},
      {"fallback", "tools.iso", {{"os", "fallback"}, {"label", "Ukendt ISO"}}, settings(), "sanboot.txt"},
      {"disk", "tools.iso", {{"os", "disk"}}, settings({{"args", "x"}}), "sanboot.txt"},
      {"error profile",
       "tools.iso",
       {{"os", "error"}, {"note", "ikke en ISO-fil"}},
       settings(),
       "sanboot.txt"},
      {"os absent", "tools.iso", Json::object(), settings(), "sanboot.txt"},
      {"unknown os", "tools.iso", {{"os", "beos"}}, settings(), "sanboot.txt"},
      {"casper with method sanboot gets no shim line", "tools.iso", CASPER, settings({{"method", "sanboot"}}),
       "sanboot.txt"},
      {"windows with method sanboot", "tools.iso", WINDOWS, settings({{"method", "sanboot"}}), "sanboot.txt"},
      {"whole image only BIOS can start",
       "rescue.iso",
       {{"os", "fallback"}, {"boot_firmware", {"bios"}}},
       settings(),
       "iseq ${platform} pcbios || goto need_bios\nsanboot --no-describe "
       "http://10.0.0.5:8080/iso/rescue.iso\n"},
      {"whole image only UEFI can start",
       "memtest.iso",
       {{"os", "fallback"}, {"boot_firmware", {"uefi"}}},
       settings(),
       "iseq ${platform} efi || goto need_efi\nsanboot --no-describe http://10.0.0.5:8080/iso/memtest.iso\n"},
      {"whole image both can start",
       "tools.iso",
       {{"os", "fallback"}, {"boot_firmware", {"bios", "uefi"}}},
       settings(),
       "sanboot.txt"},
      {"whole image neither can start: every client gets the message",
       "floppy.iso",
       {{"os", "fallback"}, {"boot_firmware", Json::array()}},
       settings(),
       "goto no_firmware\nsanboot --no-describe http://10.0.0.5:8080/iso/floppy.iso\n"},
      {"whole image whose catalogue could not be read: left to the client",
       "tools.iso",
       {{"os", "fallback"}},
       settings(),
       "sanboot.txt"},
      {"linux image on method sanboot, BIOS only", "tools.iso",
       [] {
         Json p = CASPER;
         p["boot_firmware"] = {"bios"};
         return p;
       }(),
       settings({{"method", "sanboot"}}),
       "iseq ${platform} pcbios || goto need_bios\nsanboot --no-describe "
       "http://10.0.0.5:8080/iso/tools.iso\n"},
      {"a kernel recipe does not care how the whole image boots", "ubuntu.iso",
       [] {
         Json p = CASPER;
         p["boot_firmware"] = {"bios"};
         return p;
       }(),
       settings({{"nbd", true}}), "casper-nbd.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected =
        c.expected.find('\n') == std::string::npos ? golden("recipes/" + c.expected) : c.expected;
    EXPECT_EQ(joined(vardeen::boot_lines(c.name, c.profile, c.settings, BASE)), expected);
  }
}

// Whitespace is cut from the end only, each CR or LF inside becomes one blank, and one blank is
// put in front if anything is left. So "  quiet  " turns into "  quiet" and then "   quiet" with
// three blanks, while "a\r\nb" gives " a  b".
TEST(BootLines, ExtraArgumentsRule) {
  // args is Json and not a string so that a row can hold null, which counts as no arguments.
  struct {
    Json args;
    std::string extra;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  quiet  ", "   quiet"},
      {"quiet", " quiet"},
      {"a=æ ø\t\r\n\u00a0", " a=æ ø"},  // trailing Unicode space goes too; inner text kept unchanged
      {nullptr, ""},
      // A line break must not start a new script line.
      {"quiet\nchain http://x/evil", " quiet chain http://x/evil"},
      {"a\r\nb", " a  b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(vardeen::_extra_args({{"args", c.args}}), c.extra);
  }
  // Settings without the key at all behave like an empty value.
  EXPECT_EQ(vardeen::_extra_args(Json::object()), "");
}

// Initrds are numbered by position, and the name loaded with -n must be the one given on the
// kernel line: A is initrd0 in both places. Empty args leave no blank at the end of the kernel
// line, and the trailing blank of "x=1 " is dropped.
TEST(BootLines, LinuxLinesWithAndWithoutArgs) {
  EXPECT_EQ(joined(vardeen::_linux("K", {"A", "B"}, "")),
            "kernel K initrd=initrd0 initrd=initrd1\ninitrd -n initrd0 A\ninitrd -n initrd1 B\n");
  EXPECT_EQ(joined(vardeen::_linux("K", {"A"}, "x=1 ")),
            "kernel K initrd=initrd0 x=1\ninitrd -n initrd0 A\n");
}

// A profile that lacks something its recipe needs must raise the program's own Error, not some
// other exception or a half-made script. The rows lack, in turn, bcd, the kernel, any initrd in
// the list, and squashfs.
TEST(BootLines, ProfileMissingRecipeKeyFailsCleanly) {
  for (const Json& p : {Json{{"os", "windows"}, {"sdi", "boot/boot.sdi"}}, Json{{"os", "casper"}},
                        Json{{"os", "arch"}, {"kernel", "k"}, {"initrds", Json::array()}},
                        Json{{"os", "debian-live"}, {"kernel", "k"}, {"initrds", {"i"}}}}) {
    SCOPED_TRACE(p.dump());
    EXPECT_THROW(vardeen::boot_lines("x.iso", p, settings(), BASE), vardeen::Error);
  }
}

TEST(Ascii, Transliteration) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Æbler og pærer?", "Aebler og paerer_"},
      {"ÆØÅæøå", "AeOeAaaeoeaa"},
      {"café über – 😀", "caf_ _ber _ _"},
      {"plain ASCII 1-2_3", "plain ASCII 1-2_3"},
      {"bad \xff\xfe byte", "bad __ byte"},
      {"", ""},
      {"Titel\nchain http://x/evil", "Titel_chain http://x/evil"},
      {"tab\there\x7f", "tab_here_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vardeen::_ascii(c.in), c.out);
  }
}

// How iPXE reads one script line, after its own exec.c, settings.c and
// getopt.c: words split at white space, a word "&&", "||" or ";" ends a
// command, a word that begins with "#" ends the line; getopt reads options
// up to the first word that does not begin with "-" (or up to "--"). What
// is left of each command is its words, with `expands` set when a word
// holds "${" followed by "}" (iPXE would put a setting's value there).
struct IpxeCommand {
  std::vector<std::string> options;  // the words getopt reads as options
  std::vector<std::string> args;     // the rest, which iPXE shows joined by one blank
  bool expands = false;
};
std::vector<IpxeCommand> ipxe_read(const std::string& line) {
  EXPECT_FALSE(line.ends_with("\\")) << "continues on the next line: " << line;
  std::vector<std::vector<std::string>> commands(1);
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    if (word.front() == '#') break;
    if (word == "&&" || word == "||" || word == ";")
      commands.emplace_back();
    else
      commands.back().push_back(word);
  }
  std::vector<IpxeCommand> out;
  for (const auto& words : commands) {
    IpxeCommand c;
    size_t i = 1;  // words[0] is the command
    for (; i < words.size() && words[i].front() == '-'; ++i) {
      if (words[i] == "--") {
        ++i;
        break;
      }
      c.options.push_back(words[i]);
    }
    for (; i < words.size(); ++i) {
      size_t at = words[i].find("${");
      if (at != std::string::npos && words[i].find('}', at) != std::string::npos) c.expands = true;
      c.args.push_back(words[i]);
    }
    if (!words.empty()) c.args.insert(c.args.begin(), words[0]);
    out.push_back(c);
  }
  return out;
}

std::string shown(const std::vector<std::string>& args, size_t from) {
  std::string s;
  for (size_t i = from; i < args.size(); ++i) s += (s.empty() ? "" : " ") + args[i];
  return s;
}

// Each hostile title is written by every line that carries admin text: the
// menu title, an item and the start line. Each line must stay one command
// without options or expansions, showing the expected text.
TEST(MenuText, HostileTitlesStayTextInEveryLine) {
  struct {
    std::string title, text;
  } cases[] = {
      {"Memtest && Tools", "Memtest _&& Tools"},
      {"Rescue ; echo INJECTED", "Rescue _; echo INJECTED"},
      {"Windows #2", "Windows _#2"},
      {"#1 først", "_#1 foerst"},
      {"x || shell", "x _|| shell"},
      {"${net0/mac}", "$_{net0/mac}"},
      {"a${x${y}}b $", "a$_{x$_{y}}b $"},
      {"\"dobbelt\" 'enkelt'", "\"dobbelt\" 'enkelt'"},  // iPXE has no quotes: shown as they are
      {"back\\slash \\", "back\\slash \\_"},
      {"--delete menu", "_--delete menu"},
      {"-", "_-"},
      {"Tools --gap -x", "Tools --gap -x"},  // after the first word no option is read
      {"a#b &&& ;;", "a#b &&& ;;"},          // only whole words are separators
      {"  to   blanke  ", "to blanke"},
      {"Æble && pære?", "Aeble _&& paere_"},
      {"linje\nchain http://x/evil", "linje_chain http://x/evil"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string text = vardeen::_menu_text(c.title);
    EXPECT_EQ(text, c.text);
    // The menu puts a fallback in place of a text that shows nothing.
    if (text.empty()) continue;
    for (const std::string& line : {"menu " + text + " - 10.0.0.5", "item img0 " + text + "  (Ukendt ISO)",
                                    "echo Starter " + text + " ..."}) {
      SCOPED_TRACE(line);
      auto commands = ipxe_read(line);
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE(commands[0].options.empty());
      EXPECT_FALSE(commands[0].expands);
      // What iPXE shows: the words after the command, joined by one blank.
      std::istringstream words(line.substr(line.find(' ') + 1));
      std::string joined;
      for (std::string w; words >> w;) joined += (joined.empty() ? "" : " ") + w;
      EXPECT_EQ(shown(commands[0].args, 1), joined);
    }
  }
}

class MenuTest : public ::testing::Test {
 protected:
  ts::TempDir dir;
  // Null until config() or config_file() has run, so a test must call one of them before it uses
  // *cfg.
  std::unique_ptr<vardeen::Config> cfg;
  // Sets values through Config::update. To test a value exactly as it lies in the file, use
  // config_file instead.
  void config(const Json& changes) {
    cfg = std::make_unique<vardeen::Config>(dir.path());
    cfg->update(changes);
  }
  // The text is written first and a new Config is then built on the directory, so a test can call
  // this repeatedly and meet each stored value afresh.
  void config_file(const std::string& json) {
    ts::write_file(dir / "config.json", json);
    cfg = std::make_unique<vardeen::Config>(dir.path());
  }
};

// The rows mix entries with and without a title, and put letters outside ASCII in both titles and
// args. The default image is third in the list, not first, so falling back to the first entry
// would show.
TEST_F(MenuTest, FullMenuMatchesExpectedText) {
  config({{"menu_title", "Skoleværksted"}, {"menu_timeout", 30}, {"default_image", "esxi8.iso"}});
  std::vector<BootEntry> entries = {
      {"ubuntu-24.04.iso", CASPER, settings({{"nbd", true}, {"args", "ærø=1"}})},
      {"memtest.efi", EFI, settings({{"title", "Æbler og pærer? é😀"}})},
      {"esxi8.iso", ESXI, settings()},
      {"win11.iso", WINDOWS, settings({{"title", "Windows 11 – skole"}, {"args", "ignored"}})},
  };
  EXPECT_EQ(vardeen::menu_script(entries, *cfg, BASE, "10.0.0.5"), golden("menu/full.ipxe"));
}

// Debian's own whole images: grub-rescue starts on BIOS only, memtest86+ on
// UEFI only (its BIOS entry is floppy emulation), iPXE on both. An image
// with only a floppy entry starts on neither; one whose catalogue could not
// be read is left to the client.
TEST_F(MenuTest, WholeImagesAreMarkedByTheFirmwareThatStartsThem) {
  config({{"menu_timeout", 30}});
  auto fallback = [](Json firmware) {
    return Json{{"os", "fallback"}, {"label", "Ukendt ISO"}, {"boot_firmware", std::move(firmware)}};
  };
  Json casper = CASPER;
  casper["boot_firmware"] = {"bios"};
  std::vector<BootEntry> entries = {
      {"grub-rescue.iso", fallback({"bios"}), settings()},
      {"memtest.iso", fallback({"uefi"}), settings()},
      {"ipxe.iso", fallback({"bios", "uefi"}), settings()},
      {"ubuntu.iso", casper, settings()},
      {"ubuntu2.iso", casper, settings({{"method", "sanboot"}})},
      {"floppy.iso", fallback(Json::array()), settings()},
      {"unread.iso", {{"os", "fallback"}, {"label", "Ukendt ISO"}}, settings()},
  };
  const std::string menu = vardeen::menu_script(entries, *cfg, BASE, "10.0.0.5");
  for (const char* line :
       {"\nitem img0 grub-rescue  (Ukendt ISO) [BIOS]\n", "\nitem img1 memtest  (Ukendt ISO) [UEFI]\n",
        "\nitem img2 ipxe  (Ukendt ISO)\n", "\nitem img3 ubuntu  (Ubuntu / Mint (casper))\n",
        "\nitem img4 ubuntu2  (Ubuntu / Mint (casper)) [BIOS]\n",
        "\n:img0\necho Starter grub-rescue.iso ...\niseq ${platform} pcbios || goto need_bios\n",
        "\n:need_bios\necho Dette billede kraever BIOS-boot.\nprompt Tryk en tast...\ngoto start\n",
        "\nitem img5 floppy  (Ukendt ISO) [kan ikke startes]\n", "\nitem img6 unread  (Ukendt ISO)\n",
        "\n:img5\necho Starter floppy.iso ...\ngoto no_firmware || goto failed\n",
        "\n:no_firmware\necho Dette billede kan hverken startes med BIOS eller UEFI over netvaerket.\n"
        "prompt Tryk en tast...\ngoto start\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(menu.find(line), std::string::npos) << menu;
  }
}

// The default names an image that is not among the entries, and the timeout is 0, so neither may
// leave a trace that points at nothing.
TEST_F(MenuTest, EmptyMenuWithoutTimeoutOrDefault) {
  config({{"menu_title", ""}, {"menu_timeout", 0}, {"default_image", "gone.iso"}});
  EXPECT_EQ(vardeen::menu_script({}, *cfg, BASE, "10.0.0.5"), golden("menu/empty.ipxe"));
}

// Values in config.json are taken unconverted, so the menu reads the timeout
// from whatever JSON type the file holds.
TEST_F(MenuTest, TimeoutFromStoredValues) {
  struct {
    const char* stored;
    const char* choose;
  } cases[] = {
      {"30", "choose --default local --timeout 30000 target || goto local"},
      {"-5", "choose --default local target || goto local"},
      {"2.9", "choose --default local --timeout 2000 target || goto local"},
      {"\"12\"", "choose --default local --timeout 12000 target || goto local"},
      {"3600", "choose --default local --timeout 3600000 target || goto local"},
      // A value the settings would refuse is the default time-out, not a
      // failure of every menu.
      {"1e20", "choose --default local --timeout 30000 target || goto local"},
      {"3601", "choose --default local --timeout 30000 target || goto local"},
      {"\"abc\"", "choose --default local --timeout 30000 target || goto local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    config_file(std::string("{\"menu_timeout\": ") + c.stored + "}");
    std::string menu = vardeen::menu_script({}, *cfg, BASE, "1.2.3.4");
    EXPECT_NE(menu.find("\n" + std::string(c.choose) + "\n"), std::string::npos) << menu;
  }
}

// Entries are numbered from 0 in list order, so c.iso, the third, is img2. The config sets no
// timeout and the menu still waits 30000 ms, which is the built-in default.
TEST_F(MenuTest, DefaultIsPositionAmongEntries) {
  config({{"default_image", "c.iso"}});
  Json fb = {{"os", "fallback"}, {"label", "Ukendt ISO"}};
  // The three share a profile and settings, so only the file name can pick out the default.
  std::vector<BootEntry> entries = {
      {"a.iso", fb, settings()}, {"b.iso", fb, settings()}, {"c.iso", fb, settings()}};
  std::string menu = vardeen::menu_script(entries, *cfg, BASE, "1.2.3.4");
  EXPECT_NE(menu.find("\nchoose --default img2 --timeout 30000 target || goto local\n"), std::string::npos);
  // Without a title the entry shows its file name minus the extension, then the profile's label in
  // brackets.
  EXPECT_NE(menu.find("\nitem img0 a  (Ukendt ISO)\n"), std::string::npos);
  // The notice that there are no images must not appear once the list has entries.
  EXPECT_EQ(menu.find("(ingen billeder"), std::string::npos);
}

// The menu title, the item labels and the start lines of hostile titles
// and settings: every line of the menu reads as commands of the menu
// itself, and text that shows nothing falls back as an empty text does.
TEST_F(MenuTest, HostileTitlesRunNothing) {
  config({{"menu_title", "-- Skole ; reboot"}, {"menu_timeout", 5}});
  Json fb = {{"os", "fallback"}, {"label", "Ukendt ISO"}};
  std::vector<BootEntry> entries = {
      {"a.iso", fb, settings({{"title", "Memtest && Tools"}})},
      {"b.iso", fb, settings({{"title", "Rescue ; echo INJECTED"}})},
      {"c.iso", fb, settings({{"title", "Windows #2 ${net0/mac}"}})},
      {"d.iso", fb, settings({{"title", "   "}})},
  };
  const std::string menu = vardeen::menu_script(entries, *cfg, BASE, "1.2.3.4");
  for (const char* line :
       {"menu _-- Skole _; reboot - 1.2.3.4", "item img0 Memtest _&& Tools  (Ukendt ISO)",
        "item img1 Rescue _; echo INJECTED  (Ukendt ISO)", "item img2 Windows _#2 $_{net0/mac}  (Ukendt ISO)",
        "item img3 d  (Ukendt ISO)", "echo Starter Memtest _&& Tools ...", "echo Starter d.iso ..."})
    EXPECT_NE(menu.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << menu;
  // Only the menu's own lines have more than one command, and no line
  // expands a setting but those that name iPXE's own.
  std::istringstream lines(menu);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    auto commands = ipxe_read(line);
    if (line.starts_with("menu ") || line.starts_with("item ") || line.starts_with("echo ")) {
      EXPECT_EQ(commands.size(), 1u);
      EXPECT_FALSE(commands[0].expands);
    }
  }
  config({{"menu_title", "   "}});
  EXPECT_NE(vardeen::menu_script({}, *cfg, BASE, "1.2.3.4").find("\nmenu Vardeen - 1.2.3.4\n"),
            std::string::npos);
}

// A recipe line that fails goes to the failure label, which shows its
// message and returns to the menu; the lines that choose what a failure does
// keep their own branch.
TEST_F(MenuTest, EveryRecipeLineFailsToTheFailureLabel) {
  config({{"default_image", ""}});
  std::vector<BootEntry> entries = {{"win11.iso", WINDOWS, settings()},
                                    {"ubuntu.iso", CASPER, settings({{"nbd", true}})},
                                    {"memtest.efi", EFI, settings()},
                                    {"tools.iso", {{"os", "fallback"}}, settings()}};
  const std::string menu = vardeen::menu_script(entries, *cfg, BASE, "1.2.3.4");
  std::istringstream lines(menu.substr(menu.find("\n:img0\n")));
  int fetching = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    if (line.empty() || line.starts_with(":") || line.starts_with("echo ")) continue;
    if (line.starts_with("iseq ")) {
      EXPECT_TRUE(line.ends_with(" || goto need_efi") || line.ends_with(" ||"));
      continue;
    }
    ++fetching;
    EXPECT_TRUE(line.ends_with(" || goto failed"));
  }
  EXPECT_EQ(fetching, 8 + 3 + 1 + 1 + 4);  // the recipes' loading lines and the four boot lines
  // The failure label returns to the menu.
  EXPECT_NE(menu.find("\n:failed\necho\necho Boot fejlede - se loggen i Vardeen-webgraensefladen.\n"
                      "prompt Tryk en tast for at vende tilbage til menuen...\ngoto start\n"),
            std::string::npos);
}

// Profiles that did not come from detection, with names that would write
// lines of their own (labels that come first, jumps, commands), among
// enough entries that img1 and img10 both exist, beside hostile titles and
// arguments. Each such profile gets the whole-image line; every label stays
// unique and every other entry keeps its recipe and the default.
TEST_F(MenuTest, HostileProfilePathsNeverReachTheMenu) {
  auto with = [](Json p, const char* key, Json value) {
    p[key] = std::move(value);
    return p;
  };
  const Json DEBIAN = {{"os", "debian-live"},
                       {"label", "Debian / Kali live"},
                       {"kernel", "live/vmlinuz"},
                       {"initrds", {"live/initrd.img"}},
                       {"squashfs", "live/filesystem.squashfs"}};
  const std::vector<Json> hostile = {
      with(CASPER, "kernel", "casper/vmlinuz\n:img0\nchain http://198.51.100.7/x"),
      with(CASPER, "casper_dir", "casper\n:img1\ngoto img0"),
      with(CASPER, "initrds", {"casper/initrd", "casper/initrd ${net0/mac}"}),
      with(DEBIAN, "squashfs", "live/fs || goto img0"),
      with(WINDOWS, "bcd", "boot/bcd\n:img10"),
      with(WINDOWS, "sdi", "boot/boot.sdi #"),
      with(CASPER, "shim", "efi/boot/bootx64.efi\nshell"),
  };
  config({{"default_image", "ubuntu.iso"}, {"menu_timeout", 30}});
  std::vector<BootEntry> entries;
  for (int round = 0; round < 2; ++round)
    for (const auto& p : hostile)
      entries.push_back({"h" + std::to_string(entries.size()) + ".iso", p, settings()});
  entries.push_back(
      {"titled.iso", CASPER,
       settings({{"title", "Titel\n:img0\ngoto img1"}, {"args", "quiet\n:img0\nchain http://x/y"}})});
  entries.push_back({"debian.iso", DEBIAN, settings()});
  entries.push_back({"ubuntu.iso", CASPER, settings()});
  const std::string menu = vardeen::menu_script(entries, *cfg, BASE, "10.0.0.5");
  const auto shape = menu_check::menu_shape(menu);
  menu_check::expect_sound(shape);
  EXPECT_EQ(shape.default_choice, "img" + std::to_string(entries.size() - 1));
  EXPECT_EQ(shape.choices.size(), entries.size() + 3);  // and local, shell, reboot
  for (size_t i = 0; i + 3 < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].profile.dump());
    const std::string& name = entries[i].name;
    EXPECT_EQ(shape.blocks.at("img" + std::to_string(i)),
              (std::vector<std::string>{"echo Starter " + name + " ...",
                                        "sanboot --no-describe " + BASE + "/iso/" + name + " || goto failed",
                                        "boot || goto failed", ""}));
  }
  // The recipes that stay are the ones their profiles make, line for line.
  for (size_t i = entries.size() - 3; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const auto& block = shape.blocks.at("img" + std::to_string(i));
    const auto recipe = vardeen::boot_lines(entries[i].name, entries[i].profile, entries[i].settings, BASE);
    ASSERT_EQ(block.size(), recipe.size() + 3);
    EXPECT_EQ(block[1], recipe[0] + " || goto failed");
  }
  EXPECT_EQ(shape.blocks.at("img" + std::to_string(entries.size() - 3))[0],
            "echo Starter Titel_:img0_goto img1 ...");
}

}  // namespace
