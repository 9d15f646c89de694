// The read-only TFTP server: hands the PXE firmware of a client the boot
// program the DHCP service named, out of the boot-binaries directory
// (bin_dir and bin_dir/sb). Writing is refused. Packet formats and option
// rules: tftp_packet.h.
//
// One receive thread ("tftp") reads requests on the server port; every read
// request runs as a transfer on a thread of its own, from a socket of its
// own (the server address, a port the system picks). At most MAX_TRANSFERS
// transfers run at once; a request beyond that is answered with ERROR 0.
//
// Thread safety: start(), stop() and status() may be called from any thread
// but the service's own; resolve() from any thread. The Config must outlive
// the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "platform/socket.h"
#include "service.h"
#include "service_loop.h"
#include "tftp_packet.h"

namespace vardeen {

inline constexpr uint16_t TFTP_PORT = 69;

// The most transfers that run at once. Every transfer holds a thread, a
// socket and an open file for up to five time-outs of 30 s per block, and
// anyone on the network may ask; a network boot of a whole classroom stays
// well below this.
inline constexpr size_t MAX_TRANSFERS = 64;
// The most of them for one client address: one machine on the network must
// not take every place from the others. A booting client fetches one file
// at a time.
inline constexpr size_t MAX_TRANSFERS_PER_CLIENT = 8;
// Error text for a request beyond MAX_TRANSFERS or MAX_TRANSFERS_PER_CLIENT.
inline constexpr std::string_view TFTP_BUSY_TEXT = "serveren er optaget – prøv igen";
// Refusals for being busy are logged at most once in this time, with their
// count: a flood of requests must not flood the log.
inline constexpr std::chrono::seconds BUSY_LOG_INTERVAL{60};

// How often one packet is sent before the transfer gives up.
inline constexpr int TFTP_SENDS = 5;

class TftpServer : public Service {
 public:
  // Binds nothing. `port` is the server port (69; tests pass another);
  // `max_transfers` the most transfers at once, fewer where the process may
  // open few files.
  explicit TftpServer(Config& cfg, uint16_t port = TFTP_PORT, size_t max_transfers = MAX_TRANSFERS);
  // Stops the server (see stop()) and ends the transfers still under way:
  // each sees the end within about TURN_WAIT and stops without a packet or
  // log line.
  ~TftpServer() override;

  // Binds the server port on server_ip() (no address reuse, no broadcast)
  // and starts the receive thread; status "aktiv på {address}:{port}" and
  // the same log line. A port that cannot be bound gives the status "fejl
  // (port {port}: {error})" and the log line "kunne ikke åbne port {port}
  // på {address}: {error}". A server address no client can reach
  // (Config::server_ip_problem) binds nothing: status "fejl ({reason})".
  // Never throws. Does nothing while running.
  void start() override;
  // Stops the receive thread and closes the server port, then sets the
  // status "stoppet"; returns within about TURN_WAIT. Transfers under way go
  // on from their own sockets until they end, so a restart (a saved
  // setting) never breaks off a boot in progress. Never throws.
  void stop() override;
  std::string status() const override;

  // The file of bin_dir (or bin_dir/sb) that the requested name stands for
  // (split_name), when it is a regular file there; nothing otherwise. A
  // symbolic link is followed only while it stays inside bin_dir. Never
  // throws but std::bad_alloc.
  std::optional<std::filesystem::path> resolve(std::string_view filename) const;

  // Transfers running now (for tests and the status of a busy server).
  size_t transfers() const { return transfers_.tasks(); }

 private:
  enum class Wait { ACKED, FAILED, STOPPED };

  // One turn of the receive loop on the server socket.
  void _loop(Socket& sock, const Endpoint& local);
  // One read transfer, on its own thread; `local` is the server socket's
  // own address.
  void _transfer(const std::string& data, const Endpoint& client, const Endpoint& local);
  // Sends `pkt` and waits for the ACK of `block` (TFTP_SENDS sends with a
  // time-out after each).
  Wait _send_wait(Socket& s, std::string_view pkt, const Endpoint& client, uint16_t block,
                  std::chrono::milliseconds timeout);
  // A request refused for being busy: the answer and the rate-limited log,
  // which names `why` (the cap that was reached).
  void _refuse_busy(Socket& sock, const Endpoint& client, const std::string& why);

  Config& cfg_;
  const uint16_t port_;
  const size_t max_transfers_;
  ServiceLoop loop_;       // the receive thread
  ServiceLoop transfers_;  // the transfers, which outlive a stop()
  std::mutex life_;        // start() and stop() one at a time
  bool running_ = false;   // under life_

  // Transfers running per client address, under clients_mu_.
  std::mutex clients_mu_;
  std::map<Ipv4, size_t> clients_;

  // Busy refusals not yet logged and the time of the last such line; the
  // receive thread alone uses them.
  uint64_t busy_refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> busy_logged_;
};

}  // namespace vardeen
