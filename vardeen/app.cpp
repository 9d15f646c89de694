#include "app.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "errors.h"
#include "http_server.h"
#include "library_services.h"
#include "log.h"
#include "nbd.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/startup.h"
#include "tftp.h"

namespace vardeen {

std::string default_data_dir() {
  auto env = environment_value("VARDEEN_DATA");
  if (env && !env->empty()) return *env;
#ifdef _WIN32
  return "C:\\Vardeen";
#else
  return "/var/lib/vardeen";
#endif
}

std::unique_ptr<FileLock> lock_data_directory(const std::filesystem::path& dir) {
  return FileLock::take(dir);
}

std::string data_directory_busy(const std::filesystem::path& dir) {
  std::error_code ec;
  auto shown = std::filesystem::absolute(dir, ec);
  auto text = (ec ? dir : shown).lexically_normal().u8string();
  return "data-mappen " + std::string(text.begin(), text.end()) +
         " bruges allerede af en anden Vardeen, der kører; stop den først, eller vælg en anden mappe med "
         "--data";
}

ServiceCaps service_caps(std::optional<uint64_t> open_file_limit) {
  const ServiceCaps own{HttpLimits{}.max_connections, MAX_NBD_CLIENTS, MAX_TRANSFERS};
  const uint64_t wanted = uint64_t(own.http_connections) + own.nbd_clients + own.tftp_transfers;
  if (!open_file_limit) return own;
  uint64_t places =
      *open_file_limit > OPEN_FILE_RESERVE ? (*open_file_limit - OPEN_FILE_RESERVE) / FILES_PER_PLACE : 0;
  if (places >= wanted) return own;
  // Rounded down, so the three together stay within `places`; a service
  // left with none could not even say that it is busy.
  const size_t tftp =
      std::max<size_t>(1, size_t(std::min<uint64_t>(own.tftp_transfers, places / TFTP_SHARE_DIVISOR)));
  const uint64_t rest = places > tftp ? places - tftp : 0;
  const uint64_t big = uint64_t(own.http_connections) + own.nbd_clients;
  auto share = [&](size_t cap) { return std::max<size_t>(1, size_t(uint64_t(cap) * rest / big)); };
  return {share(own.http_connections), share(own.nbd_clients), tftp};
}

namespace {

// The limit of open files after raising it as far as the system lets this
// process: every mode builds an App, so none serves under a lower one.
std::optional<uint64_t> raised_open_file_limit() {
  raise_open_file_limit();
  return open_file_limit();
}

// The lock for an App that was handed none: taken before anything else
// touches the directory.
std::unique_ptr<FileLock> own_lock(const Args& args) {
  const auto dir = path_from_utf8(args.data);
  create_data_directory(dir);
  auto lock = lock_data_directory(dir);
  if (!lock) throw Error(data_directory_busy(dir));
  return lock;
}

// Saves the command-line overrides and answers the HTTP port to listen on.
int64_t apply_overrides(Config& cfg, const Args& args) {
  // Command-line overrides are saved, so they hold for later starts too.
  Json overrides = Json::object();
  if (args.ip) overrides["server_ip"] = *args.ip;
  if (args.port) overrides["http_port"] = *args.port;
  if (args.dhcp) overrides["dhcp_mode"] = *args.dhcp;
  if (args.nbd_port) overrides["nbd_port"] = *args.nbd_port;
  if (!overrides.empty()) cfg.update(overrides);
  return cfg.get_int("http_port");
}

// Whether a directory entry is an upload cut off by an earlier end of the
// program: the upload route writes under ".{image name}.part".
bool leftover_upload(const std::string& name) { return name.starts_with(".") && name.ends_with(".part"); }

// The services App owns, in start order. A new service is one row.
struct ServiceRow {
  std::unique_ptr<Service> App::*member;
  int stop_rank;   // place in the stop sequence, 0 first
  bool restarted;  // part of start_services/restart_services (DHCP, TFTP)
};
constexpr ServiceRow SERVICES[] = {
    {&App::nbd, 2, false},
    {&App::dhcp, 0, true},
    {&App::tftp, 1, true},
};
constexpr int SERVICE_COUNT = int(std::size(SERVICES));

}  // namespace

App::App(const Args& args, ServiceFactory factory, std::unique_ptr<FileLock> data_lock)
    : data_lock_(data_lock ? std::move(data_lock) : own_lock(args)),
      cfg(path_from_utf8(args.data)),
      http_port(apply_overrides(cfg, args)),
      nbd_port(cfg.get_int("nbd_port")),
      open_files(raised_open_file_limit()),
      caps(service_caps(open_files)) {
  if (factory.library) lib = factory.library(cfg);
  if (factory.dhcp) dhcp = factory.dhcp(cfg);
  if (factory.tftp) tftp = factory.tftp(cfg, caps);
  if (factory.nbd && lib) nbd = factory.nbd(cfg, *lib, nbd_port, caps);
}

App::~App() = default;

LibraryServices& App::library() const {
  auto* l = dynamic_cast<LibraryServices*>(lib.get());
  if (!l) throw Error("billedbiblioteket kører ikke");
  return *l;
}

int App::run(std::function<void()> on_ready) {
  // Uploads cut off by an earlier end of the program. Only the holder of
  // the data directory's lock gets here, so none of them is in flight.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cfg.images_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (leftover_upload(name)) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
      if (rm) log("APP", "kan ikke slette " + name + ": " + rm.message());
    }
  }

  log("APP", std::string("Vardeen ") + VERSION + " – data-mappe: " + cfg.data_dir.string());
  if (const ServiceCaps own = service_caps(std::nullopt); caps != own)
    log("APP", "processen må kun have " + std::to_string(*open_files) + " filer åbne ad gangen: højst " +
                   std::to_string(caps.http_connections) + " HTTP-forbindelser, " +
                   std::to_string(caps.nbd_clients) + " NBD-forbindelser og " +
                   std::to_string(caps.tftp_transfers) + " TFTP-overførsler (ellers " +
                   std::to_string(own.http_connections) + ", " + std::to_string(own.nbd_clients) + " og " +
                   std::to_string(own.tftp_transfers) + ")");

  try {
    auto server = make_server(this, http_port);
    std::lock_guard lock(httpd_mu_);
    httpd = std::move(server);
    if (interrupted_) httpd->interrupt();
  } catch (const std::exception& e) {
    log("APP", "kan ikke åbne HTTP-port " + std::to_string(http_port) + ": " + e.what());
    return 1;
  }

  if (lib) {
    lib->fetch_binaries();
    lib->warm();
  }
  start_all();
  try {
    address_watch_.start_loop("addr-watch", [this] {
      if (!address_watch_.wait_stop(ADDRESS_CHECK_INTERVAL)) follow_address();
    });
  } catch (const std::exception& e) {
    log("APP", std::string("serverens adresse følges ikke: ") + e.what());
  }
  log("APP", "webgrænseflade: " + cfg.base_url() + "/");
  if (on_ready) on_ready();

  struct StopAll {
    App& app;
    ~StopAll() {
      app.stop_all();
      app.httpd->close();
    }
  } stop_all_on_exit{*this};
  if (httpd->serve_forever()) log("APP", "stopper");
  return 0;
}

void App::stop() {
  log("APP", "stopper");
  HttpServer* server;
  {
    std::lock_guard lock(httpd_mu_);
    server = httpd.get();
  }
  if (server) server->shutdown();
}

void App::interrupt() {
  std::lock_guard lock(httpd_mu_);
  interrupted_ = true;
  if (httpd) httpd->interrupt();
}

void App::start_all() {
  {
    std::lock_guard lock(restart_mu_);
    shut_down_ = false;
  }
  for (const auto& row : SERVICES)
    if (auto& s = this->*row.member; s && !row.restarted) s->start();
  start_services();
}

void App::stop_all() {
  // Before the lock: a restart the watch has begun ends first.
  address_watch_.stop();
  // A restart asked for by a request still running cannot start anything
  // once the services are going down for good.
  std::lock_guard lock(restart_mu_);
  shut_down_ = true;
  for (int rank = 0; rank < SERVICE_COUNT; ++rank)
    for (const auto& row : SERVICES)
      if (auto& s = this->*row.member; s && row.stop_rank == rank) s->stop();
}

void App::start_services() {
  cfg.renew_guess();
  std::string ip = cfg.server_ip();
  {
    std::lock_guard lock(address_mu_);
    // A restart for a saved setting takes up a moved guess as well; the
    // address watch has said so already when it is the one restarting.
    if (started_on_ && *started_on_ != ip && ip != announced_ && cfg.get_text(key::SERVER_IP).empty())
      log_move(*started_on_, ip);
    started_on_ = ip;
    announced_.clear();
  }
  for (const auto& row : SERVICES)
    if (auto& s = this->*row.member; s && row.restarted) s->start();
}

void App::restart_services() {
  std::lock_guard lock(restart_mu_);
  if (!shut_down_) restart_locked();
}

void App::follow_address() {
  std::lock_guard lock(restart_mu_);
  if (shut_down_ || !cfg.get_text(key::SERVER_IP).empty()) return;
  std::string kept = cfg.server_ip(), fresh = cfg.fresh_guess();
  if (fresh == kept) return;
  log_move(kept, fresh);
  {
    std::lock_guard address_lock(address_mu_);
    announced_ = fresh;
  }
  restart_locked();
}

void App::log_move(const std::string& from, const std::string& to) {
  log("APP", "serverens adresse er skiftet fra " + from + " til " + to + " – DHCP og TFTP følger med");
}

void App::restart_locked() {
  log("APP", "genstarter DHCP og TFTP");
  for (const auto& row : SERVICES)
    if (auto& s = this->*row.member; s && row.restarted) s->stop();
  start_services();
}

}  // namespace vardeen
