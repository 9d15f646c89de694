// The command line, parsed in-process: what starts the program, what ends
// it early, and the texts it shows.
#include "cli.h"

#include <gtest/gtest.h>

#include "platform/quit.h"

using namespace vardeen;

namespace {

// Passed to the parser as the fallback for --data. Rows that leave --data out expect it back
// unchanged, while "--data=" must give an empty text and not this path.
const std::string DEFAULT_DATA = "/default/data";

// The member defaults describe what an empty command line gives, so a row names just what its argv
// changes. The options are optional texts because absent and empty differ: {} leaves ip without a
// value, "--ip=" gives it the value "".
struct StartRow {
  std::vector<std::string> argv;
  std::optional<std::string> port = {}, ip = {}, nbd_port = {}, dhcp = {};
  std::string data = DEFAULT_DATA;
  bool service = false, no_gui = false;
};

}  // namespace

TEST(CommandLine, OptionsThatStartTheProgram) {
  const StartRow rows[] = {
      {.argv = {}},
      {.argv = {"--ip="}, .ip = ""},
      {.argv = {"--ip=", "--dhcp", "off"}, .ip = "", .dhcp = "off"},
      {.argv = {"--ip", "", "--no-gui"}, .ip = "", .no_gui = true},
      {.argv = {"--ip=10.0.0.1=x"}, .ip = "10.0.0.1=x"},
      {.argv = {"--port", "1", "--port=2"}, .port = "2"},
      {.argv = {"--port", " +80 "}, .port = " +80 "},
      {.argv = {"--port", "65535", "--nbd-port=1"}, .port = "65535", .nbd_port = "1"},
      {.argv = {"--dhcp", "full", "--dhcp", "proxy"}, .dhcp = "proxy"},
      {.argv = {"--data", "/x", "--service", "--no-browser"}, .data = "/x", .service = true, .no_gui = true},
      {.argv = {"--data="}, .data = ""},
  };
  for (const auto& row : rows) {
    std::string shown;
    // Brackets make empty words and blanks visible in a failure: --ip, "" and --no-gui show as
    // [--ip][][--no-gui].
    for (const auto& w : row.argv) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    auto cl = parse_command_line(row.argv, DEFAULT_DATA);
    // Must stop the test here, as the lines below read through cl.args.
    ASSERT_TRUE(cl.args) << cl.err;
    EXPECT_EQ(cl.args->data, row.data);
    EXPECT_EQ(cl.args->port, row.port);
    EXPECT_EQ(cl.args->ip, row.ip);
    EXPECT_EQ(cl.args->nbd_port, row.nbd_port);
    EXPECT_EQ(cl.args->dhcp, row.dhcp);
    EXPECT_EQ(cl.args->service, row.service);
    EXPECT_EQ(cl.args->no_gui, row.no_gui);
  }
}

// Being a whole number is checked apart from the range: "1.5" is no whole number, while a text of
// 26 nines is one and is told to be out of range. Ports are compared by value, so "+9000" clashes
// with "9000", yet the message quotes the text as it was typed.
TEST(CommandLine, ErrorsShowTheUsageAndADanishMessage) {
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"--bogus"}, "ukendt argument: --bogus"},
      {{"stray", "--x"}, "ukendte argumenter: stray --x"},
      {{"--port"}, "tilvalget --port mangler en værdi"},
      {{"--ip", "--no-gui"}, "tilvalget --ip mangler en værdi"},
      {{"--port", "abc"}, "--port: ikke et heltal: 'abc'"},
      {{"--port", ""}, "--port: ikke et heltal: ''"},
      {{"--port="}, "--port: ikke et heltal: ''"},
      {{"--nbd-port", "1.5"}, "--nbd-port: ikke et heltal: '1.5'"},
      // A port the listener cannot bind would stop this start and every later one.
      {{"--port", "0"}, "--port: ikke et portnummer mellem 1 og 65535: '0'"},
      {{"--port", "70000"}, "--port: ikke et portnummer mellem 1 og 65535: '70000'"},
      {{"--port", "99999999999999999999999999"},
       "--port: ikke et portnummer mellem 1 og 65535: '99999999999999999999999999'"},
      {{"--port=8080", "--nbd-port", "-1"}, "--nbd-port: ikke et portnummer mellem 1 og 65535: '-1'"},
      {{"--nbd-port=65536"}, "--nbd-port: ikke et portnummer mellem 1 og 65535: '65536'"},
      // One port cannot serve both listeners.
      {{"--port", "9000", "--nbd-port=+9000"}, "--nbd-port: samme port som --port: '+9000'"},
      {{"--dhcp", "xx"}, "--dhcp: ugyldigt valg: 'xx' (vælg mellem proxy, full, off)"},
      {{"--dhcp"}, "tilvalget --dhcp mangler en værdi"},
      {{"--no-gui=1"}, "tilvalget --no-gui tager ingen værdi"},
  };
  for (const auto& [argv, message] : rows) {
    SCOPED_TRACE(message);
    auto cl = parse_command_line(argv, DEFAULT_DATA);
    EXPECT_FALSE(cl.args);
    EXPECT_EQ(cl.status, 2);
    EXPECT_EQ(cl.out, "");
    // Built from USAGE itself, so rewording the usage needs no change here, but the blank-free
    // line break and the program's prefix are fixed.
    EXPECT_EQ(cl.err, std::string(USAGE) + "\nvardeen: fejl: " + message + "\n");
  }
}

TEST(CommandLine, HelpListsEveryOptionInOrderAfterUsageAndDescription) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // Valid options before the flag must not start the program: help wins over the --port already
    // read.
    auto cl = parse_command_line({"--port", "1", flag}, DEFAULT_DATA);
    EXPECT_FALSE(cl.args);
    EXPECT_EQ(cl.status, 0);
    EXPECT_EQ(cl.err, "");
    const std::string& out = cl.out;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(out.rfind(std::string(USAGE) + "\n\nPXE-bootserver med webupload af ISO-filer\n", 0), 0u)
        << out;
    // The search position moves past each text found, so a text that stands too early in the help
    // is reported as missing. This is what checks the order.
    size_t at = 0;
    for (const char* text :
         {"--data MAPPE", "mappe til billeder og indstillinger", "--port PORT", "HTTP-port (standard 8080)",
          "--ip IP", "serverens IP-adresse (standard: find automatisk)", "--nbd-port PORT",
          "NBD-port (standard 10809)", "--dhcp {proxy,full,off}", "DHCP-tilstand", "--service",
          "kør som Windows-tjeneste (bruges af MSI'en)", "--no-gui, --no-browser",
          "kør uden programvindue (kun server, styres via webadgang)", "--version", "-h, --help"}) {
      size_t found = out.find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << out;
      at = found + std::string(text).size();
    }
  }
  auto v = parse_command_line({"--version"}, DEFAULT_DATA);
  EXPECT_EQ(v.status, 0);
  // The number is written out here, so a new program version must change this line too.
  EXPECT_EQ(v.out, "Vardeen 1.0.13\n");
}

// A quit asked for before the mode listens for it (a SIGTERM while the
// settings were still loading) reaches the handler once it is set.
TEST(Quit, RequestBeforeHandlerIsNotLost) {
  // The first request comes while no handler is set. It is kept and delivered inside on_quit,
  // which is why calls is 1 before the second request; that one then reaches the handler directly.
  int calls = 0;
  request_quit();
  on_quit([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  request_quit();
  EXPECT_EQ(calls, 2);
  // The handler holds a reference to the local calls and outlives this test unless it is replaced,
  // so a later request in the same process would write to a variable that is gone.
  on_quit({});
}
