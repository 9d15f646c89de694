// Entry point: command line, data directory, log file, then one of the three
// modes (service, headless server, desktop window).
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app.h"
#include "cli.h"
#include "gui.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/quit.h"
#include "platform/startup.h"
#include "text.h"
#ifdef _WIN32
#include "platform/win/wide.h"
#include "winservice.h"
#endif

namespace {

// Another process holds the data directory. The desktop program still opens
// its window on that process's server (the service beside it); everything
// else ends with status 1 and the reason. Nothing in the directory is
// written either way.
int busy(const vardeen::Args& args, const std::filesystem::path& data) {
  const std::string text = vardeen::data_directory_busy(data);
  if (!args.service && !args.no_gui) {
    int64_t port = -1;
    try {
      vardeen::Config cfg(data);
      port = cfg.get_int(vardeen::key::HTTP_PORT);
    } catch (const std::exception&) {
    }
    if (args.port) port = vardeen::parse_whole(*args.port).value_or(-1);
    return vardeen::attach(port, text);
  }
  std::cerr << "vardeen: " << text << "\n";
  return 1;
}

int start(int argc, char** argv) {
  std::vector<std::string> words = vardeen::command_line_words(argc, argv);
  auto cl = vardeen::parse_command_line(words, vardeen::default_data_dir());
  if (!cl.args) {
    std::cout << cl.out;
    std::cerr << cl.err;
    return cl.status;
  }
  const vardeen::Args& args = *cl.args;

  std::unique_ptr<vardeen::App> app;
  try {
    // Made before anything is written in it, so that all of it (the boot
    // programs served to every machine, the settings) inherits its
    // permissions.
    const auto data = vardeen::path_from_utf8(args.data);
    bool created = vardeen::create_data_directory(data);
    // Before the log file (which may be rotated), the settings and the
    // leftover uploads: another process using the directory keeps all of
    // them as they are.
    auto lock = vardeen::lock_data_directory(data);
    if (!lock) return busy(args, data);
    vardeen::set_logfile(data / vardeen::LOG_NAME);
    if (!created) {
      auto warning = vardeen::data_directory_warning(data);
      if (!warning.empty()) vardeen::log("APP", warning);
    }
    app = std::make_unique<vardeen::App>(args, vardeen::ServiceFactory::real(), std::move(lock));
  } catch (const vardeen::SettingError& e) {
    // Only the command line's values are converted here (a port equal to
    // the stored other one): a command-line error, nothing saved.
    std::cerr << vardeen::USAGE << "\nvardeen: fejl: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vardeen: " << e.what() << "\n";
    return 1;
  }

#ifdef _WIN32
  if (args.service) {
    vardeen::on_quit({});
    bool served = false;
    try {
      served = vardeen::run_service(
          vardeen::widen(vardeen::SERVICE_NAME), [&app] { app->run(); }, [&app] { app->stop(); },
          vardeen::log);
    } catch (const std::exception& e) {
      std::cerr << "vardeen: " << e.what() << "\n";
      return 1;
    }
    if (!served) {
      // Started by hand: the switch is the service manager's, like a wrong
      // option on the command line.
      std::cerr << "vardeen: " << vardeen::SERVICE_ONLY << "\n";
      return 2;
    }
    // The thread that called stop() may still be inside it; the process
    // ends without taking the App down (see main).
    (void)app.release();
    return 0;
  }
  if (vardeen::packaged_executable()) {
    vardeen::FirewallSystem firewall;
    firewall.packaged = true;
    vardeen::ensure_firewall(vardeen::log, firewall);
  }
#endif
  if (args.service || args.no_gui) {
    // Without a service dispatcher (anything but Windows) the service mode
    // is the headless server that a service manager stops with SIGTERM. A
    // stop asked for while the App was being built is handed on now.
    vardeen::on_quit([&app] { app->interrupt(); });
    int status = app->run();
    // A later Ctrl+C must not reach the App while it is being taken down.
    vardeen::on_quit({});
    return status;
  }
  vardeen::on_quit({});
  int status = vardeen::run(*app);
  // A server thread that did not end in time after stop() is abandoned and
  // may still use the App: the process ends without taking it down (see
  // main).
  (void)app.release();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vardeen::prepare_process();
  vardeen::install_quit_signals();
  int status = start(argc, argv);
  std::fflush(nullptr);
  // Connection and service threads are detached daemons still running now:
  // end the process without tearing down what they may be using.
  std::_Exit(status);
}
