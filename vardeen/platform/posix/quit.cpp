/*
 * Turns SIGINT and SIGTERM into request_quit() calls on a waiting thread.
 */
#include "platform/quit.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace vardeen {

void install_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Only threads started after this inherit the mask, so run it first.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) request_quit();
    }
  }).detach();
}

}  // namespace vardeen
