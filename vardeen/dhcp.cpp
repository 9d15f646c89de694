#include "dhcp.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "errors.h"
#include "ipv4.h"
#include "log.h"

namespace vardeen {

using namespace dhcp;

namespace {

constexpr const char* SOURCE = "DHCP";
constexpr const char* MODE_OFF = "off";
constexpr const char* MODE_PROXY = "proxy";
constexpr const char* MODE_FULL = "full";
constexpr const char* DEFAULT_NETMASK = "255.255.255.0";

// PXE vendor options of a "PXEClient" answer: sub-option 6 (discovery
// control) = 8, take the boot file from this answer without boot server
// discovery; then the end mark.
constexpr std::string_view PXE_DISCOVERY_CONTROL = "\x06\x01\x08\xff";

int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The boot file choice after the iPXE test, one row per group of
// architectures, tried in order; a client no row takes gets the BIOS
// program.
struct BootRow {
  std::array<int, 3> arches;  // -1: unused
  bool http;                  // "{base}/bin/{name}", for UEFI HTTP boot
  bool shim;                  // only with secure_boot on and the shim in bin/sb
  const char* name;           // nullptr: the efi_binary setting
};
constexpr BootRow BOOT_ROWS[] = {
    {{19, -1, -1}, true, false, "snponly-arm64.efi"},   // UEFI ARM64 HTTP
    {{15, 16, -1}, true, false, nullptr},               // UEFI x86 and x64 HTTP
    {{7, 9, -1}, false, true, nullptr},                 // UEFI x64, Secure Boot
    {{6, 7, 9}, false, false, nullptr},                 // UEFI x86 and x64
    {{11, -1, -1}, false, false, "snponly-arm64.efi"},  // UEFI ARM64
};
constexpr const char* BIOS_PROGRAM = "undionly.kpxe";

bool row_takes(const BootRow& row, uint16_t arch) {
  return std::find(row.arches.begin(), row.arches.end(), int(arch)) != row.arches.end();
}

// "snponly.efi" → "snponly-shim.efi": every ".efi" replaced.
std::string shim_name(const std::string& efi) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = efi.find(".efi", pos)) != std::string::npos; pos = hit + 4)
    out.append(efi, pos, hit - pos).append("-shim.efi");
  return out.append(efi, pos);
}

Ipv4 setting_address(const char* key, const std::string& text) {
  auto a = parse_ipv4(text);
  if (!a) throw Error(std::string("indstillingen ") + key + " er ikke en IPv4-adresse: \"" + text + "\"");
  return *a;
}

std::string trim(const std::string& s) {
  const char* space = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(space);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

// The dns setting: addresses split at ",", blanks around them and empty
// pieces dropped.
std::vector<Ipv4> dns_servers(const std::string& dns) {
  std::vector<Ipv4> out;
  for (size_t pos = 0; pos <= dns.size();) {
    size_t comma = std::min(dns.find(',', pos), dns.size());
    std::string piece = trim(dns.substr(pos, comma - pos));
    if (!piece.empty()) out.push_back(setting_address(key::DNS, piece));
    pos = comma + 1;
  }
  return out;
}

std::string label_of(const std::string& mode) { return mode == MODE_PROXY ? "ProxyDHCP" : "DHCP-server"; }

std::string error_text(const std::exception& e) {
  if (auto* se = dynamic_cast<const SocketError*>(&e)) return se->reason();
  return e.what();
}

}  // namespace

DhcpServer::DhcpServer(Config& cfg, DhcpPorts ports, Clock now, size_t max_leases)
    : cfg_(cfg),
      ports_(ports),
      now_(now ? std::move(now) : Clock(wall_seconds)),
      max_leases_(std::max<size_t>(max_leases, 1)),
      loop_(SOURCE, 0) {}

// The receive threads use the lease map and the settings: they end before
// any member goes.
DhcpServer::~DhcpServer() { loop_.stop(); }

std::string DhcpServer::status() const { return loop_.status(); }

std::map<std::string, Lease> DhcpServer::leases() const {
  std::lock_guard lock(leases_mu_);
  return leases_;
}

void DhcpServer::start() {
  loop_.stop();
  try {
    std::string mode = cfg_.get_text(key::DHCP_MODE);
    if (mode == MODE_OFF) {
      loop_.set_status(STATUS_DHCP_OFF);
      return;
    }
    std::string server = cfg_.server_ip();
    std::string label = label_of(mode);
    if (auto problem = cfg_.server_ip_problem()) {
      // Clients would be sent to an address they cannot reach, and full
      // mode would hand out the server's own: nothing is served.
      loop_.set_status("fejl (" + *problem + ")");
      log(SOURCE, label + ": kan ikke starte: " + *problem);
      return;
    }
#ifdef _WIN32
    Ipv4 bind = ports_.bind ? *ports_.bind : parse_ipv4(server).value_or(ANY_ADDRESS);
#else
    Ipv4 bind = ports_.bind ? *ports_.bind : ANY_ADDRESS;
#endif
    std::string failures;
    for (uint16_t port : {ports_.server, ports_.proxy}) {
      try {
        // Bound to every interface, a broadcast reply would leave by the
        // route to 255.255.255.255: through the default route's card on a
        // machine with two, and not at all ("Network is unreachable") on a
        // boot network without a default route. The sockets learn the
        // interface of every request (packet_info) so each reply leaves
        // through the interface its request came in on (_send).
        Socket sock =
            Socket::bind_udp({bind, port}, {.broadcast = true, .reuse_address = true, .packet_info = true});
        loop_.start_loop("dhcp" + std::to_string(port),
                         [this, sock = std::move(sock), port]() mutable { _loop(sock, port); });
      } catch (const std::exception& e) {
        if (!failures.empty()) failures += "; ";
        failures += "port " + std::to_string(port) + ": " + error_text(e);
      }
    }
    if (!failures.empty()) {
      loop_.set_status("fejl (" + failures + ")");
      log(SOURCE, label + ": kunne ikke åbne " + failures);
    } else {
      std::string text = label + " aktiv på " + server;
      loop_.set_status(text);
      log(SOURCE, text);
    }
  } catch (const std::exception& e) {
    // A setting that cannot be read: no port is bound, and the status says so.
    loop_.stop();
    loop_.set_status("fejl (" + std::string(e.what()) + ")");
  }
}

void DhcpServer::stop() { loop_.stop(); }

void DhcpServer::_loop(Socket& sock, uint16_t port) {
  std::optional<Datagram> d;
  try {
    d = sock.receive_from(DHCP_DATAGRAM_MAX, TURN_WAIT);
  } catch (const SocketError&) {
    // Receive failures are passed over; the pause keeps one that comes back
    // at once from spinning a core.
    loop_.wait_stop(FAILURE_PAUSE);
    return;
  }
  if (!d) return;
  try {
    handle(*d, sock, port);
  } catch (const std::exception& e) {
    _log_throttled(packet_failed_log_, "fejl ved pakke fra " + ipv4_text(d->from.address) + ": " + e.what());
  }
}

void DhcpServer::_log_throttled(LogThrottle& kind, const std::string& line) {
  // The settable clock of the leases serves here too; only its steps count.
  if (auto text = kind.line(LogThrottle::TimePoint(std::chrono::seconds(now_())), line)) log(SOURCE, *text);
}

void DhcpServer::handle(const Datagram& d, Socket& sock, uint16_t port) {
  std::optional<Packet> parsed;
  try {
    parsed.emplace(d.data);
  } catch (const MalformedError&) {
    return;  // not DHCP: dropped without a word
  }
  const Packet& pkt = *parsed;
  if (pkt.op != 1) return;  // only requests are answered

  std::string mode = cfg_.get_text(key::DHCP_MODE);
  std::string server = cfg_.server_ip();
  uint8_t type = pkt.msgtype();
  std::optional<Reply> reply;
  if (mode == MODE_FULL && port == ports_.server) {
    reply = _full(pkt, type, server);
  } else if (pkt.is_pxe() && port == ports_.server && type == DISCOVER) {
    BootChoice choice = bootfile(pkt);
    reply = Reply{build(pkt, OFFER, server, "0.0.0.0", choice.file, pxe_options(pkt, choice.file))};
    _log_throttled(proxy_answer_log_, pkt.mac() + " (" + arch_name(pkt.arch()) + ") → " + choice.description);
  } else if (pkt.is_pxe() && port == ports_.proxy && (type == REQUEST || type == INFORM)) {
    BootChoice choice = bootfile(pkt);
    std::string ack = build(pkt, ACK, server, "0.0.0.0", choice.file, pxe_options(pkt, choice.file));
    _log_throttled(proxy_4011_log_, pkt.mac() + " bekræftet via 4011 → " + choice.description);
    // Straight back to the sender; a failure is a failure of the datagram.
    sock.send_to(ack, d.from, d.arrival);
    return;
  }
  if (reply) _send(sock, pkt, reply->data, d.arrival, reply->nak);
}

BootChoice DhcpServer::bootfile(const Packet& pkt) const {
  if (pkt.is_ipxe()) return {cfg_.base_url() + "/boot.ipxe", "iPXE-menu"};
  uint16_t arch = pkt.arch();
  for (const auto& row : BOOT_ROWS) {
    if (!row_takes(row, arch)) continue;
    std::string name = row.name ? row.name : cfg_.get_text(key::EFI_BINARY);
    if (row.http) return {cfg_.base_url() + "/bin/" + name, name};
    if (row.shim) {
      if (!cfg_.get_bool(key::SECURE_BOOT)) continue;
      std::string shim = "sb/" + shim_name(name);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(cfg_.bin_dir / shim, ec)) continue;
      return {shim, shim};
    }
    return {name, name};
  }
  return {BIOS_PROGRAM, BIOS_PROGRAM};
}

Options DhcpServer::pxe_options(const Packet& pkt, const std::string& bootfile) const {
  bool http = pkt.vendor().starts_with("HTTPClient");
  const std::string* machine_id = pkt.machine_id();
  return {
      {opt::VENDOR_CLASS, http ? "HTTPClient" : "PXEClient"},
      {opt::CLIENT_MACHINE_ID, machine_id ? std::optional<std::string>(*machine_id) : std::nullopt},
      {opt::TFTP_SERVER, cfg_.server_ip()},
      {opt::BOOTFILE, bootfile},
      {opt::VENDOR_SPECIFIC, http ? std::nullopt : std::optional<std::string>(PXE_DISCOVERY_CONTROL)},
  };
}

std::optional<DhcpServer::Reply> DhcpServer::_full(const Packet& pkt, uint8_t msgtype,
                                                   const std::string& server_ip) {
  std::string mac = pkt.mac();
  bool pxe = pkt.is_pxe();
  // The answer's boot file and options, asked for only when there is one to
  // give, so a NAK does not depend on settings it does not carry.
  auto answer = [&](uint8_t type, const std::string& address) {
    BootChoice choice;
    Options options = _net_options();
    if (pxe) {
      choice = bootfile(pkt);
      for (auto& o : pxe_options(pkt, choice.file)) options.push_back(std::move(o));
    }
    return build(pkt, type, server_ip, address, choice.file, options);
  };
  std::optional<std::string> requested;
  if (const std::string* o = pkt.option(opt::REQUESTED_ADDRESS))
    if (auto a = ipv4_from_bytes(*o)) requested = ipv4_text(*a);
  int64_t now = now_();

  if (msgtype == DISCOVER) {
    std::unique_lock lock(leases_mu_);
    auto address = _lease_for(mac, requested, now);
    if (!address) {
      if (auto problem = _pool_problem()) {
        bool again = *problem == pool_problem_logged_ && now >= pool_problem_at_ &&
                     now - pool_problem_at_ < NO_POOL_LOG_SECONDS;
        if (again) return std::nullopt;
        pool_problem_logged_ = *problem;
        pool_problem_at_ = now;
        lock.unlock();
        log(SOURCE, *problem);
        return std::nullopt;
      }
      lock.unlock();
      _log_throttled(pool_full_log_, "puljen er fuld – kan ikke give " + mac + " en adresse");
      return std::nullopt;
    }
    std::string offer = answer(OFFER, *address);
    _record(mac, *address, now + OFFER_HOLD_SECONDS, now);
    lock.unlock();
    _log_throttled(offer_log_, "tilbyder " + *address + " til " + mac +
                                   (pxe ? " (PXE " + arch_name(pkt.arch()) + ")" : ""));
    return Reply{offer};
  }
  const std::string* server_id = pkt.option(opt::SERVER_ID);
  const bool other_server = server_id && !server_id->empty() &&
                            *server_id != ipv4_bytes(setting_address(key::SERVER_IP, server_ip));
  if (msgtype == DECLINE) {
    // Another machine answers on the address this client was given: it is
    // held back, and the client's next DISCOVER gets another. Only the
    // client that holds the address can decline it, so nobody can take
    // addresses from others.
    if (other_server || !requested) return std::nullopt;
    std::unique_lock lock(leases_mu_);
    auto own = leases_.find(mac);
    if (own == leases_.end() || own->second.address != *requested) return std::nullopt;
    leases_.erase(own);
    _hold_back(*parse_ipv4(*requested), now + DECLINE_HOLD_SECONDS, now);
    lock.unlock();
    _log_throttled(decline_log_, mac + " meldte " + *requested +
                                     " optaget af en anden maskine – adressen holdes tilbage i " +
                                     std::to_string(DECLINE_HOLD_SECONDS / 60) + " minutter");
    return std::nullopt;
  }
  if (msgtype == REQUEST) {
    if (other_server) {
      // The client took another server's offer: what it was offered here
      // is free for others at once.
      std::lock_guard lock(leases_mu_);
      leases_.erase(mac);
      return std::nullopt;
    }
    std::string wanted =
        requested ? *requested : ipv4_text(ipv4_from_bytes(pkt.ciaddr).value_or(ANY_ADDRESS));
    std::lock_guard lock(leases_mu_);
    auto address = _lease_for(mac, wanted, now);
    if (address != wanted) return Reply{build(pkt, NAK, server_ip), true};
    std::string ack = answer(ACK, *address);
    _record(mac, *address, now + cfg_.get_int(key::LEASE_TIME), now);
    return Reply{ack};
  }
  if (msgtype == RELEASE) {
    std::lock_guard lock(leases_mu_);
    leases_.erase(mac);
  }
  return std::nullopt;
}

std::optional<std::string> DhcpServer::_lease_for(const std::string& mac,
                                                  const std::optional<std::string>& wanted,
                                                  int64_t now) const {
  std::vector<Ipv4> pool = _pool();
  auto in_pool = [&](Ipv4 a) { return std::binary_search(pool.begin(), pool.end(), a); };
  std::set<Ipv4> taken;
  for (const auto& [other, lease] : leases_)
    if (other != mac && lease.expiry > now)
      if (auto a = parse_ipv4(lease.address)) taken.insert(*a);
  for (const auto& [a, until] : declined_)
    if (until > now) taken.insert(a);
  auto reserved = _reserved();
  auto free = [&](Ipv4 a) { return in_pool(a) && !taken.contains(a) && !reserved(a); };

  // The client's own lease, expired or not, while its address is free.
  if (auto own = leases_.find(mac); own != leases_.end()) {
    auto a = parse_ipv4(own->second.address);
    if (a && free(*a) && (!wanted || *wanted == own->second.address)) return own->second.address;
  }
  if (wanted) {
    auto a = parse_ipv4(*wanted);
    if (a && free(*a)) return ipv4_text(*a);
  }
  for (Ipv4 a : pool)
    if (free(a)) return ipv4_text(a);
  return std::nullopt;
}

std::function<bool(Ipv4)> DhcpServer::_reserved() const {
  std::set<Ipv4> own;
  if (auto server = parse_ipv4(cfg_.server_ip())) own.insert(*server);
  std::string router = cfg_.get_text(key::ROUTER);
  if (!router.empty()) own.insert(setting_address(key::ROUTER, router));
  for (Ipv4 a : dns_servers(cfg_.get_text(key::DNS))) own.insert(a);
  std::string mask_text = cfg_.get_text(key::NETMASK);
  Ipv4 host = ~setting_address(key::NETMASK, mask_text.empty() ? DEFAULT_NETMASK : mask_text);
  // /31 and /32 have no network and broadcast address of their own.
  bool edges = host > 1;
  return [own = std::move(own), host, edges](Ipv4 a) {
    return own.contains(a) || (edges && ((a & host) == 0 || (a & host) == host));
  };
}

void DhcpServer::_hold_back(Ipv4 address, int64_t until, int64_t now) {
  std::erase_if(declined_, [now](const auto& d) { return d.second <= now; });
  if (!declined_.contains(address) && declined_.size() >= DECLINED_MAX) {
    auto soonest = std::min_element(declined_.begin(), declined_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    declined_.erase(soonest);
  }
  declined_[address] = until;
}

void DhcpServer::_record(const std::string& mac, const std::string& address, int64_t expiry, int64_t now) {
  if (!leases_.contains(mac) && leases_.size() >= max_leases_) {
    std::erase_if(leases_, [now](const auto& l) { return l.second.expiry <= now; });
    if (leases_.size() >= max_leases_) {
      auto soonest = std::min_element(leases_.begin(), leases_.end(), [](const auto& a, const auto& b) {
        return a.second.expiry < b.second.expiry;
      });
      leases_.erase(soonest);
    }
  }
  leases_[mac] = Lease{address, expiry};
}

std::vector<Ipv4> DhcpServer::_pool() const {
  auto start = parse_ipv4(cfg_.get_text(key::POOL_START));
  auto end = parse_ipv4(cfg_.get_text(key::POOL_END));
  std::vector<Ipv4> pool;
  if (!start || !end || *end < *start) return pool;
  uint64_t last = std::min<uint64_t>(*end, uint64_t(*start) + (POOL_MAX - 1));
  pool.reserve(size_t(last - *start + 1));
  for (uint64_t a = *start; a <= last; ++a) pool.push_back(Ipv4(a));
  return pool;
}

std::optional<std::string> DhcpServer::_pool_problem() const {
  std::string start_text = cfg_.get_text(key::POOL_START), end_text = cfg_.get_text(key::POOL_END);
  const std::string hint = " – vælg puljens første og sidste adresse under Indstillinger → Netværk og DHCP";
  if (trim(start_text).empty() || trim(end_text).empty())
    return "der er ingen adressepulje, så ingen klient får en adresse" + hint;
  auto start = parse_ipv4(start_text);
  auto end = parse_ipv4(end_text);
  if (!start || !end || *end < *start)
    return "adressepuljen " + start_text + " – " + end_text +
           " kan ikke bruges, så ingen klient får en adresse" + hint;
  return std::nullopt;
}

Options DhcpServer::_net_options() const {
  std::string mask = cfg_.get_text(key::NETMASK);
  if (mask.empty()) mask = DEFAULT_NETMASK;
  int64_t lease_time = cfg_.get_int(key::LEASE_TIME);
  if (lease_time < 0 || lease_time > LEASE_TIME_MAX)
    throw Error("indstillingen lease_time er uden for 0 til 4294967295: " + std::to_string(lease_time));
  Options out = {
      {opt::SUBNET_MASK, ipv4_bytes(setting_address(key::NETMASK, mask))},
      {opt::LEASE_TIME, ipv4_bytes(Ipv4(lease_time))},  // 32-bit big-endian, like an address
  };
  std::string router = cfg_.get_text(key::ROUTER);
  if (!router.empty()) out.push_back({opt::ROUTER, ipv4_bytes(setting_address(key::ROUTER, router))});
  std::string servers;
  for (Ipv4 a : dns_servers(cfg_.get_text(key::DNS))) servers += ipv4_bytes(a);
  if (!servers.empty()) out.push_back({opt::DNS, servers});
  return out;
}

void DhcpServer::_send(Socket& sock, const Packet& pkt, const std::string& reply, const Arrival& arrival,
                       bool nak) {
  Ipv4 giaddr = ipv4_from_bytes(pkt.giaddr).value_or(ANY_ADDRESS);
  Ipv4 ciaddr = ipv4_from_bytes(pkt.ciaddr).value_or(ANY_ADDRESS);
  Endpoint to{BROADCAST, ports_.client};  // the broadcast flag is not consulted
  if (giaddr != ANY_ADDRESS)
    to = {giaddr, ports_.relay};
  else if (ciaddr != ANY_ADDRESS && !nak)  // without a relay a NAK is broadcast: the
    to = {ciaddr, ports_.client};          // client's ciaddr may be the refused address
  try {
    // Out of the interface the request came in on, not by the routing
    // table (see start).
    sock.send_to(reply, to, arrival);
  } catch (const SocketError& e) {
    _log_throttled(send_failed_log_, std::string("kunne ikke sende svar: ") + e.what());
  }
}

}  // namespace vardeen
