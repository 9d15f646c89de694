#include "config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "errors.h"
#include "support.h"

using namespace vardeen;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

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
  cfg.update({{"extra", 5}, {"menu_title", "X"}});
  EXPECT_EQ(cfg.get("extra"), Json::parse(R"({"a": [1, 2]})"));
  Json saved = Json::parse(read_file(d / "config.json"));
  EXPECT_EQ(saved["extra"], Json::parse(R"({"a": [1, 2]})"));
  // Unknown keys come after the built-in ones.
  EXPECT_EQ(std::prev(saved.end()).key(), "extra");
}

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
  EXPECT_FALSE(std::filesystem::exists(d / "config.json.tmp"));
}

TEST(Config, LeftoverTemporaryFileIsReplacedOwnerOnly) {
  TempDir d;
  write_file(d / "config.json.tmp", "old junk");
  ::chmod((d / "config.json.tmp").c_str(), 0644);
  Config cfg(d.path());
  cfg.update({{"admin_password", "hemmelig"}});
  EXPECT_EQ(file_mode(d / "config.json"), 0600u);
  EXPECT_EQ(Config(d.path()).get("admin_password"), "hemmelig");
}

TEST(Config, EmptyMapsAreWrittenAsBraces) {
  TempDir d;
  Config cfg(d.path());
  cfg.update(Json::object());
  EXPECT_NE(read_file(d / "config.json").find("\"images\": {}\n}"), std::string::npos);
}

TEST(Config, BadFilesStopTheStoreAndStayUntouched) {
  const char* cases[] = {"{not json", "[1, 2]", "\"text\"", "", "{\"a\": 1} trailing"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempDir d;
    write_file(d / "config.json", text);
    EXPECT_THROW(Config cfg(d.path()), Error);
    EXPECT_EQ(read_file(d / "config.json"), text);
  }
}

TEST(Config, ConversionsOnUpdate) {
  struct Case {
    const char* key;
    Json given;
    Json stored;
  };
  const Case cases[] = {
      {"http_port", "8081", 8081},
      {"http_port", " -12 ", -12},
      {"http_port", "+7", 7},
      {"http_port", 2.9, 2},
      {"http_port", -2.9, -2},
      {"http_port", true, 1},
      {"http_port", false, 0},
      {"http_port", 443, 443},
      {"web_remote", "false", true},
      {"web_remote", "", false},
      {"web_remote", 0, false},
      {"web_remote", 0.0, false},
      {"web_remote", nullptr, false},
      {"web_remote", Json::array(), false},
      {"web_remote", Json::object(), false},
      {"web_remote", Json::array({0}), true},
      {"web_remote", 0.5, true},
      {"menu_title", 12, "12"},
      {"menu_title", 2.5, "2.5"},
      {"menu_title", "æøå", "æøå"},
      {"menu_timeout", 2.9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.given.dump());
    TempDir d;
    Config cfg(d.path());
    cfg.update({{c.key, c.given}});
    EXPECT_EQ(cfg.get(c.key), c.stored);
    EXPECT_EQ(Config(d.path()).get(c.key), c.stored);
  }
}

TEST(Config, UnconvertibleValueFailsAndSavesNothing) {
  const Json bad[] = {"abc", "1.5", "", nullptr, Json::array({1}), Json::object(), "99999999999999999999"};
  for (const auto& v : bad) {
    SCOPED_TRACE(v.dump());
    TempDir d;
    Config cfg(d.path());
    EXPECT_THROW(cfg.update({{"menu_title", "før"}, {"http_port", v}}), Error);
    EXPECT_FALSE(std::filesystem::exists(d / "config.json"));
    EXPECT_EQ(cfg.get("http_port"), 8080);
  }
}

TEST(Config, UpdateIgnoresImagesAndUnknownKeysButStillSaves) {
  TempDir d;
  Config cfg(d.path());
  cfg.update({{"images", {{"x.iso", {{"title", "t"}}}}}, {"bogus", 1}});
  EXPECT_TRUE(std::filesystem::exists(d / "config.json"));
  EXPECT_EQ(cfg.all(), DEFAULTS);
}

TEST(Config, PerImageSettings) {
  TempDir d;
  Config cfg(d.path());
  EXPECT_EQ(cfg.image("none.iso"), IMAGE_DEFAULTS);
  cfg.set_image("a.iso", {{"enabled", 0}, {"colour", "red"}});
  EXPECT_EQ(cfg.all()["images"]["a.iso"], Json({{"enabled", false}}));
  Json merged = cfg.image("a.iso");
  EXPECT_EQ(merged, Json({{"title", ""}, {"enabled", false}, {"method", "auto"}, {"args", ""}}));
  // The caller's copy is its own.
  merged["title"] = "changed";
  EXPECT_EQ(cfg.image("a.iso")["title"], "");

  cfg.update({{"default_image", "a.iso"}});
  cfg.drop_image("b.iso");
  EXPECT_EQ(cfg.get("default_image"), "a.iso");
  cfg.drop_image("a.iso");
  EXPECT_EQ(cfg.get("default_image"), "");
  EXPECT_FALSE(cfg.all()["images"].contains("a.iso"));
}

TEST(Config, BaseUrlAndServerIp) {
  TempDir d;
  Config cfg(d.path());
  cfg.update({{"server_ip", "198.18.0.1"}, {"http_port", 80}});
  EXPECT_EQ(cfg.base_url(), "http://198.18.0.1");
  cfg.update({{"http_port", 8080}});
  EXPECT_EQ(cfg.base_url(), "http://198.18.0.1:8080");
  cfg.update({{"server_ip", ""}});
  EXPECT_EQ(cfg.server_ip(), guess_ip());
}

TEST(Config, LocalAddressesHaveNoLoopbackAndNoDuplicates) {
  auto ips = local_ips();
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  EXPECT_EQ(std::adjacent_find(ips.begin(), ips.end()), ips.end());
  for (const auto& ip : ips) EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

TEST(Config, ConcurrentUpdatesNeverTearTheFile) {
  TempDir d;
  Config cfg(d.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) cfg.update({{"menu_timeout", t * 100 + i}});
    });
  for (auto& th : threads) th.join();
  Json saved = Json::parse(read_file(d / "config.json"));
  EXPECT_EQ(saved["menu_timeout"], cfg.get("menu_timeout"));
}

TEST(Log, LineFormat) {
  std::tm tm{};
  tm.tm_hour = 9;
  tm.tm_min = 15;
  tm.tm_sec = 2;
  EXPECT_EQ(format_log_line(tm, "APP", "genstarter DHCP og TFTP"), "[09:15:02] APP   genstarter DHCP og TFTP");
  EXPECT_EQ(format_log_line(tm, "TFTP", "x"), "[09:15:02] TFTP  x");
  EXPECT_EQ(format_log_line(tm, "LONGTAG", "x"), "[09:15:02] LONGTAG x");
}

TEST(Log, RingKeepsTheLast400) {
  auto before = events_since(0);
  int64_t base = before.empty() ? 0 : before.back().id;
  for (int i = 0; i < 401; ++i) log("APP", "event " + std::to_string(i));
  auto all = events_since(0);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front().id, base + 2);
  EXPECT_EQ(all.back().id, base + 401);
  EXPECT_EQ(all.back().msg, "event 400");
  EXPECT_TRUE(events_since(all.back().id).empty());
  auto tail = events_since(base + 399);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(to_json(tail[0]).dump(), Json({{"id", base + 400}, {"t", tail[0].t}, {"src", "APP"}, {"msg", "event 399"}}).dump());
}

TEST(Log, FileLinesAndRotationBoundary) {
  for (uint64_t size : {2097152ull, 2097153ull}) {
    SCOPED_TRACE(size);
    TempDir d;
    auto path = d / "vardeen.log";
    write_file(path, std::string(size, 'x'));
    set_logfile(path);
    log("APP", "æ første linje");
    close_logfile();
    bool rotated = size > 2097152;
    EXPECT_EQ(std::filesystem::exists(d / "vardeen.log.1"), rotated);
    std::string text = read_file(path);
    if (rotated) {
      EXPECT_EQ(std::filesystem::file_size(d / "vardeen.log.1"), size);
    } else {
      ASSERT_GT(text.size(), size);
      text = text.substr(size);
    }
    // "YYYY-MM-DD [HH:MM:SS] APP   æ første linje\n"
    ASSERT_EQ(text.size(), 11 + 11 + 6 + std::string("æ første linje").size() + 1) << text;
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text.substr(10, 2), " [");
    EXPECT_EQ(text.substr(20, 2), "] ");
    EXPECT_EQ(text.substr(22), "APP   æ første linje\n");
  }
}

TEST(Log, ConcurrentLoggingKeepsIdsUniqueAndFileInOrder) {
  TempDir d;
  set_logfile(d / "vardeen.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log("T" + std::to_string(t), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  close_logfile();
  auto events = events_since(0);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].id, events[i - 1].id + 1);
  std::istringstream lines(read_file(d / "vardeen.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) ++count;
  EXPECT_EQ(count, 200);
}
