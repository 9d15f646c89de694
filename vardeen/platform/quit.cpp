// The quit request itself; how the console's interrupts reach it is the
// platform's (install_quit_signals).
#include "platform/quit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vardeen {

namespace {
std::mutex mu;
std::condition_variable cv;
bool quit = false;
std::mutex handler_mu;  // guards handler, held while it runs
std::function<void()> handler;
}  // namespace

void request_quit() {
  {
    std::lock_guard lock(mu);
    quit = true;
  }
  cv.notify_all();
  // Held while the handler runs, so on_quit() never returns while an old
  // handler is still running: its owner may go right after.
  std::lock_guard calling(handler_mu);
  if (handler) handler();
}

void on_quit(std::function<void()> h) {
  std::lock_guard calling(handler_mu);
  handler = std::move(h);
  bool asked;
  {
    std::lock_guard lock(mu);
    asked = quit;
  }
  // A quit asked for before anybody listened (a SIGTERM while the program
  // was still starting) is not lost.
  if (asked && handler) handler();
}

void wait_for_quit(const std::function<bool()>& also) {
  std::unique_lock lock(mu);
  while (!quit) {
    cv.wait_for(lock, std::chrono::milliseconds(200));
    if (quit) break;
    lock.unlock();
    bool stop = also && also();
    lock.lock();
    if (stop) break;
  }
}

}  // namespace vardeen
