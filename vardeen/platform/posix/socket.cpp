#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vardeen {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
// A send to a peer that has gone must fail, not kill the process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// strerror() may share one buffer between threads; the category's text does
// not.
std::string system_text(int err) { return std::generic_category().message(err); }

[[noreturn]] void fail(const std::string& what) { throw SocketError(what, system_text(errno)); }

sockaddr_in to_sockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.address);
  a.sin_port = htons(e.port);
  return a;
}

Endpoint from_sockaddr(const sockaddr_in& a) { return Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

int fd_of(intptr_t handle) {
  if (handle == -1) throw SocketError("socketen er lukket", system_text(EBADF));
  return int(handle);
}

// Creates a socket that no child process inherits.
int open_socket(int type, const char* kind) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("kan ikke oprette ") + kind + "-socket");
  return fd;
}

void set_flag(int fd, int level, int option, const char* what) {
  int on = 1;
  if (::setsockopt(fd, level, option, &on, sizeof on) != 0) fail(what);
}

void bind_to(int fd, const Endpoint& local, const char* kind) {
  sockaddr_in a = to_sockaddr(local);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail(std::string("kan ikke binde ") + kind + "-port " + std::to_string(local.port));
}

void set_non_blocking(int fd, bool on, const std::string& what) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) fail(what);
}

// Waits until `fd` is ready for `events` or `timeout` has passed; true when
// ready (an error or hang-up state counts as ready, so the next call reports
// it). A signal that interrupts the wait does not shorten it.
bool wait_ready(int fd, short events, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = milliseconds(0);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) fail("kan ikke vente på socketen");
  }
}

// The interface a received datagram came in on, from its IP_PKTINFO control
// message; zeros when the socket did not ask for one.
Arrival arrival_of(msghdr& msg) {
  Arrival out;
  if (msg.msg_flags & MSG_CTRUNC) return out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
        c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
      continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    out.interface_index = uint32_t(info.ipi_ifindex);
    out.local = ntohl(info.ipi_spec_dst.s_addr);
  }
  return out;
}

// Time left until `deadline`, never below zero.
milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? milliseconds(0) : left;
}

}  // namespace

std::string endpoint_text(const Endpoint& e) { return ipv4_text(e.address) + ":" + std::to_string(e.port); }

Socket::Socket(Socket&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() noexcept {
  if (handle_ != -1) ::close(int(handle_));
  handle_ = -1;
}

Socket Socket::bind_udp(const Endpoint& local, const UdpOptions& options) {
  Socket s(open_socket(SOCK_DGRAM, "UDP"));
  int fd = int(s.handle_);
  if (options.reuse_address) set_flag(fd, SOL_SOCKET, SO_REUSEADDR, "kan ikke slå genbrug af adressen til");
  if (options.broadcast) set_flag(fd, SOL_SOCKET, SO_BROADCAST, "kan ikke slå broadcast til");
  if (options.packet_info) set_flag(fd, IPPROTO_IP, IP_PKTINFO, "kan ikke slå IP_PKTINFO til");
  bind_to(fd, local, "UDP");
  return s;
}

Socket Socket::listen_tcp(const Endpoint& local, int backlog, AddressUse use) {
  Socket s(open_socket(SOCK_STREAM, "TCP"));
  int fd = int(s.handle_);
  // Both uses come to the same here: a POSIX listener never shares its port
  // unless SO_REUSEPORT is set, and SO_REUSEADDR only lets it bind past the
  // TIME_WAIT of an earlier listener's connections.
  (void)use;
  set_flag(fd, SOL_SOCKET, SO_REUSEADDR, "kan ikke slå genbrug af adressen til");
  // accept() after a successful wait must not block when the client has
  // withdrawn its connection in between.
  set_non_blocking(fd, true, "kan ikke gøre TCP-socketen ikke-blokerende");
  bind_to(fd, local, "TCP");
  if (::listen(fd, backlog) != 0) fail("kan ikke lytte på TCP-port " + std::to_string(local.port));
  return s;
}

Socket Socket::connect_tcp(const Endpoint& remote, milliseconds timeout) {
  Socket s(open_socket(SOCK_STREAM, "TCP"));
  int fd = int(s.handle_);
  std::string what = "kan ikke forbinde til " + endpoint_text(remote);
  set_non_blocking(fd, true, what);
  sockaddr_in a = to_sockaddr(remote);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) fail(what);
    if (!wait_ready(fd, POLLOUT, timeout)) throw SocketError(what, "tidsfristen udløb");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) fail(what);
    if (err != 0) throw SocketError(what, system_text(err));
  }
  // The connection stays non-blocking: every wait goes through poll, and a
  // send of a file must never block past its time-out.
  return s;
}

Endpoint Socket::local() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("kan ikke læse socketens lokale adresse");
  return from_sockaddr(a);
}

void Socket::connect(const Endpoint& remote) {
  sockaddr_in a = to_sockaddr(remote);
  if (::connect(fd_of(handle_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("kan ikke forbinde til " + endpoint_text(remote));
}

std::optional<Datagram> Socket::receive_from(size_t max_bytes, milliseconds timeout) {
  int fd = fd_of(handle_);
  max_bytes = std::min(max_bytes, MAX_UDP_PAYLOAD);
  auto deadline = Clock::now() + timeout;
  std::string buf(max_bytes, '\0');
  for (;;) {
    if (!wait_ready(fd, POLLIN, left_until(deadline))) return std::nullopt;
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Readiness can be stale (Linux drops a datagram with a bad checksum
    // only when it is read), so the read itself must not block.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n >= 0) {
      buf.resize(size_t(n));
      return Datagram{std::move(buf), from_sockaddr(from), arrival_of(msg)};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("kan ikke modtage");
  }
}

void Socket::send_to(std::string_view data, const Endpoint& to) {
  sockaddr_in a = to_sockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(fd_of(handle_), data.data(), data.size(), SEND_FLAGS,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n >= 0) return;
    if (errno != EINTR) fail("kan ikke sende til " + endpoint_text(to));
  }
}

void Socket::send_to(std::string_view data, const Endpoint& to, const Arrival& via) {
  if (via == Arrival{}) return send_to(data, to);
  sockaddr_in a = to_sockaddr(to);
  iovec iov{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &a;
  msg.msg_namelen = sizeof a;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = int(via.interface_index);
  // ipi_spec_dst is the source address of what is sent; ipi_addr is only
  // read on receive.
  info.ipi_spec_dst.s_addr = htonl(via.local);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  for (;;) {
    ssize_t n = ::sendmsg(fd_of(handle_), &msg, SEND_FLAGS);
    if (n >= 0) return;
    if (errno != EINTR) fail("kan ikke sende til " + endpoint_text(to));
  }
}

std::optional<Connection> Socket::accept(milliseconds timeout) {
  int fd = fd_of(handle_);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!wait_ready(fd, POLLIN, left_until(deadline))) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
#ifdef __linux__
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int c = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &len);
    if (c >= 0) {
      ::fcntl(c, F_SETFD, FD_CLOEXEC);
      ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    }
#endif
    if (c >= 0) return Connection{Socket(c), from_sockaddr(from)};
    // The client withdrew between the wait and the accept: nothing came.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
      fail("kan ikke tage imod en forbindelse");
  }
}

// Every call first tries the system call itself and waits only when it
// would block: a busy connection (pipelined requests, a full stream) then
// costs one call per piece, not two.
std::optional<size_t> Socket::receive_some(char* buf, size_t n, milliseconds timeout) {
  int fd = fd_of(handle_);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) fail("kan ikke modtage");
    if (!wait_ready(fd, POLLIN, left_until(deadline))) return std::nullopt;
  }
}

std::optional<size_t> Socket::send_some(std::string_view data, milliseconds timeout, bool more) {
  int fd = fd_of(handle_);
  if (data.empty()) return 0;
  int flags = SEND_FLAGS | MSG_DONTWAIT;
#ifdef MSG_MORE
  if (more) flags |= MSG_MORE;
#else
  (void)more;
#endif
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ssize_t r = ::send(fd, data.data(), data.size(), flags);
    if (r > 0) return size_t(r);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("kan ikke sende");
    if (!wait_ready(fd, POLLOUT, left_until(deadline))) return std::nullopt;
  }
}

namespace {

// sendfile has no MSG_NOSIGNAL: SIGPIPE stays blocked on every thread that
// sends a file, and one raised by a peer that has gone is taken back before
// it could reach the process.
void block_sigpipe_here() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

void drop_pending_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
  }
}

// Largest piece of a file copied through this process in one send when the
// system cannot send the file itself.
constexpr size_t COPY_PIECE = 64 * 1024;

}  // namespace

std::optional<size_t> Socket::send_file(const File& file, uint64_t offset, size_t n, milliseconds timeout) {
  int fd = fd_of(handle_);
  if (n == 0) return 0;
  auto deadline = Clock::now() + timeout;
#ifdef __linux__
  block_sigpipe_here();
  for (;;) {
    off_t at = off_t(offset);
    ssize_t r = ::sendfile(fd, int(file.native_handle()), &at, n);
    if (r >= 0) return size_t(r);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLOUT, left_until(deadline))) return std::nullopt;
      continue;
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) break;  // copy it instead
    if (err == EPIPE) drop_pending_sigpipe();
    errno = err;
    fail("kan ikke sende filen");
  }
#endif
  char buf[COPY_PIECE];
  size_t got = file.pread_into(offset, buf, std::min(n, COPY_PIECE));
  if (got == 0) return 0;
  return send_some(std::string_view(buf, got), left_until(deadline));
}

void Socket::set_keep_alive(std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  int fd = fd_of(handle_);
  set_flag(fd, SOL_SOCKET, SO_KEEPALIVE, "kan ikke slå keep-alive til");
#ifdef TCP_KEEPIDLE
  int values[] = {int(idle.count()), int(interval.count()), probes};
  int names[] = {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT};
  for (int i = 0; i < 3; ++i)
    if (::setsockopt(fd, IPPROTO_TCP, names[i], &values[i], sizeof values[i]) != 0)
      fail("kan ikke sætte keep-alive");
#else
  (void)idle, (void)interval, (void)probes;
#endif
}

void Socket::set_no_delay() {
  int on = 1;
  if (::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    fail("kan ikke slå TCP_NODELAY til");
}

bool Socket::set_cork(bool on) noexcept {
#ifdef TCP_CORK
  int value = on ? 1 : 0;
  return ::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
#else
  (void)on;
  return false;
#endif
}

}  // namespace vardeen
