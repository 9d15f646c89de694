#include "gui.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app.h"
#include "log.h"
#include "platform/quit.h"
#include "platform/webview.h"
#include "text.h"

extern char** environ;

namespace vardeen {

namespace {

using Clock = std::chrono::steady_clock;

// How often the start waits for the server's readiness, and how long the
// end waits for the server thread after stop().
constexpr auto READY_POLL = std::chrono::milliseconds(200);
constexpr auto STOP_WAIT = std::chrono::seconds(10);

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void open_browser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
}

}  // namespace

PortState running(int64_t port) {
  if (port < 0 || port > 65535) return PortState::nothing;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return PortState::nothing;
  std::unique_ptr<int, void (*)(int*)> guard(&s, [](int* fd) { ::close(*fd); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_fd(s, POLLOUT, deadline)) return PortState::nothing;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return PortState::nothing;
  }
  std::string req =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    if (!wait_fd(s, POLLOUT, deadline)) return PortState::nothing;
    ssize_t n = ::send(s, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return PortState::nothing;
    sent += size_t(n);
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!wait_fd(s, POLLIN, deadline)) break;
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  if (head.rfind("HTTP/", 0) != 0) return PortState::nothing;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon != std::string::npos && ascii_lower(line.substr(0, colon)) == "server") {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value.rfind("Vardeen", 0) == 0 ? PortState::vardeen : PortState::other;
    }
    pos = next;
  }
  return PortState::other;
}

void message(const std::string& text, bool /*error*/) { std::cout << text << std::endl; }

int run(App& app) {
  std::string url = "http://127.0.0.1:" + std::to_string(app.http_port) + "/";
  PortState state = running(app.http_port);
  if (state == PortState::other) {
    message("Port " + std::to_string(app.http_port) +
                " bruges af et andet program. Vælg en anden HTTP-port i " + app.cfg.path.string() +
                " eller luk programmet.",
            true);
    return 0;
  }

  struct ServerState {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false, done = false;
  };
  auto server = std::make_shared<ServerState>();
  auto server_done = [&] {
    std::lock_guard lock(server->mu);
    return server->done;
  };
  bool own_server = state == PortState::nothing;
  if (own_server) {
    std::thread([&app, server] {
      try {
        app.run([server] {
          std::lock_guard lock(server->mu);
          server->ready = true;
          server->cv.notify_all();
        });
      } catch (const std::exception& e) {
        log("APP", std::string("fejl: ") + e.what());
      }
      std::lock_guard lock(server->mu);
      server->done = true;
      server->cv.notify_all();
    }).detach();
    std::unique_lock lock(server->mu);
    while (!server->ready && !server->done) server->cv.wait_for(lock, READY_POLL);
    if (!server->ready) {
      lock.unlock();
      message("Vardeen kunne ikke starte. Se vardeen.log i " + app.cfg.data_dir.string(), true);
      return 0;
    }
  } else {
    log("APP", "Vardeen kører allerede som tjeneste – åbner vinduet");
  }

  // A console interrupt or SIGTERM closes the window as the user would,
  // without asking.
  auto quit_asked = std::make_shared<std::atomic<bool>>(false);
  on_quit([quit_asked] { *quit_asked = true; });
  WebViewWindow window{.title = TITLE,
                       .url = url,
                       .width = WINDOW_WIDTH,
                       .height = WINDOW_HEIGHT,
                       .min_width = WINDOW_MIN_WIDTH,
                       .min_height = WINDOW_MIN_HEIGHT,
                       .confirm_close = std::nullopt,
                       .close_now = [quit_asked] { return quit_asked->load(); }};
  if (own_server)
    window.confirm_close = CloseConfirmation{
        .text = "Lukker du Vardeen, stopper PXE-serveren. Vil du lukke?", .ok = "OK", .cancel = "Annuller"};
  try {
    show_webview(window);
  } catch (const std::exception& e) {
    log("APP", std::string("programvinduet kunne ikke åbnes (") + e.what() + ") – åbner browseren");
    open_browser(url);
    if (own_server) {
      message("Vardeen er åbnet i browseren og kører videre i baggrunden.\n\nTryk OK for at stoppe Vardeen.");
      // "OK" is Enter on a terminal; without one, a stop signal.
      if (::isatty(0)) {
        std::thread([] {
          std::string line;
          if (std::getline(std::cin, line)) request_quit();
        }).detach();
      }
      wait_for_quit(server_done);
    }
  }
  on_quit({});

  if (own_server) {
    app.stop();
    std::unique_lock lock(server->mu);
    server->cv.wait_for(lock, STOP_WAIT, [&] { return server->done; });
  }
  return 0;
}

}  // namespace vardeen
