// Network namespaces for end-to-end tests: a namespace of the test's own,
// two of them joined by a veth pair, code run on a thread inside one, and a
// program started inside one. Addresses come from 198.18.0.0/15 only, and no
// namespace gets a default route, so nothing a test sends can leave the
// machine.
//
// One Netns per namespace a test needs, removed with every process left in
// it when the object goes. Names carry the process id ("vd1234-1-srv"), so
// tests running at once never meet; namespaces left by a test process that
// died are removed by the next one that makes any.
//
// Making a namespace needs root (CAP_SYS_ADMIN) and iproute2; a test that
// cannot make one fails with the reason (NetnsError), it never passes
// without running.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support.h"

namespace testing_support {

// A namespace, a link or a process that could not be made.
class NetnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `ip` with `args`; throws NetnsError with its output when it fails.
inline void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw NetnsError("\"" + cmd + "\" failed (status " + std::to_string(r.status) + "): " + r.err + r.out);
  }
}

namespace netns_detail {

constexpr const char* PREFIX = "vd";

inline void kill_all_in(const std::string& name) {
  RunResult r = run({"ip", "netns", "pids", name});
  std::istringstream pids(r.out);
  for (long pid; pids >> pid;)
    if (pid > 0 && pid != getpid()) ::kill(pid_t(pid), SIGKILL);
}

// Removes the namespaces of test processes that are gone: "vd{pid}-...",
// with what still runs in them (a server, a virtual machine).
inline void remove_orphans() {
  RunResult r = run({"ip", "netns", "list"});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(PREFIX)) continue;
    size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 2) continue;
    std::string pid_text = name.substr(2, dash - 2);
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(pid_text));
    if (pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    kill_all_in(name);
    run({"ip", "netns", "del", name});
  }
}

}  // namespace netns_detail

class Netns {
 public:
  // Makes the namespace "vd{pid}-{n}-{role}" with its loopback up. Throws
  // NetnsError.
  explicit Netns(const std::string& role) {
    static std::atomic<int> counter{0};
    static const bool cleaned = (netns_detail::remove_orphans(), true);
    (void)cleaned;
    name_ = std::string(netns_detail::PREFIX) + std::to_string(getpid()) + "-" + std::to_string(++counter) +
            "-" + role;
    try {
      ip({"netns", "add", name_});
    } catch (const NetnsError& e) {
      throw NetnsError(std::string("cannot make a network namespace (root and iproute2 needed): ") +
                       e.what());
    }
    made_ = true;
    ip({"-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() {
    if (!made_) return;
    netns_detail::kill_all_in(name_);
    run({"ip", "netns", "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Runs a program inside and waits for it.
  RunResult exec(const std::vector<std::string>& argv, const std::string& input = "") const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, input);
  }

  // Calls `fn` on a thread of its own that has entered the namespace and
  // answers its result (or throws what it threw). Sockets opened there stay
  // in the namespace wherever they are used later; no other thread of the
  // process changes namespace.
  template <class F>
  auto inside(F&& fn) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::thread t([&] {
      try {
        std::string path = "/run/netns/" + name_;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw NetnsError("cannot open " + path);
        int r = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (r != 0) throw NetnsError("cannot enter the namespace " + name_);
        if constexpr (std::is_void_v<R>)
          fn();
        else
          result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  // The index of interface `ifname` inside; throws NetnsError when missing.
  uint32_t interface_index(const std::string& ifname) const {
    uint32_t index = inside([&] { return if_nametoindex(ifname.c_str()); });
    if (index == 0) throw NetnsError("no interface " + ifname + " in " + name_);
    return index;
  }

 private:
  std::string name_;
  bool made_ = false;
};

// Two namespaces joined by a veth pair: `a` holds interface A_IF with
// `a_address`, `b` holds B_IF with `b_address` (a prefix such as
// "198.18.0.1/15"; empty: no address). Both ends up, no default route.
struct VethPair {
  static constexpr const char* A_IF = "va0";
  static constexpr const char* B_IF = "vb0";

  VethPair(const std::string& a_role, const std::string& a_address, const std::string& b_role,
           const std::string& b_address)
      : a(a_role), b(b_role) {
    ip({"link", "add", A_IF, "netns", a.name(), "type", "veth", "peer", "name", B_IF, "netns", b.name()});
    for (auto [ns, ifname, address] : {std::tuple{&a, A_IF, a_address}, std::tuple{&b, B_IF, b_address}}) {
      if (!address.empty()) ip({"-n", ns->name(), "addr", "add", address, "dev", ifname});
      ip({"-n", ns->name(), "link", "set", ifname, "up"});
    }
  }

  Netns a;
  Netns b;
};

// A program started inside a namespace (through "ip netns exec"), its
// standard output and error going to `log`, its standard input read from
// `input` (a FIFO, opened for reading and writing so that it never ends;
// empty: /dev/null). Stopped with SIGTERM, and SIGKILL when it has not ended
// within `grace`, when the object goes.
class NsProcess {
 public:
  NsProcess(const Netns& ns, const std::vector<std::string>& argv, std::filesystem::path log,
            const std::filesystem::path& input = {})
      : log_(std::move(log)) {
    const std::string in_path = input.empty() ? "/dev/null" : input.string();
    const int in_mode = input.empty() ? O_RDONLY : O_RDWR;
    std::vector<std::string> full = {"ip", "netns", "exec", ns.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw NetnsError("fork failed");
    if (pid_ == 0) {
      // A test process that is killed takes its helpers with it (the
      // setting survives the exec of "ip netns exec" and of the program).
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int in = ::open(in_path.c_str(), in_mode | O_CLOEXEC);
      if (fd < 0 || in < 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      dup2(in, 0);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~NsProcess() { stop(); }
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  // What the program wrote so far.
  std::string output() const {
    std::error_code ec;
    return std::filesystem::exists(log_, ec) ? read_file(log_) : "";
  }
  // Waits until its output holds `text` (true), or it ended or `limit`
  // passed (false).
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    return eventually([&] { return output().find(text) != std::string::npos || !running(); }, limit) &&
           output().find(text) != std::string::npos;
  }
  bool running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // Ends it and answers its exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10000)) {
    if (running()) {
      ::kill(pid_, SIGTERM);
      if (!eventually([&] { return !running(); }, grace)) {
        ::kill(pid_, SIGKILL);
        eventually([&] { return !running(); });
      }
    }
    return status_.value_or(-1);
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testing_support
