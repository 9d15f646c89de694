// Entry point: command line, data directory, log file, then one of the three
// modes (service, headless server, desktop window).
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app.h"
#include "config.h"
#include "gui.h"
#include "platform/quit.h"

namespace {

// A whole decimal number, as the settings store converts it: optional sign,
// surrounding white space allowed.
std::string whole_number(const std::string& s) {
  size_t i = s.find_first_not_of(" \t\r\n\f\v");
  size_t j = s.find_last_not_of(" \t\r\n\f\v");
  if (i == std::string::npos) return "ikke et heltal: '" + s + "'";
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i > j) return "ikke et heltal: '" + s + "'";
  for (size_t k = i; k <= j; ++k)
    if (s[k] < '0' || s[k] > '9') return "ikke et heltal: '" + s + "'";
  if (j - i >= 18) return "for stort tal: '" + s + "'";
  return "";
}

int start(int argc, char** argv) {
  vardeen::Args args;
  CLI::App cli{"PXE-bootserver med webupload af ISO-filer", "vardeen"};
  cli.set_version_flag("--version", std::string("Vardeen ") + vardeen::VERSION);
  std::string data;
  std::string port, ip, nbd_port, dhcp;
  auto* o_data = cli.add_option("--data", data, "mappe til billeder og indstillinger")->type_name("MAPPE");
  auto* o_port = cli.add_option("--port", port, "HTTP-port (standard 8080)")
                     ->type_name("PORT")
                     ->check(CLI::Validator(whole_number, ""));
  auto* o_ip =
      cli.add_option("--ip", ip, "serverens IP-adresse (standard: find automatisk)")->type_name("IP");
  auto* o_nbd = cli.add_option("--nbd-port", nbd_port, "NBD-port (standard 10809)")
                    ->type_name("PORT")
                    ->check(CLI::Validator(whole_number, ""));
  auto* o_dhcp = cli.add_option("--dhcp", dhcp, "DHCP-tilstand")
                     
                     ->check(CLI::IsMember({"proxy", "full", "off"}));
  cli.add_flag("--service", args.service, "kør som Windows-tjeneste (bruges af MSI'en)");
  cli.add_flag("--no-gui,--no-browser", args.no_gui,
               "kør uden programvindue (kun server, styres via webadgang)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: vardeen [--data DATA] [--port PORT] [--ip IP] [--nbd-port NBD_PORT] "
                 "[--dhcp {proxy,full,off}] [--service] [--no-gui]\n"
              << "vardeen: fejl: " << e.what() << "\n";
    return 2;
  }
  args.data = o_data->count() ? data : vardeen::default_data_dir();
  if (o_port->count()) args.port = port;
  if (o_ip->count()) args.ip = ip;
  if (o_nbd->count()) args.nbd_port = nbd_port;
  if (o_dhcp->count()) args.dhcp = dhcp;

  std::error_code ec;
  std::filesystem::create_directories(args.data, ec);
  if (ec) {
    std::cerr << "vardeen: kan ikke oprette data-mappen " << args.data << ": " << ec.message() << "\n";
    return 1;
  }
  std::unique_ptr<vardeen::App> app;
  try {
    vardeen::set_logfile(std::filesystem::path(args.data) / vardeen::LOG_NAME);
    app = std::make_unique<vardeen::App>(args);
  } catch (const std::exception& e) {
    std::cerr << "vardeen: " << e.what() << "\n";
    return 1;
  }

  if (args.service || args.no_gui) {
    // Without a service dispatcher (anything but Windows) the service mode
    // is the headless server that a service manager stops with SIGTERM.
    vardeen::on_quit([&app] { app->interrupt(); });
    return app->run();
  }
  vardeen::on_quit({});
  return vardeen::run(*app);
}

}  // namespace

int main(int argc, char** argv) {
  // Broken connections and closed consoles are handled where they happen.
  ::signal(SIGPIPE, SIG_IGN);
  vardeen::install_quit_signals();
  int status = start(argc, argv);
  std::fflush(nullptr);
  // Connection and service threads are detached daemons still running now:
  // end the process without tearing down what they may be using.
  std::_Exit(status);
}
