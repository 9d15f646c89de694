// Building DHCP requests and reading replies in tests: a request with the
// fields a test varies, its bytes, and the options of a reply in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dhcp_packet.h"
#include "ipv4.h"

namespace dhcp_support {

using namespace vardeen::dhcp;
using vardeen::ipv4_bytes;
using vardeen::parse_ipv4;

// What BIOS iPXE ROMs send as their vendor class.
inline const std::string PXE_BIOS = "PXEClient:Arch:00000:UNDI:002001";
inline const std::string MAC = std::string("\x52\x54\x00\x12\x34\x56", 6);
inline std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
inline std::string addr(const std::string& dotted) { return ipv4_bytes(*parse_ipv4(dotted)); }
inline std::string opt_bytes(uint8_t code, const std::string& value) {
  return std::string{char(code), char(value.size())} + value;
}

// The fixed header of a request with the cookie: every field a distinct
// value, so a field read from the wrong offset shows.
inline std::string header(uint8_t op = 1, uint8_t hlen = 6, const std::string& chaddr = MAC) {
  std::string h(240, '\0');
  h[0] = char(op);
  h[1] = 1;  // Ethernet
  h[2] = char(hlen);
  h[3] = 7;  // hops
  h.replace(4, 4, "\xde\xad\xbe\xef");
  h.replace(8, 2, "\x00\x09", 2);  // secs
  h.replace(10, 2, "\x80\x00", 2);
  h.replace(12, 4, addr("198.18.1.12"));
  h.replace(16, 4, addr("198.18.1.16"));
  h.replace(20, 4, addr("198.18.1.20"));
  h.replace(24, 4, addr("198.18.1.24"));
  h.replace(28, std::min<size_t>(chaddr.size(), 16), chaddr.substr(0, 16));
  h.replace(44, 5, "sname");
  h.replace(108, 4, "file");
  h.replace(236, 4, MAGIC);
  return h;
}

// The option codes and values of a message in the order they are written.
inline std::vector<std::pair<uint8_t, std::string>> option_list(const std::string& msg) {
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t pos = HEADER_SIZE;
  while (pos + 1 < msg.size() && uint8_t(msg[pos]) != opt::END) {
    size_t n = uint8_t(msg[pos + 1]);
    out.push_back({uint8_t(msg[pos]), msg.substr(pos + 2, n)});
    pos += 2 + n;
  }
  return out;
}

// Offset just past the end mark.
inline size_t options_end(const std::string& msg) {
  size_t pos = HEADER_SIZE;
  while (pos < msg.size() && uint8_t(msg[pos]) != opt::END) pos += 2 + uint8_t(msg[pos + 1]);
  return pos + 1;
}

// A DHCP message a client sends.
struct Req {
  uint8_t type = DISCOVER;  // 0: no option 53
  std::string vendor = PXE_BIOS;
  std::optional<uint16_t> arch = {};
  std::string user_class = {};
  bool ipxe_175 = false;
  std::optional<std::string> requested = {};  // option 50
  std::optional<std::string> server_id = {};  // option 54, raw bytes
  std::optional<std::string> machine_id = {};
  std::string mac = MAC;
  std::string ciaddr = "0.0.0.0";
  std::string giaddr = "0.0.0.0";
  uint8_t op = 1;
  std::string xid = "\xde\xad\xbe\xef";
};

inline std::string request(const Req& r) {
  std::string m = header(r.op, 6, r.mac);
  m.replace(12, 4, addr(r.ciaddr));
  m.replace(24, 4, addr(r.giaddr));
  m.replace(4, 4, r.xid.substr(0, 4));
  if (r.type) m += opt_bytes(53, std::string(1, char(r.type)));
  if (!r.vendor.empty()) m += opt_bytes(60, r.vendor);
  if (r.arch) m += opt_bytes(93, be16(*r.arch));
  if (!r.user_class.empty()) m += opt_bytes(77, r.user_class);
  if (r.ipxe_175) m += opt_bytes(175, "");
  if (r.requested) m += opt_bytes(50, addr(*r.requested));
  if (r.server_id) m += opt_bytes(54, *r.server_id);
  if (r.machine_id) m += opt_bytes(97, *r.machine_id);
  return m + "\xff";
}

inline Packet packet(const Req& r) { return Packet(request(r)); }

}  // namespace dhcp_support
