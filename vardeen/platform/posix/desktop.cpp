#include "platform/desktop.h"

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
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace vardeen
