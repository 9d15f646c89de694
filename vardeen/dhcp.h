// The DHCP service: a ProxyDHCP beside the network's own DHCP server, or a
// full DHCP server with an address pool for an isolated network, answering
// network-booting clients on UDP ports 67 and 4011 with the boot program
// they should load. Messages are read and written by dhcp_packet.h.
//
// Every setting (mode aside, and the server address the sockets are bound
// with) is read again for each datagram, so a saved change counts at once.
//
// Thread safety: start() and stop() may be called from any thread that is
// not one of the service's own; status() from any thread. handle() runs on
// the receive thread of its port; the lease map has a lock of its own, so a
// receive thread that outlives a restart cannot meet the next one there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "dhcp_packet.h"
#include "log_throttle.h"
#include "platform/socket.h"
#include "service.h"
#include "service_loop.h"

namespace vardeen {

// Longest datagram read: a DHCP message is 300 to about 600 bytes, and the
// option space a client may fill stays far below this.
inline constexpr size_t DHCP_DATAGRAM_MAX = 4096;
// Most addresses of a pool: pool_start up to pool_start + 4096. Every
// address choice builds the pool and the taken set afresh, so this bounds
// its cost.
inline constexpr size_t POOL_MAX = 4097;
// Most leases kept. Expired leases stay so that a client gets its old
// address back, which lets a stream of invented MACs grow the map; when it
// is full, expired leases go first, then the one that ends soonest.
inline constexpr size_t LEASES_MAX = 2 * POOL_MAX;
// Life of the lease recorded for an offer: the offer holds its address
// this long for the client's REQUEST.
inline constexpr int64_t OFFER_HOLD_SECONDS = 60;
// How long an address a client DECLINEd (another machine answers on it) is
// held back from the pool: long enough for that client's next tries, short
// enough that the address comes back once the other machine has gone.
inline constexpr int64_t DECLINE_HOLD_SECONDS = 600;
// Most addresses held back at once. A conflict on a real network is one or
// two machines with a fixed address; a client that declines address after
// address (a fault, or invented MACs) must not empty the pool: beyond this,
// the hold that ends soonest is given up.
inline constexpr size_t DECLINED_MAX = 32;

// A pool that is not set (or cannot be used) is logged at most once in
// this time: every DISCOVER meets it, and the log must not grow per packet.
inline constexpr int64_t NO_POOL_LOG_SECONDS = 600;

// A refusal or failure that every packet of a flood meets (the pool is
// full, a reply cannot be sent, a datagram cannot be handled) is logged at
// most once in this time, with the count since its last line: a flood must
// not push everything else out of the event ring.
inline constexpr int64_t REFUSAL_LOG_SECONDS = 60;
inline constexpr LogBudget REFUSAL_LOG_BUDGET{std::chrono::seconds(REFUSAL_LOG_SECONDS), 1};

// Status and log texts.
inline constexpr const char* STATUS_DHCP_OFF = "slået fra";

// Where the service listens and answers. The defaults are the protocol's
// ports; tests move them to free high ports on loopback.
struct DhcpPorts {
  uint16_t server = 67;   // DHCP and ProxyDHCP requests
  uint16_t proxy = 4011;  // PXE boot server requests
  uint16_t client = 68;   // broadcast and ciaddr replies
  uint16_t relay = 67;    // replies to a relay agent's giaddr
  // The address the sockets bind to; unset: the platform's rule (the server
  // address on Windows, every interface elsewhere).
  std::optional<Ipv4> bind = {};
};

// The boot program chosen for a client, and how the log names it.
struct BootChoice {
  std::string file;
  std::string description;
  bool operator==(const BootChoice&) const = default;
};

// A client's address: dotted text and when it ends, in seconds since the
// Unix epoch.
struct Lease {
  std::string address;
  int64_t expiry = 0;
  bool operator==(const Lease&) const = default;
};

class DhcpServer : public Service {
 public:
  // Seconds since the Unix epoch; tests hand in their own clock.
  using Clock = std::function<int64_t()>;

  // Binds nothing. `cfg` must outlive the server. `now` empty: the wall
  // clock. `max_leases` below LEASES_MAX only in tests.
  explicit DhcpServer(Config& cfg, DhcpPorts ports = {}, Clock now = {}, size_t max_leases = LEASES_MAX);
  ~DhcpServer() override;

  // Reads the mode and the server address, binds both ports and starts a
  // receive thread for each ("dhcp67", "dhcp4011"). Mode "off": status
  // "slået fra", nothing bound. A port that cannot be bound becomes part of
  // the status "fejl (port 67: ...)"; the other one serves on. A server
  // address no client can reach (Config::server_ip_problem) binds nothing:
  // status "fejl ({reason})". A running server is stopped first. Never
  // throws.
  void start() override;
  // Ends the receive threads and frees the ports (within about TURN_WAIT);
  // status "stoppet". The leases stay. Never throws.
  void stop() override;
  std::string status() const override;

  // The boot program for a client (iPXE, HTTP boot, UEFI by architecture
  // with the Secure Boot shim when present, else BIOS).
  BootChoice bootfile(const dhcp::Packet& pkt) const;
  // Options 60, 97, 66, 67 and 43 of a PXE answer carrying `bootfile`; 97
  // only when the client sent a well-formed one (Packet::machine_id).
  dhcp::Options pxe_options(const dhcp::Packet& pkt, const std::string& bootfile) const;
  // Handles one datagram that came in on `sock`, bound to `port`. Anything
  // that is not a DHCP request is dropped without a word. Throws when the
  // handling fails (a setting that is not a valid address or number, a
  // failed send on the proxy port); the receive loop logs that.
  void handle(const Datagram& d, Socket& sock, uint16_t port);

  // A copy of the lease map, by client MAC.
  std::map<std::string, Lease> leases() const;

 private:
  // One turn of the receive loop of `sock`.
  void _loop(Socket& sock, uint16_t port);
  struct Reply {
    std::string data;
    bool nak = false;  // sent by the NAK rule of _send
  };
  // Full mode: the reply to a request on the server port, if any.
  std::optional<Reply> _full(const dhcp::Packet& pkt, uint8_t msgtype, const std::string& server_ip);
  // The address for `mac`, preferring `wanted`; none when the pool has none
  // free (lock held). Never one of the network's own addresses (_reserved)
  // nor one held back after a DECLINE.
  std::optional<std::string> _lease_for(const std::string& mac, const std::optional<std::string>& wanted,
                                        int64_t now) const;
  // Whether `a` must never be handed out: the router, a DNS server, the
  // server's own address, and under the netmask the network and broadcast
  // addresses (none of those two for /31 and /32).
  std::function<bool(Ipv4)> _reserved() const;
  // Holds `address` back until `until` (lock held), within DECLINED_MAX.
  void _hold_back(Ipv4 address, int64_t until, int64_t now);
  // Stores the lease of `mac` (lock held), making room when the map is full.
  void _record(const std::string& mac, const std::string& address, int64_t expiry, int64_t now);
  // The pool's addresses in ascending order, at most POOL_MAX.
  std::vector<Ipv4> _pool() const;
  // Why there is no pool at all (pool_start or pool_end empty, not an
  // address, or the end before the start): the Danish reason, or nothing.
  std::optional<std::string> _pool_problem() const;
  // Options 1, 51, 3 and 6 of a full-mode answer.
  dhcp::Options _net_options() const;
  // Logs `line` of `kind` when it gets through.
  void _log_throttled(LogThrottle& kind, const std::string& line);
  // Sends a reply by the destination rule (relay, ciaddr, broadcast; a NAK
  // without a relay is always broadcast, as the client may have no address),
  // out of the interface the request came in on; a failure is logged.
  void _send(Socket& sock, const dhcp::Packet& pkt, const std::string& reply, const Arrival& arrival,
             bool nak = false);

  Config& cfg_;
  const DhcpPorts ports_;
  const Clock now_;
  const size_t max_leases_;
  ServiceLoop loop_;

  mutable std::mutex leases_mu_;
  std::map<std::string, Lease> leases_;  // under leases_mu_
  std::map<Ipv4, int64_t> declined_;     // held back until, under leases_mu_
  // The last pool problem logged and when, under leases_mu_.
  std::string pool_problem_logged_;
  int64_t pool_problem_at_ = 0;
  LogThrottle pool_full_log_{REFUSAL_LOG_BUDGET};
  LogThrottle send_failed_log_{REFUSAL_LOG_BUDGET};
  LogThrottle packet_failed_log_{REFUSAL_LOG_BUDGET};
  // Answers: anyone can send requests from made-up MACs, but every machine
  // of a booting room keeps its lines.
  LogThrottle proxy_answer_log_{ROOM_LOG_BUDGET};
  LogThrottle proxy_4011_log_{ROOM_LOG_BUDGET};
  LogThrottle offer_log_{ROOM_LOG_BUDGET};
  LogThrottle decline_log_{ROOM_LOG_BUDGET};
};

}  // namespace vardeen
