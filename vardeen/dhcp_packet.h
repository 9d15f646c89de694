// The DHCP message codec: the BOOTP layout of RFC 2131 with the options of
// RFC 2132 and the PXE client options of RFC 4578. Packet reads a client's
// request, build writes a reply to it. No state and no I/O, so any number
// of threads may use it at once, and the fuzz build links it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeen::dhcp {

// The magic cookie at MAGIC_OFFSET of every message.
inline constexpr std::string_view MAGIC = "\x63\x82\x53\x63";
inline constexpr size_t MAGIC_OFFSET = 236;
// The fixed header and the cookie: the shortest message there is.
inline constexpr size_t HEADER_SIZE = 240;
// Replies are padded to this length: the BOOTP minimum that old relay
// agents and PXE ROMs still expect.
inline constexpr size_t MIN_REPLY_SIZE = 300;
// The file field holds 128 bytes; at most this many carry the name, so at
// least one zero byte ends it.
inline constexpr size_t FILE_FIELD_MAX = 127;
// Longest value one option can carry; longer ones are written as several
// options of the same code (RFC 3396).
inline constexpr size_t OPTION_PIECE = 255;

// A client machine identifier (option 97, RFC 4578) as PXE firmware sends
// it: type 0 followed by a 16-byte GUID. Only this shape is echoed.
inline constexpr size_t MACHINE_ID_SIZE = 17;
inline constexpr uint8_t MACHINE_ID_GUID = 0;

// Message types, the values of option 53.
inline constexpr uint8_t DISCOVER = 1;
inline constexpr uint8_t OFFER = 2;
inline constexpr uint8_t REQUEST = 3;
inline constexpr uint8_t DECLINE = 4;
inline constexpr uint8_t ACK = 5;
inline constexpr uint8_t NAK = 6;
inline constexpr uint8_t RELEASE = 7;
inline constexpr uint8_t INFORM = 8;

// Option codes this server reads or writes.
namespace opt {
inline constexpr uint8_t PAD = 0;
inline constexpr uint8_t SUBNET_MASK = 1;
inline constexpr uint8_t ROUTER = 3;
inline constexpr uint8_t DNS = 6;
inline constexpr uint8_t VENDOR_SPECIFIC = 43;
inline constexpr uint8_t REQUESTED_ADDRESS = 50;
inline constexpr uint8_t LEASE_TIME = 51;
inline constexpr uint8_t MESSAGE_TYPE = 53;
inline constexpr uint8_t SERVER_ID = 54;
inline constexpr uint8_t VENDOR_CLASS = 60;
inline constexpr uint8_t TFTP_SERVER = 66;
inline constexpr uint8_t BOOTFILE = 67;
inline constexpr uint8_t USER_CLASS = 77;
inline constexpr uint8_t CLIENT_ARCH = 93;
inline constexpr uint8_t CLIENT_MACHINE_ID = 97;
inline constexpr uint8_t IPXE_ENCAP = 175;
inline constexpr uint8_t END = 255;
}  // namespace opt

// The name of a client system architecture (option 93) for log lines:
// "BIOS", "UEFI x64", ...; a number without a name as itself in decimal.
std::string arch_name(uint16_t arch);

// A parsed request. Option values stay raw bytes.
struct Packet {
  // Parses one datagram. Throws MalformedError "ikke en DHCP-pakke" when it
  // is shorter than HEADER_SIZE or lacks the cookie; nothing else about it
  // is checked (any op, any hlen, any options). Damaged options never fail:
  // a code without a length byte ends the list, a value cut short keeps the
  // bytes that are there. Values of a code that occurs more than once are
  // joined in order (RFC 3396). Option overload (52) is not honoured.
  explicit Packet(std::string data);

  std::string raw;  // the whole datagram
  uint8_t op = 0;
  uint8_t htype = 0;
  uint8_t hlen = 0;
  std::string xid;  // 4 bytes as they came
  uint16_t flags = 0;
  std::string ciaddr;                   // 4 bytes
  std::string giaddr;                   // 4 bytes
  std::string chaddr;                   // 16 bytes
  std::map<uint8_t, std::string> opts;  // codes 1 to 254

  // The value of option `code`; nothing when absent.
  const std::string* option(uint8_t code) const;

  // The first min(hlen, 16) bytes of chaddr (6 when that is 0) as lower-case
  // hexadecimal pairs joined by ":".
  std::string mac() const;
  // The first byte of option 53; 0 when it is absent or empty.
  uint8_t msgtype() const;
  // Option 60, the vendor class; empty when absent.
  std::string vendor() const;
  // The vendor class begins with "PXEClient" or "HTTPClient".
  bool is_pxe() const;
  // Option 77 begins with "iPXE", or option 175 is there at all.
  bool is_ipxe() const;
  // The first two bytes of option 93; 0 when it has fewer.
  uint16_t arch() const;
  // Option 97 when it has the shape of a GUID identifier (MACHINE_ID_SIZE
  // bytes, type MACHINE_ID_GUID); nothing for any other length or type, so
  // a reply never echoes what a client made up.
  const std::string* machine_id() const;
};

// Options of a reply in the order they are written; an entry without a
// value is left out.
using Options = std::vector<std::pair<uint8_t, std::optional<std::string>>>;

// Writes the reply of type `msgtype` to `req`: op 2, htype, hlen, xid,
// flags, ciaddr, giaddr and chaddr copied, yiaddr the given address, and
// when `bootfile` is not empty siaddr and sname the server and file the
// boot file (cut to FILE_FIELD_MAX bytes). Options: 53, 54 (server_ip),
// then `options` in order; values over OPTION_PIECE bytes split; the end
// mark; zero fill to MIN_REPLY_SIZE. Throws Error when `server_ip` or
// `yiaddr` is not an IPv4 address in dotted text.
std::string build(const Packet& req, uint8_t msgtype, const std::string& server_ip,
                  const std::string& yiaddr = "0.0.0.0", const std::string& bootfile = "",
                  const Options& options = {});

}  // namespace vardeen::dhcp
