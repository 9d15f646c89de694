#include "gui.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app.h"
#include "log.h"
#include "platform/desktop.h"
#include "platform/quit.h"
#include "platform/socket.h"
#include "platform/webview.h"
#include "text.h"

namespace vardeen {

namespace {

using Clock = std::chrono::steady_clock;

// How often the start waits for the server's readiness, and how long the
// end waits for the server thread after stop().
constexpr auto READY_POLL = std::chrono::milliseconds(200);
constexpr auto STOP_WAIT = std::chrono::seconds(10);
// The port probe's whole wait, and the most of an answer's head it reads
// (whatever answers on the port is outside input).
constexpr auto PROBE_TIME = std::chrono::seconds(2);
constexpr size_t PROBE_HEAD_LIMIT = 64 * 1024;

// Clamped at zero, so a deadline already passed gives no wait instead of a negative one.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

// The window on `url` until it is closed (the browser when no window can be
// shown). Only a window of a server this process started asks before it
// closes, and only then does the browser fallback wait for the user (or a
// stop signal, or the server's end: `server_done`).
void show_window(const std::string& url, bool own_server, const std::function<bool()>& server_done) {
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
    // A stop asked for while the server came up opens no window at all.
    if (!*quit_asked) show_webview(window);
  } catch (const std::exception& e) {
    log("APP", std::string("programvinduet kunne ikke åbnes (") + e.what() + ") – åbner browseren");
    if (!open_browser(url)) log("APP", "browseren kunne ikke startes – åbn " + url + " selv");
    if (own_server) {
      // "OK" is the message box's, or Enter on a terminal; without either,
      // a stop signal.
      show_message_async(
          "Vardeen er åbnet i browseren og kører videre i baggrunden.\n\nTryk OK for at stoppe Vardeen.",
          [] { request_quit(); });
      wait_for_quit(server_done);
    }
  }
  on_quit({});
}

}  // namespace

PortState running(int64_t port) {
  if (port < 0 || port > 65535) return PortState::nothing;
  // One deadline covers connecting, sending and receiving: if connecting takes 1.5 s, 0.5 s is
  // left for the rest. A peer that trickles bytes cannot stretch the probe.
  auto deadline = Clock::now() + PROBE_TIME;
  std::string head;
  try {
    Socket s = Socket::connect_tcp(Endpoint{LOOPBACK, uint16_t(port)}, left_until(deadline));
    std::string req = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    std::string_view rest = req;
    while (!rest.empty()) {
      auto n = s.send_some(rest, left_until(deadline));
      if (!n) return PortState::nothing;
      rest.remove_prefix(*n);
    }
    // Searches the whole head each time, so a blank line split between two reads is still found.
    // The size is tested before a read, so the head can pass the limit by up to 4095 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < PROBE_HEAD_LIMIT) {
      char buf[4096];
      auto n = s.receive_some(buf, sizeof buf, left_until(deadline));
      // A time-out or a closed connection ends the reading only; what has arrived is still judged
      // below.
      if (!n || *n == 0) break;
      head.append(buf, *n);
    }
  } catch (const SocketError&) {
    // Refused, reset or any other failure: nobody answers. What came
    // before a reset still counts.
    if (head.empty()) return PortState::nothing;
  }
  if (head.rfind("HTTP/", 0) != 0) return PortState::nothing;
  size_t pos = head.find("\r\n");
  // pos stands on the line break before the header line to be read, so the first round skips the
  // status line.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon != std::string::npos && ascii_lower(line.substr(0, colon)) == "server") {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // The first Server header decides. An HTTP answer without one counts as another program.
      return value.rfind("Vardeen", 0) == 0 ? PortState::vardeen : PortState::other;
    }
    pos = next;
  }
  return PortState::other;
}

void message(const std::string& text, bool error) { show_message(text, error); }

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
    try {
      std::thread([&app, server] {
        try {
          app.run([server] {
            std::lock_guard lock(server->mu);
            server->ready = true;
            server->cv.notify_all();
          });
        } catch (const std::exception& e) {
          log("APP", std::string("fejl: ") + e.what());
        } catch (...) {
          log("APP", "fejl: ukendt fejl");
        }
        std::lock_guard lock(server->mu);
        server->done = true;
        server->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for the server: it never comes up.
      std::lock_guard lock(server->mu);
      server->done = true;
    }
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

  show_window(url, own_server, server_done);

  if (own_server) {
    app.stop();
    std::unique_lock lock(server->mu);
    server->cv.wait_for(lock, STOP_WAIT, [&] { return server->done; });
  }
  return 0;
}

int attach(int64_t port, const std::string& refusal) {
  if (running(port) != PortState::vardeen) {
    message(refusal, true);
    return 1;
  }
  log("APP", "Vardeen kører allerede som tjeneste – åbner vinduet");
  show_window("http://127.0.0.1:" + std::to_string(port) + "/", false, [] { return true; });
  return 0;
}

}  // namespace vardeen
