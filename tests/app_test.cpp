#include "app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "errors.h"
#include "http_server.h"
#include "log.h"
#include "support.h"

using namespace vardeen;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Records what App does with its services, in order.
struct Journal {
  // Services can be called on the thread inside App::run or on a restarting thread while the test
  // body reads, so both methods lock this. get() returns a copy, which can be compared without
  // holding the lock.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

struct FakeService : Service {
  FakeService(Journal& j, std::string n) : journal(j), name(std::move(n)) {}
  void start() override { journal.add(name + ".start"); }
  void stop() override { journal.add(name + ".stop"); }
  std::string status() const override { return "stoppet"; }
  Journal& journal;
  std::string name;
};

struct FakeLibrary : BackgroundWork {
  explicit FakeLibrary(Journal& j) : journal(j) {}
  void fetch_binaries() override { journal.add("fetch_binaries"); }
  void warm() override { journal.add("warm"); }
  Journal& journal;
};

ServiceFactory fakes(Journal& j) {
  ServiceFactory f;
  f.library = [&j](Config&) { return std::make_unique<FakeLibrary>(j); };
  f.dhcp = [&j](Config&) { return std::make_unique<FakeService>(j, "dhcp"); };
  f.tftp = [&j](Config&, const ServiceCaps&) { return std::make_unique<FakeService>(j, "tftp"); };
  f.nbd = [&j](Config&, BackgroundWork&, int64_t port, const ServiceCaps&) {
    return std::make_unique<FakeService>(j, "nbd:" + std::to_string(port));
  };
  return f;
}

std::vector<std::string> messages_since(int64_t id) {
  std::vector<std::string> out;
  for (auto& e : events_since(id)) out.push_back(e.src + " " + e.msg);
  return out;
}

// Id of the newest event, or 0 when nothing has been logged. A test takes it as a mark just before
// the step it checks, so that messages_since(mark) leaves out what was logged while App was
// constructed.
int64_t last_event() {
  auto ev = events_since(0);
  return ev.empty() ? 0 : ev.back().id;
}

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return size_t(std::count(v.begin(), v.end(), s));
}

// App::run on a thread of its own, waited for until it is serving.
class Running {
 public:
  // Blocks until run() calls back or returns, so a port that cannot be opened ends the wait early
  // instead of costing 30 seconds. After a timeout or an early end ready() is false, which tests
  // check before going on.
  explicit Running(App& app) : app_(app) {
    thread_ = std::thread([this, &app] {
      int s = app.run([this] {
        std::lock_guard lock(mu_);
        ready_ = true;
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      status_ = s;
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ready_ || ended_; });
  }
  // Destroying a joinable std::thread would terminate the process, so the destructor has to stop
  // and join unless join() already ran.
  ~Running() {
    if (!thread_.joinable()) return;
    if (ready()) app_.stop();  // a failed check must not leave it serving
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }
  // Waits for run() to return and answers its status.
  int join() {
    thread_.join();
    return status_;
  }

 private:
  App& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, ended_ = false;
  int status_ = -1;
  std::thread thread_;
};

// The order run() must have produced by the time it reports ready. 10809 is the NBD port App
// passes on when no override is given.
const std::vector<std::string> STARTED = {"fetch_binaries", "warm", "nbd:10809.start", "dhcp.start",
                                          "tftp.start"};

}  // namespace

TEST(App, OverridesAreSavedAndHoldForLaterStarts) {
  TempDir d;
  Journal j;
  {
    Args a;
    a.data = d.path();
    a.dhcp = "full";
    a.port = "8081";
    a.ip = "";
    // Constructing App is enough to write the overrides; run() is not called. The inner scope
    // destroys this instance, so the second one can only learn the values from the data directory.
    App app(a, fakes(j));
    EXPECT_EQ(app.http_port, 8081);
  }
  Args later;
  later.data = d.path();
  App app(later, fakes(j));
  EXPECT_EQ(app.http_port, 8081);
  EXPECT_EQ(app.cfg.get("dhcp_mode"), "full");
  EXPECT_EQ(app.cfg.get("server_ip"), "");
  Json saved = Json::parse(read_file(d / "config.json"));
  EXPECT_EQ(saved["http_port"], 8081);
}

// One App per data directory: another one is refused before it saves its
// overrides, and the directory is free again once the first has gone.
TEST(App, SecondAppOnALockedDirectoryIsRefusedBeforeItWrites) {
  TempDir d;
  Journal j;
  Args a;
  a.data = d.path();
  auto first = std::make_unique<App>(a, fakes(j));
  a.dhcp = "full";
  try {
    App second(a, fakes(j));
    ADD_FAILURE() << "a second App was built";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), data_directory_busy(d.path()));
    EXPECT_NE(std::string(e.what()).find("data-mappen " + d.path().string() + " bruges allerede"),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(d / "config.json"));
  first.reset();
  App again(a, fakes(j));
  EXPECT_EQ(again.cfg.get("dhcp_mode"), "full");
}

TEST(App, NoOverridesWritesNoFile) {
  TempDir d;
  Journal j;
  Args a;
  a.data = d.path();
  App app(a, fakes(j));
  EXPECT_FALSE(std::filesystem::exists(d / "config.json"));
}

TEST(App, BadOverrideFailsConstruction) {
  TempDir d;
  Journal j;
  Args a;
  a.data = d.path();
  a.nbd_port = "abc";
  EXPECT_THROW(App(a, fakes(j)), Error);
}

TEST(App, StopFromAnotherThreadRunsTheWholeSequence) {
  TempDir d;
  Journal j;
  Args a;
  a.data = d.path();
  a.port = std::to_string(testing_support::free_tcp_port());
  // Leftover cleanup takes names that both start with a dot and end in .part: the first and last
  // go, while ubuntu.iso.part lacks the dot and .hidden lacks the ending.
  write_file(d / "images" / ".ubuntu.iso.part", "x");
  write_file(d / "images" / "ubuntu.iso.part", "x");
  write_file(d / "images" / ".hidden", "x");
  write_file(d / "images" / ".part", "x");
  a.ip = "198.18.0.7";
  App app(a, fakes(j));
  int64_t mark = last_event();
  Running run(app);
  ASSERT_TRUE(run.ready());
  EXPECT_EQ(j.get(), STARTED);
  EXPECT_FALSE(std::filesystem::exists(d / "images" / ".ubuntu.iso.part"));
  EXPECT_TRUE(std::filesystem::exists(d / "images" / "ubuntu.iso.part"));
  EXPECT_TRUE(std::filesystem::exists(d / "images" / ".hidden"));
  EXPECT_FALSE(std::filesystem::exists(d / "images" / ".part"));

  app.stop();  // returns once the serving loop has ended
  EXPECT_EQ(run.join(), 0);
  auto calls = j.get();
  // The five start calls come first, so the tail is entries 5 to 7, counted from 0. NBD started
  // first and is stopped last.
  std::vector<std::string> tail(calls.begin() + long(STARTED.size()), calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"dhcp.stop", "tftp.stop", "nbd:10809.stop"}));
  // A settings request that was still running asks for a restart: nothing
  // starts again once the services are down.
  app.restart_services();
  EXPECT_EQ(j.get(), calls);
  auto msgs = messages_since(mark);
  EXPECT_EQ(count(msgs, "APP stopper"), 1u);
  EXPECT_EQ(count(msgs, "APP genstarter DHCP og TFTP"), 0u);
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "APP Vardeen 1.0.13 – data-mappe: " + d.path().string());
  EXPECT_EQ(msgs[1], "APP webgrænseflade: http://198.18.0.7:" + *a.port + "/");
}

TEST(App, InterruptLogsStopperOnceAndStopsInOrder) {
  TempDir d;
  Journal j;
  Args a;
  a.data = d.path();
  a.port = std::to_string(testing_support::free_tcp_port());
  App app(a, fakes(j));
  int64_t mark = last_event();
  Running run(app);
  ASSERT_TRUE(run.ready());
  app.interrupt();
  app.interrupt();  // a second Ctrl+C changes nothing
  EXPECT_EQ(run.join(), 0);
  EXPECT_EQ(count(messages_since(mark), "APP stopper"), 1u);
  auto calls = j.get();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"dhcp.stop", "tftp.stop", "nbd:10809.stop"}));
}

TEST(App, PortInUseStartsNothing) {
  TempDir d;
  Journal j;
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address means any interface and port 0, so the kernel picks a free port;
  // getsockname reads back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  Args a;
  a.data = d.path();
  a.port = std::to_string(port);
  App app(a, fakes(j));
  int64_t mark = last_event();
  bool ready = false;
  EXPECT_EQ(app.run([&] { ready = true; }), 1);
  ::close(blocker);
  EXPECT_FALSE(ready);
  EXPECT_TRUE(j.get().empty());
  auto msgs = messages_since(mark);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], "APP kan ikke åbne HTTP-port " + std::to_string(port) + ": Address already in use");
}

// A restart that is stopping DHCP holds back a second one until it is done:
// the first restart is held inside dhcp.stop while a second thread asks for
// its own. Without the restart lock the second enters the services at once
// and the overlap is seen.
TEST(App, RestartsAreSerialised) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool overlap = false, held = false, open = false;
  } gate;
  struct GatedService : Service {
    GatedService(Gate& g, Journal& j, std::string n) : gate(g), journal(j), name(std::move(n)) {}
    void enter(const std::string& what) {
      std::unique_lock lock(gate.mu);
      if (gate.inside > 0) gate.overlap = true;
      ++gate.inside;
      journal.add(name + "." + what);
      if (!gate.held) {  // the first call waits at the gate
        gate.held = true;
        gate.cv.notify_all();
        gate.cv.wait(lock, [&] { return gate.open; });
      }
      --gate.inside;
    }
    void start() override { enter("start"); }
    void stop() override { enter("stop"); }
    std::string status() const override { return "stoppet"; }
    Gate& gate;
    Journal& journal;
    std::string name;
  };
  TempDir d;
  Journal j;
  ServiceFactory f = fakes(j);
  f.dhcp = [&](Config&) { return std::make_unique<GatedService>(gate, j, "dhcp"); };
  f.tftp = [&](Config&, const ServiceCaps&) { return std::make_unique<GatedService>(gate, j, "tftp"); };
  Args a;
  a.data = d.path();
  App app(a, f);
  std::thread first([&] { app.restart_services(); });
  {
    std::unique_lock lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.held; }));
  }
  std::thread second([&] { app.restart_services(); });
  {
    // Give the second restart every chance to barge in, then let go.
    std::unique_lock lock(gate.mu);
    gate.cv.wait_for(lock, std::chrono::seconds(2), [&] { return gate.overlap; });
    gate.open = true;
    gate.cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_FALSE(gate.overlap);
  const std::vector<std::string> one = {"dhcp.stop", "tftp.stop", "dhcp.start", "tftp.start"};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(j.get(), both);
}

// DHCP and TFTP start on the one address the settings store keeps; when a
// fresh guess differs, both are restarted on it together, and the log says
// so. An address set by hand is never replaced by a guess.
TEST(App, ChangedGuessRestartsDhcpAndTftpOnTheNewAddress) {
  struct AddressService : Service {
    AddressService(Config& c, Journal& j, std::string n) : cfg(c), journal(j), name(std::move(n)) {}
    void start() override { journal.add(name + ".start " + cfg.server_ip()); }
    void stop() override { journal.add(name + ".stop"); }
    std::string status() const override { return "stoppet"; }
    Config& cfg;
    Journal& journal;
    std::string name;
  };
  TempDir d;
  Journal j;
  ServiceFactory f = fakes(j);
  f.dhcp = [&](Config& c) { return std::make_unique<AddressService>(c, j, "dhcp"); };
  f.tftp = [&](Config& c, const ServiceCaps&) { return std::make_unique<AddressService>(c, j, "tftp"); };
  Args a;
  a.data = d.path();
  App app(a, f);
  std::mutex mu;
  std::string guess = "198.18.0.1";
  auto guess_is = [&](const std::string& g) {
    std::lock_guard lock(mu);
    guess = g;
  };
  app.cfg.set_guess([&] {
    std::lock_guard lock(mu);
    return guess;
  });
  app.start_services();
  int64_t since = last_event();
  app.follow_address();  // the same guess: nothing happens
  EXPECT_EQ(j.get(), (std::vector<std::string>{"dhcp.start 198.18.0.1", "tftp.start 198.18.0.1"}));

  guess_is("198.18.0.3");
  EXPECT_EQ(app.cfg.server_ip(), "198.18.0.1");  // kept until the restart
  app.follow_address();
  EXPECT_EQ(j.get(),
            (std::vector<std::string>{"dhcp.start 198.18.0.1", "tftp.start 198.18.0.1", "dhcp.stop",
                                      "tftp.stop", "dhcp.start 198.18.0.3", "tftp.start 198.18.0.3"}));
  EXPECT_EQ(messages_since(since),
            (std::vector<std::string>{
                "APP serverens adresse er skiftet fra 198.18.0.1 til 198.18.0.3 – DHCP og TFTP følger med",
                "APP genstarter DHCP og TFTP"}));
  EXPECT_EQ(app.cfg.base_url(), "http://198.18.0.3:8080");

  // A restart for a saved setting takes up a moved guess too, and says so
  // once.
  guess_is("198.18.0.5");
  since = last_event();
  app.restart_services();
  EXPECT_EQ(messages_since(since),
            (std::vector<std::string>{
                "APP genstarter DHCP og TFTP",
                "APP serverens adresse er skiftet fra 198.18.0.3 til 198.18.0.5 – DHCP og TFTP følger med"}));
  since = last_event();
  app.restart_services();
  EXPECT_EQ(messages_since(since), (std::vector<std::string>{"APP genstarter DHCP og TFTP"}));
  EXPECT_EQ(j.get().size(), 14u);

  app.cfg.update({{"server_ip", "198.18.0.9"}});
  guess_is("198.18.0.4");
  app.follow_address();
  EXPECT_EQ(j.get().size(), 14u);
}

// The route's guess turns to loopback when the default route goes, though
// the interface keeps its address and its clients still reach it: the kept
// address stays while it is one of the machine's own, and only a truly
// unknown address is loopback. What clients are handed never names a
// loopback address that was only guessed, but the address they reached.
TEST(App, LostDefaultRouteKeepsAnAddressTheMachineStillHas) {
  struct Row {
    const char* name;
    const char* guess;               // the route's guess after the change
    std::vector<std::string> local;  // the machine's own addresses then
    const char* server_ip;           // kept afterwards
    bool restarted;
  };
  const Row rows[] = {
      {"route gone, address kept", "127.0.0.1", {"198.18.0.1", "198.18.0.7"}, "198.18.0.1", false},
      {"route gone, address gone, one other", "127.0.0.1", {"198.18.0.7"}, "198.18.0.7", true},
      {"route gone, address gone, two others", "127.0.0.1", {"198.18.0.7", "198.18.0.8"}, "127.0.0.1", true},
      {"no address left", "127.0.0.1", {}, "127.0.0.1", true},
      {"route through another address", "198.18.0.7", {"198.18.0.1", "198.18.0.7"}, "198.18.0.7", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    Journal j;
    Args a;
    a.data = d.path();
    App app(a, fakes(j));
    std::mutex mu;
    std::string guess = "198.18.0.1";
    std::vector<std::string> local = {"198.18.0.1"};
    app.cfg.set_guess(
        [&] {
          std::lock_guard lock(mu);
          return guess;
        },
        [&] {
          std::lock_guard lock(mu);
          return local;
        });
    app.start_services();
    {
      std::lock_guard lock(mu);
      guess = row.guess;
      local = row.local;
    }
    int64_t since = last_event();
    size_t before = j.get().size();
    app.follow_address();
    EXPECT_EQ(app.cfg.server_ip(), row.server_ip);
    EXPECT_EQ(j.get().size() > before, row.restarted);
    if (!row.restarted) {
      EXPECT_EQ(messages_since(since), std::vector<std::string>{});
    }
    // A restart for a saved setting keeps the same address.
    app.restart_services();
    EXPECT_EQ(app.cfg.server_ip(), row.server_ip);
    EXPECT_EQ(app.cfg.server_ip_for("198.18.0.1"),
              row.server_ip == std::string("127.0.0.1") ? "198.18.0.1" : row.server_ip);
    EXPECT_EQ(app.cfg.base_url_for("198.18.0.1").find("127."), std::string::npos);
    if (std::string(row.server_ip) != "127.0.0.1") {
      EXPECT_EQ(app.cfg.base_url(), std::string("http://") + row.server_ip + ":8080");
    } else {
      EXPECT_THROW(app.cfg.base_url_for(""), Error);
    }
  }
}

TEST(App, DefaultDataDirectory) {
  const char* saved = std::getenv("VARDEEN_DATA");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  setenv("VARDEEN_DATA", "", 1);
  EXPECT_EQ(default_data_dir(), "/var/lib/vardeen");
  setenv("VARDEEN_DATA", "/srv/pxe", 1);
  EXPECT_EQ(default_data_dir(), "/srv/pxe");
  if (saved)
    setenv("VARDEEN_DATA", keep.c_str(), 1);
  else
    unsetenv("VARDEEN_DATA");
}

// What each service may serve at once under a limit of open files: the
// caps of their own while they fit with the reserve, else all scaled alike.
TEST(App, ServiceCapsFitTheOpenFileLimit) {
  const ServiceCaps own{2048, 1024, 64};
  struct Row {
    const char* name;
    std::optional<uint64_t> limit;
    ServiceCaps caps;
  };
  const Row rows[] = {
      {"no limit", std::nullopt, own},
      {"a raised limit", 1048576, own},
      {"exactly enough", 128 + 2 * (2048 + 1024 + 64), own},
      {"one file short", 128 + 2 * (2048 + 1024 + 64) - 1, {2047, 1023, 64}},
      {"the usual soft limit", 1024, {261, 130, 56}},
      {"a small one", 256, {37, 18, 8}},
      {"no more than the reserve", 100, {1, 1, 1}},
      {"none at all", 0, {1, 1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceCaps got = service_caps(row.limit);
    EXPECT_EQ(got.http_connections, row.caps.http_connections);
    EXPECT_EQ(got.nbd_clients, row.caps.nbd_clients);
    EXPECT_EQ(got.tftp_transfers, row.caps.tftp_transfers);
    if (row.limit && *row.limit >= OPEN_FILE_RESERVE + 3 * FILES_PER_PLACE) {
      EXPECT_LE(
          FILES_PER_PLACE * (got.http_connections + got.nbd_clients + got.tftp_transfers) + OPEN_FILE_RESERVE,
          *row.limit);
    }
  }
}

// Every mode builds an App, and building one raises the limit of open files
// as far as the process may, before the services get their caps from it.
TEST(App, BuildingRaisesTheOpenFileLimitAndHandsTheCapsOn) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir d;
  Journal j;
  ServiceFactory f = fakes(j);
  std::optional<ServiceCaps> handed;
  f.nbd = [&](Config&, BackgroundWork&, int64_t, const ServiceCaps& caps) {
    handed = caps;
    return std::make_unique<FakeService>(j, "nbd");
  };
  Args args;
  args.data = d.path().string();
  App app(args, f);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(app.open_files, std::optional<uint64_t>(now.rlim_cur));
  EXPECT_TRUE(app.caps == service_caps(uint64_t(saved.rlim_max)));
  ASSERT_TRUE(handed);
  EXPECT_TRUE(*handed == app.caps);
}
