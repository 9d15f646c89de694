#include "platform/desktop.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <thread>

extern char** environ;

namespace vardeen {

void show_message(const std::string& text, bool /*error*/) { std::cout << text << std::endl; }

void show_message_async(const std::string& text, std::function<void()> on_ok) {
  show_message(text, false);
  // "OK" is Enter on a terminal.
  if (!::isatty(0)) return;
  std::thread([on_ok = std::move(on_ok)] {
    std::string line;
    if (std::getline(std::cin, line) && on_ok) on_ok();
  }).detach();
}

bool open_browser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // This process blocks the stop signals in every thread and ignores
  // SIGPIPE; the browser must start with neither.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int r = posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return false;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace vardeen
