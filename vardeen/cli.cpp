#include "cli.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <tuple>

#include "text.h"

namespace vardeen {

const char* const USAGE =
    "brug: vardeen [-h] [--data MAPPE] [--port PORT] [--ip IP] [--nbd-port PORT] [--dhcp {proxy,full,off}] "
    "[--service] [--no-gui] [--version]";

namespace {

const char* const DESCRIPTION = "PXE-bootserver med webupload af ISO-filer";

// The options in the order --help shows them, with their help texts.
struct OptionHelp {
  const char* names;
  const char* help;
};
const OptionHelp HELP[] = {
    {"--data MAPPE", "mappe til billeder og indstillinger"},
    {"--port PORT", "HTTP-port (standard 8080)"},
    {"--ip IP", "serverens IP-adresse (standard: find automatisk)"},
    {"--nbd-port PORT", "NBD-port (standard 10809)"},
    {"--dhcp {proxy,full,off}", "DHCP-tilstand"},
    {"--service", "kør som Windows-tjeneste (bruges af MSI'en)"},
    {"--no-gui, --no-browser", "kør uden programvindue (kun server, styres via webadgang)"},
    {"--version", "vis versionsnummeret og afslut"},
    {"-h, --help", "vis denne hjælp og afslut"},
};

// Options that take a value.
const char* const VALUED[] = {"--data", "--port", "--ip", "--nbd-port", "--dhcp"};

// The help texts start in column 26: two spaces, then the names padded to 24. "--data MAPPE" has
// 12 characters and gets 12 spaces; names of 24 or more would push their help text to a line of
// its own.
std::string help_text() {
  std::ostringstream out;
  out << USAGE << "\n\n" << DESCRIPTION << "\n\ntilvalg:\n";
  for (const auto& o : HELP) {
    std::string names = o.names;
    out << "  " << names;
    if (names.size() < 24)
      out << std::string(24 - names.size(), ' ');
    else
      out << "\n" << std::string(26, ' ');
    out << o.help << "\n";
  }
  return out.str();
}

CommandLine error(const std::string& msg) {
  CommandLine r;
  r.status = 2;
  r.err = std::string(USAGE) + "\nvardeen: fejl: " + msg + "\n";
  return r;
}

// A whole decimal number in text: optional white space, optional sign,
// digits. Its size is checked apart (the port range).
bool whole_number_text(const std::string& s) {
  // i and j mark the first and last characters that are not white space. For " -12 " they are 1
  // and 3, and the sign moves i to 2. A lone "+" leaves i past j and is refused, as are empty text
  // and a space between digits.
  size_t i = s.find_first_not_of(" \t\r\n\f\v");
  size_t j = s.find_last_not_of(" \t\r\n\f\v");
  if (i == std::string::npos) return false;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i > j) return false;
  for (size_t k = i; k <= j; ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

bool is_valued(const std::string& name) {
  for (const char* v : VALUED)
    if (name == v) return true;
  return false;
}

// A word that is an option rather than a value: "-x", "--name", but not a
// negative number or a lone "-".
bool looks_like_option(const std::string& w) {
  return w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9');
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& argv, const std::string& default_data) {
  // Spell "--name=value" as two words, so an empty value stays a value and
  // never takes the next option as its own.
  std::vector<std::string> words;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      std::string name = a.substr(0, eq);
      if (!is_valued(name)) return error("tilvalget " + name + " tager ingen værdi");
      words.push_back(name);
      words.push_back(a.substr(eq + 1));
      continue;
    }
    if (is_valued(a)) {
      if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]))
        return error("tilvalget " + a + " mangler en værdi");
      words.push_back(a);
      words.push_back(argv[++i]);
      continue;
    }
    words.push_back(a);
  }

  CLI::App cli{DESCRIPTION, "vardeen"};
  cli.set_help_flag();
  cli.allow_extras();
  std::string data, port, ip, nbd_port, dhcp;
  bool help = false, version = false, service = false, no_gui = false;
  auto last = CLI::MultiOptionPolicy::TakeLast;
  auto* o_data = cli.add_option("--data", data)->multi_option_policy(last);
  auto* o_port = cli.add_option("--port", port)->multi_option_policy(last);
  auto* o_ip = cli.add_option("--ip", ip)->multi_option_policy(last);
  auto* o_nbd = cli.add_option("--nbd-port", nbd_port)->multi_option_policy(last);
  auto* o_dhcp = cli.add_option("--dhcp", dhcp)->multi_option_policy(last);
  cli.add_flag("--service", service);
  cli.add_flag("--no-gui,--no-browser", no_gui);
  cli.add_flag("--version", version);
  cli.add_flag("-h,--help", help);

  // CLI11 wants them last-first, as main() hands them over.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return error(std::string("ugyldig kommandolinje: ") + e.what());
  }
  if (auto extra = cli.remaining(); !extra.empty()) {
    std::string list;
    for (const auto& x : extra) list += (list.empty() ? "" : " ") + x;
    return error((extra.size() == 1 ? "ukendt argument: " : "ukendte argumenter: ") + list);
  }
  if (help) {
    CommandLine r;
    r.out = help_text();
    return r;
  }
  if (version) {
    CommandLine r;
    r.out = std::string("Vardeen ") + VERSION + "\n";
    return r;
  }
  for (auto [option, given, text, key] : {std::tuple{"--port", o_port, &port, key::HTTP_PORT},
                                          std::tuple{"--nbd-port", o_nbd, &nbd_port, key::NBD_PORT}}) {
    if (!given->count()) continue;
    if (!whole_number_text(*text)) return error(std::string(option) + ": ikke et heltal: '" + *text + "'");
    // Refused here rather than saved: a port the listener cannot bind
    // would stop every later start too.
    auto n = parse_whole(*text);
    auto range = setting_range(key);
    if (!n || *n < range->min || *n > range->max)
      return error(std::string(option) + ": ikke et portnummer mellem " + std::to_string(range->min) +
                   " og " + std::to_string(range->max) + ": '" + *text + "'");
  }
  // One port cannot serve both listeners (a port given alone is checked
  // against the stored other one when it is saved).
  if (o_port->count() && o_nbd->count() && parse_whole(port) == parse_whole(nbd_port))
    return error("--nbd-port: samme port som --port: '" + nbd_port + "'");
  if (o_dhcp->count() && dhcp != "proxy" && dhcp != "full" && dhcp != "off")
    return error("--dhcp: ugyldigt valg: '" + dhcp + "' (vælg mellem proxy, full, off)");

  Args args;
  args.data = o_data->count() ? data : default_data;
  if (o_port->count()) args.port = port;
  if (o_ip->count()) args.ip = ip;
  if (o_nbd->count()) args.nbd_port = nbd_port;
  if (o_dhcp->count()) args.dhcp = dhcp;
  args.service = service;
  args.no_gui = no_gui;
  CommandLine r;
  r.args = std::move(args);
  return r;
}

}  // namespace vardeen
