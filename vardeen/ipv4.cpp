/*
 * Converts an IPv4 address between its number, its dotted text and its four raw bytes; both
 * readers build the number by shifting in eight bits per part, so the first part ends up highest.
 */
#include "ipv4.h"

namespace vardeen {

std::string ipv4_text(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Reading ends after a fourth digit, so value stays at most 9999 and cannot overflow; "1234"
    // is then refused by the three-digit limit below.
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9')
      value = value * 10 + unsigned(text[pos++] - '0');
    size_t digits = pos - start;
    // Leading zeros are refused: some readers take them as octal.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out = (out << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string ipv4_bytes(Ipv4 address) {
  return std::string{char(address >> 24), char(address >> 16), char(address >> 8), char(address)};
}

std::optional<Ipv4> ipv4_from_bytes(std::string_view bytes) {
  if (bytes.size() != 4) return std::nullopt;
  Ipv4 out = 0;
  // Without the cast, a byte such as 0xC0 would be sign-extended where char is signed and
  // overwrite the parts already shifted up.
  for (char c : bytes) out = (out << 8) | uint8_t(c);
  return out;
}

}  // namespace vardeen
