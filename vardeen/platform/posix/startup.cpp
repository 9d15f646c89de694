#include "platform/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace vardeen {

namespace {

// Service managers may start the program with standard input, output or
// error closed. The log file must never take one of those numbers, or
// console lines would land in it, so each closed one is opened on
// /dev/null first.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

void prepare_process() noexcept {
  open_standard_descriptors();
  raise_open_file_limit();
  // Broken connections and closed consoles are handled where they happen.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> environment_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> command_line_words(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace vardeen
