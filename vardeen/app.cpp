#include "app.h"

#include <cstdlib>

#include "http_server.h"

namespace vardeen {

std::string default_data_dir() {
  const char* env = std::getenv("VARDEEN_DATA");
  if (env && *env) return env;
#ifdef _WIN32
  return "C:\\Vardeen";
#else
  return "/var/lib/vardeen";
#endif
}

namespace {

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

}  // namespace

App::App(const Args& args, ServiceFactory factory) : cfg(args.data), http_port(apply_overrides(cfg, args)) {
  if (factory.library) lib = factory.library(cfg);
  if (factory.dhcp) dhcp = factory.dhcp(cfg);
  if (factory.tftp) tftp = factory.tftp(cfg);
  if (factory.nbd && lib) nbd = factory.nbd(cfg, *lib, cfg.get_int("nbd_port"));
}

App::~App() = default;

int App::run(std::function<void()> on_ready) {
  // Uploads cut off by an earlier end of the program.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cfg.images_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 5 && name[0] == '.' && name.ends_with(".part")) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
      if (rm) log("APP", "kan ikke slette " + name + ": " + rm.message());
    }
  }

  log("APP", std::string("Vardeen ") + VERSION + " – data-mappe: " + cfg.data_dir.string());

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
  if (nbd) nbd->start();
  start_services();
  log("APP", "webgrænseflade: " + cfg.base_url() + "/");
  if (on_ready) on_ready();

  bool by_interrupt = false;
  try {
    by_interrupt = httpd->serve_forever();
  } catch (...) {
    if (dhcp) dhcp->stop();
    if (tftp) tftp->stop();
    if (nbd) nbd->stop();
    httpd->close();
    throw;
  }
  if (by_interrupt) log("APP", "stopper");
  if (dhcp) dhcp->stop();
  if (tftp) tftp->stop();
  if (nbd) nbd->stop();
  httpd->close();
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

void App::start_services() {
  if (dhcp) dhcp->start();
  if (tftp) tftp->start();
}

void App::restart_services() {
  std::lock_guard lock(restart_mu_);
  log("APP", "genstarter DHCP og TFTP");
  if (dhcp) dhcp->stop();
  if (tftp) tftp->stop();
  start_services();
}

}  // namespace vardeen
