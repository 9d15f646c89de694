#include "platform/socket.h"

// The Windows headers need their base header first.
// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/win/wide.h"

namespace vardeen {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Winsock is started once for the process, by the first socket; it stays
// up until the process ends.
void start_winsock() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data;
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) throw SocketError("kan ikke starte Winsock", system_message(DWORD(status)));
}

std::string system_text(int err) { return system_message(DWORD(err)); }

[[noreturn]] void fail(const std::string& what) { throw SocketError(what, system_text(::WSAGetLastError())); }

sockaddr_in to_sockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.address);
  a.sin_port = htons(e.port);
  return a;
}

Endpoint from_sockaddr(const sockaddr_in& a) { return Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

SOCKET sock_of(intptr_t handle) {
  if (handle == -1) throw SocketError("socketen er lukket", system_text(WSAENOTSOCK));
  return SOCKET(handle);
}

// Creates a socket that no child process inherits.
SOCKET open_socket(int type, int protocol, const char* kind) {
  start_winsock();
  SOCKET s =
      ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) fail(std::string("kan ikke oprette ") + kind + "-socket");
  return s;
}

void set_flag(SOCKET s, int level, int option, const char* what) {
  BOOL on = TRUE;
  if (::setsockopt(s, level, option, reinterpret_cast<const char*>(&on), sizeof on) != 0) fail(what);
}

void bind_to(SOCKET s, const Endpoint& local, const char* kind) {
  sockaddr_in a = to_sockaddr(local);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail(std::string("kan ikke binde ") + kind + "-port " + std::to_string(local.port));
}

void set_non_blocking(SOCKET s, const std::string& what) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) fail(what);
}

// Waits until `s` is readable (`write` false) or writable, or `timeout` has
// passed; true when ready. With `connecting`, a failed connect counts as
// ready, so the next call reports it; select reports that in its exception
// set, which otherwise also reports urgent data until it is read with
// MSG_OOB, so a client sending one urgent byte would make every wait of
// its connection return at once. select, not WSAPoll: WSAPoll misses failed
// connects on older Windows.
bool wait_ready(SOCKET s, bool write, milliseconds timeout, bool connecting = false) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  auto ms = std::max<int64_t>(0, timeout.count());
  timeval tv{long(ms / 1000), long(ms % 1000 * 1000)};
  int r = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, connecting ? &failed : nullptr, &tv);
  if (r == SOCKET_ERROR) fail("kan ikke vente på socketen");
  return r > 0;
}

milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? milliseconds(0) : left;
}

bool would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR; }

// WSARecvMsg is reached through a function pointer of the socket's provider.
LPFN_WSARECVMSG recvmsg_of(SOCKET s) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr,
                 nullptr) != 0)
    return nullptr;
  return fn;
}

// The first IPv4 address of the interface with index `index`, or 0.
Ipv4 interface_address(uint32_t index) {
  ULONG size = 0;
  if (::GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return ANY_ADDRESS;
  auto buf = std::make_unique<char[]>(size);
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buf.get());
  if (::GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return ANY_ADDRESS;
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (table->table[i].dwIndex == index && table->table[i].dwAddr != 0) return ntohl(table->table[i].dwAddr);
  return ANY_ADDRESS;
}

// The interface a received datagram came in on, from its IP_PKTINFO control
// message. Windows gives the datagram's destination there, which for a
// broadcast is no address of ours: the interface's own address stands in.
Arrival arrival_of(WSAMSG& msg) {
  Arrival out;
  if (msg.dwFlags & MSG_CTRUNC) return out;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
        c->cmsg_len < WSA_CMSG_LEN(sizeof(IN_PKTINFO)))
      continue;
    IN_PKTINFO info;
    std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
    out.interface_index = uint32_t(info.ipi_ifindex);
    Ipv4 to = ntohl(info.ipi_addr.s_addr);
    bool ours = to != ANY_ADDRESS && to != 0xFFFFFFFFu && (to >> 28) != 0xE;
    out.local = ours ? to : interface_address(out.interface_index);
  }
  return out;
}

// Largest piece of a file sent per call: the file is read into this
// process and sent from there.
constexpr size_t COPY_PIECE = 64 * 1024;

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
  if (handle_ != -1) ::closesocket(SOCKET(handle_));
  handle_ = -1;
}

Socket Socket::bind_udp(const Endpoint& local, const UdpOptions& options) {
  Socket s(intptr_t(open_socket(SOCK_DGRAM, IPPROTO_UDP, "UDP")));
  SOCKET h = SOCKET(s.handle_);
  // A send to a port nobody listens on must not fail the next receive
  // (Windows reports the ICMP answer there otherwise).
  BOOL off = FALSE;
  DWORD bytes = 0;
  ::WSAIoctl(h, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  // Windows' SO_REUSEADDR would let any other program, of any user, bind
  // the same port beside this one and take its requests (ProxyDHCP's among
  // them); a UDP port is free again the moment its socket closes, so a
  // restart needs no reuse. The port is this socket's alone.
  if (options.reuse_address)
    set_flag(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, "kan ikke gøre adressen til socketens egen");
  if (options.broadcast) set_flag(h, SOL_SOCKET, SO_BROADCAST, "kan ikke slå broadcast til");
  if (options.packet_info) set_flag(h, IPPROTO_IP, IP_PKTINFO, "kan ikke slå IP_PKTINFO til");
  set_non_blocking(h, "kan ikke gøre UDP-socketen ikke-blokerende");
  bind_to(h, local, "UDP");
  return s;
}

Socket Socket::listen_tcp(const Endpoint& local, int backlog, AddressUse use) {
  Socket s(intptr_t(open_socket(SOCK_STREAM, IPPROTO_TCP, "TCP")));
  SOCKET h = SOCKET(s.handle_);
  // SO_REUSEADDR on Windows would let another program bind the same port
  // beside this one, and a Windows listener binds past its old connections'
  // TIME_WAIT without it: REUSE needs no option, EXCLUSIVE keeps the port to
  // itself.
  if (use == AddressUse::EXCLUSIVE)
    set_flag(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, "kan ikke slå eksklusiv brug af adressen til");
  set_non_blocking(h, "kan ikke gøre TCP-socketen ikke-blokerende");
  bind_to(h, local, "TCP");
  if (::listen(h, backlog) != 0) fail("kan ikke lytte på TCP-port " + std::to_string(local.port));
  return s;
}

Socket Socket::connect_tcp(const Endpoint& remote, milliseconds timeout) {
  Socket s(intptr_t(open_socket(SOCK_STREAM, IPPROTO_TCP, "TCP")));
  SOCKET h = SOCKET(s.handle_);
  std::string what = "kan ikke forbinde til " + endpoint_text(remote);
  set_non_blocking(h, what);
  sockaddr_in a = to_sockaddr(remote);
  if (::connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) fail(what);
    if (!wait_ready(h, true, timeout, true)) throw SocketError(what, "tidsfristen udløb");
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) fail(what);
    if (err != 0) throw SocketError(what, system_text(err));
  }
  return s;
}

Endpoint Socket::local() const {
  sockaddr_in a{};
  int len = sizeof a;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("kan ikke læse socketens lokale adresse");
  return from_sockaddr(a);
}

void Socket::connect(const Endpoint& remote) {
  sockaddr_in a = to_sockaddr(remote);
  if (::connect(sock_of(handle_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("kan ikke forbinde til " + endpoint_text(remote));
}

std::optional<Datagram> Socket::receive_from(size_t max_bytes, milliseconds timeout) {
  SOCKET h = sock_of(handle_);
  max_bytes = std::min(max_bytes, MAX_UDP_PAYLOAD);
  auto deadline = Clock::now() + timeout;
  std::string buf(max_bytes, '\0');
  LPFN_WSARECVMSG recvmsg = recvmsg_of(h);
  for (;;) {
    if (!wait_ready(h, false, left_until(deadline))) return std::nullopt;
    sockaddr_in from{};
    WSABUF data{ULONG(buf.size()), buf.data()};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&from);
    msg.namelen = sizeof from;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = WSABUF{sizeof control, control};
    DWORD n = 0;
    int r;
    if (recvmsg) {
      r = recvmsg(h, &msg, &n, nullptr, nullptr);
    } else {
      int len = sizeof from;
      int k = ::recvfrom(h, buf.data(), int(buf.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
      r = k < 0 ? SOCKET_ERROR : 0;
      n = k < 0 ? 0 : DWORD(k);
      msg.Control.len = 0;
    }
    int err = r == 0 ? 0 : ::WSAGetLastError();
    // A longer datagram arrives cut to the buffer, as the contract says.
    if (r == 0 || err == WSAEMSGSIZE) {
      buf.resize(err == WSAEMSGSIZE ? buf.size() : size_t(n));
      Arrival arrival = recvmsg && msg.Control.len > 0 ? arrival_of(msg) : Arrival{};
      return Datagram{std::move(buf), from_sockaddr(from), arrival};
    }
    if (!would_block(err) && err != WSAECONNRESET) {
      ::WSASetLastError(err);
      fail("kan ikke modtage");
    }
  }
}

void Socket::send_to(std::string_view data, const Endpoint& to) {
  sockaddr_in a = to_sockaddr(to);
  SOCKET h = sock_of(handle_);
  for (;;) {
    int n = ::sendto(h, data.data(), int(data.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n >= 0) return;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) fail("kan ikke sende til " + endpoint_text(to));
    wait_ready(h, true, milliseconds(1000));
  }
}

void Socket::send_to(std::string_view data, const Endpoint& to, const Arrival& via) {
  if (via == Arrival{}) return send_to(data, to);
  SOCKET h = sock_of(handle_);
  sockaddr_in a = to_sockaddr(to);
  WSABUF buf{ULONG(data.size()), const_cast<char*>(data.data())};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&a);
  msg.namelen = sizeof a;
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
  // On send, ipi_addr is the source address and ipi_ifindex the interface.
  IN_PKTINFO info{};
  info.ipi_addr.s_addr = htonl(via.local);
  info.ipi_ifindex = ULONG(via.interface_index);
  std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  for (;;) {
    DWORD sent = 0;
    if (::WSASendMsg(h, &msg, 0, &sent, nullptr, nullptr) == 0) return;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) fail("kan ikke sende til " + endpoint_text(to));
    wait_ready(h, true, milliseconds(1000));
  }
}

std::optional<Connection> Socket::accept(milliseconds timeout) {
  SOCKET h = sock_of(handle_);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!wait_ready(h, false, left_until(deadline))) return std::nullopt;
    sockaddr_in from{};
    int len = sizeof from;
    SOCKET c = ::accept(h, reinterpret_cast<sockaddr*>(&from), &len);
    if (c != INVALID_SOCKET) {
      // The accepted socket takes the listener's non-blocking mode; no
      // child process inherits it.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      Socket s{intptr_t(c)};
      set_non_blocking(c, "kan ikke gøre forbindelsen ikke-blokerende");
      return Connection{std::move(s), from_sockaddr(from)};
    }
    // The client withdrew between the wait and the accept: nothing came.
    int err = ::WSAGetLastError();
    if (!would_block(err) && err != WSAECONNRESET) fail("kan ikke tage imod en forbindelse");
  }
}

std::optional<size_t> Socket::receive_some(char* buf, size_t n, milliseconds timeout) {
  SOCKET h = sock_of(handle_);
  auto deadline = Clock::now() + timeout;
  int want = int(std::min<size_t>(n, INT32_MAX));
  for (;;) {
    int r = ::recv(h, buf, want, 0);
    if (r >= 0) return size_t(r);
    if (!would_block(::WSAGetLastError())) fail("kan ikke modtage");
    if (!wait_ready(h, false, left_until(deadline))) return std::nullopt;
  }
}

std::optional<size_t> Socket::send_some(std::string_view data, milliseconds timeout, bool /*more*/) {
  SOCKET h = sock_of(handle_);
  if (data.empty()) return 0;
  auto deadline = Clock::now() + timeout;
  int want = int(std::min<size_t>(data.size(), INT32_MAX));
  for (;;) {
    int r = ::send(h, data.data(), want, 0);
    if (r > 0) return size_t(r);
    if (r < 0 && !would_block(::WSAGetLastError())) fail("kan ikke sende");
    if (!wait_ready(h, true, left_until(deadline))) return std::nullopt;
  }
}

std::optional<size_t> Socket::send_file(const File& file, uint64_t offset, size_t n, milliseconds timeout) {
  sock_of(handle_);
  if (n == 0) return 0;
  // TransmitFile wants a blocking or overlapped socket and is limited to
  // two transfers at a time on client editions of Windows: the pieces are
  // read and sent from here instead.
  char buf[COPY_PIECE];
  size_t got = file.pread_into(offset, buf, std::min(n, COPY_PIECE));
  if (got == 0) return 0;
  return send_some(std::string_view(buf, got), timeout);
}

void Socket::set_keep_alive(std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  SOCKET h = sock_of(handle_);
  tcp_keepalive values{1, ULONG(idle.count() * 1000), ULONG(interval.count() * 1000)};
  DWORD bytes = 0;
  if (::WSAIoctl(h, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &bytes, nullptr, nullptr) != 0)
    fail("kan ikke slå keep-alive til");
#ifdef TCP_KEEPCNT
  // Windows 10 1703 and later; older ones keep their own count of probes.
  DWORD count = DWORD(probes);
  ::setsockopt(h, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
#else
  (void)probes;
#endif
}

void Socket::set_no_delay() {
  set_flag(sock_of(handle_), IPPROTO_TCP, TCP_NODELAY, "kan ikke slå TCP_NODELAY til");
}

// Windows has no switch to hold small sends back.
bool Socket::set_cork(bool) noexcept { return false; }

void Socket::shutdown_send() noexcept {
  if (handle_ != -1) ::shutdown(SOCKET(handle_), SD_SEND);
}

void Socket::shutdown_both() noexcept {
  if (handle_ != -1) ::shutdown(SOCKET(handle_), SD_BOTH);
}

}  // namespace vardeen
