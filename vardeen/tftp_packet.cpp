#include "tftp_packet.h"

#include <algorithm>
#include <limits>

#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

void put_be16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xFF));
}

}  // namespace

// The pointer leads into options, so it holds only while the request lives and that list is
// unchanged.
const std::string* TftpRequest::option(std::string_view name) const {
  for (const auto& [k, v] : options)
    if (k == name) return &v;
  return nullptr;
}

std::optional<TftpRequest> parse_request(std::string_view datagram) {
  if (datagram.size() < TFTP_MIN_PACKET) return std::nullopt;
  TftpRequest req;
  // The uint8_t casts matter where char is signed: a low byte of 0x80 or more would otherwise
  // sign-extend and overwrite the high byte.
  req.opcode = uint16_t(uint8_t(datagram[0]) << 8 | uint8_t(datagram[1]));
  std::vector<std::string_view> pieces;
  std::string_view rest = datagram.substr(2);
  for (;;) {
    size_t zero = rest.find('\0');
    // With no zero byte left, the count is npos and the piece takes all that remains. So there is
    // at least one piece, and pieces[0] below is valid even for an empty name.
    pieces.push_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  req.filename = latin1_to_utf8(pieces[0]);
  if (pieces.size() > 1) req.mode = latin1_to_utf8(pieces[1]);
  // A pair counts only when its name piece is not the last piece: the zero
  // that ends a well-formed request leaves an empty last piece behind.
  for (size_t i = 2; i + 1 < pieces.size(); i += 2) {
    std::string name = lower(latin1_to_utf8(pieces[i]));
    std::string value = latin1_to_utf8(pieces[i + 1]);
    auto same =
        std::find_if(req.options.begin(), req.options.end(), [&](const auto& o) { return o.first == name; });
    // Overwriting in place keeps the first position: "tsize", "blksize", "TSIZE" leaves tsize
    // first, with the third value.
    if (same != req.options.end())
      same->second = std::move(value);
    else
      req.options.emplace_back(std::move(name), std::move(value));
  }
  return req;
}

std::optional<int64_t> option_integer(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  size_t i = 0, n = text.size();
  while (i < n && space(text[i])) ++i;
  while (n > i && space(text[n - 1])) --n;
  bool neg = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // Catches blank text and a lone sign, which would otherwise skip the digit loop and count as 0.
  if (i == n) return std::nullopt;
  constexpr uint64_t CAP = uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = std::min(CAP, v * 10 + uint64_t(text[i] - '0'));  // v <= CAP, so v * 10 + 9 cannot wrap
  }
  return neg ? -int64_t(v) : int64_t(v);
}

TftpTransferOptions negotiate(const TftpRequest& request, uint64_t file_size) {
  TftpTransferOptions out;
  auto integer = [&](const char* name, const std::string& value) {
    auto n = option_integer(value);
    if (!n) throw MalformedError(std::string("ugyldig værdi for ") + name + ": '" + value + "'");
    return *n;
  };
  // A value the option's own range refuses is left out of the answer: the
  // client did not ask for the value that clamping would make of it. Only a
  // block size smaller than asked may be answered (the server's choice).
  if (const std::string* v = request.option("blksize")) {
    int64_t n = integer("blksize", *v);
    if (n >= TFTP_MIN_BLKSIZE && n <= TFTP_BLKSIZE_OPTION_MAX) {
      n = std::min(n, TFTP_MAX_BLKSIZE);
      out.blksize = size_t(n);
      out.accepted.emplace_back("blksize", std::to_string(n));
    }
  }
  // The time-out is answered as asked or not at all: the client must get
  // back the value it sent.
  if (const std::string* v = request.option("timeout")) {
    int64_t n = integer("timeout", *v);
    if (n >= TFTP_MIN_TIMEOUT && n <= TFTP_MAX_TIMEOUT) {
      out.timeout = n;
      out.accepted.emplace_back("timeout", std::to_string(n));
    }
  }
  if (request.option("tsize")) out.accepted.emplace_back("tsize", std::to_string(file_size));
  return out;
}

std::string error_packet(uint16_t code, std::string_view message) {
  std::string out;
  // Two bytes of opcode, two of code and the closing zero.
  out.reserve(5 + message.size());
  put_be16(out, TFTP_ERROR);
  put_be16(out, code);
  out.append(message);
  out.push_back('\0');
  return out;
}

std::string oack_packet(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string out;
  put_be16(out, TFTP_OACK);
  for (const auto& [name, value] : options) {
    out.append(name);
    out.push_back('\0');
    out.append(value);
    out.push_back('\0');
  }
  return out;
}

void put_data_head(char* out, uint64_t block) {
  // Block 65537 goes out as 1, the bytes 0 and 1.
  uint16_t b = uint16_t(block & 0xFFFF);
  out[0] = 0;
  out[1] = char(TFTP_DATA);
  out[2] = char(b >> 8);
  out[3] = char(b & 0xFF);
}

std::optional<TftpName> split_name(std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path(requested);
  std::replace(path.begin(), path.end(), '\\', '/');
  // Covers empty text and text of slashes alone; past this check the search for the last other
  // character must succeed.
  size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) return std::nullopt;
  size_t last = path.find_last_not_of('/');
  std::string_view trimmed = std::string_view(path).substr(first, last - first + 1);
  size_t cut = trimmed.rfind('/');
  TftpName out;
  if (cut == std::string_view::npos) {
    out.name = std::string(trimmed);
  } else {
    out.name = std::string(trimmed.substr(cut + 1));
    std::string_view before = trimmed.substr(0, cut);
    size_t prev = before.rfind('/');
    // "\boot\sb\x.efi" gives the name x.efi, and "boot/sb" before it ends in sb. A doubled slash,
    // as in "sb//x.efi", leaves an empty element before the name, so sb stays false.
    out.sb = (prev == std::string_view::npos ? before : before.substr(prev + 1)) == "sb";
  }
  // Only a plain file name inside the directory: "." and ".." would name
  // the directory or its parent, and a colon makes a drive prefix
  // ("C:x.efi", relative to another drive's current directory) or an
  // alternate data stream on Windows; no boot file has one.
  if (out.name.empty() || out.name == "." || out.name == ".." || out.name.find(':') != std::string::npos)
    return std::nullopt;
  return out;
}

}  // namespace vardeen
