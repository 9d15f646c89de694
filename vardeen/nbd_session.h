// The NBD protocol as the server speaks it on one connection: fixed newstyle
// negotiation, then the transmission phase of a read-only export. Every
// integer on the wire is big-endian.
//
// The session knows nothing of sockets: it reads from and writes to a
// Stream, so the server runs it on a TCP connection and tests and the fuzz
// target on bytes in memory. Every size the client controls has a bound
// here: option data (MAX_OPTION_DATA), a read (MAX_READ), the data of a
// refused write (thrown away as it arrives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "piece.h"
#include "platform/file.h"

namespace vardeen::nbd {

inline constexpr uint16_t DEFAULT_PORT = 10809;

// An ISO export starts with this many zero bytes: the installer of Ubuntu
// then sees an empty disk and leaves it alone, and casper mounts the ISO
// from this offset through a loop device.
inline constexpr uint64_t ISO_OFFSET = 1048576;
// The ISO's own first bytes (its system area, which may hold a partition
// table) that are served as zeros, for the same reason.
inline constexpr uint64_t ISO_SYSTEM_AREA = 32768;

inline constexpr char NBDMAGIC[] = "NBDMAGIC";
inline constexpr char IHAVEOPT[] = "IHAVEOPT";
inline constexpr uint64_t REPLY_MAGIC = 0x0003E889045565A9;
inline constexpr uint32_t REQ_MAGIC = 0x25609513;
inline constexpr uint32_t SIMPLE_REPLY = 0x67446698;

inline constexpr uint16_t FLAG_FIXED_NEWSTYLE = 1;
inline constexpr uint16_t FLAG_NO_ZEROES = 2;

inline constexpr uint16_t TX_HAS_FLAGS = 1;
inline constexpr uint16_t TX_READ_ONLY = 2;
inline constexpr uint16_t TX_SEND_FLUSH = 4;
inline constexpr uint16_t TX_CAN_MULTI_CONN = 256;
inline constexpr uint16_t TX_FLAGS = TX_HAS_FLAGS | TX_READ_ONLY | TX_SEND_FLUSH | TX_CAN_MULTI_CONN;

inline constexpr uint32_t OPT_EXPORT_NAME = 1;
inline constexpr uint32_t OPT_ABORT = 2;
inline constexpr uint32_t OPT_LIST = 3;
inline constexpr uint32_t OPT_INFO = 6;
inline constexpr uint32_t OPT_GO = 7;

inline constexpr uint32_t REP_ACK = 1;
inline constexpr uint32_t REP_SERVER = 2;
inline constexpr uint32_t REP_INFO = 3;
inline constexpr uint32_t REP_ERR_UNSUP = 0x80000001;
inline constexpr uint32_t REP_ERR_UNKNOWN = 0x80000006;

inline constexpr uint16_t CMD_READ = 0;
inline constexpr uint16_t CMD_WRITE = 1;
inline constexpr uint16_t CMD_DISC = 2;
inline constexpr uint16_t CMD_FLUSH = 3;

// Errors of a transmission reply (the system's EPERM, EIO and EINVAL, whose
// own names are macros).
inline constexpr uint32_t ERR_PERM = 1;
inline constexpr uint32_t ERR_IO = 5;
inline constexpr uint32_t ERR_INVAL = 22;

// Longest option data a client may send; a longer option ends the
// connection before any of it is read.
inline constexpr uint32_t MAX_OPTION_DATA = 65536;
// Longest read served; a longer one is answered ERR_INVAL without touching
// the image, as common NBD servers do. Clients keep their requests far
// below it (the Linux kernel asks for at most a few hundred KiB).
inline constexpr uint32_t MAX_READ = 32 * 1024 * 1024;
// A read whose reply is at most this long is copied into one buffer and
// leaves in one send; a longer one goes out as its parts, the image's bytes
// without copying where the platform allows.
inline constexpr size_t COPY_LIMIT = 64 * 1024;

inline constexpr size_t GREETING_SIZE = 18;
inline constexpr size_t OPTION_HEADER_SIZE = 16;
inline constexpr size_t REQUEST_SIZE = 28;
inline constexpr size_t REPLY_SIZE = 16;

// Where the image's bytes sit in its export.
struct Layout {
  uint64_t prefix = 0;       // zero bytes in front of the image
  uint64_t zeroed_head = 0;  // the image's first bytes, served as zeros
  bool operator==(const Layout&) const = default;
};

// (ISO_OFFSET, ISO_SYSTEM_AREA) for a name ending in ".iso" in any case,
// (0, 0) otherwise.
Layout _layout(const std::filesystem::path& path);
// The file's size plus its layout's prefix. Throws IoError when the file
// cannot be read.
uint64_t _export_size(const std::filesystem::path& path);

// How a read of `length` bytes at `offset` is answered: `zeros` zero bytes
// (prefix and zeroed head), then `file_length` bytes of the image from
// `file_offset`. The read must lie inside the export.
struct ReadPlan {
  uint64_t zeros = 0;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
};
ReadPlan plan_read(const Layout& layout, uint64_t offset, uint64_t length);

// Whether [offset, offset + length) lies inside an export of `size` bytes;
// no sum can overflow.
inline bool inside(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// The export name in the data of an OPT_INFO or OPT_GO request: a 32-bit
// length (0 when the data is shorter than 4 bytes), then that many bytes of
// name, cut at the end of the data, as UTF-8 (U+FFFD for invalid bytes).
std::string info_name(std::string_view data);

// A transmission request, decoded.
struct Request {
  uint32_t magic = 0;
  uint16_t flags = 0;
  uint16_t type = 0;
  uint64_t handle = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};
// Decodes the REQUEST_SIZE bytes at `p`.
Request parse_request(const char* p);

// The 16 bytes of a transmission reply.
std::string reply_header(uint32_t error, uint64_t handle);

// The peer closed its side before a step had the bytes it needs.
class PeerClosed : public IoError {
 public:
  PeerClosed() : IoError("forbindelsen blev lukket") {}
};

// The bytes a session reads and the replies it writes.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads exactly `n` bytes into `buf`. Throws PeerClosed when the peer
  // closes first, IoError when the connection fails.
  virtual void read(char* buf, size_t n) = 0;
  // Reads and drops `n` bytes, in bounded memory; throws as read().
  virtual void skip(uint64_t n) = 0;
  // Sends one reply made of `pieces`, in order; one reply is never mixed
  // with another. Throws IoError when the connection fails, or when a file
  // piece delivers fewer bytes than it stands for (the reply is cut then,
  // and the connection must end).
  virtual void send(std::span<const Piece> pieces) = 0;
};

// Where the exports come from: the image file of a name (nothing when the
// name is not a stored image), and every name in the order OPT_LIST gives
// them. Called from the session's thread.
struct Exports {
  std::function<std::optional<std::filesystem::path>(std::string_view)> path;
  std::function<std::vector<std::string>()> names;
};

// An export a client chose, with the image file open for the whole
// connection.
struct Export {
  std::string name;
  std::filesystem::path path;
  File file;
  uint64_t size = 0;  // of the export: the file's size plus the prefix
  Layout layout;
};

// One connection's protocol, used by one thread.
class Session {
 public:
  // Both must outlive the session.
  Session(Stream& stream, const Exports& exports) : s_(stream), exports_(exports) {}

  // Sends the greeting and reads the client's flags.
  void greet();
  // Handles options until one chooses an export (answered), or until the
  // negotiation ends without one (a bad option magic, option data over
  // MAX_OPTION_DATA, an unknown name with OPT_EXPORT_NAME, OPT_ABORT):
  // nothing then, and the connection is to be closed.
  std::optional<Export> negotiate();
  // Serves the requests on `e` until CMD_DISC or a request with a bad magic,
  // then returns. Reads beyond the export and reads over MAX_READ get
  // ERR_INVAL, a file shorter than at the start ERR_IO, writes (their data
  // thrown away) ERR_PERM, unknown request types ERR_INVAL.
  void transmit(Export& e);

  // Throws IoError (and PeerClosed) as the Stream does, and IoError when an
  // image file cannot be opened or read.

 private:
  void _reply(uint32_t option, uint32_t type, std::string_view data = {});
  void _answer(uint32_t error, uint64_t handle);
  std::optional<Export> _open(std::string name);
  void _read(const Export& e, const Request& r);

  Stream& s_;
  const Exports& exports_;
  bool no_zeroes_ = false;
  // The reply of a small read, built in place; made on first use.
  std::unique_ptr<char[]> copy_;
};

}  // namespace vardeen::nbd
