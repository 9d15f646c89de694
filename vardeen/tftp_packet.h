// The TFTP packet formats the server reads and writes (RFC 1350 with the
// option extension of RFC 2347 and the options blksize, timeout and tsize of
// RFC 2348 and RFC 2349), as pure functions over bytes: no socket, no file.
// The server (tftp.h) and the fuzz target build on them.
//
// Thread safety: every function here is pure and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeen {

// Opcodes, the 16-bit big-endian number at the start of every packet.
enum TftpOpcode : uint16_t {
  TFTP_RRQ = 1,
  TFTP_WRQ = 2,
  TFTP_DATA = 3,
  TFTP_ACK = 4,
  TFTP_ERROR = 5,
  TFTP_OACK = 6,
};

// Error codes the server sends.
inline constexpr uint16_t TFTP_NOT_DEFINED = 0;  // the server is busy
inline constexpr uint16_t TFTP_NOT_FOUND = 1;
inline constexpr uint16_t TFTP_ACCESS = 2;  // writing is refused

// The largest request read from port 69; a longer one arrives cut to this.
inline constexpr size_t TFTP_MAX_REQUEST = 1500;
// Shorter datagrams carry no opcode and block number and are ignored.
inline constexpr size_t TFTP_MIN_PACKET = 4;

// Block size without the option; the range of the option's values
// (smaller or larger ones are invalid and left out of the answer); and the
// largest block size answered: 1468 keeps a DATA packet (4 + 1468 bytes)
// inside one 1500-byte Ethernet frame with its IP and UDP headers, so a
// valid larger value is answered with 1468.
inline constexpr size_t TFTP_DEFAULT_BLKSIZE = 512;
inline constexpr int64_t TFTP_MIN_BLKSIZE = 8;
inline constexpr int64_t TFTP_BLKSIZE_OPTION_MAX = 65464;
inline constexpr int64_t TFTP_MAX_BLKSIZE = 1468;
// Time-out in seconds without the option, and the values accepted: a client
// cannot make a transfer thread wait longer than 30 s per send. The option
// cannot be answered with another value, so one outside is left out.
inline constexpr int64_t TFTP_DEFAULT_TIMEOUT = 3;
inline constexpr int64_t TFTP_MIN_TIMEOUT = 1;
inline constexpr int64_t TFTP_MAX_TIMEOUT = 30;

// A request (RRQ or WRQ) as the client sent it, every text decoded from
// Latin-1 to UTF-8.
struct TftpRequest {
  uint16_t opcode = 0;
  std::string filename;  // as requested, for the log and for resolution
  std::string mode;      // not used: every file goes out as its bytes
  // Options with lower-cased names, each name once (a repeated name keeps
  // its later value), in the order of their first appearance.
  std::vector<std::pair<std::string, std::string>> options;

  // The value of option `name` (lower case), or nothing.
  const std::string* option(std::string_view name) const;
};

// Reads a request datagram. Nothing for a datagram shorter than
// TFTP_MIN_PACKET; any opcode is taken (the caller decides what to serve).
// After the opcode the bytes are split at every zero byte: the first piece
// is the file name, the second the mode (empty when missing), and from the
// third on the pieces are taken two by two as option name and value, for
// every pair whose name piece is not the last piece (so the zero byte that
// ends a well-formed request adds no option). Never throws but
// std::bad_alloc.
std::optional<TftpRequest> parse_request(std::string_view datagram);

// What the options of a request settle for one transfer of a file of
// `file_size` bytes.
struct TftpTransferOptions {
  size_t blksize = TFTP_DEFAULT_BLKSIZE;
  int64_t timeout = TFTP_DEFAULT_TIMEOUT;  // seconds
  // The accepted options with the values to answer, in the order blksize,
  // timeout, tsize; empty when no OACK is due (no option, or only options
  // the server does not know, such as windowsize).
  std::vector<std::pair<std::string, std::string>> accepted;
};

// Settles blksize (TFTP_MIN_BLKSIZE..TFTP_BLKSIZE_OPTION_MAX accepted,
// answered with at most TFTP_MAX_BLKSIZE), timeout (TFTP_MIN_TIMEOUT..
// TFTP_MAX_TIMEOUT accepted as sent) and tsize (answered with `file_size`,
// whatever the client sent) from the request's options. A value outside its
// range is left out of the answer and the default stays, as are options the
// server does not know. Throws MalformedError ("ugyldig værdi for blksize:
// 'abc'") when the value of blksize or timeout is not a decimal integer.
TftpTransferOptions negotiate(const TftpRequest& request, uint64_t file_size);

// A decimal integer as option values carry it: optional ASCII white space
// around, an optional sign, one or more digits. Values past the int64 range
// are held to its ends (they are clamped afterwards anyway). Nothing for
// any other text.
std::optional<int64_t> option_integer(std::string_view text);

// Packets the server writes.
// ERROR: opcode 5, `code`, the message in UTF-8, one zero byte.
std::string error_packet(uint16_t code, std::string_view message);
// OACK: opcode 6, then name, zero, value, zero for each option.
std::string oack_packet(const std::vector<std::pair<std::string, std::string>>& options);
// The 4-byte head of a DATA packet for block `block` (taken modulo 65536),
// written over out[0..4); `out` must hold at least 4 bytes.
void put_data_head(char* out, uint64_t block);

// The place in the boot-binaries directory that a requested name stands for:
// backslashes count as "/", "/" at both ends is dropped, and of the
// elements only the last (the file name) counts, and the one before it when
// it is exactly "sb" (the Secure Boot sub-directory).
struct TftpName {
  bool sb = false;
  std::string name;
};
// Nothing when the name cannot be a plain file name in that directory: an
// empty name, "." or "..", a name with a drive prefix or any other colon (a
// drive or an alternate data stream on Windows), or a name holding a zero
// byte.
std::optional<TftpName> split_name(std::string_view requested);

}  // namespace vardeen
