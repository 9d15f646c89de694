/*
 * Exercises the settings store, mostly by opening a Config on a fresh temporary directory,
 * changing it and comparing what it holds in memory with config.json and with a second Config
 * opened on the same directory. The same rules are met from two sides: a bad value given to update
 * or set_image throws and changes nothing, while a bad value already in the file is replaced by
 * its default and logged. Tests that check the log take the last event id before the step that
 * logs, so that earlier lines don't count. The password conversions are also called directly with
 * simple functions in place of the real protection, and the address look-up runs in child
 * processes with networks of their own.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "errors.h"
#include "log_support.h"
#include "platform/net.h"
#include "support.h"

using namespace vardeen;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Keeps the nine permission bits and drops the file type: 0100600 becomes 0600. If stat fails, the
// expectation records it and the zeroed struct makes the result 0, so a comparison with 0600 fails
// as well.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

// Opening a store creates its two directories but no config.json; the file first appears with a
// save. Asking for an unknown key throws and does not yield a null value that a caller could take
// for a setting.
TEST(Config, DefaultsWithoutFileAndNothingWritten) {
  TempDir d;
  Config cfg(d.path());
  EXPECT_EQ(cfg.all(), DEFAULTS);
  EXPECT_TRUE(std::filesystem::is_directory(d / "images"));
  EXPECT_TRUE(std::filesystem::is_directory(d / "bin"));
  EXPECT_FALSE(std::filesystem::exists(d / "config.json"));
  EXPECT_THROW(cfg.get("no_such_key"), Error);
}

TEST(Config, FileOverridesOneKeyAndKeepsUnknownKeys) {
  TempDir d;
  write_file(d / "config.json", R"({"http_port": 9090, "extra": {"a": [1, 2]}})");
  Config cfg(d.path());
  EXPECT_EQ(cfg.get("http_port"), 9090);
  EXPECT_EQ(cfg.get("nbd_port"), 10809);
  EXPECT_EQ(cfg.all()["extra"], Json::parse(R"({"a": [1, 2]})"));
  // The update names one unknown key and one known. The unknown one is passed over, so the file's
  // own "extra" must outlive both the change and the save.
  cfg.update({{"extra", 5}, {"menu_title", "X"}});
  EXPECT_EQ(cfg.get("extra"), Json::parse(R"({"a": [1, 2]})"));
  Json saved = Json::parse(read_file(d / "config.json"));
  EXPECT_EQ(saved["extra"], Json::parse(R"({"a": [1, 2]})"));
  // Unknown keys come after the built-in ones.
  EXPECT_EQ(std::prev(saved.end()).key(), "extra");
}

// Compares the whole file: key order, two-space indentation, æ and the dash as plain UTF-8 and no
// line feed at the end. A new setting or a changed default must be entered here too. The image
// holds its title alone, since defaults for images are not written out.
TEST(Config, ExactSavedBytesAndOwnerOnlyMode) {
  TempDir d;
  Config cfg(d.path());
  cfg.update({{"menu_title", "Skolens Æbler – PXE"}});
  cfg.set_image("ubuntu.iso", {{"title", "Ubuntu"}});
  std::string expected =
      "{\n"
      "  \"server_ip\": \"\",\n"
      "  \"http_port\": 8080,\n"
      "  \"nbd_port\": 10809,\n"
      "  \"dhcp_mode\": \"proxy\",\n"
      "  \"pool_start\": \"\",\n"
      "  \"pool_end\": \"\",\n"
      "  \"netmask\": \"255.255.255.0\",\n"
      "  \"router\": \"\",\n"
      "  \"dns\": \"\",\n"
      "  \"lease_time\": 3600,\n"
      "  \"menu_title\": \"Skolens Æbler – PXE\",\n"
      "  \"menu_timeout\": 30,\n"
      "  \"default_image\": \"\",\n"
      "  \"efi_binary\": \"snponly.efi\",\n"
      "  \"secure_boot\": true,\n"
      "  \"web_remote\": false,\n"
      "  \"admin_password\": \"\",\n"
      "  \"web_names\": \"\",\n"
      "  \"smb_host\": \"\",\n"
      "  \"smb_share\": \"Vardeen\",\n"
      "  \"smb_user\": \"\",\n"
      "  \"smb_password\": \"\",\n"
      "  \"smb_auto_user\": \"\",\n"
      "  \"smb_auto_password\": \"\",\n"
      "  \"images\": {\n"
      "    \"ubuntu.iso\": {\n"
      "      \"title\": \"Ubuntu\"\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_file(d / "config.json"), expected);
  EXPECT_EQ(file_mode(d / "config.json"), 0600u);
  // A save writes this file first and must not leave it behind once config.json is in place.
  EXPECT_FALSE(std::filesystem::exists(d / "config.json.tmp"));
}

// Plays a save that was cut short: the leftover is readable by others. The new file must not take
// over that mode, since it holds the password, nor any of the old content.
TEST(Config, LeftoverTemporaryFileIsReplacedOwnerOnly) {
  TempDir d;
  write_file(d / "config.json.tmp", "old junk");
  ::chmod((d / "config.json.tmp").c_str(), 0644);
  Config cfg(d.path());
  cfg.update({{"admin_password", "hemmelig"}});
  EXPECT_EQ(file_mode(d / "config.json"), 0600u);
  // A second store reads from disk, so this shows the password surviving the whole way out and
  // back.
  EXPECT_EQ(Config(d.path()).get("admin_password"), "hemmelig");
}

TEST(Config, PasswordThatCannotBeUnprotectedBecomesEmpty) {
  // A protected value from another machine: the store starts with it empty,
  // logs one line that names the setting, and never shows the stored bytes.
  const std::string foreign = "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA";
  // Four cases in one object: a value that can't be unprotected, one that can, an empty one, and a
  // title with the same protected look. The title shows that settings are picked by key and not by
  // how their value looks.
  Json settings = {{"admin_password", foreign},
                   {"smb_password", "klartekst"},
                   {"smb_auto_password", ""},
                   {"menu_title", foreign}};
  // The error deliberately carries the stored value, so code that logs the text of the exception
  // fails the checks on the log line below. The "plain:" prefix marks values that really went
  // through this function.
  auto unprotect = [&](std::string_view stored) -> std::string {
    if (stored == foreign) throw Error("CryptUnprotectData: " + std::string(stored));
    return "plain:" + std::string(stored);
  };
  // Taken before the call, so that logged returns just the lines this call wrote.
  const int64_t before = testing_support::last_event_id();
  unprotect_passwords(settings, unprotect);
  EXPECT_EQ(settings["admin_password"], "");
  EXPECT_EQ(settings["smb_password"], "plain:klartekst");
  EXPECT_EQ(settings["smb_auto_password"], "") << "empty values are not unprotected";
  EXPECT_EQ(settings["menu_title"], foreign) << "only password settings are unprotected";
  auto lines = testing_support::logged("APP", before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("admin_password"), std::string::npos);
  // Two searches, one for the whole value and one for a part of its middle, so that a shortened
  // quote is caught as well.
  EXPECT_EQ(lines[0].find(foreign), std::string::npos);
  EXPECT_EQ(lines[0].find("AQAAANCMnd8"), std::string::npos);
}

TEST(Config, PasswordsAreProtectedBeforeTheyAreWritten) {
  // The number and the boolean stand for what a hand-edited file may hold. They are turned into
  // text before protection, 1234 into "1234", since the function takes text.
  Json settings = {{"admin_password", "hemmelig"},
                   {"smb_password", 1234},
                   {"smb_auto_password", true},
                   {"menu_title", "hemmelig"}};
  auto protect = [](std::string_view plain) { return "beskyttet(" + std::string(plain) + ")"; };
  protect_passwords(settings, protect);
  EXPECT_EQ(settings, (Json{{"admin_password", "beskyttet(hemmelig)"},
                            {"smb_password", "beskyttet(1234)"},
                            {"smb_auto_password", "beskyttet(true)"},
                            {"menu_title", "hemmelig"}}))
      << "a hand-edited number is protected as its text, other settings are left alone";
  // Empty values stay empty, values that are no text become empty, and
  // missing ones are not added.
  for (const Json& value : {Json(""), Json(nullptr), Json::array({"hemmelig"}), Json{{"a", "hemmelig"}}}) {
    SCOPED_TRACE(value.dump());
    // A fresh object with a single key, so the comparison below also shows that the other password
    // settings are not added.
    Json one = {{"smb_password", value}};
    protect_passwords(one, protect);
    EXPECT_EQ(one, (Json{{"smb_password", ""}}));
  }

  // Through the store: a number in the file is written back as text.
  TempDir d;
  // The update below names another setting, but a save writes the whole store, so the password is
  // written anew with it. Comparing with the text "1234" tells the types apart, as Json holds 1234
  // and "1234" to be unequal.
  write_file(d / "config.json", "{\"admin_password\": 1234}");
  Config cfg(d.path());
  cfg.update(Json{{"menu_title", "Boot"}});
  EXPECT_EQ(Json::parse(read_file(d / "config.json"))["admin_password"], "1234");
}

TEST(Config, EmptyMapsAreWrittenAsBraces) {
  TempDir d;
  Config cfg(d.path());
  // An update without changes still saves, which is what creates the file here. Since "images" is
  // the last built-in key, its empty braces are followed by the closing one.
  cfg.update(Json::object());
  EXPECT_NE(read_file(d / "config.json").find("\"images\": {}\n}"), std::string::npos);
}

// The position counts from 1 and tells where parsing stopped, which can be inside a word. In {"a":
// 1} trailing the last word starts at 10, but "tr" could still become true, so the stop is at 12.
// For the unfinished password, the text has 31 characters and the end is met at 32.
TEST(Config, BadFilesStopTheStoreAndStayUntouched) {
  struct Case {
    const char* text;
    const char* error;  // after the file's path
  };
  const Case cases[] = {
      {"{not json", ": ugyldig JSON ved tegn 3"},
      {"[1, 2]", " indeholder ikke et JSON-objekt"},
      {"\"text\"", " indeholder ikke et JSON-objekt"},
      {"", ": ugyldig JSON ved tegn 1"},
      {"{\"a\": 1} trailing", ": ugyldig JSON ved tegn 12"},
      // The message never quotes the file: it may hold a password.
      {"{\"admin_password\": \"Sup3rS3cret", ": ugyldig JSON ved tegn 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir d;
    write_file(d / "config.json", c.text);
    // The message begins with the path of the temporary directory, which differs from run to run,
    // so it is caught and compared with a text built here.
    try {
      Config cfg(d.path());
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), (d / "config.json").string() + c.error);
    }
    // A refused file must be left for its owner to repair; writing defaults over it would lose the
    // settings.
    EXPECT_EQ(read_file(d / "config.json"), c.text);
  }
}

// Fractions are cut towards zero, 2.9 to 2 and -2.9 to -2, and this comes before the range check:
// 3600.9 becomes 3600 and passes the limit of 3600. Blanks around numbers and booleans given as
// text are ignored, but a text setting such as dns is kept exactly as given, blanks and empty
// parts included. For a boolean, a number other than zero is true, 0.5 too.
TEST(Config, ConversionsOnUpdate) {
  struct Case {
    const char* key;
    Json given;
    // Json holds a boolean and a number to be unequal, so this checks the type as well: true given
    // for http_port must be stored as the number 1.
    Json stored;
  };
  const Case cases[] = {
      {"http_port", "8081", 8081},
      {"menu_timeout", " -12 ", -12},
      {"http_port", "+7", 7},
      {"http_port", 2.9, 2},
      {"menu_timeout", -2.9, -2},
      {"http_port", true, 1},
      {"http_port", 443, 443},
      {"http_port", 65535, 65535},
      {"nbd_port", "1", 1},
      {"menu_timeout", 0, 0},
      {"menu_timeout", -1, -1},  // no time-out, as 0
      {"menu_timeout", "3600", 3600},
      {"menu_timeout", 3600.9, 3600},
      {"lease_time", 0, 0},
      {"lease_time", "4294967295", 4294967295},
      // The texts a form or a script sends for a boolean.
      {"web_remote", "false", false},
      {"web_remote", "FALSE", false},
      {"web_remote", " off ", false},
      {"web_remote", "0", false},
      {"web_remote", "nej", false},
      {"web_remote", "No", false},
      {"web_remote", "", false},
      {"secure_boot", "true", true},
      {"secure_boot", "1", true},
      {"secure_boot", "Ja", true},
      {"secure_boot", "yes", true},
      {"secure_boot", "ON", true},
      {"web_remote", 0, false},
      {"web_remote", 0.0, false},
      {"web_remote", 0.5, true},
      {"web_remote", 7, true},
      {"web_remote", true, true},
      {"web_names", "pxe.lan, alias", "pxe.lan, alias"},
      {"web_names", 5, "5"},
      {"menu_title", 12, "12"},
      {"menu_title", 2.5, "2.5"},
      {"menu_title", "æøå", "æøå"},
      {"menu_timeout", 2.9, 2},
      // Texts the services can use.
      {"dhcp_mode", "off", "off"},
      {"dhcp_mode", "full", "full"},
      {"server_ip", "", ""},
      {"server_ip", "198.18.0.1", "198.18.0.1"},
      {"pool_start", "198.18.50.100", "198.18.50.100"},
      {"pool_end", "", ""},
      {"netmask", "255.255.252.0", "255.255.252.0"},
      {"netmask", "255.255.255.255", "255.255.255.255"},
      {"netmask", "", ""},
      {"router", "198.18.50.1", "198.18.50.1"},
      {"router", "", ""},
      {"dns", " 198.18.0.53 , ,198.18.0.54,", " 198.18.0.53 , ,198.18.0.54,"},
      {"dns", "", ""},
      {"efi_binary", "ipxe.efi", "ipxe.efi"},
      {"efi_binary", "snponly_x64-2.efi", "snponly_x64-2.efi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.given.dump());
    // A new directory for each case, so each value meets the defaults and no value left by the
    // case before.
    TempDir d;
    Config cfg(d.path());
    cfg.update({{c.key, c.given}});
    EXPECT_EQ(cfg.get(c.key), c.stored);
    // Reads the file back through the loading rules, so a converted value must also be one that
    // loading accepts unchanged.
    EXPECT_EQ(Config(d.path()).get(c.key), c.stored);
  }
}

// These refusal texts are shared by two tests: update throws them as they stand, and loading a
// file puts the path before them and the default used after them.
const char* const SERVER_IP_REFUSED =
    "ugyldig værdi for server_ip: skal være tom (find automatisk) eller en IPv4-adresse som 192.168.1.10";
const char* const NETMASK_REFUSED =
    "ugyldig værdi for netmask: skal være tom eller en netmaske som 255.255.255.0";
// Only a comma separates addresses. Blanks around an address and empty parts between commas are
// accepted, but a semicolon or a lone blank between two addresses is refused.
const char* const DNS_REFUSED =
    "ugyldig værdi for dns: skal være tom eller IPv4-adresser adskilt af komma, som 192.168.1.1, 1.1.1.1";
// The value must be a bare file name: a directory part, a blank, a line feed, a missing ending or
// nothing before the ending are refused. The longest row has EFI_BINARY_NAME_MAX - 3 letters and
// the four characters of ".efi", one more than the limit.
const char* const EFI_REFUSED =
    "ugyldig værdi for efi_binary: skal være navnet på et EFI-bootprogram, som snponly.efi";

// Each bad value is sent together with a good title that comes first. The update must take both or
// neither, so a title changed in memory or a file on disk means that it stopped halfway.
TEST(Config, UnconvertibleValueFailsAndSavesNothing) {
  struct Case {
    const char* key;
    Json value;
    const char* error;
  };
  // Form is judged before size. A text of 20 digits doesn't fit a 64-bit signed number but is
  // still whole, so it gets the range message; the text "1e30" is no whole number, while the
  // number 1e30 is merely too large. Negative waits are allowed for menu_timeout, which is why it
  // has a message of its own for numbers that are far too small.
  const Case cases[] = {
      {"http_port", "abc", "ugyldig værdi for http_port: ikke et helt tal"},
      {"http_port", "1.5", "ugyldig værdi for http_port: ikke et helt tal"},
      {"http_port", "", "ugyldig værdi for http_port: ikke et helt tal"},
      {"http_port", nullptr, "ugyldig værdi for http_port: ikke et helt tal"},
      {"http_port", Json::array({1}), "ugyldig værdi for http_port: ikke et helt tal"},
      {"http_port", Json::object(), "ugyldig værdi for http_port: ikke et helt tal"},
      // Whole numbers too large for any setting are told as such.
      {"http_port", "99999999999999999999", "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"http_port", 1e30, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"nbd_port", -1e30, "ugyldig værdi for nbd_port: skal være mellem 1 og 65535"},
      {"lease_time", " 99999999999999999999 ",
       "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"lease_time", "-99999999999999999999",
       "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"lease_time", 18446744073709551615u, "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"menu_timeout", "-99999999999999999999", "ugyldig værdi for menu_timeout: tallet er for lille"},
      {"menu_timeout", -1e20, "ugyldig værdi for menu_timeout: tallet er for lille"},
      {"lease_time", "1e30", "ugyldig værdi for lease_time: ikke et helt tal"},
      {"lease_time", "--5", "ugyldig værdi for lease_time: ikke et helt tal"},
      // Ports the listeners could not bind, and a wait of no use.
      {"http_port", 0, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"http_port", false, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"http_port", -1, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"http_port", 70000, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"nbd_port", "65536", "ugyldig værdi for nbd_port: skal være mellem 1 og 65535"},
      {"nbd_port", 0, "ugyldig værdi for nbd_port: skal være mellem 1 og 65535"},
      {"menu_timeout", 3601, "ugyldig værdi for menu_timeout: må højst være 3600"},
      {"menu_timeout", 1e18, "ugyldig værdi for menu_timeout: må højst være 3600"},
      {"menu_timeout", 1e20, "ugyldig værdi for menu_timeout: må højst være 3600"},
      // A lease DHCP cannot carry.
      {"lease_time", -1, "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"lease_time", -5, "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"lease_time", 4294967296, "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      // Texts the services would fail on at every datagram or boot.
      {"dhcp_mode", "bogus", "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"dhcp_mode", "", "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"dhcp_mode", "Proxy", "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"dhcp_mode", " full", "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"dhcp_mode", nullptr, "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"dhcp_mode", 1, "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"server_ip", "999.1.1.1", SERVER_IP_REFUSED},
      {"server_ip", "1.2.3", SERVER_IP_REFUSED},
      {"server_ip", "1.2.3.4.5", SERVER_IP_REFUSED},
      {"server_ip", "tekst", SERVER_IP_REFUSED},
      {"server_ip", "pxe.local", SERVER_IP_REFUSED},
      {"server_ip", " 198.18.0.1", SERVER_IP_REFUSED},
      {"server_ip", "198.18.0.01", SERVER_IP_REFUSED},
      {"server_ip", 5, SERVER_IP_REFUSED},
      {"server_ip", Json::array({"198.18.0.1"}), SERVER_IP_REFUSED},
      {"pool_start", "198.18.50",
       "ugyldig værdi for pool_start: skal være tom eller en IPv4-adresse som 192.168.1.100"},
      {"pool_end", " ", "ugyldig værdi for pool_end: skal være tom eller en IPv4-adresse som 192.168.1.200"},
      {"pool_end", "198.18.50.256",
       "ugyldig værdi for pool_end: skal være tom eller en IPv4-adresse som 192.168.1.200"},
      {"router", "gw", "ugyldig værdi for router: skal være tom eller en IPv4-adresse som 192.168.1.1"},
      {"netmask", "255.255.255", NETMASK_REFUSED},
      {"netmask", "255.0.255.0", NETMASK_REFUSED},
      {"netmask", "255.255.255.1", NETMASK_REFUSED},
      {"netmask", "0.255.255.255", NETMASK_REFUSED},
      {"dns", "198.18.0.53, dns.example", DNS_REFUSED},
      {"dns", "198.18.0.53;198.18.0.54", DNS_REFUSED},
      {"dns", "198.18.0.53 198.18.0.54", DNS_REFUSED},
      {"efi_binary", "", EFI_REFUSED},
      {"efi_binary", "snponly", EFI_REFUSED},
      {"efi_binary", ".efi", EFI_REFUSED},
      {"efi_binary", "../snponly.efi", EFI_REFUSED},
      {"efi_binary", "sb/snponly-shim.efi", EFI_REFUSED},
      {"efi_binary", "snp only.efi", EFI_REFUSED},
      {"efi_binary", "snponly.efi\nkernel x", EFI_REFUSED},
      {"efi_binary", std::string(EFI_BINARY_NAME_MAX - 3, 'a') + ".efi", EFI_REFUSED},
      // A boolean is a boolean, a number or one of its texts.
      {"web_remote", "måske", "ugyldig værdi for web_remote: skal være true eller false"},
      {"web_remote", "falsk!", "ugyldig værdi for web_remote: skal være true eller false"},
      {"web_remote", nullptr, "ugyldig værdi for web_remote: skal være true eller false"},
      {"web_remote", Json::array(), "ugyldig værdi for web_remote: skal være true eller false"},
      {"web_remote", Json::array({0}), "ugyldig værdi for web_remote: skal være true eller false"},
      {"web_remote", Json::object(), "ugyldig værdi for web_remote: skal være true eller false"},
      {"secure_boot", "truely", "ugyldig værdi for secure_boot: skal være true eller false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.value.dump());
    TempDir d;
    Config cfg(d.path());
    // A copy made before the update, to show that memory is unchanged afterwards.
    const Json before = cfg.all();
    try {
      cfg.update({{"menu_title", "før"}, {c.key, c.value}});
      ADD_FAILURE() << "accepted";
    } catch (const SettingError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(d / "config.json"));
    EXPECT_EQ(cfg.all(), before);
  }
  // Per-image booleans follow the same rule.
  TempDir d;
  Config cfg(d.path());
  // The title is valid and comes before the bad boolean, yet it must not stay: the image still
  // reads as pure defaults.
  EXPECT_THROW(cfg.set_image("a.iso", {{"title", "t"}, {"enabled", "vist ikke"}}), SettingError);
  EXPECT_EQ(cfg.image("a.iso"), IMAGE_DEFAULTS);
  cfg.set_image("a.iso", {{"enabled", "false"}});
  EXPECT_EQ(cfg.image("a.iso")["enabled"], false);
}

// A save that fails (here: a directory stands where the temporary file is
// written, which stops root as well) leaves the store as it was: the
// change is not in effect in memory either.
TEST(Config, FailedSaveChangesNothing) {
  TempDir d;
  Config cfg(d.path());
  // The store needs a saved state with an image and a default, so that each step below has
  // something it could damage.
  cfg.update({{"default_image", "a.iso"}});
  cfg.set_image("a.iso", {{"title", "A"}});
  const Json before = cfg.all();
  const std::string saved = read_file(d / "config.json");
  std::filesystem::create_directory(d / "config.json.tmp");
  // A file inside makes the directory harder to get rid of: a plain remove fails on a directory
  // that isn't empty, so a save can't clear its way by deleting the leftover first.
  write_file(d / "config.json.tmp" / "keep", "");
  struct Step {
    const char* what;
    // Each step is wrapped in a function so that one loop can make the same checks after calls
    // with different arguments.
    std::function<void()> call;
  };
  const Step steps[] = {
      {"update",
       [&] {
         cfg.update({{"web_remote", true}, {"admin_password", ""}});
       }},
      {"set_image",
       [&] {
         cfg.set_image("a.iso", {{"enabled", false}});
       }},
      {"set_image of a new image",
       [&] {
         cfg.set_image("b.iso", {{"title", "B"}});
       }},
      {"set_image that makes it the default",
       [&] {
         // The third argument makes the image the default, so two settings would change here;
         // neither may.
         cfg.set_image("b.iso", {{"title", "B"}}, true);
       }},
      {"drop_image", [&] { cfg.drop_image("a.iso"); }},
      {"restore_image",
       [&] {
         // The record is written by hand in the form restore_image takes: the image's settings
         // under "stored", and whether it was the default image.
         cfg.restore_image("b.iso", Json{{"stored", {{"title", "B"}}}, {"default", true}});
       }},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    // The failure must reach the caller as an IoError, which tells a failed write from a refused
    // value.
    EXPECT_THROW(st.call(), IoError);
    EXPECT_EQ(cfg.all(), before);
    // The first step tried to turn this on, so a true here would mean that remote access is in
    // effect without having been saved.
    EXPECT_FALSE(cfg.get_bool("web_remote"));
    EXPECT_EQ(read_file(d / "config.json"), saved);
  }
  // With the obstacle gone, the same store saves again: a failed save leaves nothing behind that
  // blocks the next one.
  std::filesystem::remove_all(d / "config.json.tmp");
  cfg.update({{"web_remote", true}});
  EXPECT_TRUE(Config(d.path()).get_bool("web_remote"));
}

// A stored value that the store would refuse falls back to its default,
// with a line that names the key and the file: a port the listener cannot
// bind would stop every start, a wait of 1e20 every menu.
TEST(Config, StoredValuesThatWouldBeRefusedFallBackToTheirDefaults) {
  TempDir d;
  // The file mixes three kinds of value: refused ones that fall back, such as 70000, convertible
  // ones such as "60" and "nej", and the unknown "extra", which is kept untouched.
  write_file(d / "config.json", R"({"http_port": 70000, "nbd_port": "0", "menu_timeout": 1e20,
    "web_remote": "false", "secure_boot": "måske", "lease_time": "60", "menu_title": 5, "extra": [1],
    "images": {"a.iso": {"enabled": "måske", "title": "A"}, "b.iso": {"enabled": "nej"}}})");
  // Must come before the store is opened, as the lines are logged while it loads.
  const int64_t before = testing_support::last_event_id();
  Config cfg(d.path());
  EXPECT_EQ(cfg.get("http_port"), 8080);
  EXPECT_EQ(cfg.get("nbd_port"), 10809);
  EXPECT_EQ(cfg.get("menu_timeout"), 30);
  EXPECT_EQ(cfg.get("secure_boot"), true);
  // Values that convert are kept converted (unknown keys as they are).
  EXPECT_EQ(cfg.get("lease_time"), 60);
  EXPECT_EQ(cfg.get("menu_title"), "5");
  EXPECT_EQ(cfg.get("extra"), Json::array({1}));
  // image fills in what the file leaves out. The refused "enabled" has become true, its default,
  // while the title beside it is kept.
  EXPECT_EQ(cfg.image("a.iso"), (Json{{"title", "A"}, {"enabled", true}, {"method", "auto"}, {"args", ""}}));
  // all shows the stored settings without the image defaults, so b.iso has just its one converted
  // value.
  EXPECT_EQ(cfg.all()["images"]["b.iso"], (Json{{"enabled", false}}));
  const std::string file = (d / "config.json").string();
  // The exact list also shows that converted values are not logged. A refusal inside an image
  // comes after those of the main settings, with the image's name between the path and the
  // message.
  EXPECT_EQ(
      testing_support::logged("APP", before),
      (std::vector<std::string>{
          file + ": ugyldig værdi for http_port: skal være mellem 1 og 65535 – bruger standardværdien 8080",
          file + ": ugyldig værdi for nbd_port: skal være mellem 1 og 65535 – bruger standardværdien 10809",
          file + ": ugyldig værdi for menu_timeout: må højst være 3600 – bruger standardværdien 30",
          file + ": ugyldig værdi for secure_boot: skal være true eller false – bruger standardværdien true",
          file +
              ": a.iso: ugyldig værdi for enabled: skal være true eller false – bruger standardværdien true",
      }));
}

// A hand-edited file with texts the services cannot use starts with the
// defaults in their place, each named in the log, as other refused values.
TEST(Config, StoredTextsTheServicesCannotUseFallBackToTheirDefaults) {
  TempDir d;
  // One good value, pool_end, stands among the bad ones: a refused setting must not pull its
  // neighbours down to their defaults.
  write_file(d / "config.json", R"({"dhcp_mode": "bogus", "server_ip": "999.1.1.1", "pool_start": "x",
    "pool_end": "198.18.50.200", "netmask": "255.0.255.0", "router": "gw", "dns": "a, b", "lease_time": -1,
    "efi_binary": "../x.efi"})");
  const int64_t before = testing_support::last_event_id();
  Config cfg(d.path());
  for (const char* k :
       {"dhcp_mode", "server_ip", "pool_start", "netmask", "router", "dns", "lease_time", "efi_binary"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cfg.get(k), DEFAULTS[k]);
  }
  EXPECT_EQ(cfg.get("pool_end"), "198.18.50.200");
  const std::string file = (d / "config.json").string();
  // The lines follow the order of the built-in settings and not that of the file: server_ip is
  // logged before dhcp_mode although the file has them the other way round. Defaults that are
  // texts are shown in quotes, numbers without.
  EXPECT_EQ(
      testing_support::logged("APP", before),
      (std::vector<std::string>{
          file + ": " + SERVER_IP_REFUSED + " – bruger standardværdien \"\"",
          file + ": ugyldig værdi for dhcp_mode: skal være off, proxy eller full – bruger standardværdien "
                 "\"proxy\"",
          file + ": ugyldig værdi for pool_start: skal være tom eller en IPv4-adresse som 192.168.1.100 – "
                 "bruger standardværdien \"\"",
          file + ": " + NETMASK_REFUSED + " – bruger standardværdien \"255.255.255.0\"",
          file + ": ugyldig værdi for router: skal være tom eller en IPv4-adresse som 192.168.1.1 – bruger "
                 "standardværdien \"\"",
          file + ": " + DNS_REFUSED + " – bruger standardværdien \"\"",
          file + ": ugyldig værdi for lease_time: skal være mellem 0 og 4294967295 – bruger standardværdien "
                 "3600",
          file + ": " + EFI_REFUSED + " – bruger standardværdien \"snponly.efi\"",
      }));
}

// Booleans stored as texts are booleans once loaded: every reader (the
// state answer, the web page's checkbox) sees false, never the text "false",
// which a script takes for true.
TEST(Config, StoredBooleanTextsLoadAsBooleans) {
  // Each text is tried in two main settings with opposite defaults, secure_boot true and
  // web_remote false. A value that merely fell back to its default would therefore be wrong in one
  // of them.
  struct Case {
    const char* text;
    bool value;
  };
  const Case cases[] = {{"false", false}, {"nej", false}, {" Off ", false}, {"", false},
                        {"0", false},     {"ja", true},   {"TRUE", true},   {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir d;
    // Made a Json value once, so the three places in the file below get the same text.
    const Json text = c.text;
    write_file(d / "config.json", Json{{"web_remote", text},
                                       {"secure_boot", text},
                                       {"images", {{"a.iso", {{"enabled", text}, {"title", 7}}}}}}
                                      .dump());
    Config cfg(d.path());
    const Json all = cfg.all();
    EXPECT_EQ(all["web_remote"], Json(c.value));
    // A separate check of the type, which gives a clearer failure than the comparison above when
    // the text was left as it is.
    EXPECT_TRUE(all["web_remote"].is_boolean());
    EXPECT_EQ(all["secure_boot"], Json(c.value));
    // The title 7 turns into "7" on loading: settings of an image are converted by type just as
    // the main ones are.
    EXPECT_EQ(all["images"]["a.iso"], (Json{{"enabled", c.value}, {"title", "7"}}));
    EXPECT_EQ(cfg.image("a.iso")["enabled"], Json(c.value));
  }
}

// One port cannot serve both listeners: a change that makes them equal is
// refused, whichever of the two it names, and saves nothing.
TEST(Config, HttpAndNbdPortsMustDiffer) {
  struct Case {
    Json changes;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {{{"nbd_port", 8080}}, "ugyldig værdi for nbd_port: HTTP-porten og NBD-porten skal være forskellige"},
      {{{"http_port", "10809"}},
       "ugyldig værdi for http_port: HTTP-porten og NBD-porten skal være forskellige"},
      {{{"http_port", 9000}, {"nbd_port", 9000}},
       "ugyldig værdi for nbd_port: HTTP-porten og NBD-porten skal være forskellige"},
      {{{"http_port", 10809}, {"nbd_port", 8080}}, ""},
      {{{"menu_title", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    TempDir d;
    Config cfg(d.path());
    const Json before = cfg.all();
    // An empty error text has its end mark as first character, which counts as false and picks the
    // branch for accepted changes.
    if (*c.error) {
      try {
        cfg.update(c.changes);
        ADD_FAILURE() << "accepted";
      } catch (const SettingError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_EQ(cfg.all(), before);
      EXPECT_FALSE(std::filesystem::exists(d / "config.json"));
    } else {
      EXPECT_NO_THROW(cfg.update(c.changes));
      // Holds for the row that swaps the ports and for the one that changes neither.
      EXPECT_NE(cfg.get_int("http_port"), cfg.get_int("nbd_port"));
    }
  }
}

TEST(Config, UpdateIgnoresImagesAndUnknownKeysButStillSaves) {
  TempDir d;
  Config cfg(d.path());
  // Image settings go in through set_image; sent here they are passed over just like an unknown
  // key, without an error. The save still takes place, so the file appears with nothing but
  // defaults.
  cfg.update({{"images", {{"x.iso", {{"title", "t"}}}}}, {"bogus", 1}});
  EXPECT_TRUE(std::filesystem::exists(d / "config.json"));
  EXPECT_EQ(cfg.all(), DEFAULTS);
}

TEST(Config, PerImageSettings) {
  TempDir d;
  Config cfg(d.path());
  // Asking for an image the store has no settings for gives the defaults and does not throw,
  // unlike get with an unknown key.
  EXPECT_EQ(cfg.image("none.iso"), IMAGE_DEFAULTS);
  // 0 is converted to false and the unknown "colour" is dropped, so one entry remains. The stored
  // settings hold just what was set, and image adds the defaults on reading.
  cfg.set_image("a.iso", {{"enabled", 0}, {"colour", "red"}});
  EXPECT_EQ(cfg.all()["images"]["a.iso"], Json({{"enabled", false}}));
  Json merged = cfg.image("a.iso");
  EXPECT_EQ(merged, Json({{"title", ""}, {"enabled", false}, {"method", "auto"}, {"args", ""}}));
  // The caller's copy is its own.
  merged["title"] = "changed";
  EXPECT_EQ(cfg.image("a.iso")["title"], "");

  cfg.update({{"default_image", "a.iso"}});
  // Dropping an image without settings is allowed, and it leaves the default alone because that
  // names another image.
  cfg.drop_image("b.iso");
  EXPECT_EQ(cfg.get("default_image"), "a.iso");
  // The record returned holds what restore_image needs, both the settings and the fact that the
  // image was the default. Dropping the default image empties default_image, so that it doesn't
  // point at an image that is gone.
  const Json dropped = cfg.drop_image("a.iso");
  EXPECT_EQ(cfg.get("default_image"), "");
  EXPECT_FALSE(cfg.all()["images"].contains("a.iso"));
  // What a deletion that could not remove the file puts back.
  cfg.restore_image("a.iso", dropped);
  EXPECT_EQ(cfg.get("default_image"), "a.iso");
  EXPECT_EQ(cfg.all()["images"]["a.iso"], Json({{"enabled", false}}));
  // An image's settings and the default image change in one step.
  cfg.set_image("b.iso", {{"title", "B"}}, true);
  EXPECT_EQ(cfg.get("default_image"), "b.iso");
  // False as third argument empties default_image, even though it named b.iso at this point and
  // not the image being set. The empty object changes no setting of a.iso.
  cfg.set_image("a.iso", Json::object(), false);
  EXPECT_EQ(cfg.get("default_image"), "");
}

TEST(Config, BaseUrlAndServerIp) {
  TempDir d;
  Config cfg(d.path());
  // 80 is the standard port of HTTP, so it is left out of the address; another port must be
  // written.
  cfg.update({{"server_ip", "198.18.0.1"}, {"http_port", 80}});
  EXPECT_EQ(cfg.base_url(), "http://198.18.0.1");
  cfg.update({{"http_port", 8080}});
  EXPECT_EQ(cfg.base_url(), "http://198.18.0.1:8080");
}

// The address functions in network namespaces made for the test, where the
// routes and addresses are known: one with no network at all, one with two
// addresses and a default route from the second, and two without a route.
TEST(Config, AddressesFollowTheRoutesOfTheMachine) {
  // Each row runs in a child process, because entering a new network namespace changes the process
  // that does it and the test program must keep its own. The child sends its answers back through
  // a pipe. Making the namespaces and the interfaces needs privileges, and the ip command must be
  // installed.
  struct Row {
    const char* setup;  // shell commands run inside the new namespace
    // The address expected from server_ip when no server_ip is set. With two addresses and no
    // default route there is nothing to choose by, so the loopback address is expected.
    const char* guessed;
    const char* listed;  // local_ips() joined with ","
  };
  const Row rows[] = {
      {"true", "127.0.0.1", ""},
      {"ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
       "ip link set v1 up && ip addr add 198.18.7.9/24 dev v0 && ip addr add 198.18.7.10/24 dev v0 && "
       "ip route add default via 198.18.7.1 src 198.18.7.10",
       "198.18.7.10", "198.18.7.10,198.18.7.9"},
      // No default route: the one address of the interface, which its
      // clients still reach; of two, none is chosen.
      {"ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
       "ip addr add 198.18.7.9/24 dev v0",
       "198.18.7.9", "198.18.7.9"},
      {"ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
       "ip addr add 198.18.7.9/24 dev v0 && ip addr add 198.18.7.10/24 dev v0",
       "127.0.0.1", "198.18.7.10,198.18.7.9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setup);
    int fds[2];
    // The pipe must exist before the fork, so that both processes hold its ends.
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child leaves through _exit on each path below, so it never returns into the test
    // framework and runs the remaining tests a second time.
    if (pid == 0) {
      ::close(fds[0]);
      // Its own host name too, one that names only the loopback address,
      // so the name look-up adds nothing and asks no resolver.
      if (::unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0 || ::sethostname("localhost", 9) != 0) _exit(3);
      // Leaves with 4 when a set-up command fails, and with 3 when the namespace or host name
      // could not be made. The parent prints the raw wait status, where the exit code stands 8
      // bits up: 3 shows as 768 and 4 as 1024.
      if (std::system(row.setup) != 0) _exit(4);
      TempDir d;
      Config cfg(d.path());
      std::string out = cfg.server_ip() + "|" + cfg.base_url() + "|";
      bool first = true;
      for (const auto& ip : local_ips()) out += (first ? "" : ",") + ip, first = false;
      // The result is not examined here: a write that fails or falls short shows up as a
      // difference in the parent's comparison.
      [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
      _exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // Reads until the end of the pipe, which comes once all writing ends are closed. The parent
    // must therefore close its own copy first, or it would wait here forever after the child has
    // gone.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Checked before the text, so that a failed set-up is told as such and not as a wrong address.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "namespace set-up failed: " << st;
    EXPECT_EQ(got, std::string(row.guessed) + "|http://" + row.guessed + ":8080|" + row.listed);
  }
}

TEST(Config, ConcurrentUpdatesNeverTearTheFile) {
  TempDir d;
  Config cfg(d.path());
  std::vector<std::thread> threads;
  // Each thread has its own t by copy, as the loop goes on counting while the threads run. The
  // values are 0 to 24, 100 to 124, 200 to 224 and 300 to 324, all within the limit of 3600. That
  // matters because a refused value would throw inside a thread and end the whole program.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) cfg.update({{"menu_timeout", t * 100 + i}});
    });
  for (auto& th : threads) th.join();
  // Parsing alone shows that the file is whole, as mixed or cut-off writes would not be valid
  // JSON.
  Json saved = Json::parse(read_file(d / "config.json"));
  // Which thread comes last is not known, so the file is compared with memory and not with a fixed
  // number. They agree if changing a setting and saving it are one step to the other threads.
  EXPECT_EQ(saved["menu_timeout"], cfg.get("menu_timeout"));
}
