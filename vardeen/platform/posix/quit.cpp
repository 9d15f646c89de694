#include "platform/quit.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vardeen {

namespace {
std::mutex mu;
std::condition_variable cv;
bool quit = false;
std::mutex handler_mu;  // guards handler, held while it runs
std::function<void()> handler;
}  // namespace

void install_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) request_quit();
    }
  }).detach();
}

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
