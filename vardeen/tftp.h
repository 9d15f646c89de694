// The read-only TFTP server: hands the PXE firmware of a client the boot
// program the DHCP service named, out of the boot-binaries directory
// (bin_dir and bin_dir/sb). Writing is refused. Packet formats and option
// rules: tftp_packet.h.
//
// One receive thread ("tftp") reads requests on the server port; every read
// request runs as a transfer on a thread of its own, from a socket of its
// own (the server address, a port the system picks). At most MAX_TRANSFERS
// transfers hold a place at once, MAX_TRANSFERS_PER_CLIENT of them for one
// client address. A request beyond a cap takes the place of the oldest
// transfer under it that its client has never answered, or else of the one
// under it that has stalled longest (answered, but no new block
// acknowledged for longer than the stall budget); only when every such
// place holds a transfer that is moving is it refused with ERROR 0.
//
// Thread safety: start(), stop() and status() may be called from any thread
// but the service's own; resolve() from any thread. The Config must outlive
// the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "log_throttle.h"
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
// Lines a client causes with a request for a file that is not there, or by
// breaking a transfer off: on a working network both are the exception (a
// probe for a configuration file, a machine switched off), so a few lines
// show what happens and the count how often; made-up addresses may ask for
// as many as they like.
inline constexpr LogBudget CLIENT_FAULT_LOG_BUDGET{std::chrono::seconds(60), 8};

// How often one packet is sent before the transfer gives up.
inline constexpr int TFTP_SENDS = 5;

// A transfer whose first packet (the OACK, or block 1) its client has not
// acknowledged yet holds its place at most this long, whatever time-out it
// asked for: PXE firmware answers at once, and a request that is never
// answered (one with a forged sender) must not keep a place for five
// 30-second time-outs. The first packet is sent TFTP_SENDS times within it.
inline constexpr std::chrono::milliseconds FIRST_ANSWER_BUDGET{5000};
// An answered transfer that has had no new block acknowledged for this long
// may give its place to a newcomer when the table is full: a client that
// answered once and then only repeats old ACKs (or nothing) must not keep a
// place for five time-outs of up to 30 s. Two resends at the default
// time-out fit, so a client on a lossy link keeps its place.
inline constexpr std::chrono::milliseconds STALL_BUDGET{6000};
// Threads for transfers per place: one for the place, and one more for a
// transfer that gave up its place to a newcomer (never answered, or
// stalled) and is still ending (each is woken and goes within moments), so
// that a flood's evictions never refuse the request that caused them while
// the thread count stays bounded.
inline constexpr size_t TRANSFER_THREADS_PER_PLACE = 2;

// What the server allows its clients; tests shorten the time.
struct TftpLimits {
  std::chrono::milliseconds first_answer = FIRST_ANSWER_BUDGET;
  std::chrono::milliseconds stall = STALL_BUDGET;
  // Most transfers at once: MAX_TRANSFERS, fewer where the process may open
  // few files.
  size_t max_transfers = MAX_TRANSFERS;
};

class TftpServer : public Service {
 public:
  // Binds nothing. `port` is the server port (69; tests pass another).
  explicit TftpServer(Config& cfg, uint16_t port = TFTP_PORT, TftpLimits limits = {});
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

  // Transfer threads running now, those that gave up their place and are
  // ending included (for tests and the status of a busy server).
  size_t transfers() const { return transfers_.tasks(); }

 private:
  enum class Wait { ACKED, FAILED, STOPPED };

  // The place one transfer holds, shared by the receive loop (which may
  // take it from a transfer never answered) and the transfer itself.
  struct Place {
    explicit Place(Ipv4 a) : address(a) {}
    const Ipv4 address;
    bool answered = false;  // under places_mu_
    // When the client last acknowledged a new packet (under places_mu_;
    // meaningful once answered).
    std::chrono::steady_clock::time_point progress{};
    std::atomic<bool> evicted{false};   // written under places_mu_
    std::atomic<uint16_t> own_port{0};  // the transfer's port once bound: where a wake-up goes
  };
  // What the admission of a request settled.
  struct Admission {
    std::shared_ptr<Place> place;    // nothing: refused
    std::shared_ptr<Place> evicted;  // the place given up for it, if any
    std::string refusal;             // why, for the log
  };

  // One turn of the receive loop on the server socket.
  void _loop(Socket& sock, const Endpoint& local);
  // One read transfer, on its own thread; `local` is the server socket's
  // own address.
  void _transfer(const std::string& data, const Endpoint& client, const Endpoint& local, Place& place);
  // Sends `pkt` and waits for the ACK of `block` (TFTP_SENDS sends with a
  // time-out after each). Before the client's first answer (`answered`
  // false) the sends share limits_.first_answer. The ACK makes the place
  // answered and marks its progress, unless it was taken meanwhile.
  Wait _send_wait(Socket& s, std::string_view pkt, const Endpoint& client, uint16_t block,
                  std::chrono::milliseconds timeout, Place& place, bool answered);
  // A place for a request from `client`, taken from the oldest transfer
  // never answered, or else the one stalled longest, when a cap is reached.
  Admission _admit(Ipv4 client);
  // Gives a place back (a transfer ended, or did not start); one taken
  // already is not there any more.
  void _release(const std::shared_ptr<Place>& place);
  // A request refused for being busy: the answer and the rate-limited log,
  // which names `why` (the cap that was reached).
  void _refuse_busy(Socket& sock, const Endpoint& client, const std::string& why);

  Config& cfg_;
  const uint16_t port_;
  const TftpLimits limits_;
  ServiceLoop loop_;       // the receive thread
  ServiceLoop transfers_;  // the transfers, which outlive a stop()
  std::mutex life_;        // start() and stop() one at a time
  bool running_ = false;   // under life_

  // The places held, oldest first, under places_mu_.
  std::mutex places_mu_;
  std::vector<std::shared_ptr<Place>> places_;

  // Busy refusals not yet logged and the time of the last such line; the
  // receive thread alone uses them.
  uint64_t busy_refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> busy_logged_;
  // Lines per request or transfer, held back in a flood.
  LogThrottle unknown_file_log_{CLIENT_FAULT_LOG_BUDGET};
  LogThrottle broken_off_log_{CLIENT_FAULT_LOG_BUDGET};
  LogThrottle failed_log_{CLIENT_FAULT_LOG_BUDGET};
  LogThrottle sent_log_{ROOM_LOG_BUDGET};
};

}  // namespace vardeen
