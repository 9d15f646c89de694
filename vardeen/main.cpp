// Entry point: command line, data directory, log file, then one of the three
// modes (service, headless server, desktop window).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "app.h"
#include "cli.h"
#include "errors.h"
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

// Takes the data directory for this process and builds the App on it into
// `app`. Answers nothing then; otherwise the exit status, the reason
// printed (or, for the desktop program beside a running server, its
// window's end).
std::optional<int> open_app(const vardeen::Args& args, std::unique_ptr<vardeen::App>& app) {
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
  return std::nullopt;
}

#ifdef _WIN32
// The whole service, data directory and all, is made inside the service
// manager's call: started from a console, the process learns so before it
// has taken the data directory's lock, opened its log or saved a setting,
// so the service running beside it (or the one started later) finds
// everything as it was.
int serve_as_service(const vardeen::Args& args) {
  vardeen::on_quit({});
  struct Running {
    std::mutex mu;
    vardeen::App* app = nullptr;  // never taken down (see main)
    bool stop_asked = false;      // a stop that came while the App was being built
  };
  // Shared with the thread a stop control runs on, which may still be at
  // work when this returns.
  auto running = std::make_shared<Running>();
  auto start = [&args, running] {
    std::unique_ptr<vardeen::App> app;
    if (auto status = open_app(args, app))
      throw vardeen::Error("tjenesten kunne ikke starte (status " + std::to_string(*status) + ")");
    // The thread that stops it may still be inside it when the run has
    // ended; the process ends without taking the App down (see main).
    vardeen::App* server = app.release();
    {
      std::lock_guard lock(running->mu);
      running->app = server;
      if (running->stop_asked) server->interrupt();
    }
    if (int status = server->run())
      throw vardeen::Error("tjenesten stoppede med status " + std::to_string(status));
  };
  auto stop = [running] {
    std::lock_guard lock(running->mu);
    running->stop_asked = true;
    // Unlike stop(), also ends a run that has not opened its port yet.
    if (running->app) running->app->interrupt();
  };
  bool served = false;
  try {
    served = vardeen::run_service(vardeen::widen(vardeen::SERVICE_NAME), start, stop, vardeen::log);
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
  return 0;
}
#endif

int start(int argc, char** argv) {
  std::vector<std::string> words = vardeen::command_line_words(argc, argv);
  auto cl = vardeen::parse_command_line(words, vardeen::default_data_dir());
  if (!cl.args) {
    std::cout << cl.out;
    std::cerr << cl.err;
    return cl.status;
  }
  const vardeen::Args& args = *cl.args;
#ifdef _WIN32
  if (args.service) return serve_as_service(args);
#endif

  std::unique_ptr<vardeen::App> app;
  if (auto status = open_app(args, app)) return *status;
#ifdef _WIN32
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
