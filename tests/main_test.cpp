// The server executable from the outside: command line, exit statuses,
// signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "binaries.h"
#include "platform/process.h"
#include "support.h"

using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string BIN = VARDEEN_BIN;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Every boot file in place, so that the fetch run of a server started on
// `data` fetches nothing and logs nothing: its log stays as it was once the
// web address is in it.
void place_boot_files(const std::filesystem::path& data) {
  for (const auto& b : vardeen::BINARIES) write_file(data / "bin" / std::string(b.name), "x");
  for (const auto& f : vardeen::SB_FILES) write_file(data / "bin" / std::string(f.name), "x");
}

// The server running in the background with its output in a file.
// What the xdg-open stand-in in `bin` recorded so far.
std::string browser_args(const std::filesystem::path& bin) {
  std::error_code ec;
  return std::filesystem::exists(bin / "xdg-open.args", ec) ? read_file(bin / "xdg-open.args") : "";
}

// Whether the stand-in records exactly `expected`. The program starts the
// browser and goes its way, so the stand-in may write a moment after the
// program has ended.
bool browser_opened(const std::filesystem::path& bin, const std::string& expected) {
  return testing_support::eventually([&] { return browser_args(bin) == expected; },
                                     std::chrono::milliseconds(10000));
}

class Server {
 public:
  // The desktop mode opens the browser through xdg-open: a recording
  // stand-in in `bin` (first on PATH) takes its place, writing its
  // arguments to bin/xdg-open.args.
  // `ip` is the server address TFTP binds; `open_files`, when given, the
  // child's limits of open files.
  Server(const std::vector<std::string>& args, const std::filesystem::path& out,
         const std::filesystem::path& bin = {}, bool close_stdout = false,
         const std::string& ip = "127.0.0.1", std::optional<rlimit> open_files = std::nullopt)
      : out_(out) {
    if (!bin.empty()) {
      std::filesystem::create_directories(bin);
      write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/xdg-open.args\"\n");
      std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }
    // Everything the child needs is made before the fork: in the child of a
    // process with other threads only async-signal-safe calls may run.
    std::string path = bin.empty() ? "" : "PATH=" + bin.string() + ":" + std::getenv("PATH");
    std::vector<char*> env;
    // Without a display the desktop mode takes the browser fallback, also
    // where the tests run inside a desktop session.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      if (path.empty() || v.substr(0, 5) != "PATH=") env.push_back(*e);
    }
    if (!path.empty()) env.push_back(path.data());
    env.push_back(nullptr);
    // The PXE services stay off the machine's own network: no ProxyDHCP on
    // its ports, TFTP on loopback only.
    const std::string pxe_off[] = {"--dhcp", "off", "--ip", ip};
    std::vector<char*> argv{const_cast<char*>(BIN.c_str())};
    for (auto& a : pxe_off) argv.push_back(const_cast<char*>(a.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      ::close(fd);
      if (close_stdout) ::close(1);
      int devnull = ::open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      if (open_files) ::setrlimit(RLIMIT_NOFILE, &*open_files);
      execve(BIN.c_str(), argv.data(), env.data());
      _exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_for_output(const std::string& text, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string output() const {
    std::error_code ec;
    return std::filesystem::exists(out_, ec) ? read_file(out_) : "";
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Exit status, or -1 when it did not end within the time.
  int wait(int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace

TEST(Main, VersionAndHelpTouchNothing) {
  TempDir d;
  auto data = d / "data";
  auto v = run({BIN, "--data", data.string(), "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Vardeen 1.0.13\n");
  auto h = run({BIN, "--help", "--data", data.string()});
  EXPECT_EQ(h.status, 0);
  for (const char* text :
       {"PXE-bootserver med webupload af ISO-filer", "mappe til billeder og indstillinger",
        "HTTP-port (standard 8080)", "serverens IP-adresse (standard: find automatisk)",
        "NBD-port (standard 10809)", "DHCP-tilstand", "kør som Windows-tjeneste (bruges af MSI'en)",
        "kør uden programvindue (kun server, styres via webadgang)", "--no-browser"})
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Main, CommandLineErrorsExitTwoBeforeAnythingIsTouched) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--port", "abc"},
      {"--port"},
      {"--port", ""},
      {"--nbd-port", "1.5"},
      {"--dhcp", "xx"},
      {"--dhcp"},
      {"stray"},
      {"--port", "9000", "--nbd-port", "9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + (c.size() > 1 ? " " + c[1] : ""));
    TempDir d;
    auto data = d / "data";
    std::vector<std::string> argv = {BIN, "--data", data.string()};
    argv.insert(argv.end(), c.begin(), c.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("brug: vardeen [-h] [--data MAPPE]", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nvardeen: fejl: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

TEST(Main, UnusableStartExitsOneAndLeavesConfigAlone) {
  TempDir d;
  write_file(d / "config.json", "{\"http_port\": ");
  auto r = run({BIN, "--data", d.path().string(), "--no-gui"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(d / "config.json"), "{\"http_port\": ");

  write_file(d / "plainfile", "x");
  auto r2 = run({BIN, "--data", (d / "plainfile" / "sub").string(), "--no-gui"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_FALSE(r2.err.empty());
}

TEST(Main, SignalsStopTheHeadlessServerCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir d;
    auto port = std::to_string(testing_support::free_tcp_port());
    Server s({"--data", d.path().string(), "--no-gui", "--port", port}, d / "out.txt");
    ASSERT_TRUE(s.wait_for_output("webgrænseflade: ")) << s.output();
    auto probe =
        run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + port + "/"});
    EXPECT_EQ(probe.out, "200");
    s.signal(sig);
    EXPECT_EQ(s.wait(), 0);
    std::string out = s.output();
    EXPECT_EQ(occurrences(out, "APP   stopper"), 1u) << out;
    EXPECT_EQ(occurrences(read_file(d / "vardeen.log"), "APP   stopper"), 1u);
  }
}

TEST(Main, PortInUseExitsOne) {
  TempDir d;
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(blocker, 1);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  auto r = run({BIN, "--data", d.path().string(), "--no-gui", "--port", port});
  ::close(blocker);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(read_file(d / "vardeen.log").find("kan ikke åbne HTTP-port " + port + ": "), std::string::npos);
  EXPECT_EQ(r.out.find("webgrænseflade"), std::string::npos);
}

TEST(Main, WithoutNoGuiFallsBackToTheBrowserAndStopsOnSignal) {
  TempDir d;
  auto port = std::to_string(testing_support::free_tcp_port());
  Server s({"--data", d.path().string(), "--port", port}, d / "out.txt", d / "bin");
  ASSERT_TRUE(s.wait_for_output("Tryk OK for at stoppe Vardeen.")) << s.output();
  std::string out = s.output();
  EXPECT_NE(out.find("programvinduet kunne ikke åbnes ("), std::string::npos);
  EXPECT_NE(out.find(") – åbner browseren"), std::string::npos);
  EXPECT_NE(
      out.find(
          "Vardeen er åbnet i browseren og kører videre i baggrunden.\n\nTryk OK for at stoppe Vardeen."),
      std::string::npos);
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(occurrences(s.output(), "APP   stopper"), 1u);
  EXPECT_TRUE(browser_opened(d / "bin", "http://127.0.0.1:" + port + "/\n")) << browser_args(d / "bin");
}

TEST(Main, SecondWindowAttachesToARunningServer) {
  TempDir d, d2;
  auto port = std::to_string(testing_support::free_tcp_port());
  Server s({"--data", d.path().string(), "--no-gui", "--port", port}, d / "out.txt");
  ASSERT_TRUE(s.wait_for_output("webgrænseflade: "));
  Server second({"--data", d2.path().string(), "--port", port}, d2 / "out.txt", d2 / "bin");
  testing_support::RunResult r;
  r.status = second.wait();
  r.out = second.output();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Vardeen kører allerede som tjeneste – åbner vinduet"), std::string::npos) << r.out;
  EXPECT_TRUE(browser_opened(d2 / "bin", "http://127.0.0.1:" + port + "/\n")) << browser_args(d2 / "bin");
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

// A second start on a data directory in use ends at once with the reason
// and leaves the directory as the running server has it: its upload in
// flight, its log file (large enough to be rotated by a start), its
// settings.
TEST(Main, SecondStartOnALockedDirectoryTouchesNothing) {
  TempDir d;
  place_boot_files(d.path());
  auto port = std::to_string(testing_support::free_tcp_port());
  Server s({"--data", d.path().string(), "--no-gui", "--port", port}, d / "out.txt");
  ASSERT_TRUE(s.wait_for_output("webgrænseflade: ")) << s.output();
  write_file(d / "images" / ".ubuntu.iso.part", "halvt uploadet");
  {
    std::ofstream grow(d / "vardeen.log", std::ios::app | std::ios::binary);
    grow << std::string(2200000, 'x') << "\n";
  }
  const std::string log_before = read_file(d / "vardeen.log");
  const std::string config_before = read_file(d / "config.json");

  struct Row {
    std::string mode;
    // Whatever holds the lock is no file that can be deleted beside the
    // running server (a lock file deleted let the next start lock a new one).
    bool lock_file_deleted;
  };
  for (const Row& row : {Row{"--no-gui", false}, Row{"--service", false}, Row{"--no-gui", true}}) {
    SCOPED_TRACE(row.mode + (row.lock_file_deleted ? " after rm vardeen.lock" : ""));
    if (row.lock_file_deleted) {
      std::error_code ec;
      std::filesystem::remove(d / "vardeen.lock", ec);
    }
    std::vector<std::string> argv = {BIN,      "--data", d.path().string(), "--port", port,
                                     "--dhcp", "full",   row.mode};
    auto r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("vardeen: data-mappen " + d.path().string() + " bruges allerede af en anden Vardeen"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(read_file(d / "images" / ".ubuntu.iso.part"), "halvt uploadet");
  EXPECT_FALSE(std::filesystem::exists(d / "vardeen.log.1"));
  EXPECT_TRUE(read_file(d / "vardeen.log") == log_before) << "the log file changed";
  EXPECT_EQ(read_file(d / "config.json"), config_before);

  // The first server goes on; once it has ended, the directory is free.
  auto probe = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + port + "/"});
  EXPECT_EQ(probe.out, "200");
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  Server again({"--data", d.path().string(), "--no-gui", "--port", port}, d / "again.txt");
  EXPECT_TRUE(again.wait_for_output("webgrænseflade: ")) << again.output();
  EXPECT_FALSE(std::filesystem::exists(d / "images" / ".ubuntu.iso.part"));
}

// The desktop program started beside a server that holds the same data
// directory (the service and its default directory) opens its window on that
// server; without one answering it shows the reason and ends with status 1.
TEST(Main, DesktopOnALockedDirectoryAttachesToItsServer) {
  TempDir d;
  place_boot_files(d.path());
  auto port = std::to_string(testing_support::free_tcp_port());
  Server s({"--data", d.path().string(), "--no-gui", "--port", port}, d / "out.txt");
  ASSERT_TRUE(s.wait_for_output("webgrænseflade: "));
  const std::string log_before = read_file(d / "vardeen.log");
  Server window({"--data", d.path().string()}, d / "window.txt", d / "bin");
  EXPECT_EQ(window.wait(), 0);
  EXPECT_NE(window.output().find("Vardeen kører allerede som tjeneste – åbner vinduet"), std::string::npos)
      << window.output();
  EXPECT_TRUE(browser_opened(d / "bin", "http://127.0.0.1:" + port + "/\n")) << browser_args(d / "bin");
  EXPECT_TRUE(read_file(d / "vardeen.log") == log_before) << "the log file changed";

  // A port where no server answers (the other process is not serving there).
  auto elsewhere = std::to_string(testing_support::free_tcp_port());
  Server lost({"--data", d.path().string(), "--port", elsewhere}, d / "lost.txt", d / "bin2");
  EXPECT_EQ(lost.wait(), 1);
  EXPECT_NE(lost.output().find("data-mappen " + d.path().string() + " bruges allerede"), std::string::npos)
      << lost.output();
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}

// Some service managers start the program with standard output closed. The
// log file must not take its place: every line in it carries its date.
TEST(Main, ClosedStandardOutputKeepsTheLogFileClean) {
  TempDir d;
  auto port = std::to_string(testing_support::free_tcp_port());
  Server s({"--data", d.path().string(), "--no-gui", "--port", port}, d / "out.txt", {}, true);
  auto log_has = [&](const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      if (std::filesystem::exists(d / "vardeen.log", ec) &&
          read_file(d / "vardeen.log").find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(log_has("webgrænseflade: "));
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  std::istringstream lines(read_file(d / "vardeen.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(line.size() > 11 && line[4] == '-' && line[7] == '-' && line[10] == ' ') << line;
  EXPECT_GE(count, 3);  // start, web address, stop, and whatever the services said
}

// A SIGTERM that arrives while the settings are still being read stops the
// program as soon as it can, cleanly.
TEST(Main, SignalDuringStartUpStopsTheProgram) {
  TempDir d;
  // Settings large enough that loading them takes a while.
  std::string big =
      "{\"http_port\": " + std::to_string(testing_support::free_tcp_port()) + ", \"padding\": [";
  for (int i = 0; i < 400000; ++i) big += (i ? ",\"" : "\"") + std::string(40, 'x') + "\"";
  big += "]}";
  write_file(d / "config.json", big);
  Server s({"--data", d.path().string(), "--no-gui"}, d / "out.txt");
  // Wait until the program handles the signal itself, then send it.
  auto blocked = [&] {
    std::ifstream status("/proc/" + std::to_string(s.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0)
        return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return 0ull;
  };
  for (int i = 0; i < 5000 && !blocked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(120), 0) << s.output();
  EXPECT_EQ(occurrences(s.output(), "APP   stopper"), 1u) << s.output();
}

// Port numbers are whole numbers to the command line, however long; the
// listener refuses what is no port, and the program ends with status 1.
// A port outside the TCP range is a command-line error: saved, it would
// stop every later start too.
TEST(Main, PortOutsideTheRangeIsACommandLineError) {
  for (auto [option, port] : {std::pair{"--port", "70000"}, std::pair{"--port", "99999999999999999999999"},
                              std::pair{"--port", "0"}, std::pair{"--nbd-port", "-1"}}) {
    SCOPED_TRACE(std::string(option) + " " + port);
    TempDir d;
    auto r = run({BIN, "--data", (d / "data").string(), "--no-gui", option, port});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(std::string(option) + ": ikke et portnummer mellem 1 og 65535: '" + port + "'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("webgrænseflade"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d / "data")) << "nothing is touched";
  }
}

// A port given alone that equals the stored other one: the next start of
// NBD (or HTTP) would fail on a port in use, so it is refused as a
// command-line error and nothing is saved.
TEST(Main, PortEqualToTheStoredOtherPortIsACommandLineError) {
  struct Case {
    const char* stored;  // config.json
    const char* option;
    const char* port;
  };
  const Case cases[] = {
      {R"({"http_port": 9000})", "--nbd-port", "9000"},
      {R"({"nbd_port": 9001})", "--port", "9001"},
      {R"({})", "--port", "10809"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.port);
    TempDir d;
    write_file(d / "config.json", c.stored);
    auto r = run({BIN, "--data", d.path().string(), "--no-gui", c.option, c.port});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("brug: vardeen [-h] [--data MAPPE]", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("HTTP-porten og NBD-porten skal være forskellige"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(d / "config.json"), c.stored);
  }
}

namespace {

// A socket of the test's own, closed with it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A TCP connection from `source` to 127.0.0.1:port; nullptr when it fails.
std::unique_ptr<Fd> connect_from(const char* source, uint16_t port) {
  auto s = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in from = ipv4(source, 0), to = ipv4("127.0.0.1", port);
  if (s->fd < 0 || ::bind(s->fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(s->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return nullptr;
  return s;
}

// Exactly `n` bytes, or fewer when the peer closes or nothing comes for ten
// seconds.
std::string take(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  return out;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Whether the NBD server on `port` greets a client and answers its export
// list (an empty library: the closing acknowledgement alone).
bool nbd_answers(uint16_t port) {
  auto c = connect_from("127.0.0.1", port);
  if (!c) return false;
  if (take(c->fd, 18) != std::string("NBDMAGICIHAVEOPT\0\3", 18)) return false;
  std::string list = be32(3) + "IHAVEOPT" + be32(3) + be32(0);
  if (::send(c->fd, list.data(), list.size(), MSG_NOSIGNAL) != ssize_t(list.size())) return false;
  return take(c->fd, 20) == std::string("\x00\x03\xe8\x89\x04\x55\x65\xa9", 8) + be32(3) + be32(1) + be32(0);
}

// Whether the TFTP server on `address`:69 sends the first block of `name`,
// whose bytes are `bytes` (shorter than one block).
bool tftp_answers(const char* address, const std::string& name, const std::string& bytes) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in from = ipv4("127.0.0.1", 0), to = ipv4(address, 69);
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  std::string rrq = std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
  if (::sendto(s.fd, rrq.data(), rrq.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return false;
  pollfd p{s.fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char buf[600];
  ssize_t k = ::recv(s.fd, buf, sizeof buf, 0);
  return k >= 4 && std::string(buf, size_t(k)) == std::string("\0\3\0\1", 4) + bytes;
}

}  // namespace

// Started where it may open only 256 files (1,024 at most), the server
// raises its limit to 1,024, says what that leaves each service, and a
// flood of idle HTTP connections from twenty addresses (each address may
// hold a sixteenth of HTTP's places), more than the whole limit, fills only
// HTTP's own share: NBD and TFTP still answer, and HTTP serves again once
// the flood is gone.
TEST(Main, LowOpenFileLimitHttpFloodLeavesNbdAndTftpAnswering) {
  // The flood's sockets are the test's own.
  vardeen::raise_open_file_limit();
  const int addresses = 20, per_address = 55;
  ASSERT_GE(vardeen::open_file_limit().value_or(UINT64_MAX), uint64_t(addresses * per_address + 64))
      << "this test needs room for its own flood";
  TempDir d;
  place_boot_files(d / "data");
  const uint16_t http = testing_support::free_tcp_port(), nbd = testing_support::free_tcp_port();
  ASSERT_NE(http, nbd);
  // TFTP binds port 69 on this address, which no other test uses.
  const char* tftp = "127.0.0.69";
  Server s({"--data", (d / "data").string(), "--no-gui", "--port", std::to_string(http), "--nbd-port",
            std::to_string(nbd)},
           d / "out.txt", {}, false, tftp, rlimit{256, 1024});
  ASSERT_TRUE(s.wait_for_output("webgrænseflade: ")) << s.output();
  EXPECT_NE(
      s.output().find("APP   processen må kun have 1024 filer åbne ad gangen: højst 261 HTTP-forbindelser, "
                      "130 NBD-forbindelser og 56 TFTP-overførsler (ellers 2048, 1024 og 64)"),
      std::string::npos)
      << s.output();
  ASSERT_TRUE(nbd_answers(nbd));
  ASSERT_TRUE(tftp_answers(tftp, "undionly.kpxe", "x"));

  std::vector<std::unique_ptr<Fd>> flood;
  for (int a = 0; a < addresses; ++a) {
    std::string source = "127.0.3." + std::to_string(1 + a);
    for (int i = 0; i < per_address; ++i)
      if (auto c = connect_from(source.c_str(), http)) flood.push_back(std::move(c));
  }
  EXPECT_EQ(flood.size(), size_t(addresses * per_address));
  // HTTP is full: a new client is told so.
  EXPECT_TRUE(testing_support::eventually([&] {
    auto c = connect_from("127.0.4.1", http);
    return c && take(c->fd, 12) == "HTTP/1.1 503";
  }));
  EXPECT_TRUE(nbd_answers(nbd));
  EXPECT_TRUE(tftp_answers(tftp, "undionly.kpxe", "x"));

  flood.clear();
  EXPECT_TRUE(testing_support::eventually([&] {
    auto r = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                  "http://127.0.0.1:" + std::to_string(http) + "/api/state"});
    return r.out == "200";
  }));
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), 0);
}
