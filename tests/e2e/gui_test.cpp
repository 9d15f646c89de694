// The desktop mode from the outside: the real program under an X server of
// the test's own (Xvfb), its window found and driven with xdotool, closed as
// a window manager closes windows (WM_DELETE_WINDOW), looked at with
// ImageMagick.
#include "gui.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "support.h"

#if VARDEEN_HAS_WEBVIEW
#include <X11/Xlib.h>
#endif

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::sh;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string BIN = VARDEEN_BIN;

// The web interface's page background and accent colour (vardeen/web/
// style.css, light theme): what a window that shows the interface has, and
// a blank window or an error page has not.
const char* PAGE_BACKGROUND = "#F4F6F9";
const char* ACCENT = "#1F63C6";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// An X server of the test's own on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when the server did not start.
  const std::string& name() const { return name_; }

  // The visible windows titled exactly "Vardeen", in stacking order.
  std::vector<std::string> windows() const {
    auto r = sh(env() + "xdotool search --onlyvisible --name '^Vardeen$' 2>/dev/null");
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }
  // Width and height of a window.
  std::pair<int, int> size(const std::string& id) const {
    auto r = sh(env() + "xdotool getwindowgeometry --shell " + id);
    int w = 0, h = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
      if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
    }
    return {w, h};
  }
  // What a window manager sends when the user closes a window.
  void close(const std::string& id) const {
#if VARDEEN_HAS_WEBVIEW
    Display* d = XOpenDisplay(name_.c_str());
    ASSERT_NE(d, nullptr);
    Window w = std::stoul(id);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XCloseDisplay(d);
#else
    (void)id;
#endif
  }
  void resize(const std::string& id, int width, int height) const {
    sh(env() + "xdotool windowsize " + id + " " + std::to_string(width) + " " + std::to_string(height));
  }
  // Clicks a dialog's button row (its bottom edge, whatever the text above
  // it) at a fraction of its width.
  void click_button_row(const std::string& id, double fx) const {
    auto [w, h] = size(id);
    sh(env() + "xdotool mousemove --window " + id + " " + std::to_string(int(w * fx)) + " " +
       std::to_string(h - 12) + " click 1");
  }
  // How many pixels of the screen have each colour, as ImageMagick's
  // histogram "#RRGGBB" -> count.
  std::map<std::string, long> colours(const std::filesystem::path& shot) const {
    sh(env() + "import -window root " + quoted(shot.string()));
    auto r = sh("convert " + quoted(shot.string()) + " -format %c histogram:info:-");
    std::map<std::string, long> counts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto hash = line.find('#');
      if (hash == std::string::npos || line.find(':') == std::string::npos) continue;
      counts[line.substr(hash, 7)] += std::stol(line.substr(0, line.find(':')));
    }
    return counts;
  }

 private:
  std::string env() const { return "DISPLAY=" + name_ + " "; }
  pid_t pid_ = -1;
  std::string name_;
};

// The program running in the background, its output in a file. `display`
// empty: started without any display.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::filesystem::path& dir, const std::string& display,
          const std::vector<std::string>& extra_env = {})
      : out_(dir / "out.txt") {
    // The browser fallback runs xdg-open: a stand-in records its arguments,
    // and the signals blocked when it started (Python leaves that mask as
    // it found it; a shell would clear it).
    std::filesystem::create_directories(dir / "bin");
    write_file(dir / "bin" / "xdg-open",
               "#!/usr/bin/python3\n"
               "import os, sys\n"
               "here = os.path.dirname(os.path.abspath(__file__))\n"
               "blocked = [l.split()[1] for l in open('/proc/self/status') if l.startswith('SigBlk:')]\n"
               "open(os.path.join(here, 'xdg-open.sigblk'), 'w').write(blocked[0] + '\\n')\n"
               "open(os.path.join(here, 'xdg-open.args'), 'a').write(' '.join(sys.argv[1:]) + '\\n')\n");
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("PATH=")) continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH"));
    if (!display.empty()) env_text.push_back("DISPLAY=" + display);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // The PXE services stay off the machine's network: no DHCP, TFTP on
    // loopback, NBD on a port of its own.
    std::vector<std::string> argv_text{BIN,
                                       "--dhcp",
                                       "off",
                                       "--ip",
                                       "127.0.0.1",
                                       "--nbd-port",
                                       std::to_string(testing_support::free_tcp_port())};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> env, argv;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::execve(BIN.c_str(), argv.data(), env.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const {
    std::error_code ec;
    return std::filesystem::exists(out_, ec) ? read_file(out_) : "";
  }
  bool wait_for_output(const std::string& text) {
    return eventually([&] { return output().find(text) != std::string::npos; });
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Exit status, or -1 while it is still running after `limit`.
  int wait(std::chrono::milliseconds limit = 30s) {
    int status = -1;
    eventually(
        [&] {
          int st;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          reaped_ = true;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status;
  }
  bool running() { return wait(0ms) == -1; }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The threads of a process that do not block `sig` (so that it would end
// the process there), apart from one that waits for it in sigwait.
std::vector<std::string> threads_taking(pid_t pid, int sig) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string status, wchan;
    try {
      status = read_file(task.path() / "status");
      wchan = read_file(task.path() / "wchan");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    auto at = status.find("SigBlk:");
    if (at == std::string::npos) continue;
    unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    if ((blocked >> (sig - 1)) & 1 || wchan.find("sigtimedwait") != std::string::npos) continue;
    found.push_back(task.path().filename().string() + " (" + wchan + ")");
  }
  return found;
}

bool port_free(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string fetch(uint16_t port, const std::string& path) {
  return sh("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + path).out;
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import", "convert", "curl"})
      if (!testing_support::have_tool(tool)) GTEST_FAIL() << tool << " missing (scripts/deps)";
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }
  // The one visible "Vardeen" window besides `known`, once it is there.
  std::string new_window(const std::vector<std::string>& known = {}) {
    std::string found;
    eventually(
        [&] {
          for (auto& id : display_->windows())
            if (std::find(known.begin(), known.end(), id) == known.end()) {
              found = id;
              return true;
            }
          return false;
        },
        60s);
    return found;
  }
  // Waits until the screen shows the web interface.
  void expect_web_interface(const std::filesystem::path& shot) {
    std::map<std::string, long> counts;
    bool shown = eventually(
        [&] {
          counts = display_->colours(shot);
          return counts[PAGE_BACKGROUND] > 200000 && counts[ACCENT] > 100;
        },
        60s);
    EXPECT_TRUE(shown) << "background " << counts[PAGE_BACKGROUND] << " px, accent " << counts[ACCENT]
                       << " px";
    EXPECT_GT(counts.size(), 100u) << "the screen is nearly blank";
  }

  TempDir dir_;
  std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(DesktopWindow, OwnServerAsksBeforeClosingAndStopsOnOk) {
#if !VARDEEN_HAS_WEBVIEW
  GTEST_SKIP() << "built without WebKitGTK";
#endif
  uint16_t port = testing_support::free_tcp_port();
  Program p({"--data", (dir_ / "data").string(), "--port", std::to_string(port)}, dir_.path(),
            display_->name());
  std::string window = new_window();
  ASSERT_FALSE(window.empty()) << p.output();
  EXPECT_EQ(display_->size(window), std::make_pair(vardeen::WINDOW_WIDTH, vardeen::WINDOW_HEIGHT));
  expect_web_interface(dir_ / "shot.png");
  // It cannot be made smaller than the least size.
  display_->resize(window, 300, 200);
  EXPECT_TRUE(eventually(
      [&] {
        return display_->size(window) ==
               std::make_pair(vardeen::WINDOW_MIN_WIDTH, vardeen::WINDOW_MIN_HEIGHT);
      },
      10s))
      << display_->size(window).first << "x" << display_->size(window).second;

  // Annuller: the dialog goes, the window and the server stay.
  display_->close(window);
  std::string dialog = new_window({window});
  ASSERT_FALSE(dialog.empty()) << "no confirmation";
  display_->click_button_row(dialog, 0.25);  // the left one of the two buttons
  EXPECT_TRUE(eventually([&] { return display_->windows() == std::vector<std::string>{window}; }, 10s));
  EXPECT_TRUE(p.running());
  EXPECT_NE(fetch(port, "/api/state").find("\"http_port\""), std::string::npos);

  // OK: the server stops, its ports are free and the program ends with 0.
  display_->close(window);
  dialog = new_window({window});
  ASSERT_FALSE(dialog.empty()) << "no confirmation the second time";
  display_->click_button_row(dialog, 0.75);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_NE(p.output().find("APP   stopper"), std::string::npos) << p.output();
  EXPECT_EQ(vardeen::running(port), vardeen::PortState::nothing);
  EXPECT_TRUE(port_free(port));
}

TEST_F(DesktopWindow, AttachesToARunningServerAndLeavesItRunning) {
#if !VARDEEN_HAS_WEBVIEW
  GTEST_SKIP() << "built without WebKitGTK";
#endif
  uint16_t port = testing_support::free_tcp_port();
  TempDir other;
  Program headless({"--data", (other / "data").string(), "--port", std::to_string(port), "--no-gui"},
                   other.path(), "");
  ASSERT_TRUE(headless.wait_for_output("webgrænseflade: ")) << headless.output();

  Program p({"--data", (dir_ / "data").string(), "--port", std::to_string(port)}, dir_.path(),
            display_->name());
  std::string window = new_window();
  ASSERT_FALSE(window.empty()) << p.output();
  EXPECT_NE(p.output().find("Vardeen kører allerede som tjeneste – åbner vinduet"), std::string::npos);
  expect_web_interface(dir_ / "shot.png");
  // Closing asks nothing and ends only the window.
  display_->close(window);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_EQ(p.output().find("APP   stopper"), std::string::npos) << p.output();
  EXPECT_TRUE(headless.running());
  EXPECT_EQ(vardeen::running(port), vardeen::PortState::vardeen);
  headless.signal(SIGTERM);
  EXPECT_EQ(headless.wait(), 0);
}

// A listener on a port of its own (all addresses) that answers each
// connection with `reply` after reading the request, or, with an empty
// reply, never answers. With `drip`, the reply goes out one byte at a time
// at that pace. Counts the requests it was sent.
class FakeServer {
 public:
  explicit FakeServer(std::string reply, std::chrono::milliseconds drip = 0ms)
      : reply_(std::move(reply)), drip_(drip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (reply_.empty()) return;  // connections wait in the backlog for ever
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // A connection opened ahead of time (a browser's preconnect) may
        // send nothing: it is not a request, and holds up no other.
        timeval wait{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[4096];
        if (::recv(c, buf, sizeof buf, 0) > 0) ++requests_;
        if (drip_ == 0ms) {
          [[maybe_unused]] auto sent = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        } else {
          for (size_t i = 0; i < reply_.size() && !stop_; ++i) {
            if (::send(c, reply_.data() + i, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(drip_);
          }
        }
        ::close(c);
      }
    });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  std::string reply_;
  std::chrono::milliseconds drip_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string answer(const std::string& status, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Who answers on the port decides: the Server header, whatever the status.
TEST(PortProbe, TheServerHeaderDecides) {
  struct Row {
    std::string reply;
    vardeen::PortState expected;
    std::chrono::milliseconds drip = 0ms;
  } rows[] = {
      {answer("200 OK", "Server: Vardeen\r\n"), vardeen::PortState::vardeen},
      {answer("401 Unauthorized", "Server: Vardeen\r\n"), vardeen::PortState::vardeen},
      {answer("404 Not Found", "server:   Vardeen/1.0\r\n"), vardeen::PortState::vardeen},
      {answer("200 OK", "Server: nginx/1.22\r\n"), vardeen::PortState::other},
      {answer("200 OK", "Server: Apache (Vardeen)\r\n"), vardeen::PortState::other},
      {answer("404 Not Found", "X-Server: Vardeen\r\n"), vardeen::PortState::other},
      {answer("200 OK", ""), vardeen::PortState::other},
      {"SSH-2.0-OpenSSH_9.2\r\n", vardeen::PortState::nothing},
      {"", vardeen::PortState::nothing},  // accepted, never answered: the time-out
      // One byte every 10 ms: a short answer is read whole within the
      // probe's time, an endless one is cut off by it.
      {answer("200 OK", "Server: Vardeen\r\n"), vardeen::PortState::vardeen, 10ms},
      {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100000, 'a'), vardeen::PortState::other, 10ms},
      // A header block past the probe's budget: what follows it is not read.
      {answer("200 OK", "X-Pad: " + std::string(70000, 'a') + "\r\nServer: Vardeen\r\n"),
       vardeen::PortState::other},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.reply.substr(0, 60));
    FakeServer server(row.reply, row.drip);
    ASSERT_NE(server.port(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vardeen::running(server.port()), row.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // Refused: nobody listens.
  EXPECT_EQ(vardeen::running(testing_support::free_tcp_port()), vardeen::PortState::nothing);
}

// A program of another kind on the port: the port message, no window, no
// server. Its answers are a 404 with a Server header and one without.
TEST_F(DesktopWindow, AnotherProgramOnThePortGetsTheMessage) {
  for (std::string header : {"Server: nginx/1.22\r\n", ""}) {
    SCOPED_TRACE(header);
    FakeServer server(answer("404 Not Found", header));
    uint16_t port = server.port();
    TempDir d;
    Program p({"--data", (d / "data").string(), "--port", std::to_string(port)}, d.path(), display_->name());
    EXPECT_EQ(p.wait(), 0) << p.output();
    EXPECT_NE(
        p.output().find("Port " + std::to_string(port) + " bruges af et andet program. Vælg en anden " +
                        "HTTP-port i " + (d / "data" / "config.json").string() + " eller luk programmet."),
        std::string::npos)
        << p.output();
    EXPECT_EQ(p.output().find("webgrænseflade"), std::string::npos);
    EXPECT_TRUE(display_->windows().empty());
  }
}

// A port that is taken but answers nothing counts as free; the server then
// cannot open it: the message names the data directory, no window opens.
TEST_F(DesktopWindow, ServerThatCannotStartGetsTheMessage) {
  FakeServer silent("");
  TempDir d;
  Program p({"--data", (d / "data").string(), "--port", std::to_string(silent.port())}, d.path(),
            display_->name());
  EXPECT_EQ(p.wait(), 0) << p.output();
  auto data = std::filesystem::canonical(d / "data").string();
  EXPECT_NE(p.output().find("Vardeen kunne ikke starte. Se vardeen.log i " + data + "\n"), std::string::npos)
      << p.output();
  EXPECT_NE(
      read_file(d / "data" / "vardeen.log").find("kan ikke åbne HTTP-port " + std::to_string(silent.port())),
      std::string::npos);
  EXPECT_TRUE(display_->windows().empty());
}

// A stop signal closes the window as the user would, without the question.
TEST_F(DesktopWindow, SignalClosesTheWindowAndStopsTheServer) {
#if !VARDEEN_HAS_WEBVIEW
  GTEST_SKIP() << "built without WebKitGTK";
#endif
  uint16_t port = testing_support::free_tcp_port();
  Program p({"--data", (dir_ / "data").string(), "--port", std::to_string(port)}, dir_.path(),
            display_->name());
  ASSERT_FALSE(new_window().empty()) << p.output();
  // GTK and WebKit start threads of their own: each must leave the signal
  // to the program's signal thread, or it ends the process at once.
  for (int sig : {SIGTERM, SIGINT})
    EXPECT_EQ(threads_taking(p.pid(), sig), std::vector<std::string>{}) << sig;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_TRUE(port_free(port));
}

// The window shows Vardeen's own origin only. A page there that leads
// elsewhere, by a redirect, a script or a link the user clicks, loads
// nothing in the window: web addresses go to the system's browser (a
// stand-in, made the default handler of these schemes), other schemes
// nowhere. The "Vardeen" on the port is a stand-in that answers everything
// with the page.
TEST_F(DesktopWindow, WindowStaysOnItsOwnOrigin) {
#if !VARDEEN_HAS_WEBVIEW
  GTEST_SKIP() << "built without WebKitGTK";
#endif
  FakeServer elsewhere(answer("200 OK", "Server: nginx/1.22\r\n"));
  const std::string away = "http://127.0.0.2:" + std::to_string(elsewhere.port()) + "/away";
  const std::string ftp = "ftp://127.0.0.2:" + std::to_string(elsewhere.port()) + "/";
  auto page = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nServer: Vardeen\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // A link that fills the window, to be clicked.
  auto link = [&](const std::string& href, const std::string& target) {
    return page("<html><body style='margin:0'><a href='" + href + "' target='" + target +
                "' style='display:block;width:100vw;height:100vh'>x</a></body></html>");
  };
  struct Row {
    std::string name, reply;
    bool click;
    std::string browser;  // what the browser is given, if anything
  } rows[] = {
      {"redirect", answer("302 Found", "Server: Vardeen\r\nLocation: " + away + "\r\n"), false, away},
      {"script", page("<script>location.href = '" + away + "';</script>"), false, away},
      {"link", link(away, "_self"), true, away},
      {"new window", link(away, "_blank"), true, away},
      {"other scheme", link(ftp, "_self"), true, ""},
      {"other scheme, new window", link(ftp, "_blank"), true, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer own(row.reply);
    TempDir d;
    auto apps = d / "share" / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(d / "config");
    std::filesystem::create_directories(d / "bin");
    write_file(d / "bin" / "browser", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/browser.args\"\n");
    std::filesystem::permissions(d / "bin" / "browser", std::filesystem::perms::owner_all);
    std::string schemes;
    for (const char* scheme : {"http", "https", "ftp", "file"})
      schemes += std::string("x-scheme-handler/") + scheme + "=test-browser.desktop\n";
    write_file(apps / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + (d / "bin" / "browser").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/ftp;"
                   "x-scheme-handler/file;\n");
    write_file(d / "config" / "mimeapps.list", "[Default Applications]\n" + schemes);
    Program p({"--data", (d / "data").string(), "--port", std::to_string(own.port())}, d.path(),
              display_->name(),
              {"XDG_DATA_HOME=" + (d / "share").string(), "XDG_CONFIG_HOME=" + (d / "config").string()});
    std::string window = new_window();
    ASSERT_FALSE(window.empty()) << p.output();
    // The window's own page is loaded (the probe was the first request).
    ASSERT_TRUE(eventually([&] { return own.requests() >= 2; }, 30s)) << p.output();
    if (row.click) {
      // Until the page is laid out the click may land on nothing: clicked
      // again until something happens or the time is up.
      auto [w, h] = display_->size(window);
      eventually(
          [&] {
            sh("DISPLAY=" + display_->name() + " xdotool mousemove --window " + window + " " +
               std::to_string(w / 2) + " " + std::to_string(h / 2) + " click 1");
            std::error_code ec;
            return std::filesystem::exists(d / "bin" / "browser.args", ec) || elsewhere.requests() > 0;
          },
          row.browser.empty() ? 5s : 20s);
    }
    auto browser_args = [&] {
      std::error_code ec;
      return std::filesystem::exists(d / "bin" / "browser.args", ec) ? read_file(d / "bin" / "browser.args")
                                                                     : std::string();
    };
    if (!row.browser.empty()) {
      EXPECT_TRUE(eventually([&] { return browser_args().find(row.browser) != std::string::npos; }, 20s))
          << browser_args();
    } else {
      std::this_thread::sleep_for(2s);  // time for a navigation that should not happen
    }
    EXPECT_EQ(elsewhere.requests(), 0);
    if (row.browser.empty()) {
      EXPECT_EQ(browser_args(), "");
    }
    EXPECT_EQ(display_->windows(), std::vector<std::string>{window});
    EXPECT_TRUE(p.running());
    display_->close(window);
    EXPECT_EQ(p.wait(), 0) << p.output();
  }
}

// No display at all: the browser fallback serves until SIGTERM.
TEST_F(DesktopWindow, WithoutADisplayTheBrowserShowsTheInterface) {
  uint16_t port = testing_support::free_tcp_port();
  Program p({"--data", (dir_ / "data").string(), "--port", std::to_string(port)}, dir_.path(), "");
  ASSERT_TRUE(p.wait_for_output(
      "Vardeen er åbnet i browseren og kører videre i baggrunden.\n\nTryk OK for at stoppe Vardeen.\n"))
      << p.output();
  std::string reason =
      VARDEEN_HAS_WEBVIEW ? "ingen skærm at vise vinduet på" : "ingen webvisning i denne udgave";
  EXPECT_NE(p.output().find("programvinduet kunne ikke åbnes (" + reason + ") – åbner browseren"),
            std::string::npos)
      << p.output();
  EXPECT_EQ(fetch(port, "/"),
            read_file(std::filesystem::path(VARDEEN_SOURCE_DIR) / "vardeen/web/index.html"));
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(dir_ / "bin" / "xdg-open.args", ec) &&
               read_file(dir_ / "bin" / "xdg-open.args") ==
                   "http://127.0.0.1:" + std::to_string(port) + "/\n";
      },
      10s));
  // The browser starts with no signal blocked, though every thread of the
  // program blocks the stop signals.
  EXPECT_EQ(read_file(dir_ / "bin" / "xdg-open.sigblk"), "0000000000000000\n");
  EXPECT_TRUE(p.running());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_TRUE(port_free(port));
}

}  // namespace
