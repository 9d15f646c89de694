// Child processes: a program started with arguments, extra environment
// variables and bytes for its standard input, its standard output and
// standard error captured, and ended when it outlives its time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardeen {

// Most bytes kept of each of a child's two output streams. The children this
// program starts print a line or an error record; anything past this is read
// and dropped so that a runaway child can neither block on a full pipe nor
// fill memory.
inline constexpr size_t MAX_CAPTURE = 1 << 20;

// What to start. Values reach the child as data: each argument is handed
// over as one argument (no shell, no command text is assembled from them),
// the environment as variables and `input` through standard input.
struct Command {
  // Found on the search path when it names no directory.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set in the child's environment, over those of this process
  // (which the child inherits otherwise unchanged). Names must be non-empty
  // and hold no "=".
  std::vector<std::pair<std::string, std::string>> env;
  // Written to the child's standard input, which is then closed. Empty: the
  // child's standard input is closed at once.
  std::string input;
  // After this long the child is killed, together with every process of
  // its process group (POSIX) or of its job (Windows).
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

struct ProcessResult {
  enum class End {
    exited,       // the child ended by itself; see `status`
    timed_out,    // the time limit passed and the child was killed
    not_started,  // the child could not be started; see `error`
  };
  End end = End::not_started;
  // The exit status when `end` is exited. A POSIX child ended by a signal
  // reports 128 + the signal's number, as shells do.
  int status = -1;
  // Captured bytes as the child wrote them (at most MAX_CAPTURE each), also
  // what a child that timed out had written until then.
  std::string out;
  std::string err;
  // When not_started: the system's reason (or what was wrong with the
  // command), for the caller to put into its own text.
  std::string error;
};

// Starts the child described by `cmd`, feeds its input, captures both
// output streams and waits for it to end or for its time limit, which also
// bounds the wait for output that a child's own children keep open. On
// Windows the child gets no console window. A NUL character in the program,
// an argument or an environment entry, or an invalid variable name, is
// refused (not_started). Safe to call from any thread; blocks the calling
// thread for at most about the time limit. Never throws except
// std::bad_alloc.
ProcessResult run_process(const Command& cmd);

// Raises this process's limit of open files to the most the system allows
// it: every HTTP connection and every streamed image holds descriptors.
// Does nothing where the system has no such limit or refuses.
void raise_open_file_limit() noexcept;

// How many files (sockets included) this process may hold open now; nothing
// where sockets and files share no such limit (Windows) or it is unlimited.
std::optional<uint64_t> open_file_limit() noexcept;

}  // namespace vardeen
