// The DHCP service of the real program in a network namespace of its own,
// answering clients in another one across a veth pair on 198.18.0.0/15,
// with no default route on either side: crafted PXE requests checked field
// by field, a real DHCP client (busybox udhcpc) getting a lease, and real
// TFTP clients (curl, atftp) fetching the boot program the offer names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "dhcp_packet.h"
#include "dhcp_support.h"
#include "errors.h"
#include "ipv4.h"
#include "netns.h"
#include "platform/socket.h"
#include "support.h"

using namespace vardeen;
using namespace vardeen::dhcp;
using namespace dhcp_support;
using namespace std::chrono_literals;
using testing_support::NetnsError;
using testing_support::NsProcess;
using testing_support::TempDir;
using testing_support::VethPair;

namespace {

const std::string BIN = VARDEEN_BIN;
const std::string SERVER = "198.18.0.1";
const std::string CLIENT = "198.18.0.2";
const std::string BASE = "http://198.18.0.1:8080";
// Bound for what should arrive at once across the veth: only a hang
// reaches it.
constexpr std::chrono::milliseconds ARRIVES = 10s;

using OptionList = std::vector<std::pair<uint8_t, std::string>>;

class DhcpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      link.emplace("srv", SERVER + "/15", "cli", CLIENT + "/15");
    } catch (const NetnsError& e) {
      FAIL() << e.what();
    }
    // What the broadcast replies are tested against: no default route.
    auto routes = testing_support::run({"ip", "-n", server_ns().name(), "route", "show", "default"});
    ASSERT_EQ(routes.status, 0);
    ASSERT_EQ(routes.out, "");
  }

  const testing_support::Netns& server_ns() { return link->a; }
  const testing_support::Netns& client_ns() { return link->b; }

  // Starts the program inside the server namespace in `mode`, with the
  // settings in `settings` (JSON members) saved before, and waits until
  // DHCP runs.
  void start_server(const std::string& mode, const std::string& settings = "") {
    if (!settings.empty()) testing_support::write_file(data.path() / "config.json", "{" + settings + "}");
    server.emplace(server_ns(),
                   std::vector<std::string>{BIN, "--data", data.path().string(), "--port", "8080", "--ip",
                                            SERVER, "--dhcp", mode, "--no-gui"},
                   logs.path() / "vardeen.out");
    std::string label = mode == "proxy" ? "ProxyDHCP" : "DHCP-server";
    ASSERT_TRUE(server->wait_for_output("DHCP  " + label + " aktiv på " + SERVER)) << server->output();
  }

  bool logged(const std::string& line) {
    return testing_support::eventually(
        [&] { return server->output().find("DHCP  " + line + "\n") != std::string::npos; }, ARRIVES);
  }

  TempDir data;
  TempDir logs;
  std::optional<VethPair> link;
  std::optional<NsProcess> server;
};

// The client side's sockets, all in the client namespace: the client port
// on every address (broadcasts and unicast) and once more on the client's
// own address (unicast only, the more specific bind takes it), a relay
// agent's port, and a socket of its own for the boot server port.
struct ClientSide {
  Socket any;
  Socket unicast;
  Socket relay;
  Socket own;
  uint32_t interface_index;

  static ClientSide in(const testing_support::Netns& ns) {
    auto client = *parse_ipv4(CLIENT);
    return ns.inside([&] {
      return ClientSide{
          Socket::bind_udp({ANY_ADDRESS, 68}, {.broadcast = true, .reuse_address = true}),
          Socket::bind_udp({client, 68}, {.reuse_address = true}),
          Socket::bind_udp({client, 67}),
          Socket::bind_udp({client, 0}),
          0,
      };
    });
  }

  // Broadcasts a request out of the veth, as firmware does.
  void broadcast(const Req& r) { any.send_to(request(r), {BROADCAST, 67}, {interface_index, ANY_ADDRESS}); }
};

// The next datagram on `s`, which must be the reply with `xid` from `from`:
// a reply to a request that should have had none shows here as a failure.
std::optional<Packet> reply(Socket& s, const std::string& xid, Endpoint from) {
  auto d = s.receive_from(4096, ARRIVES);
  if (!d) {
    ADD_FAILURE() << "no reply";
    return std::nullopt;
  }
  EXPECT_EQ(d->from, from);
  Packet p(d->data);
  if (p.xid != xid) {
    ADD_FAILURE() << "a reply to another request came first";
    return std::nullopt;
  }
  return p;
}

TEST_F(DhcpNetns, ProxyAnswersEveryKindOfClientAcrossTheVethWithoutADefaultRoute) {
  start_server("proxy");
  ClientSide c = ClientSide::in(client_ns());
  c.interface_index = client_ns().interface_index(VethPair::B_IF);
  const std::filesystem::path shim = data.path() / "bin" / "sb" / "snponly-shim.efi";
  const std::string control("\x06\x01\x08\xff", 4);
  const std::string machine_id = std::string(1, '\0') + std::string(16, '\x42');

  enum class Path { BROADCAST, CIADDR, RELAY, BOOT_SERVER };
  struct Row {
    const char* name;
    Req req;
    Path path;
    bool shim_present;
    const char* file;         // nullptr: no answer
    const char* description;  // of the log line
    bool http = false;
  };
  const Row rows[] = {
      {"BIOS", {}, Path::BROADCAST, false, "undionly.kpxe", "(BIOS) → undionly.kpxe"},
      {"UEFI x64 with the shim in bin/sb",
       {.vendor = "PXEClient:Arch:00007:UNDI:003016", .arch = 7},
       Path::BROADCAST,
       true,
       "sb/snponly-shim.efi",
       "(UEFI x64) → sb/snponly-shim.efi"},
      {"UEFI x64 without the shim",
       {.vendor = "PXEClient:Arch:00007:UNDI:003016", .arch = 7, .machine_id = machine_id},
       Path::BROADCAST,
       false,
       "snponly.efi",
       "(UEFI x64) → snponly.efi"},
      {"UEFI ARM64",
       {.vendor = "PXEClient:Arch:00011:UNDI:003016", .arch = 11},
       Path::BROADCAST,
       false,
       "snponly-arm64.efi",
       "(UEFI ARM64) → snponly-arm64.efi"},
      {"UEFI HTTP boot",
       {.vendor = "HTTPClient:Arch:00016:UNDI:003016", .arch = 16},
       Path::BROADCAST,
       false,
       "http://198.18.0.1:8080/bin/snponly.efi",
       "(UEFI x64 HTTP) → snponly.efi",
       true},
      {"iPXE as the BIOS ROM sends it (77 and 175)",
       {.user_class = "iPXE", .ipxe_175 = true},
       Path::BROADCAST,
       false,
       "http://198.18.0.1:8080/boot.ipxe",
       "(BIOS) → iPXE-menu"},
      {"iPXE by option 175 alone",
       {.arch = 7, .ipxe_175 = true},
       Path::BROADCAST,
       true,
       "http://198.18.0.1:8080/boot.ipxe",
       "(UEFI x64) → iPXE-menu"},
      {"unknown architecture", {.arch = 25}, Path::BROADCAST, false, "undionly.kpxe", "(25) → undionly.kpxe"},
      {"not a PXE client", {.vendor = "udhcp 1.35.0"}, Path::BROADCAST, false, nullptr, nullptr},
      {"a client with an address",
       {.ciaddr = CLIENT},
       Path::CIADDR,
       false,
       "undionly.kpxe",
       "(BIOS) → undionly.kpxe"},
      {"through a relay agent",
       {.arch = 7, .giaddr = CLIENT},
       Path::RELAY,
       false,
       "snponly.efi",
       "(UEFI x64) → snponly.efi"},
      {"REQUEST to the boot server port",
       {.type = REQUEST, .arch = 7, .ciaddr = CLIENT},
       Path::BOOT_SERVER,
       true,
       "sb/snponly-shim.efi",
       "bekræftet via 4011 → sb/snponly-shim.efi"},
      {"DISCOVER to the boot server port", {.arch = 7}, Path::BOOT_SERVER, false, nullptr, nullptr},
      {"REQUEST to the DHCP port", {.type = REQUEST, .arch = 7}, Path::BROADCAST, false, nullptr, nullptr},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Req req = row.req;
    req.xid = std::string("row") + char('A' + n);
    req.mac = std::string("\x52\x54\x00\x00\x00", 5) + char(++n);
    std::error_code ec;
    std::filesystem::remove(shim, ec);
    if (row.shim_present) testing_support::write_file(shim, "shim");

    Socket* receiver = &c.any;
    Endpoint from{*parse_ipv4(SERVER), 67};
    switch (row.path) {
      case Path::BROADCAST:
        c.broadcast(req);
        break;
      case Path::CIADDR:
        c.broadcast(req);
        receiver = &c.unicast;
        break;
      case Path::RELAY:
        c.relay.send_to(request(req), {*parse_ipv4(SERVER), 67});
        receiver = &c.relay;
        break;
      case Path::BOOT_SERVER:
        c.own.send_to(request(req), {*parse_ipv4(SERVER), 4011});
        receiver = &c.own;
        from.port = 4011;
        break;
    }
    if (!row.file) continue;  // the next reply read must not be this one's
    auto p = reply(*receiver, req.xid, from);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->op, 2);
    EXPECT_EQ(p->msgtype(), row.path == Path::BOOT_SERVER ? ACK : OFFER);
    EXPECT_EQ(p->chaddr.substr(0, 6), req.mac);
    EXPECT_EQ(p->ciaddr, addr(req.ciaddr));
    EXPECT_EQ(p->giaddr, addr(req.giaddr));
    EXPECT_EQ(p->raw.substr(16, 4), addr("0.0.0.0"));
    EXPECT_EQ(p->raw.substr(20, 4), addr(SERVER));
    EXPECT_EQ(p->raw.substr(44, 64), SERVER + std::string(64 - SERVER.size(), '\0'));
    std::string field = std::string(row.file).substr(0, FILE_FIELD_MAX);
    EXPECT_EQ(p->raw.substr(108, 128), field + std::string(128 - field.size(), '\0'));
    OptionList want = {{53, std::string(1, char(p->msgtype()))},
                       {54, addr(SERVER)},
                       {60, row.http ? "HTTPClient" : "PXEClient"}};
    if (req.machine_id) want.push_back({97, *req.machine_id});
    want.push_back({66, SERVER});
    want.push_back({67, row.file});
    if (!row.http) want.push_back({43, control});
    EXPECT_EQ(option_list(p->raw), want);
    EXPECT_EQ(p->raw.size(), std::max(options_end(p->raw), MIN_REPLY_SIZE));
    char mac[32];
    std::snprintf(mac, sizeof mac, "52:54:00:00:00:%02x", n);
    EXPECT_TRUE(logged(std::string(mac) + " " + row.description)) << server->output();
  }
  // Nothing came for the rows without an answer: a last request's reply is
  // the next datagram on each socket.
  Req last{.mac = std::string("\x52\x54\x00\x00\x00\xff", 6), .ciaddr = CLIENT, .xid = "last"};
  c.broadcast(last);
  EXPECT_TRUE(reply(c.unicast, "last", {*parse_ipv4(SERVER), 67}));
  last.ciaddr = "0.0.0.0";
  c.broadcast(last);
  EXPECT_TRUE(reply(c.any, "last", {*parse_ipv4(SERVER), 67}));
  c.own.send_to(request(Req{.type = INFORM, .xid = "last"}), {*parse_ipv4(SERVER), 4011});
  EXPECT_TRUE(reply(c.own, "last", {*parse_ipv4(SERVER), 4011}));
  EXPECT_EQ(server->output().find("kunne ikke sende svar"), std::string::npos) << server->output();
}

TEST_F(DhcpNetns, UdhcpcGetsAFullModeLeaseWithItsBootFile) {
  ASSERT_TRUE(testing_support::have_tool("udhcpc")) << "udhcpc is missing (scripts/deps)";
  start_server(
      "full",
      "\"pool_start\": \"198.18.0.100\", \"pool_end\": \"198.18.0.150\", \"netmask\": \"255.254.0.0\", "
      "\"dns\": \"198.18.0.53\", \"lease_time\": 600");
  // The client's own script: udhcpc's default one would rewrite the host's
  // resolv.conf, namespace or not. It only notes what the lease says.
  auto script = logs.path() / "udhcpc.sh";
  auto noted = logs.path() / "bound.env";
  testing_support::write_file(script,
                              "#!/bin/sh\n[ \"$1\" = bound ] && env > '" + noted.string() + "'\nexit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string mac =
      client_ns().exec({"cat", std::string("/sys/class/net/") + VethPair::B_IF + "/address"}).out;
  mac = mac.substr(0, mac.find('\n'));
  ASSERT_EQ(mac.size(), 17u) << mac;

  auto r = client_ns().exec({"timeout", "60", "udhcpc", "-i", VethPair::B_IF, "-f", "-q", "-n", "-t", "5",
                             "-T", "1", "-V", "PXEClient", "-x", "0x5d:0007", "-s", script.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err << server->output();
  std::string env = "\n" + testing_support::read_file(noted);
  for (const char* line : {"ip=198.18.0.100", "subnet=255.254.0.0", "serverid=198.18.0.1",
                           "siaddr=198.18.0.1", "boot_file=snponly.efi", "lease=600", "dns=198.18.0.53"}) {
    EXPECT_NE(env.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << env;
  }
  EXPECT_TRUE(logged("tilbyder 198.18.0.100 til " + mac + " (PXE UEFI x64)")) << server->output();
}

// The boot program the offer names comes over TFTP from the program's own
// port 69 on the server address, to real clients in the other namespace.
TEST_F(DhcpNetns, BootProgramComesOverTftpAcrossTheVeth) {
  ASSERT_TRUE(testing_support::have_tool("curl")) << "curl is missing (scripts/deps)";
  ASSERT_TRUE(testing_support::have_tool("atftp")) << "atftp is missing (scripts/deps)";
  std::string program;
  for (int i = 0; i < 70000; ++i) program += char('A' + i * 7 % 26);
  testing_support::write_file(data.path() / "bin" / "undionly.kpxe", program);
  testing_support::write_file(data.path() / "bin" / "sb" / "snponly-shim.efi", "shim");
  start_server("proxy");
  ASSERT_TRUE(server->wait_for_output("TFTP  aktiv på " + SERVER + ":69")) << server->output();
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    std::string bytes;
  };
  auto out = [&](const char* name) { return (logs.path() / name).string(); };
  const Case cases[] = {
      {{"curl", "-sS", "--max-time", "60", "-o", out("curl.bin"), "tftp://" + SERVER + "/undionly.kpxe"},
       out("curl.bin"),
       program},
      {{"curl", "-sS", "--max-time", "60", "--tftp-blksize", "1468", "-o", out("big.bin"),
        "tftp://" + SERVER + "/undionly.kpxe"},
       out("big.bin"),
       program},
      {{"timeout", "60", "atftp", "--option", "blksize 1468", "--option", "tsize 0", "-g", "-r",
        "ipxe/sb/snponly-shim.efi", "-l", out("shim.bin"), SERVER},
       out("shim.bin"),
       "shim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front() + " " + c.argv.back());
    auto r = client_ns().exec(c.argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server->output();
    EXPECT_EQ(testing_support::read_file(c.out), c.bytes);
  }
  EXPECT_TRUE(server->wait_for_output("sendte undionly.kpxe (68 KB) til " + CLIENT)) << server->output();
}

// Started without an address in a namespace with no route to a network,
// the program serves nothing on the loopback guess: DHCP and TFTP say why.
// Once an address and a default route appear, and again when the address
// moves, DHCP and TFTP follow together: the offers name the new address and
// TFTP answers there, no longer on the old one. When the default route
// goes and the address stays, they stay on it, and the first script names
// it; of two addresses left none is chosen (the scripts then name the
// address the client reached), and of one that one. The default route
// points at the client namespace, which forwards nothing, so nothing
// leaves the machine.
TEST_F(DhcpNetns, DhcpAndTftpFollowTheGuessedAddressTogether) {
  ASSERT_TRUE(testing_support::have_tool("curl")) << "curl is missing (scripts/deps)";
  testing_support::write_file(data.path() / "bin" / "undionly.kpxe", "the boot program");
  auto ip_in_server = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", server_ns().name()});
    auto r = testing_support::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  ip_in_server({"addr", "del", SERVER + "/15", "dev", VethPair::A_IF});
  server.emplace(server_ns(),
                 std::vector<std::string>{BIN, "--data", data.path().string(), "--port", "8080", "--dhcp",
                                          "proxy", "--no-gui"},
                 logs.path() / "vardeen.out");
  const std::string reason =
      "fandt ingen netværksadresse, kun 127.0.0.1 – vælg serverens adresse under Indstillinger → Netværk og "
      "DHCP";
  ASSERT_TRUE(server->wait_for_output("DHCP  ProxyDHCP: kan ikke starte: " + reason)) << server->output();
  ASSERT_TRUE(server->wait_for_output("TFTP  kan ikke starte: " + reason)) << server->output();
  ClientSide c = ClientSide::in(client_ns());
  c.interface_index = client_ns().interface_index(VethPair::B_IF);
  c.broadcast(Req{.xid = "none"});
  EXPECT_FALSE(c.any.receive_from(4096, 2s)) << "answered on the loopback guess";

  auto tftp = [&](const std::string& address, const char* max_time = "20") {
    return client_ns().exec({"curl", "-sS", "--max-time", max_time, "tftp://" + address + "/undionly.kpxe"});
  };
  ip_in_server({"addr", "add", SERVER + "/15", "dev", VethPair::A_IF});
  ip_in_server({"route", "add", "default", "via", CLIENT});
  ASSERT_TRUE(server->wait_for_output("APP   serverens adresse er skiftet fra 127.0.0.1 til " + SERVER +
                                      " – DHCP og TFTP følger med"))
      << server->output();
  ASSERT_TRUE(server->wait_for_output("TFTP  aktiv på " + SERVER + ":69")) << server->output();
  EXPECT_EQ(tftp(SERVER).out, "the boot program");

  const std::string moved = "198.18.0.3";
  ip_in_server({"addr", "add", moved + "/15", "dev", VethPair::A_IF});
  ip_in_server({"route", "replace", "default", "via", CLIENT, "src", moved});
  ASSERT_TRUE(server->wait_for_output("APP   serverens adresse er skiftet fra " + SERVER + " til " + moved +
                                      " – DHCP og TFTP følger med"))
      << server->output();
  ASSERT_TRUE(server->wait_for_output("DHCP  ProxyDHCP aktiv på " + moved)) << server->output();
  ASSERT_TRUE(server->wait_for_output("TFTP  aktiv på " + moved + ":69")) << server->output();
  c.broadcast(Req{.xid = "move"});
  auto d = c.any.receive_from(4096, ARRIVES);
  ASSERT_TRUE(d);
  Packet offer(d->data);
  EXPECT_EQ(offer.xid, "move");
  EXPECT_EQ(offer.raw.substr(20, 4), addr(moved));
  EXPECT_EQ(offer.opts[54], addr(moved));
  EXPECT_EQ(offer.opts[66], moved);
  EXPECT_EQ(tftp(moved).out, "the boot program");
  EXPECT_NE(tftp(SERVER, "5").status, 0) << "TFTP still answers on the old address";

  // What the log says after `mark` (a length of the output).
  auto logged_after = [&](size_t mark, const std::string& text) {
    return testing_support::eventually([&] { return server->output().find(text, mark) != std::string::npos; },
                                       std::chrono::milliseconds(60000));
  };
  auto first_script = [&](const std::string& address) {
    return client_ns().exec({"curl", "-sS", "--max-time", "20", "http://" + address + ":8080/boot.ipxe"}).out;
  };
  auto chains_to = [](const std::string& address) {
    return "chain --replace http://" + address + ":8080/menu.ipxe?";
  };
  const std::string move_line = "serverens adresse er skiftet";

  // The default route goes, the addresses stay: so do DHCP and TFTP.
  size_t mark = server->output().size();
  ip_in_server({"route", "del", "default"});
  std::this_thread::sleep_for(2 * ADDRESS_CHECK_INTERVAL + 1s);
  EXPECT_EQ(server->output().find(move_line, mark), std::string::npos) << server->output();
  EXPECT_NE(first_script(moved).find(chains_to(moved)), std::string::npos) << first_script(moved);
  c.broadcast(Req{.xid = "kept"});
  d = c.any.receive_from(4096, ARRIVES);
  ASSERT_TRUE(d);
  Packet kept(d->data);
  EXPECT_EQ(kept.xid, "kept");
  EXPECT_EQ(kept.opts[54], addr(moved));
  EXPECT_EQ(tftp(moved).out, "the boot program");

  // The kept address goes too, two are left: none is chosen, DHCP and TFTP
  // say why, and the first script names the address its client reached.
  const std::string other = "198.18.0.4";
  mark = server->output().size();
  ip_in_server({"addr", "add", other + "/15", "dev", VethPair::A_IF});
  ip_in_server({"addr", "del", moved + "/15", "dev", VethPair::A_IF});
  ASSERT_TRUE(logged_after(mark, "APP   serverens adresse er skiftet fra " + moved + " til 127.0.0.1"))
      << server->output();
  const std::string two =
      "fandt ingen standardrute og kan ikke vælge mellem maskinens 2 adresser – vælg serverens adresse under "
      "Indstillinger → Netværk og DHCP";
  ASSERT_TRUE(logged_after(mark, "TFTP  kan ikke starte: " + two)) << server->output();
  EXPECT_NE(server->output().find("DHCP  ProxyDHCP: kan ikke starte: " + two, mark), std::string::npos);
  EXPECT_NE(first_script(other).find(chains_to(other)), std::string::npos) << first_script(other);

  // One address left: that one.
  mark = server->output().size();
  ip_in_server({"addr", "del", other + "/15", "dev", VethPair::A_IF});
  ASSERT_TRUE(logged_after(mark, "APP   serverens adresse er skiftet fra 127.0.0.1 til " + SERVER))
      << server->output();
  ASSERT_TRUE(logged_after(mark, "TFTP  aktiv på " + SERVER + ":69")) << server->output();
  EXPECT_EQ(tftp(SERVER).out, "the boot program");
  EXPECT_NE(first_script(SERVER).find(chains_to(SERVER)), std::string::npos) << first_script(SERVER);
}

}  // namespace
