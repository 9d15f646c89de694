// IPv4 UDP and TCP sockets for the network services (DHCP, TFTP, NBD).
// Addresses and ports are plain numbers here, so that a Winsock build can sit
// behind the same interface as the POSIX one.
//
// Every wait takes a time-out and answers "nothing arrived within it"
// (an empty optional) apart from data and from failure (SocketError), so a
// service thread that waits at most about a second at a time sees its stop
// flag within that second (service_loop.h).
//
// Thread safety: a Socket is used by one thread at a time. Close it (or let
// it go) only after the thread that waits on it has ended; ServiceLoop::stop
// joins that thread first. Different Sockets are independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "ipv4.h"
#include "platform/file.h"

namespace vardeen {

// The largest payload one IPv4 UDP datagram can carry (65535 less the IP and
// UDP headers); a longer receive buffer could never fill.
inline constexpr size_t MAX_UDP_PAYLOAD = 65507;

// An IPv4 address with a port, both in host byte order.
struct Endpoint {
  Ipv4 address = ANY_ADDRESS;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "192.168.1.2:69".
std::string endpoint_text(const Endpoint& e);

// A socket operation that failed. what() is the Danish description followed
// by the system's text after a colon ("kan ikke binde UDP-port 69: Address
// already in use"); reason() is the system's text alone, for status texts
// such as "fejl (port 69: Address already in use)". Catch it as IoError.
class SocketError : public IoError {
 public:
  SocketError(const std::string& what, const std::string& reason)
      : IoError(what + ": " + reason), reason_(reason) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Options of a bound UDP socket.
struct UdpOptions {
  bool broadcast = false;      // may send to 255.255.255.255 (DHCP replies)
  // SO_REUSEADDR: may share the port with other reusing sockets (POSIX); on
  // Windows, where that lets any program take the port, it is made
  // exclusive instead (SO_EXCLUSIVEADDRUSE).
  bool reuse_address = false;
  // receive_from tells the interface each datagram came in on (Arrival), so
  // a reply can leave through the same one (IP_PKTINFO).
  bool packet_info = false;
};

// How a TCP listener holds its port. REUSE lets it bind again at once while
// connections of an earlier listener linger in TIME_WAIT. EXCLUSIVE does that
// too and, where the platform offers it (Windows), also keeps any other
// program from binding the same port beside it; on POSIX systems, where a
// listening port is never shared without SO_REUSEPORT, both are the same.
enum class AddressUse { REUSE, EXCLUSIVE };

// The interface a datagram came in on: its index as the system numbers
// interfaces, and the local address the system answers with on it (for a
// broadcast, the interface's own address, not 255.255.255.255). Both 0 when
// not known (a socket without UdpOptions::packet_info).
struct Arrival {
  uint32_t interface_index = 0;
  Ipv4 local = ANY_ADDRESS;
  bool operator==(const Arrival&) const = default;
};

// One received datagram. `data` holds at most the receive's `max_bytes`; a
// longer datagram arrives cut to that length.
struct Datagram {
  std::string data;
  Endpoint from;
  Arrival arrival;
};

struct Connection;

// An open IPv4 socket, or a closed one (default-constructed, moved from or
// closed). Move-only; the destructor closes it. Every operation on a closed
// socket throws SocketError.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // A UDP socket bound to `local` (port 0: a free port the system picks).
  // Throws SocketError when it cannot be created, configured or bound
  // ("kan ikke binde UDP-port 69: ...").
  static Socket bind_udp(const Endpoint& local, const UdpOptions& options = {});

  // A TCP socket bound to `local` and listening with room for `backlog`
  // connections not yet accepted. Throws SocketError when it cannot be
  // created, bound ("kan ikke binde TCP-port 10809: ...") or put to listen.
  static Socket listen_tcp(const Endpoint& local, int backlog, AddressUse use);

  // A TCP connection to `remote`, waiting at most `timeout` for it to be
  // made. Throws SocketError when it is refused, fails or is not made in
  // time ("kan ikke forbinde til 127.0.0.1:10809: Connection refused").
  static Socket connect_tcp(const Endpoint& remote, std::chrono::milliseconds timeout);

  bool is_open() const { return handle_ != -1; }
  // Closes the socket; a closed one stays closed. Never throws.
  void close() noexcept;

  // The address and port the socket is bound to (after a UDP connect: the
  // local address the system chose for the route). Throws SocketError.
  Endpoint local() const;

  // UDP: fixes the peer, so the system picks the route and with it the
  // local address; nothing is sent. Throws SocketError.
  void connect(const Endpoint& remote);

  // UDP: waits at most `timeout` for one datagram and answers it with its
  // sender, or nothing when none came in time. An empty datagram is data,
  // not a time-out. `max_bytes` above MAX_UDP_PAYLOAD is held to it. Throws
  // SocketError when the receive fails.
  std::optional<Datagram> receive_from(size_t max_bytes, std::chrono::milliseconds timeout);

  // UDP: sends `data` as one datagram. Throws SocketError when the system
  // refuses it ("kan ikke sende til 10.0.0.9:68: ...").
  void send_to(std::string_view data, const Endpoint& to);
  // UDP: sends `data` as one datagram out of the interface `via` names, from
  // its local address, whatever the routing table would choose: a broadcast
  // reaches the network a request came from even where no route (no
  // default route) or another interface's route covers the destination. A
  // zero field leaves that choice to the system; an all-zero `via` is the
  // plain send_to. Throws SocketError as send_to does (an interface that no
  // longer exists, for example).
  void send_to(std::string_view data, const Endpoint& to, const Arrival& via);

  // TCP listener: waits at most `timeout` for a connection and answers it
  // with the peer, or nothing when none came in time (also when one was
  // withdrawn before it could be taken). Throws SocketError.
  std::optional<Connection> accept(std::chrono::milliseconds timeout);

  // TCP connection: waits at most `timeout` for bytes and reads up to `n` of
  // them into `buf`. Answers the count read, 0 when the peer has closed its
  // side, nothing when no byte came in time. Throws SocketError (a reset
  // connection, for example).
  std::optional<size_t> receive_some(char* buf, size_t n, std::chrono::milliseconds timeout);

  // TCP connection: waits at most `timeout` for room in the send buffer and
  // sends as much of `data` as fits. Answers the count sent (more than 0
  // when `data` is not empty), nothing when no room came in time (the peer
  // reads no more). Throws SocketError (a closed or reset connection). Never
  // raises SIGPIPE.
  // With `more`, the system may hold the bytes back briefly to send them in
  // one segment with what the next send brings (a reply's head before its
  // file data); the last part of a reply goes without it.
  std::optional<size_t> send_some(std::string_view data, std::chrono::milliseconds timeout,
                                  bool more = false);

  // TCP connection: waits at most `timeout` for room in the send buffer and
  // sends as much as fits of the `n` bytes of `file` from `offset` on,
  // without copying them through this process where the platform allows.
  // Answers the count sent, 0 when the file ends at `offset`, nothing when
  // no room came in time. Throws SocketError (a closed or reset connection)
  // or IoError (the file cannot be read). Never raises SIGPIPE.
  std::optional<size_t> send_file(const File& file, uint64_t offset, size_t n,
                                  std::chrono::milliseconds timeout);

  // TCP connection: asks the system to probe a connection that has carried
  // nothing for `idle`, every `interval` after that, and to drop it after
  // `probes` unanswered probes, so a peer that was switched off without a
  // word is noticed. Throws SocketError.
  void set_keep_alive(std::chrono::seconds idle, std::chrono::seconds interval, int probes);

  // TCP connection: switches on TCP_NODELAY so small replies leave at once.
  // Throws SocketError.
  void set_no_delay();

  // TCP connection: ends the sending side (the peer reads an end of
  // stream) and keeps receiving. Never throws.
  void shutdown_send() noexcept;
  // TCP connection: ends both sides, so that a wait on this socket in
  // another thread returns at once (and its next call fails or reads the
  // end). The one call that may come from another thread while the owner
  // waits; the owner still closes the socket. Never throws.
  void shutdown_both() noexcept;

  // TCP connection: while `on`, the system holds small sends back and
  // sends full segments (TCP_CORK); switching it off sends what is held at
  // once. Answers false where the system has no such switch or refuses it.
  // Never throws.
  bool set_cork(bool on) noexcept;

 private:
  explicit Socket(intptr_t handle) : handle_(handle) {}

  // The system's handle (a descriptor, or a SOCKET on Windows); -1 closed.
  intptr_t handle_ = -1;
};

// An accepted TCP connection and the address and port it came from.
struct Connection {
  Socket socket;
  Endpoint peer;
};

}  // namespace vardeen
