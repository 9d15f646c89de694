// The read-only network block device server: every image of the library
// is an export named like the image, so a casper live system (with the hook
// of casper_hook.h) reads its ISO block by block instead of loading all of
// it into memory. Protocol and export layout: nbd_session.h.
//
// One accept thread ("nbd") on TCP port nbd_port of every interface; each
// connection is served by a thread of its own ("nbd-client") with its own
// socket and image file handle. Between requests a connection has no
// time-out (a booted system may read nothing for hours), so the connections
// are capped, in all and per client address, and the system probes idle
// ones so that a machine switched off without a word frees its place. The
// negotiation (NBD_NEGOTIATION_TIME) and a reply the client does not take
// (NBD_SEND_STALL) are bounded.
//
// Thread safety: start(), stop() and status() may be called from any thread
// but the service's own. The Library must outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "library.h"
#include "log_throttle.h"
#include "nbd_session.h"
#include "platform/socket.h"
#include "service.h"
#include "service_loop.h"

namespace vardeen {

// The most connections served at once. Each holds a thread and an open
// file; a classroom of machines booting from the network uses one or two
// each, a copy tool a handful.
inline constexpr size_t MAX_NBD_CLIENTS = 1024;
// The most of them from one client address, so that one machine cannot take
// every place from the others. A booted live system holds one connection
// per network block device it attached, one or a few, and a copy tool a
// handful; with this many, filling every place takes well over a hundred
// addresses instead of a handful.
inline constexpr size_t MAX_NBD_CLIENTS_PER_ADDRESS = 8;
// Lines per connection ("bruger …", "afbrød …") one client address gets a
// minute: as many as the connections it may hold, so a live system that
// attaches its devices keeps every line; one that reconnects over and over
// is counted instead.
inline constexpr LogBudget CONNECTION_LOG_BUDGET{std::chrono::seconds(60), MAX_NBD_CLIENTS_PER_ADDRESS};
// Listen backlog of the NBD port.
inline constexpr int NBD_BACKLOG = 16;
// Keep-alive of a connection: first probe after this much silence, then
// every KEEPALIVE_INTERVAL, given up after KEEPALIVE_PROBES unanswered.
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{60};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{10};
inline constexpr int KEEPALIVE_PROBES = 6;
// Longest time from the connection to the choice of an export: real
// clients take milliseconds, and a connection that only holds a place
// before it has an export is let go.
inline constexpr std::chrono::seconds NBD_NEGOTIATION_TIME{30};
// Longest time a reply may wait for the client to take any of it. A system
// booted from the export reads every reply at once, however long it stays
// idle between requests; one that asks and never reads only holds a place.
inline constexpr std::chrono::seconds NBD_SEND_STALL{300};
// Bytes read from a connection at once; requests a client sends back to
// back are taken from this buffer without a system call each.
inline constexpr size_t NBD_RECEIVE_BUFFER = 16 * 1024;

// The limits of the server; tests shorten the times, and a process that may
// open few files serves fewer connections.
struct NbdLimits {
  std::chrono::milliseconds negotiation = NBD_NEGOTIATION_TIME;
  std::chrono::milliseconds send_stall = NBD_SEND_STALL;
  size_t max_clients = MAX_NBD_CLIENTS;
};

class NbdServer : public Service {
 public:
  // Binds nothing. Status "stoppet".
  explicit NbdServer(Library& lib, int64_t port = nbd::DEFAULT_PORT, NbdLimits limits = {});
  // Stops the server (see stop()).
  ~NbdServer() override;

  // Binds 0.0.0.0:port (exclusive where the platform offers it, address
  // reuse otherwise), listens and starts the accept thread; status and log
  // line "aktiv på port {port}". A port that cannot be bound or listened
  // on gives the status and log line "fejl (port {port}: {error})". Never
  // throws. Does nothing while running.
  void start() override;
  // Stops accepting and ends the connections being served (each sees the
  // stop within a second), then sets the status "stoppet". Never throws.
  void stop() override;
  std::string status() const override;

  // The port the listener is bound to (the one given, or the one the system
  // picked for port 0, as tests use); 0 while not running.
  uint16_t port() const { return bound_port_.load(); }

  // Connections being served now.
  size_t clients() const { return loop_.tasks(); }

 private:
  // One turn of the accept loop.
  void _accept(Socket& listener);
  // The life of one connection, on its own thread.
  void _client(Socket& sock, const Endpoint& peer);
  // Takes a place for a connection from `address`; false when none is free.
  bool _take_place(Ipv4 address);
  void _free_place(Ipv4 address);

  Library& lib_;
  const int64_t port_;
  const NbdLimits limits_;
  nbd::Exports exports_;
  ServiceLoop loop_;
  std::mutex life_;       // start() and stop() one at a time
  bool running_ = false;  // under life_
  std::atomic<uint16_t> bound_port_{0};

  std::mutex places_mu_;
  std::map<Ipv4, size_t> places_;  // connections per client address

  // Connections refused for want of a place and not yet logged, and the time
  // of the last such line; the accept thread alone uses them.
  uint64_t refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refused_logged_;
  // Lines per connection, by client address: a room is many addresses with
  // a line each, one address reconnecting over and over is held back.
  LogThrottle chosen_log_{CONNECTION_LOG_BUDGET};
  LogThrottle ended_log_{CONNECTION_LOG_BUDGET};
};

}  // namespace vardeen
