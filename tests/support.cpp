#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {
// Every server a test starts would fetch the boot binaries from the
// internet. Tests send nothing off the machine: the download hosts point at
// a loopback port where nothing listens, unless a test sets its own.
const bool downloads_stay_local = [] {
  for (const char* var : {"VARDEEN_IPXE_BOOT_HOST", "VARDEEN_CODE_HOST", "VARDEEN_BUSYBOX_HOST"})
    setenv(var, "127.0.0.1:9", 0);
  return true;
}();
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vardeen-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Everything the child needs is made before the fork: in the child of a
  // process with other threads only async-signal-safe calls may run, and an
  // allocation there can wait for ever on a lock another thread held at
  // the moment of the fork.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // Never block on a full stdin pipe while the child waits on a full
    // stdout pipe.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, ie = -1, ii = -1;
    if (out_open) fds[io = n++] = {out[0], POLLIN, 0};
    if (err_open) fds[ie = n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[ii = n++] = {in[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = read(fd, buf, sizeof buf);
      if (k <= 0) {
        open = false;
      } else {
        dst.append(buf, size_t(k));
      }
    };
    drain(io, out[0], r.out, out_open);
    drain(ie, err[0], r.err, err_open);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = write(in[1], input.data() + written, input.size() - written);
      if (k > 0) written += size_t(k);
      bool again = k < 0 && (errno == EAGAIN || errno == EINTR);
      if ((k <= 0 && !again) || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult sh(const std::string& command) { return run({"/bin/sh", "-c", command}); }

namespace {

// True when nothing holds TCP `port` on any address right now.
bool tcp_port_free(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The lowest port the system hands out to connections of its own choosing.
uint16_t ephemeral_floor() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(f >> low) || low <= 10001 || low > 65535) return 0;
  return uint16_t(low);
}

}  // namespace

// Ports are drawn at random below the system's range for outgoing
// connections: a port from that range, free a moment ago, may be taken as
// the source port of any connection opened meanwhile (tests that flood a
// server open thousands), and tests running at once rarely draw the same.
uint16_t free_tcp_port() {
  static std::mutex mu;
  static std::minstd_rand pick(uint32_t(::getpid()) * 2654435761u ^
                               uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (uint16_t floor = ephemeral_floor()) {
    std::lock_guard lock(mu);
    std::uniform_int_distribution<unsigned> port(10000, floor - 1u);
    for (int tries = 0; tries < 200; ++tries)
      if (uint16_t p = uint16_t(port(pick)); tcp_port_free(p)) return p;
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool have_tool(const std::string& name) {
  return sh("command -v '" + name + "' >/dev/null 2>&1").status == 0;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string real_kernel() {
  glob_t g{};
  std::string path;
  if (glob("/boot/vmlinuz-*", 0, nullptr, &g) == 0 && g.gl_pathc > 0) path = g.gl_pathv[0];
  globfree(&g);
  if (path.empty())
    throw std::runtime_error("no x86 kernel in /boot (install linux-image-cloud-amd64, see scripts/deps)");
  return read_file(path);
}

}  // namespace testing_support
