#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace vardeen {

namespace {

using Clock = std::chrono::steady_clock;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What is wrong with `cmd`, or "" when it can be started.
std::string _command_problem(const Command& cmd) {
  if (cmd.program.empty() || has_nul(cmd.program)) return "ugyldigt programnavn";
  for (const auto& a : cmd.args)
    if (has_nul(a)) return "ugyldigt tegn (NUL) i et argument";
  for (const auto& [name, value] : cmd.env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return "ugyldig miljøvariabel";
  return "";
}

// This process's environment with the command's variables laid over it.
std::vector<std::string> _child_env(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced =
        std::any_of(cmd.env.begin(), cmd.env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : cmd.env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> _pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Closes a descriptor and marks it closed.
void _close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    _close(read);
    _close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// The file actions and attributes of one spawn, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

// Writes as much of `data` as the pipe takes now. SIGPIPE is blocked in this
// thread for the write, and one raised by a reader that is gone is taken
// back, so a child that ignores its input cannot end this process.
ssize_t _write_quietly(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data.data(), data.size());
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

int _millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, INT_MAX));
}

int _status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

ProcessResult run_process(const Command& cmd) {
  ProcessResult r;
  if (std::string problem = _command_problem(cmd); !problem.empty()) {
    r.error = problem;
    return r;
  }
  auto not_started = [&](int err) {
    r.error = std::system_category().message(err);
    return r;
  };

  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return not_started(errno);

  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions)) return not_started(e);
  setup.have_actions = true;
  if (int e = posix_spawnattr_init(&setup.attr)) return not_started(e);
  setup.have_attr = true;
  posix_spawn_file_actions_adddup2(&setup.actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write, 2);
  // Its own process group, so that a time-out ends whatever it started too;
  // no signal blocked (the quit handling blocks SIGINT and SIGTERM in every
  // thread of this process) and SIGPIPE as the child expects it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(cmd.program);
  argv_texts.insert(argv_texts.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_texts = _child_env(cmd);
  std::vector<char*> argv = _pointers(argv_texts);
  std::vector<char*> envp = _pointers(env_texts);

  const Clock::time_point deadline = Clock::now() + cmd.limit;
  pid_t pid = -1;
  if (int e = posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()))
    return not_started(e);
  _close(in.read);
  _close(out.write);
  _close(err.write);
  if (cmd.input.empty()) _close(in.write);
  if (in.write >= 0) fcntl(in.write, F_SETFL, fcntl(in.write, F_GETFL) | O_NONBLOCK);

  size_t written = 0;
  bool timed_out = false;
  char buf[65536];
  while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
    int wait_ms = _millis_until(deadline);
    if (wait_ms == 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0, io = -1, ie = -1, ii = -1;
    if (out.read >= 0) fds[io = n++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[ie = n++] = {err.read, POLLIN, 0};
    if (in.write >= 0) fds[ii = n++] = {in.write, POLLOUT, 0};
    if (::poll(fds, nfds_t(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      timed_out = true;  // cannot wait any more: end the child as at its limit
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& dst) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (k <= 0) {
        _close(fd);
        return;
      }
      dst.append(buf, std::min(size_t(k), MAX_CAPTURE - dst.size()));
    };
    drain(io, out.read, r.out);
    drain(ie, err.read, r.err);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = _write_quietly(in.write, std::string_view(cmd.input).substr(written));
      if (k > 0) written += size_t(k);
      bool again = k < 0 && (errno == EAGAIN || errno == EINTR);
      if ((k < 0 && !again) || written == cmd.input.size()) _close(in.write);
    }
  }

  int wait_status = 0;
  while (!timed_out) {
    pid_t got = ::waitpid(pid, &wait_status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      // Reaped elsewhere (a SIGCHLD handler that waits for everything):
      // nothing is left to wait for and the status is unknown.
      r.end = ProcessResult::End::exited;
      return r;
    }
    // The outputs are closed but the child lives on: look again shortly.
    int wait_ms = _millis_until(deadline);
    if (wait_ms == 0) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    r.end = ProcessResult::End::timed_out;
    return r;
  }
  r.end = ProcessResult::End::exited;
  r.status = _status_of(wait_status);
  return r;
}

void raise_open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::optional<uint64_t> open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return uint64_t(lim.rlim_cur);
}

}  // namespace vardeen
