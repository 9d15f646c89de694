// The management API over real HTTP, on a server with the program's route
// table and the real library: the state answer, the event log, name checks,
// settings changes with their restarts and share preparations, per-image
// settings, deletion, the buttons, unknown calls and forged requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "app.h"
#include "config.h"
#include "library_services.h"
#include "log.h"
#include "log_support.h"
#include "platform/net.h"
#include "share.h"
#include "support.h"

using vardeen::Json;
namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::call;
using ts::Client;
using ts::error_json;
using ts::JsonAnswer;
using ts::keys_of;
using ts::RunningServer;

namespace {

// Expected error bodies, compared whole as JSON, so an extra key in the answer fails a test as
// much as a changed text does.
const Json UNKNOWN_CALL = error_json("Ukendt API-kald");
const Json UNKNOWN_IMAGE = error_json("Ukendt billede");
const Json FORGED = error_json("Forespørgslen kommer fra en anden side og er afvist");
// Stands in the state answer for a password that is set, and posted back it means "keep what is
// stored". The match is exact: "********x" is taken as a new password.
const std::string MASK = "********";
const char* const SERVER_IP_REFUSED =
    "ugyldig værdi for server_ip: skal være tom (find automatisk) eller en IPv4-adresse som 192.168.1.10";

// The messages of every event after `since`, each as "{src} {msg}".
std::vector<std::string> events_after(int64_t since) {
  // The source stays in each text so that lines of different sources can be compared by position,
  // which ts::logged, asked for one source, does not offer.
  std::vector<std::string> out;
  for (const auto& e : vardeen::events_since(since)) out.push_back(e.src + " " + e.msg);
  return out;
}

// Where `line` stands among `lines`, or -1.
long position(const std::vector<std::string>& lines, const std::string& line) {
  // The first match counts. The result is signed so that -1 can mean absent; callers check for >=
  // 0 before they compare two positions, since -1 would otherwise pass as "earlier".
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : long(it - lines.begin());
}

// GoogleTest builds a new fixture object for each test, so each one gets its own running server
// and nothing stored in one test reaches the next. Within a test the settings do persist, and
// several case tables below rely on that.
class ApiTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT has ended the test body early. It comes before the fixture's
  // members are destroyed, so the server is still up when the hook is cleared.
  void TearDown() override { vardeen::_set_free_space_hook({}); }

  uint16_t port() const { return srv.port(); }
  // The live settings object the server answers from. Tests change it directly to set a starting
  // point without going through the API, and read it to see what a request really stored.
  vardeen::Config& cfg() { return srv.app->cfg; }
  void put_image(const std::string& name, const std::string& bytes) {
    ts::write_file(srv.images() / name, bytes);
  }
  std::string config_file() { return fs::exists(cfg().path) ? ts::read_file(cfg().path) : "<none>"; }
  JsonAnswer post_settings(const Json& body) { return call(port(), "POST", "/api/settings", body.dump()); }
  // Returns a copy, taken before the temporary answer it is read from is destroyed.
  Json state_settings() { return call(port(), "GET", "/api/state").json["settings"]; }

  RunningServer srv;
};

// ---------------------------------------------------------------- state

TEST_F(ApiTest, StateDescribesTheWholeServer) {
  // The value does not fit in 32 bits, so a figure narrowed on its way to the answer would not
  // match the check on "free" below. The object must live past the request, because its destructor
  // removes the hook.
  ts::FreeSpace free(987654321012);
  // Written in reverse name order, while the answer must list a.iso first, so the order checked
  // below does not follow from the order of creation.
  put_image("b.img", "raw disk");
  put_image("a.iso", ts::windows_iso());
  // "hemmelig" is also the tail of "auto-hemmelig", so the one search of the whole body further
  // down finds either of these two passwords if it leaks.
  cfg().update({{"admin_password", "hemmelig"},
                {"smb_password", "delt"},
                {"smb_auto_user", "PC\\VardeenPXE"},
                {"smb_auto_password", "auto-hemmelig"}});

  auto a = call(port(), "GET", "/api/state");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw.header("Content-Type"), "application/json; charset=utf-8");
  const Json& s = a.json;
  // The list is compared in order, so moving a key fails here just as adding or dropping one does.
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"images", "settings", "binaries", "services", "base_url", "server_ip",
                                      "ips", "free", "images_dir", "platform", "smb_status", "local"}));

  // An ASSERT, because the lines below index both entries and would have nothing to read if one
  // were missing.
  ASSERT_EQ(s["images"].size(), 2u);
  EXPECT_EQ(s["images"][0], srv.app->library().info("a.iso"));
  EXPECT_EQ(s["images"][0]["profile"]["os"], "windows");
  EXPECT_EQ(s["images"][1]["name"], "b.img");

  // Every setting but the per-image ones and the automatic share password,
  // in the stored order; the passwords masked.
  std::vector<std::string> want_keys;
  // The expected list is derived from the defaults, so a newly added setting must show up in the
  // answer without this test being edited. The "images" key is left out because images have their
  // own list at the top level.
  for (auto& [k, v] : vardeen::DEFAULTS.items())
    if (k != "images" && k != "smb_auto_password") want_keys.push_back(k);
  EXPECT_EQ(keys_of(s["settings"]), want_keys);
  EXPECT_EQ(s["settings"]["admin_password"], MASK);
  EXPECT_EQ(s["settings"]["smb_password"], MASK);
  // The automatic user name is shown in clear; of that pair only the password is withheld, and its
  // key is missing altogether rather than masked.
  EXPECT_EQ(s["settings"]["smb_auto_user"], "PC\\VardeenPXE");
  EXPECT_EQ(s["settings"]["http_port"], 8080);
  EXPECT_EQ(s["settings"]["menu_title"], "Vardeen");
  // Looks for the value, not the key, so the automatic password turning up under any other setting
  // would be caught as well.
  EXPECT_EQ(s["settings"].dump().find("auto-hemmelig"), std::string::npos);
  EXPECT_EQ(a.raw.body.find("hemmelig"), std::string::npos);
  // Masking works on a copy.
  EXPECT_EQ(cfg().get_text("admin_password"), "hemmelig");
  // Leaving the key out of the answer must not remove it from the stored settings.
  EXPECT_EQ(cfg().get_text("smb_auto_password"), "auto-hemmelig");

  EXPECT_EQ(s["binaries"], srv.app->library().fetcher.binaries());
  // This App has no network services of its own.
  EXPECT_EQ(
      s["services"],
      (Json{{"dhcp", "stoppet"}, {"tftp", "stoppet"}, {"nbd", "stoppet"}, {"http", "aktiv på port 8080"}}));
  EXPECT_EQ(s["base_url"], cfg().base_url());
  EXPECT_EQ(s["server_ip"], cfg().server_ip());
  // Starts as an explicit empty array: with no local address the answer is expected to be [], and
  // a default-made value would be null and not equal to it.
  Json ips = Json::array();
  for (auto& ip : vardeen::local_ips()) ips.push_back(ip);
  EXPECT_EQ(s["ips"], ips);
  EXPECT_EQ(s["free"], 987654321012u);
  EXPECT_EQ(s["images_dir"], fs::absolute(srv.images()).string());
  EXPECT_EQ(s["platform"], "posix");
  // No share preparation has been started in this test, so the status is still the initial text.
  EXPECT_EQ(s["smb_status"], vardeen::SHARE_STATUS_INITIAL);
  EXPECT_EQ(s["local"], true);

  // An empty password is shown as empty, not masked, which lets a client tell "not set" from "set
  // but hidden". The automatic password is still stored at this point, and its key must stay out
  // of the answer all the same.
  cfg().update({{"admin_password", ""}, {"smb_password", ""}});
  Json cleared = state_settings();
  EXPECT_EQ(cleared["admin_password"], "");
  EXPECT_EQ(cleared["smb_password"], "");
  EXPECT_FALSE(cleared.contains("smb_auto_password"));
}

TEST_F(ApiTest, StateTellsLocalFromRemoteClients) {
  // Without this the second client would get 403 instead of a state answer, as
  // BooleanTextsDecideRemoteAccess shows for the same address.
  cfg().update({{"web_remote", true}});
  EXPECT_EQ(call(port(), "GET", "/api/state", "", "127.0.0.1").json["local"], true);
  auto remote = call(port(), "GET", "/api/state", "", "127.0.0.2");
  ASSERT_EQ(remote.status, 200);
  EXPECT_EQ(remote.json["local"], false);
}

// ---------------------------------------------------------------- events

TEST_F(ApiTest, EventsSinceAnId) {
  vardeen::log("TEST", "første");
  // Each id is read right after its own log call, so `first` names the event "første" and `newest`
  // the event "anden".
  const int64_t first = ts::last_event_id();
  vardeen::log("TEST", "anden");
  const int64_t newest = ts::last_event_id();

  // Built before the requests, from the same log. The answers can equal it only if serving GET
  // /api/events logs nothing itself.
  Json ring = Json::array();
  for (const auto& e : vardeen::events_since(0)) ring.push_back(vardeen::to_json(e));
  auto all = call(port(), "GET", "/api/events");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.json, ring);
  EXPECT_EQ(keys_of(all.json.back()), (std::vector<std::string>{"id", "t", "src", "msg"}));
  EXPECT_EQ(all.json.back()["msg"], "anden");
  // A missing "since" and since=0 mean the same: every event still held.
  EXPECT_EQ(call(port(), "GET", "/api/events?since=0").json, ring);

  // The id is exclusive: asking since the first event gives only the second, so a client can pass
  // the last id it saw without getting that event twice.
  auto one = call(port(), "GET", "/api/events?since=" + std::to_string(first));
  ASSERT_EQ(one.json.size(), 1u);
  EXPECT_EQ(one.json[0]["id"], newest);
  EXPECT_EQ(one.json[0]["src"], "TEST");
  EXPECT_EQ(one.json[0]["msg"], "anden");
  // With nothing newer the answer is an empty array, not null and not an error.
  EXPECT_EQ(call(port(), "GET", "/api/events?since=" + std::to_string(newest)).json, Json::array());

  // "abc" has no number at all. "1.5" begins with one, so a parser that stopped at the first
  // character it could not use would take it for 1; the whole text has to be an integer.
  for (const char* since : {"abc", "1.5"}) {
    SCOPED_TRACE(since);
    const int64_t mark = ts::last_event_id();
    auto bad = call(port(), "GET", std::string("/api/events?since=") + since);
    EXPECT_EQ(bad.status, 500);
    ASSERT_TRUE(bad.json.contains("error"));
    const std::string error = bad.json["error"];
    EXPECT_FALSE(error.empty());
    // Exactly one line is logged, with the same text as the answer, and it names the path without
    // the query string.
    EXPECT_EQ(ts::logged("HTTP", mark), std::vector<std::string>{"fejl i GET /api/events: " + error});
  }
}

// ---------------------------------------------------------------- check

TEST_F(ApiTest, CheckGivesTheSafeNameAndWhetherItExists) {
  // Stored under the name the first two cases should arrive at; "exists" is about that cleaned
  // name, not about the spelling in the query.
  put_image("Ubuntu_24.04.iso", ts::ubuntu_iso());
  struct Case {
    const char* query;
    int status;
    Json answer;
  };
  const Json refused = error_json("Kun .iso, .img og .efi kan uploades");
  // The name is decoded, cut to its last path part, and cleaned. "C%3A%5Cisos%5Cny+disk.img" is
  // C:\isos\ny disk.img; the part after the last backslash is "ny disk.img", and the space becomes
  // an underscore. The extension is put in lower case, as .ISO and .EFI show. ".iso" is refused
  // because nothing stands before the extension, and a missing name is refused like an empty one.
  const Case cases[] = {
      {"?name=Ubuntu%2024.04.ISO", 200, {{"name", "Ubuntu_24.04.iso"}, {"exists", true}}},
      {"?name=Ubuntu_24.04.iso", 200, {{"name", "Ubuntu_24.04.iso"}, {"exists", true}}},
      {"?name=C%3A%5Cisos%5Cny+disk.img", 200, {{"name", "ny_disk.img"}, {"exists", false}}},
      {"?name=../../boot.EFI", 200, {{"name", "boot.efi"}, {"exists", false}}},
      {"?name=film.mkv", 400, refused},
      {"?name=.iso", 400, refused},
      {"?name=", 400, refused},
      {"", 400, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = call(port(), "GET", std::string("/api/check") + c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json, c.answer);
  }
}

// ---------------------------------------------------------------- settings

TEST_F(ApiTest, SettingsKeepMaskedPasswordsAndChangeTheRest) {
  cfg().update({{"admin_password", "gammel"}, {"smb_password", "gammel-deling"}});
  // `admin` and `smb` are the passwords expected in the settings after the request, not the ones
  // sent.
  struct Case {
    Json body;
    const char* admin;  // stored afterwards
    const char* smb;
  };
  // The cases build on each other. The second stores "ny" as admin password, so the third, which
  // sends the mask, must still find "ny". The last sends the mask for a password that is already
  // empty: it has to stay empty, and the asterisks must not be stored as a password.
  const Case cases[] = {
      {{{"admin_password", MASK}, {"smb_password", MASK}}, "gammel", "gammel-deling"},
      {{{"admin_password", "ny"}, {"smb_password", MASK}}, "ny", "gammel-deling"},
      {{{"admin_password", MASK}, {"smb_password", "ny-deling"}}, "ny", "ny-deling"},
      {{{"admin_password", MASK + "x"}}, "********x", "ny-deling"},
      {{{"admin_password", ""}}, "", "ny-deling"},
      {{{"admin_password", MASK}, {"smb_password", ""}}, "", ""},
      {{{"smb_password", MASK}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = post_settings(c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json, (Json{{"ok", true}, {"restart_needed", false}}));
    EXPECT_EQ(cfg().get_text("admin_password"), c.admin);
    EXPECT_EQ(cfg().get_text("smb_password"), c.smb);
    Json shown = state_settings();
    // `*c.admin` is the first character, so it is false just for the empty text. The mask has a
    // fixed length: the nine characters of "********x" are shown as eight asterisks too.
    EXPECT_EQ(shown["admin_password"], *c.admin ? MASK : "");
    EXPECT_EQ(shown["smb_password"], *c.smb ? MASK : "");
  }
}

TEST_F(ApiTest, SettingsRestartDhcpAndTftpOnlyForAddressOrMode) {
  struct Case {
    Json body;
    bool restart;
  };
  const Case cases[] = {
      {{{"server_ip", ""}}, false},
      {{{"server_ip", "127.0.0.9"}}, true},
      {{{"server_ip", "127.0.0.9"}, {"menu_title", "Ny"}}, false},
      {{{"dhcp_mode", "proxy"}}, false},
      {{{"dhcp_mode", "off"}}, true},
      {{{"dhcp_mode", "off"}, {"server_ip", "127.0.0.9"}}, false},
      {{{"http_port", 8081}, {"lease_time", "60"}}, false},
      {{{"server_ip", ""}, {"dhcp_mode", "full"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Taken before the request, so lines from earlier cases cannot satisfy or spoil this one.
    const int64_t mark = ts::last_event_id();
    auto a = post_settings(c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json["ok"], true);
    // Read at once, without polling: both lines have to be logged before the answer goes out.
    auto lines = events_after(mark);
    long restart = position(lines, "APP genstarter DHCP og TFTP");
    long saved = position(lines, "WEB indstillinger gemt");
    ASSERT_GE(saved, 0);
    if (c.restart) {
      // Guards the comparison after it: a missing restart line gives -1, which would count as
      // earlier than the saved line.
      ASSERT_GE(restart, 0);
      EXPECT_LT(restart, saved);
    } else {
      EXPECT_EQ(restart, -1);
    }
  }
  // The values the last case and the "60" case left behind; the lease time was sent as text and
  // reads back as a number.
  EXPECT_EQ(cfg().get_text("server_ip"), "");
  EXPECT_EQ(cfg().get_text("dhcp_mode"), "full");
  EXPECT_EQ(cfg().get_int("lease_time"), 60);
}

// A full-mode network the services can use is saved as given.
TEST_F(ApiTest, UsableNetworkSettingsAreSaved) {
  const Json body = {{"dhcp_mode", "full"},
                     {"server_ip", "127.0.0.9"},
                     {"pool_start", "198.18.50.100"},
                     {"pool_end", "198.18.50.200"},
                     {"netmask", "255.255.255.0"},
                     {"router", "198.18.50.1"},
                     {"dns", "198.18.0.53, 198.18.0.54"},
                     {"lease_time", 86400},
                     {"efi_binary", "ipxe.efi"}};
  auto a = post_settings(body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["ok"], true);
  Json shown = state_settings();
  // Each value must come back unchanged from both the state answer and the settings, including its
  // type and, for "dns", the comma and space between the addresses.
  for (const auto& [k, v] : body.items()) {
    SCOPED_TRACE(k);
    EXPECT_EQ(shown[k], v);
    EXPECT_EQ(cfg().get(k), v);
  }
  // And cleared again: empty means none (guessed, for the address).
  a = post_settings(
      {{"server_ip", ""}, {"router", ""}, {"dns", ""}, {"pool_start", ""}, {"dhcp_mode", "off"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(cfg().get("router"), "");
  EXPECT_EQ(cfg().get("dhcp_mode"), "off");
}

// Checks that "restart_needed" compares a port in the request with the port in use since start,
// not with the previously stored one.
TEST_F(ApiTest, SettingsTellWhenAPortNeedsARestart) {
  // The listener was opened for the port of the settings at start (8080),
  // whatever port this test server really took.
  struct Case {
    Json body;
    bool restart_needed;
    int64_t shown_port;
  };
  // Saving 8081 needs a restart, and so does sending "8081" again, although nothing changes in the
  // settings then. A body without a port says false even while 8081 is stored. Going back to 8080
  // needs none, because that is what the listener was opened for. In the case with both ports,
  // 10810 alone makes the answer true. Ports sent as text are judged like numbers.
  const Case cases[] = {
      {{{"http_port", 8081}}, true, 8081},
      {{{"menu_title", "x"}}, false, 8081},
      {{{"http_port", "8081"}}, true, 8081},
      {{{"http_port", 8080}}, false, 8080},
      {{{"http_port", "8080"}}, false, 8080},
      {Json::object(), false, 8080},
      // The NBD server, too, keeps the port it was started on (10809).
      {{{"nbd_port", 10900}}, true, 8080},
      {{{"menu_title", "y"}}, false, 8080},
      {{{"nbd_port", "10809"}}, false, 8080},
      {{{"http_port", 8080}, {"nbd_port", 10810}}, true, 8080},
      {{{"nbd_port", 10809}}, false, 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // One client for both requests, unlike call(), which connects anew each time: the state is
    // read over the very connection that saved the port.
    Client client(port());
    std::string body = c.body.dump();
    auto a = ts::as_json(client.request("POST", "/api/settings",
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
    EXPECT_EQ(a.json, (Json{{"ok", true}, {"restart_needed", c.restart_needed}}));
    // The same listener goes on answering, and shows the saved port.
    auto state = ts::as_json(client.request("GET", "/api/state"));
    ASSERT_EQ(state.status, 200);
    // The status text follows the saved setting, so it says 8081 even though the listener has not
    // moved.
    EXPECT_EQ(state.json["services"]["http"], "aktiv på port " + std::to_string(c.shown_port));
  }
}

TEST_F(ApiTest, EmptySettingsMapIsSaved) {
  // A new server has not written its settings file, so the file found at the end must come from
  // these requests.
  ASSERT_FALSE(fs::exists(cfg().path));
  const int64_t mark = ts::last_event_id();
  // A request with no body at all is treated like an empty map. Both are saved, with one log line
  // each, although they change no value.
  for (const char* body : {"{}", ""}) {
    SCOPED_TRACE(body);
    auto a = call(port(), "POST", "/api/settings", body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json, (Json{{"ok", true}, {"restart_needed", false}}));
  }
  EXPECT_TRUE(fs::exists(cfg().path));
  EXPECT_EQ(ts::logged("WEB", mark), (std::vector<std::string>{"indstillinger gemt", "indstillinger gemt"}));
}

TEST_F(ApiTest, SettingsIgnoreImagesAndUnknownKeys) {
  put_image("x.iso", "x");
  cfg().set_image("x.iso", {{"title", "Behold"}});
  const std::string before = config_file();
  // Neither key is an error: the request is answered as a success and the two are dropped.
  // Per-image settings change through /api/images/ instead.
  auto a = post_settings({{"images", {{"x.iso", {{"title", "Overtaget"}}}}}, {"ukendt", 1}});
  EXPECT_EQ(a.json, (Json{{"ok", true}, {"restart_needed", false}}));
  // The file is compared as a whole, so an unknown key that was quietly stored would be noticed
  // even if the state answer hid it.
  EXPECT_EQ(config_file(), before);
  EXPECT_EQ(cfg().image("x.iso")["title"], "Behold");
  EXPECT_FALSE(state_settings().contains("ukendt"));
}

TEST_F(ApiTest, RefusedSettingsChangeNothing) {
  cfg().update({{"menu_title", "Før"}, {"admin_password", "gammel"}});
  const std::string before = config_file();
  // Gives well-formed JSON of any depth, for instance [[]] for 2, so that the refusal can come
  // only from the nesting and not from a syntax error.
  auto deep = [](int levels) {
    return "{\"menu_title\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Case {
    std::string body;
    int status;         // 400: a value refused; 500: a body that is no settings map
    const char* error;  // the whole error text; "" for any
  };
  // Several bodies put a good "menu_title" before the bad value: the whole request must be
  // refused, not applied up to the fault. Where both ports would be equal, the error names the key
  // that was sent. Positions in the JSON errors count from 1: the body ending after "Efter" is 22
  // characters long and fails at 23, one past its end, and {menu_title: 1} fails at the m in place
  // 2.
  const Case cases[] = {
      {"{\"http_port\": \"abc\"}", 400, "ugyldig værdi for http_port: ikke et helt tal"},
      {"{\"menu_title\": \"Efter\", \"admin_password\": \"ny\", \"lease_time\": []}", 400,
       "ugyldig værdi for lease_time: ikke et helt tal"},
      {"{\"menu_timeout\": null}", 400, "ugyldig værdi for menu_timeout: ikke et helt tal"},
      // Whole numbers, but too large: told as outside the range.
      {"{\"http_port\": 1e30}", 400, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"{\"http_port\": \"99999999999999999999\"}", 400,
       "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"{\"lease_time\": 1e30}", 400, "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      // Ports that would stop the next start, and a wait that would stop every menu.
      {"{\"http_port\": 70000}", 400, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"{\"http_port\": -1}", 400, "ugyldig værdi for http_port: skal være mellem 1 og 65535"},
      {"{\"menu_title\": \"Efter\", \"nbd_port\": 0}", 400,
       "ugyldig værdi for nbd_port: skal være mellem 1 og 65535"},
      {"{\"menu_timeout\": 1e20}", 400, "ugyldig værdi for menu_timeout: må højst være 3600"},
      // One port for both listeners would stop the next start of NBD.
      {"{\"menu_title\": \"Efter\", \"nbd_port\": " + std::to_string(cfg().get_int("http_port")) + "}", 400,
       "ugyldig værdi for nbd_port: HTTP-porten og NBD-porten skal være forskellige"},
      {"{\"http_port\": " + std::to_string(cfg().get_int("nbd_port")) + "}", 400,
       "ugyldig værdi for http_port: HTTP-porten og NBD-porten skal være forskellige"},
      {"{\"menu_timeout\": 86400}", 400, "ugyldig værdi for menu_timeout: må højst være 3600"},
      // Values DHCP and the boot routes could not use, refused before any restart.
      {"{\"dhcp_mode\": \"bogus\"}", 400, "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"{\"menu_title\": \"Efter\", \"dhcp_mode\": \"Full\"}", 400,
       "ugyldig værdi for dhcp_mode: skal være off, proxy eller full"},
      {"{\"server_ip\": \"999.1.1.1\"}", 400, SERVER_IP_REFUSED},
      {"{\"server_ip\": \"1.2.3\"}", 400, SERVER_IP_REFUSED},
      {"{\"server_ip\": \"min-server\"}", 400, SERVER_IP_REFUSED},
      {"{\"dhcp_mode\": \"full\", \"server_ip\": \"198.18.0.300\"}", 400, SERVER_IP_REFUSED},
      {"{\"pool_start\": \"198.18.50\"}", 400,
       "ugyldig værdi for pool_start: skal være tom eller en IPv4-adresse som 192.168.1.100"},
      {"{\"pool_end\": \"slut\"}", 400,
       "ugyldig værdi for pool_end: skal være tom eller en IPv4-adresse som 192.168.1.200"},
      {"{\"netmask\": \"255.0.255.0\"}", 400,
       "ugyldig værdi for netmask: skal være tom eller en netmaske som 255.255.255.0"},
      {"{\"router\": \"gw\"}", 400,
       "ugyldig værdi for router: skal være tom eller en IPv4-adresse som 192.168.1.1"},
      {"{\"dns\": \"198.18.0.53, dns.example\"}", 400,
       "ugyldig værdi for dns: skal være tom eller IPv4-adresser adskilt af komma, som 192.168.1.1, 1.1.1.1"},
      {"{\"lease_time\": -1}", 400, "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"{\"lease_time\": 4294967296}", 400, "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"{\"efi_binary\": \"../../config.json\"}", 400,
       "ugyldig værdi for efi_binary: skal være navnet på et EFI-bootprogram, som snponly.efi"},
      // A text that is no boolean opens nothing.
      {"{\"web_remote\": \"måske\"}", 400, "ugyldig værdi for web_remote: skal være true eller false"},
      {"{\"menu_title\": \"Efter\", \"web_remote\": [true]}", 400,
       "ugyldig værdi for web_remote: skal være true eller false"},
      {"[{\"menu_title\": \"Efter\"}]", 500, ""},
      {"\"menu_title\"", 500, ""},
      {"null", 500, ""},
      {"{\"menu_title\": \"Efter\"", 500, "ugyldig JSON ved tegn 23"},
      {"{menu_title: 1}", 500, "ugyldig JSON ved tegn 2"},
      // Nothing of a body that does not parse reaches the answer or the log.
      {"{\"admin_password\": \"Sup3rS3cret", 500, "ugyldig JSON ved tegn 32"},
      {"{\"smb_password\": Sup3rS3cret}", 500, "ugyldig JSON ved tegn 18"},
      {deep(200), 500, "JSON er for dybt indlejret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case reads only its own log lines, since a 500 must log exactly one HTTP line and a 400
    // none.
    const int64_t mark = ts::last_event_id();
    auto a = call(port(), "POST", "/api/settings", c.body);
    EXPECT_EQ(a.status, c.status);
    ASSERT_TRUE(a.json.contains("error"));
    const std::string error = a.json["error"];
    EXPECT_FALSE(error.empty());
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
    // A refused value is the client's to mend, told in the answer; a
    // failure is logged by the error rule.
    EXPECT_EQ(ts::logged("HTTP", mark), c.status == 500
                                            ? std::vector<std::string>{"fejl i POST /api/settings: " + error}
                                            : std::vector<std::string>{});
    // No "saved" line may appear for a request that saved nothing.
    EXPECT_TRUE(ts::logged("WEB", mark).empty());
    for (const auto& line : events_after(mark))
      EXPECT_EQ(line.find("Sup3rS3cret"), std::string::npos) << line;
    EXPECT_EQ(a.raw.body.find("Sup3rS3cret"), std::string::npos);
    // Compared after every case against the same text, so a single change slipping through is
    // reported with the body that caused it.
    EXPECT_EQ(config_file(), before);
  }
  // One byte above the limit: refused before the body is read.
  Client c(port());
  // Only the header announces the large body; none is sent. A server that tried to read it first
  // would wait for bytes that do not come.
  auto big = ts::as_json(c.request(
      "POST", "/api/settings", "Content-Length: " + std::to_string(vardeen::JSON_BODY_LIMIT + 1) + "\r\n"));
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.json, error_json("for stor forespørgsel"));
  EXPECT_EQ(config_file(), before);
  // The file was compared above; this looks at the settings in memory, which must not have moved
  // either.
  EXPECT_EQ(cfg().get_text("admin_password"), "gammel");
}

// What the text of a boolean setting does to remote access, as a remote
// client sees it.
TEST_F(ApiTest, BooleanTextsDecideRemoteAccess) {
  struct Case {
    Json value;
    int remote_status;  // what a remote client then gets for the state
  };
  // The expected results alternate, so each text has to flip the access the previous one left. A
  // text that was accepted but ignored would therefore show up. Letter case does not matter
  // ("TRUE"), and an empty text means false.
  const Case cases[] = {
      {"true", 200}, {"false", 403}, {"ja", 200},  {"nej", 403}, {"on", 200},   {"off", 403},
      {"1", 200},    {"0", 403},     {"yes", 200}, {"no", 403},  {"TRUE", 200}, {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto a = post_settings({{"web_remote", c.value}});
    EXPECT_EQ(a.status, 200);
    // The setting is posted from the local address and read from the remote one. That is why the
    // test can turn access on again after it has been turned off.
    EXPECT_EQ(call(port(), "GET", "/api/state", "", "127.0.0.2").status, c.remote_status);
  }
  // A refused text leaves access as it was.
  post_settings({{"web_remote", false}});
  // 400, where the texts in the table gave 200. The value was set to false just before, and the
  // remote client must still be kept out.
  EXPECT_EQ(post_settings({{"web_remote", "åben"}}).status, 400);
  EXPECT_EQ(call(port(), "GET", "/api/state", "", "127.0.0.2").status, 403);
  EXPECT_FALSE(cfg().get_bool("web_remote"));
}

// A settings file that cannot be saved (a full disk; here a directory where
// the temporary file goes, which stops root too): the answer is 500 and the
// change is not in effect either.
TEST_F(ApiTest, FailedSaveAnswers500AndChangesNothing) {
  put_image("x.iso", ts::ubuntu_iso());
  put_image("y.iso", "y");
  // Makes y.iso the default, so that the last case and the deletion would each have something to
  // change if they took effect.
  cfg().update({{"default_image", "y.iso"}});
  const Json before = cfg().all();
  const std::string saved = config_file();
  // The directory takes the name of the temporary file, so that file cannot be opened for writing.
  fs::create_directory(cfg().path.string() + ".tmp");
  // A file inside keeps the directory from being removed as an empty one or replaced by a rename.
  ts::write_file(fs::path(cfg().path.string() + ".tmp") / "keep", "");
  struct Case {
    const char* target;
    Json body;
  };
  // Covers both routes that save settings. The second and fourth bodies carry two changes each,
  // and neither half may remain.
  const Case cases[] = {
      {"/api/settings", {{"web_remote", true}}},
      {"/api/settings", {{"admin_password", "ny"}, {"server_ip", "127.0.0.9"}}},
      {"/api/images/x.iso", {{"enabled", false}}},
      {"/api/images/x.iso", {{"default", true}, {"title", "Ny"}}},
      {"/api/images/y.iso", {{"default", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body.dump());
    const int64_t mark = ts::last_event_id();
    auto a = call(port(), "POST", c.target, c.body.dump());
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.json.contains("error"));
    // The settings in memory and the file on disk are checked separately: a change applied before
    // the failed save would show only in the first.
    EXPECT_EQ(cfg().all(), before);
    EXPECT_EQ(config_file(), saved);
    // The new server address in the second case would restart the services if the save had
    // succeeded.
    EXPECT_EQ(position(events_after(mark), "APP genstarter DHCP og TFTP"), -1);
    EXPECT_EQ(call(port(), "GET", "/api/state", "", "127.0.0.2").status, 403) << "remote clients stay out";
  }
  // A deletion whose settings cannot be saved deletes nothing: the image
  // and its settings stay, as the 500 says.
  auto d = call(port(), "DELETE", "/api/images/y.iso");
  EXPECT_EQ(d.status, 500);
  // The image file must survive the failed save; otherwise the settings would go on naming an
  // image that is no longer there.
  EXPECT_TRUE(fs::exists(srv.images() / "y.iso"));
  EXPECT_EQ(cfg().all(), before);
  EXPECT_EQ(config_file(), saved);
}

// A server with a Windows image stored beside it, so that a share
// preparation, once started, changes the share status (on this platform to
// the Samba text; it logs nothing here). The status is read after the
// server is gone, which waits for every preparation it started.
class SharePreparation {
 public:
  // The server is built in place inside the optional, so that final_status() can end it while this
  // object lives on. The image directory and the share are copied out first, because the server
  // cannot be asked for them afterwards.
  SharePreparation() : srv_(std::in_place) {
    ts::write_file(srv_->images() / "win.iso", ts::windows_iso());
    images_ = srv_->images();
    share_ = srv_->app->library().share;
  }
  // Valid only until final_status() has been called; after that the optional is empty.
  RunningServer& server() { return *srv_; }
  fs::path images() const { return images_; }
  // The share status once every preparation started so far has ended.
  std::string final_status() {
    // Destroying the server is what waits for the preparations, so no polling is needed. A second
    // call finds nothing to reset and reads the same status.
    srv_.reset();
    return share_->share_status();
  }

 private:
  std::optional<RunningServer> srv_;
  fs::path images_;
  // Shared ownership keeps the share alive after the server has been destroyed, which lets its
  // status still be read.
  std::shared_ptr<vardeen::WindowsShare> share_;
};

TEST(ApiShare, ShareSettingsPrepareTheShareAnew) {
  struct Case {
    Json body;
    std::string status;  // "Vardeen"/"Ny": the Samba text of that share; "": not prepared
  };
  // Every case starts a server of its own, so unlike the tables above these do not build on each
  // other. The mask counts as no change of the password and prepares nothing, like settings that
  // have nothing to do with the share.
  const Case cases[] = {
      {{{"smb_share", "Ny"}}, "Ny"},   {{{"smb_password", "ny"}}, "Vardeen"},
      {{{"smb_user", ""}}, "Vardeen"}, {{{"smb_host", "nas"}}, "\\\\nas\\Vardeen"},
      {{{"smb_password", MASK}}, ""},  {{{"menu_title", "x"}, {"server_ip", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    SharePreparation p;
    auto a = call(p.server().port(), "POST", "/api/settings", c.body.dump());
    // The answer says nothing about the preparation; its outcome is seen only in the final status.
    EXPECT_EQ(a.json, (Json{{"ok", true}, {"restart_needed", false}}));
    const fs::path images = p.images();
    // Three outcomes: an empty status means nothing ran and the initial text remains, a leading
    // backslash means a share on another host is used as it is, and anything else is a share name
    // for the Samba text.
    std::string want = c.status.empty()             ? vardeen::SHARE_STATUS_INITIAL
                       : c.status.starts_with("\\") ? "bruger ekstern deling " + c.status
                                                    : ts::samba_status(c.status, images);
    EXPECT_EQ(p.final_status(), want);
  }
}

TEST(ApiShare, ShareButtonAnswersTheResult) {
  struct Case {
    const char* smb_host;
    bool ok;
  };
  // Without a host the share has to be set up by hand on this platform, so the result is not ok
  // and the message carries the instructions; with a host the external share is used and the
  // result is ok.
  for (const Case& c : {Case{"", false}, Case{"nas", true}}) {
    SCOPED_TRACE(c.smb_host);
    RunningServer srv;
    // Set directly rather than posted, because a posted "smb_host" would start a preparation of
    // its own and could produce the status this test wants from the button.
    srv.app->cfg.update({{"smb_host", c.smb_host}});
    auto a = call(srv.port(), "POST", "/api/smb/share");
    ASSERT_EQ(a.status, 200);
    std::string msg =
        c.ok ? "bruger ekstern deling \\\\nas\\Vardeen" : ts::samba_status("Vardeen", srv.images());
    EXPECT_EQ(a.json, (Json{{"ok", c.ok}, {"msg", msg}}));
    // The same text must be kept as the current status, not just returned once.
    EXPECT_EQ(call(srv.port(), "GET", "/api/state").json["smb_status"], msg);
  }
}

// ---------------------------------------------------------------- binaries

TEST_F(ApiTest, BinariesButtonFetchesPresentFilesAgain) {
  // A file that is present is fetched again only when forced.
  ts::write_file(srv.bin() / "wimboot", "old build");
  // The answer only says that the fetch was started; it is ok even though the fetch itself cannot
  // succeed here.
  auto a = call(port(), "POST", "/api/binaries");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, (Json{{"ok", true}}));
  // The fetch runs in the background, against a loopback port where nothing
  // listens: the file gets a job text, and the old build stays.
  EXPECT_TRUE(ts::eventually([&] {
    // Both conditions are read from one answer: the file still counts as present while it has a
    // job text.
    Json wimboot = call(port(), "GET", "/api/state").json["binaries"]["wimboot"];
    return wimboot["present"] == true && !wimboot["job"].is_null();
  }));
  EXPECT_EQ(ts::read_file(srv.bin() / "wimboot"), "old build");
}

// ---------------------------------------------------------------- images

TEST_F(ApiTest, ImageSettingsAndTheDefaultImage) {
  // x.iso has content that detection recognises, which the profile label below needs; y.iso is
  // just a second name to move the default to.
  put_image("x.iso", ts::ubuntu_iso());
  put_image("y.iso", "y");
  auto& lib = srv.app->library();

  auto a = call(port(), "POST", "/api/images/x.iso", R"({"default": true, "title": "Min titel"})");
  ASSERT_EQ(a.status, 200);
  // The answer is the image's full entry after the change, so a client need not ask for the state
  // again.
  EXPECT_EQ(a.json, lib.info("x.iso"));
  EXPECT_EQ(keys_of(a.json),
            (std::vector<std::string>{"name", "size", "mtime", "profile", "settings", "nbd"}));
  // Only the title was sent. The other three are defaults filled in for the answer, not values
  // that were stored.
  EXPECT_EQ(a.json["settings"],
            (Json{{"title", "Min titel"}, {"enabled", true}, {"method", "auto"}, {"args", ""}}));
  EXPECT_EQ(a.json["profile"]["label"], ts::UBUNTU_LABEL);
  EXPECT_EQ(cfg().get_text("default_image"), "x.iso");

  struct Case {
    const char* image;
    const char* body;
    const char* default_image;  // afterwards
    Json x_stored;              // what is stored for x.iso afterwards
  };
  // The cases build on each other and show how values are converted: "ja" and 1 make the image the
  // default, false and "" clear it, 0 is stored as false for "enabled", and the number 7 becomes
  // the text "7" for "args". "nbd" and "size" are no settings and are dropped. An empty title is
  // stored as such, and an empty map changes nothing.
  const Case cases[] = {
      {"y.iso", R"({"default": "ja"})", "y.iso", {{"title", "Min titel"}}},
      // A false default clears the default whichever image it named.
      {"x.iso", R"({"default": false})", "", {{"title", "Min titel"}}},
      {"x.iso",
       R"({"default": 1, "enabled": 0, "nbd": true, "size": 5, "method": "sanboot"})",
       "x.iso",
       {{"title", "Min titel"}, {"enabled", false}, {"method", "sanboot"}}},
      {"x.iso",
       R"({"args": 7, "title": ""})",
       "x.iso",
       {{"title", ""}, {"enabled", false}, {"method", "sanboot"}, {"args", "7"}}},
      {"x.iso", "{}", "x.iso", {{"title", ""}, {"enabled", false}, {"method", "sanboot"}, {"args", "7"}}},
      {"y.iso",
       R"({"default": ""})",
       "",
       {{"title", ""}, {"enabled", false}, {"method", "sanboot"}, {"args", "7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.body);
    auto r = call(port(), "POST", std::string("/api/images/") + c.image, c.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["name"], c.image);
    // The answer matches the merged view with defaults, while the stored map checked below holds
    // only the keys that were sent at some time.
    EXPECT_EQ(r.json["settings"], cfg().image(c.image));
    EXPECT_EQ(cfg().get_text("default_image"), c.default_image);
    EXPECT_EQ(cfg().all()["images"]["x.iso"], c.x_stored);
  }

  const std::string before = config_file();
  // A list, a map that is cut off and a bare text: each is a failure with an error text, and none
  // touches the settings file.
  for (const char* body : {"[1]", "{\"title\": ", "\"tekst\""}) {
    SCOPED_TRACE(body);
    auto r = call(port(), "POST", "/api/images/x.iso", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.json.contains("error"));
    EXPECT_EQ(config_file(), before);
  }
}

TEST_F(ApiTest, DeletingAnImageForgetsItsSettings) {
  put_image("x.iso", "x");
  // The control: its file and title have nothing to do with the deletion, and its title is checked
  // afterwards.
  put_image("y.iso", "y");
  cfg().set_image("x.iso", {{"title", "Væk"}});
  cfg().set_image("y.iso", {{"title", "Bliver"}});
  cfg().update({{"default_image", "x.iso"}});
  auto a = call(port(), "DELETE", "/api/images/x.iso");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(srv.images() / "x.iso"));
  EXPECT_FALSE(cfg().all()["images"].contains("x.iso"));
  // The deleted image was the default, so the default is cleared rather than left naming a file
  // that is gone.
  EXPECT_EQ(cfg().get_text("default_image"), "");
  EXPECT_EQ(cfg().image("y.iso")["title"], "Bliver");
  // Deleting again is a 404, not a repeated ok; the concurrent test below relies on this to tell
  // which DELETE did the work.
  auto again = call(port(), "DELETE", "/api/images/x.iso");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json, UNKNOWN_IMAGE);
}

// Settings changes and deletions of one image at once: each answer says
// what happened (404 for an image already gone, never 500), only the
// DELETE that deleted says ok, and no settings outlive the image (a later
// upload of the name would inherit them).
TEST_F(ApiTest, SettingsAndDeletionsOfOneImageAtOnce) {
  // The outcome depends on how the threads interleave, so the race is repeated; a single round
  // could easily miss the unlucky order.
  constexpr int ROUNDS = 60;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    // Created anew each time, since the previous round ended with the file deleted.
    put_image("q.iso", "q");
    std::vector<std::string> methods = {"POST", "DELETE", "POST", "DELETE", "POST"};
    // Sized before the threads start: each writes only its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<JsonAnswer> answers(methods.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < methods.size(); ++i)
      threads.emplace_back([&, i] {
        // A POST sets both a title and the default, so one that landed after the deletion would
        // leave traces in two places, and both are checked below.
        answers[i] = call(port(), methods[i], "/api/images/q.iso",
                          methods[i] == "POST" ? R"({"title": "Q", "default": true})" : "");
      });
    // Joining comes before any answer is read, and before the locals the threads use by reference
    // go away.
    for (auto& t : threads) t.join();
    int deleted = 0;
    for (size_t i = 0; i < methods.size(); ++i) {
      SCOPED_TRACE(methods[i] + " " + answers[i].raw.body);
      // Allowed for either method: the image was already gone when this request got its turn.
      if (answers[i].status == 404) {
        EXPECT_EQ(answers[i].json, UNKNOWN_IMAGE);
        continue;
      }
      ASSERT_EQ(answers[i].status, 200);
      if (methods[i] == "DELETE") {
        EXPECT_EQ(answers[i].json, (Json{{"ok", true}}));
        ++deleted;
      }
    }
    // Of the two DELETE requests exactly one may claim the deletion; the other must have been told
    // 404.
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(fs::exists(srv.images() / "q.iso"));
    EXPECT_FALSE(cfg().all()["images"].contains("q.iso")) << cfg().all()["images"].dump();
    EXPECT_EQ(cfg().get_text("default_image"), "");
    // Stops at the first round that went wrong, so the output shows one failing interleaving
    // instead of up to sixty.
    if (HasFailure()) break;
  }
}

TEST_F(ApiTest, UnknownCallsAndUnknownImages) {
  put_image("x.iso", "x");
  // A file that is really there but whose name is not in the lower-case form of an image name: the
  // request for it must get 404 and the file must stay.
  ts::write_file(srv.images() / "X.ISO", "upper case");
  // Saves the settings, so that the config file exists and its survival can be checked after the
  // paths that aim at it.
  cfg().update({{"menu_title", "Før"}});
  struct Case {
    const char* method;
    const char* route;
    const Json& answer;
  };
  // Paths match exactly, so "state/" and "State" are unknown. Under images/ the name is looked up
  // before the method and the rest of the path: POST to none.iso/extra reports an unknown image,
  // while DELETE of x.iso/extra, where the image exists, reports an unknown call.
  // "..%2Fconfig.json" decodes to ../config.json and is just a name that no image has.
  const Case cases[] = {
      {"GET", "settings", UNKNOWN_CALL},
      {"POST", "state", UNKNOWN_CALL},
      {"GET", "upload?name=x.iso", UNKNOWN_CALL},
      {"POST", "events", UNKNOWN_CALL},
      {"PUT", "check?name=x.iso", UNKNOWN_CALL},
      {"GET", "binaries", UNKNOWN_CALL},
      {"GET", "smb/share", UNKNOWN_CALL},
      {"POST", "smb", UNKNOWN_CALL},
      {"GET", "state/", UNKNOWN_CALL},
      {"GET", "State", UNKNOWN_CALL},
      {"GET", "", UNKNOWN_CALL},
      {"GET", "images", UNKNOWN_CALL},
      {"GET", "images/x.iso", UNKNOWN_CALL},
      {"PUT", "images/x.iso", UNKNOWN_CALL},
      {"DELETE", "images/x.iso/extra", UNKNOWN_CALL},
      {"GET", "images/none.iso", UNKNOWN_IMAGE},
      {"DELETE", "images/none.iso", UNKNOWN_IMAGE},
      {"POST", "images/none.iso/extra", UNKNOWN_IMAGE},
      {"DELETE", "images/", UNKNOWN_IMAGE},
      // Only an image name leads to a file of the images directory.
      {"DELETE", "images/X.ISO", UNKNOWN_IMAGE},
      {"DELETE", "images/..%2Fconfig.json", UNKNOWN_IMAGE},
      {"DELETE", "images/%2E%2E/config.json", UNKNOWN_IMAGE},
      {"POST", "images/..", UNKNOWN_IMAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route);
    auto a = call(port(), c.method, std::string("/api/") + c.route);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.json, c.answer);
  }
  // A 404 alone would not show that nothing was deleted, so the files are checked as well.
  EXPECT_TRUE(fs::exists(srv.images() / "x.iso"));
  EXPECT_TRUE(fs::exists(srv.images() / "X.ISO"));
  EXPECT_TRUE(fs::exists(cfg().path));
  EXPECT_EQ(cfg().get_text("menu_title"), "Før");
}

// ---------------------------------------------------------------- forged requests

TEST_F(ApiTest, ForgedRequestsAreRefused) {
  put_image("x.iso", "x");
  cfg().update({{"menu_title", "Før"}});
  const std::string own = vardeen::ShareSystem::computer_name();
  const std::vector<std::string> names = vardeen::host_names();
  // Needed before back(), which is undefined on an empty vector.
  ASSERT_FALSE(names.empty());
  const std::string dns_name = names.back();
  // Keeps the part before the first dot: "pc.school.lan" gives "pc.local". For a name without a
  // dot, find() returns npos and substr() keeps all of it.
  const std::string local = own.substr(0, own.find('.')) + ".local";
  // Two names in one text, separated by a comma and a space; the cases use both, so the space must
  // not become part of the second name.
  cfg().update({{"web_names", "pxe.school.lan, vardeen-alias"}});
  struct Case {
    const char* method;
    std::string target;
    std::string host;
    const char* origin;  // nullptr: none
    std::string body;
    bool refused;
  };
  const std::string settings = R"({"menu_title": "Ændret"})";
  // The host must match a known name in full, ignoring letter case: "school.lan" and
  // "vardeen-alias.evil.example" merely share a part of one and are refused. For requests that
  // change something, a given origin must also agree with the host in scheme and port, so port
  // 8081 against 8080 and https on plain localhost fail. "/api/nothing" with a foreign host gives
  // 403, not 404: the host is judged before the route.
  const Case cases[] = {
      {"GET", "/api/state", "localhost", nullptr, "", false},
      {"GET", "/api/state", "127.0.0.1:8080", nullptr, "", false},
      {"GET", "/api/state", "[::1]:8080", nullptr, "", false},
      {"GET", "/api/state", own, nullptr, "", false},
      {"GET", "/api/state", own + ":8080", nullptr, "", false},
      // The DNS name, the multicast DNS name and the names listed for the server.
      {"GET", "/api/state", dns_name, nullptr, "", false},
      {"GET", "/api/state", local + ":8080", nullptr, "", false},
      {"GET", "/api/state", "PXE.school.lan:8080", nullptr, "", false},
      {"GET", "/api/state", "vardeen-alias", nullptr, "", false},
      {"POST", "/api/settings", "pxe.school.lan:8080", "http://pxe.school.lan:8080", settings, false},
      {"GET", "/api/state", "school.lan", nullptr, "", true},
      {"GET", "/api/state", "vardeen-alias.evil.example", nullptr, "", true},
      {"GET", "/api/state", "localhost", "http://evil.example", "", false},  // reading changes nothing
      {"GET", "/api/state", "evil.example", nullptr, "", true},
      {"GET", "/api/state", "evil.example:8080", "http://evil.example:8080", "", true},
      {"GET", "/api/events", "localhost.evil.example", nullptr, "", true},
      {"GET", "/api/nothing", "evil.example", nullptr, "", true},
      {"POST", "/api/settings", "evil.example", nullptr, settings, true},
      {"POST", "/api/settings", "localhost", "http://evil.example", settings, true},
      {"POST", "/api/settings", "localhost:8080", "http://localhost:8081", settings, true},
      {"POST", "/api/settings", "localhost", "null", settings, true},
      {"POST", "/api/binaries", "localhost", "http://evil.example", "", true},
      {"POST", "/api/smb/share", "127.0.0.1", "http://evil.example", "", true},
      {"DELETE", "/api/images/x.iso", "localhost", "http://evil.example", "", true},
      {"POST", "/api/images/x.iso", "localhost", "https://localhost", R"({"default": true})", true},
      {"PUT", "/api/upload?name=new.iso", "localhost", "http://evil.example", "new image", true},
      // A target in absolute form names the host that is checked.
      {"GET", "http://evil.example/api/state", "127.0.0.1", nullptr, "", true},
      {"POST", "http://evil.example:8080/api/settings", "localhost:8080", "http://localhost:8080", settings,
       true},
      {"GET", "http://localhost:8080/api/state", "evil.example", nullptr, "", false},
      // The web interface sends its own origin; clients without a browser none.
      {"POST", "/api/settings", "localhost:8080", "http://localhost:8080", settings, false},
      {"POST", "/api/settings", "127.0.0.1", nullptr, settings, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " Host: " + c.host +
                 " Origin: " + (c.origin ? c.origin : "-"));
    // An accepted case leaves the title as "Ændret". Without the reset, a later case could pass on
    // that old value without having changed anything.
    cfg().update({{"menu_title", "Før"}});
    const std::string before = config_file();
    Client client(port());
    // The request is written by hand, because the Host line and the form of the target are what
    // the cases vary.
    std::string head = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (c.origin) head += std::string("Origin: ") + c.origin + "\r\n";
    // Sent only with a body; the cases without one go out as bare heads.
    if (!c.body.empty()) head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    client.send(head + "\r\n" + c.body);
    auto a = ts::as_json(client.read_answer());
    if (c.refused) {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.json, FORGED);
      EXPECT_EQ(config_file(), before);
      EXPECT_TRUE(fs::exists(srv.images() / "x.iso"));
      // The refused upload must not leave a file behind under its final name.
      EXPECT_FALSE(fs::exists(srv.images() / "new.iso"));
      // One refused case tries to make x.iso the default, so this stays empty throughout.
      EXPECT_EQ(cfg().get_text("default_image"), "");
      // A body that was not read is never taken for a next request.
      if (!c.body.empty()) {
        EXPECT_TRUE(client.closed_by_peer());
      }
    } else {
      EXPECT_EQ(a.status, 200);
      // The plain target occurs only with POST in the table, so an accepted request to it must
      // really have changed the title, not just been answered with 200.
      if (c.target == "/api/settings") {
        EXPECT_EQ(cfg().get_text("menu_title"), "Ændret");
      }
    }
  }
}

}  // namespace
