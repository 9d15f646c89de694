// The application object: owns every service and runs the start-up and
// shut-down sequence shared by the headless server, the desktop window and
// the Windows service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "platform/fs.h"
#include "service.h"
#include "service_loop.h"

namespace vardeen {

inline constexpr const char* VERSION = "1.0.13";
inline constexpr const char* LOG_NAME = "vardeen.log";
inline constexpr const char* SERVICE_NAME = "Vardeen";
// How often a guessed server address is guessed again while serving: a
// network that moved shows within this, and a guess costs one socket.
inline constexpr std::chrono::seconds ADDRESS_CHECK_INTERVAL{5};

class HttpServer;
class LibraryServices;

// Open files the process holds besides the services' connections: standard
// streams, the log, settings and lock files, the listening and DHCP sockets,
// the library's detections and downloads, the desktop window's own.
inline constexpr uint64_t OPEN_FILE_RESERVE = 128;
// Open files one HTTP or NBD connection or TFTP transfer holds: its socket
// and the image or boot file it serves.
inline constexpr uint64_t FILES_PER_PLACE = 2;
// Under a low limit TFTP keeps its own cap while that is at most this part
// of all places: every boot begins with it, and a transfer is short.
inline constexpr uint64_t TFTP_SHARE_DIVISOR = 8;

// How many connections (HTTP, NBD) and transfers (TFTP) each service may
// serve at once. Each service has a share of its own, so a flood of one
// never takes the descriptors the others need.
struct ServiceCaps {
  size_t http_connections = 0;
  size_t nbd_clients = 0;
  size_t tftp_transfers = 0;
  bool operator==(const ServiceCaps&) const = default;
};
// The services' own caps when they fit, FILES_PER_PLACE each and
// OPEN_FILE_RESERVE besides, into `open_file_limit` open files (nothing: no
// such limit); otherwise TFTP keeps its cap up to a TFTP_SHARE_DIVISOR-th
// of the places, and HTTP and NBD share the rest by the same factor, at
// least one place each.
ServiceCaps service_caps(std::optional<uint64_t> open_file_limit);

// The parsed command line.
struct Args {
  std::string data;
  std::optional<std::string> port;  // kept as given; converted by the settings store
  std::optional<std::string> ip;
  std::optional<std::string> nbd_port;
  std::optional<std::string> dhcp;
  bool service = false;
  bool no_gui = false;
};

// How App builds its services; tests hand in their own.
struct ServiceFactory {
  std::function<std::unique_ptr<BackgroundWork>(Config&)> library;
  std::function<std::unique_ptr<Service>(Config&)> dhcp;
  std::function<std::unique_ptr<Service>(Config&, const ServiceCaps&)> tftp;
  std::function<std::unique_ptr<Service>(Config&, BackgroundWork&, int64_t port, const ServiceCaps&)> nbd;
  // The factory of the real services of this build.
  static ServiceFactory real();
};

// The data directory when --data is not given: $VARDEEN_DATA when set and
// not empty, else the platform's default.
std::string default_data_dir();

// Takes the exclusive lock on the data directory `dir` (which exists) for
// as long as the answer lives. Answers nullptr when another process (or
// another lock of this one) holds it; throws IoError when the directory
// cannot be locked.
std::unique_ptr<FileLock> lock_data_directory(const std::filesystem::path& dir);
// The text for a data directory another process holds, naming it.
std::string data_directory_busy(const std::filesystem::path& dir);

class App {
 public:
  // Holds the data directory's lock (`data_lock`, or one taken here first
  // when none is handed in: Error data_directory_busy when another holds
  // it), builds the settings store on args.data (throws Error when it
  // cannot be used), saves the command-line overrides, raises the limit of
  // open files and builds the services, with the caps that fit into it,
  // without starting them.
  explicit App(const Args& args, ServiceFactory factory = ServiceFactory::real(),
               std::unique_ptr<FileLock> data_lock = nullptr);
  ~App();

  // The whole life of the server: starts everything, calls on_ready, serves
  // HTTP until stop() or interrupt(), then stops the services. Returns 0,
  // or 1 when the HTTP port cannot be opened (nothing was started then).
  int run(std::function<void()> on_ready = {});
  // Asks a running run() to end and waits until its serving loop has ended.
  // Never called on the thread that runs run().
  void stop();
  // Like stop() without the wait, for a console interrupt (Ctrl+C,
  // SIGTERM): run() logs "stopper" itself. Safe from a signal-waiting
  // thread.
  void interrupt();
  // Guesses the server address afresh (when it is not set), then starts
  // DHCP, then TFTP: both on that one address. A guessed address that
  // differs from the one of the last start is logged as a move.
  void start_services();
  // Stops DHCP and TFTP and starts them again, one restart at a time, so
  // both bind anew with the current server address and DHCP mode. Does
  // nothing once run() has stopped the services on its way out.
  void restart_services();
  // When the server address is guessed and a fresh guess differs from the
  // one DHCP and TFTP run on, logs so and restarts both on the new address
  // (as restart_services). run() calls it every ADDRESS_CHECK_INTERVAL.
  void follow_address();

  // The library with its fetcher and share, as the routes use it. Throws
  // Error "billedbiblioteket kører ikke" when this App was built without
  // one (tests with services of their own).
  LibraryServices& library() const;

 private:
  // First of all members: nothing touches the data directory before it.
  std::unique_ptr<FileLock> data_lock_;

 public:
  Config cfg;
  const int64_t http_port;
  // The NBD port, read from the settings once like the HTTP port: the NBD
  // server listens on it until the next start, and the casper hook names it.
  const int64_t nbd_port;
  // The open files this process may hold (nothing: no limit), read once at
  // construction after raising it, and the services' caps that fit into it.
  const std::optional<uint64_t> open_files;
  const ServiceCaps caps;
  std::unique_ptr<BackgroundWork> lib;
  std::unique_ptr<Service> dhcp;
  std::unique_ptr<Service> tftp;
  std::unique_ptr<Service> nbd;
  std::unique_ptr<HttpServer> httpd;

 private:
  // Starts every service in start order (NBD, DHCP, TFTP) or stops every
  // one in stop order (DHCP, TFTP, NBD); the orders are the rows of one
  // table in app.cpp.
  void start_all();
  void stop_all();
  void restart_locked();  // restart_mu_ held, not shut down
  // The log line of a server address that DHCP and TFTP follow.
  static void log_move(const std::string& from, const std::string& to);

  std::mutex restart_mu_;
  bool shut_down_ = false;  // under restart_mu_: stop_all has run, restarts do nothing
  std::mutex httpd_mu_;     // guards httpd against stop() from another thread
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stop_asked_{false};
  std::mutex address_mu_;                  // guards the two below
  std::optional<std::string> started_on_;  // the address DHCP and TFTP last started on
  std::string announced_;                  // a move follow_address has logged, for that restart
  ServiceLoop address_watch_{"APP", 0};    // calls follow_address while serving
};

}  // namespace vardeen
