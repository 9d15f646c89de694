// IPv4 addresses as numbers and as dotted text. Pure text work with no
// sockets, so the byte codecs (DHCP) and their fuzz build use it without the
// platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardeen {

// An IPv4 address in host byte order: 192.168.1.2 is 0xC0A80102.
using Ipv4 = uint32_t;
inline constexpr Ipv4 ANY_ADDRESS = 0;         // 0.0.0.0, every interface
inline constexpr Ipv4 LOOPBACK = 0x7F000001;   // 127.0.0.1
inline constexpr Ipv4 BROADCAST = 0xFFFFFFFF;  // 255.255.255.255

// "192.168.1.2".
std::string ipv4_text(Ipv4 address);
// The address written as four decimal numbers 0 to 255 joined by dots
// ("10.0.0.1"); nothing for any other text (names, leading zeros, blanks).
std::optional<Ipv4> parse_ipv4(std::string_view text);

// The four bytes of an address in network order, and back.
std::string ipv4_bytes(Ipv4 address);
// Nothing unless `bytes` holds exactly four bytes.
std::optional<Ipv4> ipv4_from_bytes(std::string_view bytes);

}  // namespace vardeen
