#include "nbd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "errors.h"
#include "json.h"
#include "library.h"
#include "log_support.h"
#include "nbd_session.h"
#include "piece.h"
#include "platform/socket.h"
#include "support.h"

using namespace vardeen;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::eventually;
using testing_support::have_tool;
using testing_support::last_event_id;
using testing_support::logged;
using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Bound for what should arrive at once on loopback: only a hang reaches it.
constexpr std::chrono::milliseconds ARRIVES = 20s;

// ---- the wire, written from the protocol rather than from the server's
// own helpers

constexpr uint32_t FIXED = 1, NO_ZEROES = 2;  // client flags
constexpr uint32_t EXPORT_NAME = 1, ABORT = 2, LIST = 3, STARTTLS = 5, INFO = 6, GO = 7, STRUCTURED = 8;
constexpr uint32_t ACK = 1, SERVER = 2, INFO_REPLY = 3, ERR_UNSUP = 0x80000001, ERR_UNKNOWN = 0x80000006;
constexpr uint16_t READ = 0, WRITE = 1, DISC = 2, FLUSH = 3;
constexpr uint32_t EPERM_ = 1, EIO_ = 5, EINVAL_ = 22;
constexpr uint16_t EXPORT_FLAGS = 263;   // has flags, read-only, flush, multi-conn
constexpr uint64_t PREFIX = 1048576;     // zeros in front of an ISO
constexpr uint64_t SYSTEM_AREA = 32768;  // an ISO's first bytes, served as zeros
constexpr uint32_t LONGEST_READ = 32u << 20;
constexpr uint64_t NEAR_END = ~uint64_t(0);

std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }
std::string be32(uint32_t v) { return be16(uint16_t(v >> 16)) + be16(uint16_t(v)); }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

const std::string GREETING = std::string("NBDMAGICIHAVEOPT") + '\0' + '\3';

std::string option(uint32_t opt, std::string_view data, std::string_view magic = "IHAVEOPT") {
  return std::string(magic) + be32(opt) + be32(uint32_t(data.size())) + std::string(data);
}
// The data of OPT_INFO and OPT_GO: the name's length, the name and the
// count of information requests (none).
std::string named(std::string_view name) { return be32(uint32_t(name.size())) + std::string(name) + be16(0); }
std::string option_reply(uint32_t opt, uint32_t type, std::string_view data = {}) {
  return be64(0x0003E889045565A9) + be32(opt) + be32(type) + be32(uint32_t(data.size())) + std::string(data);
}
// REP_INFO of an export of `size` bytes, then REP_ACK.
std::string info_answer(uint32_t opt, uint64_t size) {
  return option_reply(opt, INFO_REPLY, be16(0) + be64(size) + be16(EXPORT_FLAGS)) + option_reply(opt, ACK);
}
std::string server_entry(std::string_view name) {
  return option_reply(LIST, SERVER, be32(uint32_t(name.size())) + std::string(name));
}
std::string request(uint16_t type, uint64_t handle, uint64_t offset, uint32_t length,
                    uint32_t magic = 0x25609513) {
  return be32(magic) + be16(0) + be16(type) + be64(handle) + be64(offset) + be32(length);
}
std::string reply(uint32_t error, uint64_t handle) { return be32(0x67446698) + be32(error) + be64(handle); }

// Bytes that differ all along, so a misplaced stretch shows.
std::string random_bytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return out;
}

// The bytes an export holds: an ISO behind 1 MiB of zeros with its first
// 32 KiB served as zeros, any other image as it is.
std::string export_of(std::string name, const std::string& file) {
  for (auto& c : name) c = char(std::tolower(uint8_t(c)));
  if (!name.ends_with(".iso")) return file;
  std::string out(PREFIX + std::min<uint64_t>(SYSTEM_AREA, file.size()), '\0');
  if (file.size() > SYSTEM_AREA) out.append(file, SYSTEM_AREA);
  return out;
}

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && i < 96; ++i) {
    out += digits[uint8_t(s[i]) >> 4];
    out += digits[uint8_t(s[i]) & 15];
  }
  if (s.size() > 96) out += "...";
  return out;
}

// Compares long byte strings without printing megabytes.
::testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << want.size() << " were expected; first difference at byte " << i
         << ": got " << hex(got.substr(i, 32)) << ", want " << hex(want.substr(i, 32));
}

bool all_zero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// A sparse image longer than the longest read: random bytes at its start,
// around 16 MiB, across the 32 MiB mark and at its end, zeros between.
// Answers its bytes.
constexpr uint64_t BIG_SIZE = 40ull << 20;
std::string put_big(const fs::path& p) {
  std::string bytes(BIG_SIZE, '\0');
  const std::pair<uint64_t, size_t> marks[] = {
      {0, 4096}, {(16ull << 20) - 2000, 4000}, {LONGEST_READ - 3000, 6000}, {BIG_SIZE - 1000, 1000}};
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    for (auto [off, n] : marks) {
      std::string r = random_bytes(n, off + 1);
      f.seekp(std::streamoff(off));
      f.write(r.data(), std::streamsize(n));
      bytes.replace(off, n, r);
    }
  }
  fs::resize_file(p, BIG_SIZE);
  return bytes;
}

// ================================================================ session

// A session's bytes in memory: the client's whole input is there from the
// start; the input running out is the peer closing.
class MemoryStream final : public nbd::Stream {
 public:
  explicit MemoryStream(std::string input) : in(std::move(input)) {}
  void read(char* buf, size_t n) override {
    if (n > in.size() - pos) {
      pos = in.size();
      throw nbd::PeerClosed();
    }
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
  }
  void skip(uint64_t n) override {
    if (n > in.size() - pos) {
      pos = in.size();
      throw nbd::PeerClosed();
    }
    pos += size_t(n);
  }
  void send(std::span<const Piece> pieces) override {
    for (const Piece& p : pieces)
      if (append_piece(out, p) < p.size()) throw IoError("a file piece came short");
  }

  std::string in;
  size_t pos = 0;
  std::string out;
};

// Image files in a scratch directory, offered under their file names in the
// order they were put.
struct Shelf {
  TempDir dir;
  std::vector<std::string> order;
  nbd::Exports exports{[this](std::string_view n) -> std::optional<fs::path> {
                         if (std::find(order.begin(), order.end(), n) == order.end()) return std::nullopt;
                         return dir / std::string(n);
                       },
                       [this] { return order; }};

  std::string put(const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    order.push_back(name);
    return bytes;
  }
};

enum class End {
  NO_EXPORT,      // negotiate() gave nothing
  TRANSMIT_DONE,  // transmit() returned
  INPUT_ENDED,    // the input ran out first
};

struct Ran {
  std::string out;
  End end = End::INPUT_ENDED;
  std::optional<std::string> chosen;
  size_t unread = 0;  // input bytes the session never read
};

// A whole session on `input`: greeting, negotiation and, once an export is
// chosen, transmission.
Ran run_session(const nbd::Exports& exports, std::string input) {
  MemoryStream s(std::move(input));
  nbd::Session session(s, exports);
  Ran r;
  try {
    session.greet();
    auto e = session.negotiate();
    if (!e) {
      r.end = End::NO_EXPORT;
    } else {
      r.chosen = e->name;
      session.transmit(*e);
      r.end = End::TRANSMIT_DONE;
    }
  } catch (const nbd::PeerClosed&) {
    r.end = End::INPUT_ENDED;
  }
  r.out = s.out;
  r.unread = s.in.size() - s.pos;
  return r;
}

TEST(NbdLayout, IsoByNameInAnyCase) {
  struct Row {
    const char* path;
    nbd::Layout want;
  };
  const nbd::Layout iso{PREFIX, SYSTEM_AREA}, plain{0, 0};
  const Row rows[] = {
      {"ubuntu.iso", iso},      {"UBUNTU.ISO", iso}, {"x.IsO", iso},       {"/srv/images/x.iso", iso},
      {"x.img", plain},         {"x.efi", plain},    {"x.iso.img", plain}, {"x.isox", plain},
      {"dir.iso/x.img", plain},  // only the file's own name counts
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(nbd::_layout(row.path), row.want);
  }
}

TEST(NbdLayout, ReadPlans) {
  struct Row {
    const char* name;
    uint64_t offset, length;
    uint64_t zeros, file_offset, file_length;
  };
  const nbd::Layout iso{PREFIX, SYSTEM_AREA};
  const Row rows[] = {
      {"first page of the prefix", 0, 4096, 4096, 0, 0},
      {"the system area at 1 MiB", PREFIX, 4096, 4096, 0, 0},
      {"across the system area's end", PREFIX, 65536, 32768, 32768, 32768},
      {"just behind the system area", PREFIX + SYSTEM_AREA, 4096, 0, 32768, 4096},
      {"across the 1 MiB mark, zeros only", 1048000, 1600, 1600, 0, 0},
      {"from the prefix into the file", PREFIX - 100, 40000, 100 + 32768, 32768, 40000 - 100 - 32768},
      {"deep in the file", PREFIX + 100000, 512, 0, 100000, 512},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = nbd::plan_read(iso, row.offset, row.length);
    EXPECT_EQ(p.zeros, row.zeros);
    EXPECT_EQ(p.file_length, row.file_length);
    if (row.file_length) {
      EXPECT_EQ(p.file_offset, row.file_offset);
    }
  }
  auto p = nbd::plan_read({}, 777, 5000);
  EXPECT_EQ(p.zeros, 0u);
  EXPECT_EQ(p.file_offset, 777u);
  EXPECT_EQ(p.file_length, 5000u);
}

TEST(NbdLayout, InsideCannotOverflow) {
  struct Row {
    uint64_t size, offset, length;
    bool want;
  };
  const Row rows[] = {
      {1000, 0, 1000, true},         {1000, 999, 1, true},
      {1000, 1000, 0, true},         {1000, 1000, 1, false},
      {1000, 1001, 0, false},        {1000, 0, 1001, false},
      {1000, NEAR_END, 1, false},    {1000, NEAR_END - 99, 200, false},  // the sum wraps to 100
      {NEAR_END, NEAR_END, 0, true}, {NEAR_END, 1, NEAR_END, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " " + std::to_string(row.offset) + " " +
                 std::to_string(row.length));
    EXPECT_EQ(nbd::inside(row.size, row.offset, row.length), row.want);
  }
}

TEST(NbdLayout, InfoNameRows) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string data;
    std::string want;
  };
  const Row rows[] = {
      {"no data", "", ""},
      {"three bytes are too few for the length", "\0\0\5"s, ""},
      {"length 0", be32(0) + "a.img", ""},
      {"name, then information requests", be32(5) + "a.img" + be16(1) + be16(3), "a.img"},
      {"length past the data: cut at the end", be32(1000) + "a.img", "a.img"},
      {"4 GiB length", be32(0xFFFFFFFF) + "a.img", "a.img"},
      {"length shorter than the name", be32(3) + "a.img", "a.i"},
      {"invalid UTF-8 replaced", be32(3) + "a\xff" + "b",
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(nbd::info_name(row.data), row.want);
  }
}

TEST(NbdLayout, RequestAndReplyBytes) {
  std::string raw = request(0xA1B2, 0x0102030405060708, 0xF1F2F3F4F5F6F7F8, 0x89ABCDEF, 0x25609513);
  raw[4] = '\x12', raw[5] = '\x34';  // flags
  auto r = nbd::parse_request(raw.data());
  EXPECT_EQ(r.magic, 0x25609513u);
  EXPECT_EQ(r.flags, 0x1234);
  EXPECT_EQ(r.type, 0xA1B2);
  EXPECT_EQ(r.handle, 0x0102030405060708u);
  EXPECT_EQ(r.offset, 0xF1F2F3F4F5F6F7F8u);
  EXPECT_EQ(r.length, 0x89ABCDEFu);
  EXPECT_EQ(nbd::reply_header(22, 0x0102030405060708), reply(22, 0x0102030405060708));
}

class NbdSession : public ::testing::Test {
 protected:
  // Listed in this order, which is not the sorted one.
  Shelf shelf;
  const std::string c = shelf.put("c.efi", random_bytes(3000, 1));
  const std::string a = shelf.put("a.img", random_bytes(5000, 2));
  const std::string b = shelf.put("b.iso", random_bytes(40000, 3));
  const uint64_t b_size = PREFIX + 40000;
};

TEST_F(NbdSession, Greeting) {
  auto r = run_session(shelf.exports, "");
  EXPECT_EQ(r.out, GREETING);
  EXPECT_EQ(r.out.size(), 18u);
  EXPECT_EQ(r.end, End::INPUT_ENDED);
}

TEST_F(NbdSession, NegotiationRows) {
  std::string size_a = be64(5000) + be16(EXPORT_FLAGS);
  std::string go_data_65536 = named("a.img");
  go_data_65536.resize(65536, 'x');
  std::string opt_65537 = "IHAVEOPT" + be32(GO) + be32(65537) + std::string(65537, 'x');
  std::string opt_4g = "IHAVEOPT" + be32(LIST) + be32(0xFFFFFFFF) + std::string(100, 'x');
  std::string unsup_in, unsup_out;
  for (uint32_t opt : {0u, 4u, STARTTLS, STRUCTURED, 9u, 10u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    unsup_in += option(opt, "data");
    unsup_out += option_reply(opt, ERR_UNSUP);
  }

  struct Row {
    const char* name;
    uint32_t flags;
    std::string input;  // after the flags
    std::string want;   // after the greeting
    End end;
    std::optional<std::string> chosen;
    size_t unread;
  };
  const Row rows[] = {
      {"LIST names every export in the given order, then ACK", FIXED, option(LIST, ""),
       server_entry("c.efi") + server_entry("a.img") + server_entry("b.iso") + option_reply(LIST, ACK),
       End::INPUT_ENDED, std::nullopt, 0},
      {"ABORT is acknowledged and nothing after it is read", FIXED, option(ABORT, "") + option(LIST, ""),
       option_reply(ABORT, ACK), End::NO_EXPORT, std::nullopt, 16},
      {"bad option magic: nothing sent", FIXED, option(LIST, "", "IHAVEOPX") + option(LIST, ""), "",
       End::NO_EXPORT, std::nullopt, 16},
      {"option data of 65537 bytes is never read", FIXED, opt_65537, "", End::NO_EXPORT, std::nullopt, 65537},
      {"option data of 4 GiB is never read", FIXED, opt_4g, "", End::NO_EXPORT, std::nullopt, 100},
      {"option data of 65536 bytes is read", FIXED, option(GO, go_data_65536), info_answer(GO, 5000),
       End::INPUT_ENDED, "a.img", 0},
      {"EXPORT_NAME of an unknown name ends without a reply", FIXED,
       option(EXPORT_NAME, "nope.img") + option(LIST, ""), "", End::NO_EXPORT, std::nullopt, 16},
      {"EXPORT_NAME: the whole data is the name", FIXED, option(EXPORT_NAME, named("a.img")), "",
       End::NO_EXPORT, std::nullopt, 0},
      {"EXPORT_NAME: size, flags, 124 zero bytes", FIXED, option(EXPORT_NAME, "a.img"),
       size_a + std::string(124, '\0'), End::INPUT_ENDED, "a.img", 0},
      {"EXPORT_NAME with flags 0", 0, option(EXPORT_NAME, "a.img"), size_a + std::string(124, '\0'),
       End::INPUT_ENDED, "a.img", 0},
      {"EXPORT_NAME with no-zeroes", NO_ZEROES, option(EXPORT_NAME, "a.img"), size_a, End::INPUT_ENDED,
       "a.img", 0},
      {"EXPORT_NAME with fixed and no-zeroes", FIXED | NO_ZEROES, option(EXPORT_NAME, "a.img"), size_a,
       End::INPUT_ENDED, "a.img", 0},
      {"every flag bit set is no refusal", 0xFFFFFFFF, option(EXPORT_NAME, "a.img"), size_a, End::INPUT_ENDED,
       "a.img", 0},
      {"every bit but no-zeroes", ~NO_ZEROES, option(EXPORT_NAME, "a.img"), size_a + std::string(124, '\0'),
       End::INPUT_ENDED, "a.img", 0},
      {"EXPORT_NAME of an ISO: 1 MiB more", FIXED | NO_ZEROES, option(EXPORT_NAME, "b.iso"),
       be64(b_size) + be16(EXPORT_FLAGS), End::INPUT_ENDED, "b.iso", 0},
      {"INFO unknown, INFO known, GO known", FIXED,
       option(INFO, named("x.img")) + option(INFO, named("a.img")) + option(GO, named("b.iso")),
       option_reply(INFO, ERR_UNKNOWN) + info_answer(INFO, 5000) + info_answer(GO, b_size), End::INPUT_ENDED,
       "b.iso", 0},
      {"INFO and GO with under 4 bytes ask for the empty name", FIXED,
       option(INFO, "ab") + option(GO, "") + option(LIST, ""),
       option_reply(INFO, ERR_UNKNOWN) + option_reply(GO, ERR_UNKNOWN) + server_entry("c.efi") +
           server_entry("a.img") + server_entry("b.iso") + option_reply(LIST, ACK),
       End::INPUT_ENDED, std::nullopt, 0},
      {"GO name cut at the end of the data", FIXED, option(GO, be32(1000) + "a.img"), info_answer(GO, 5000),
       End::INPUT_ENDED, "a.img", 0},
      {"GO name length shorter than the name", FIXED, option(GO, be32(3) + "a.img" + be16(0)),
       option_reply(GO, ERR_UNKNOWN), End::INPUT_ENDED, std::nullopt, 0},
      {"GO with information requests after the name", FIXED,
       option(GO, be32(5) + "a.img" + be16(2) + be16(1) + be16(3)), info_answer(GO, 5000), End::INPUT_ENDED,
       "a.img", 0},
      {"unsupported options answered ERR_UNSUP, then GO", FIXED, unsup_in + option(GO, named("c.efi")),
       unsup_out + info_answer(GO, 3000), End::INPUT_ENDED, "c.efi", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run_session(shelf.exports, be32(row.flags) + row.input);
    EXPECT_TRUE(same_bytes(r.out, GREETING + row.want));
    EXPECT_EQ(r.end, row.end);
    EXPECT_EQ(r.chosen, row.chosen);
    EXPECT_EQ(r.unread, row.unread);
  }
}

TEST_F(NbdSession, TransmissionRows) {
  const std::string ea = export_of("a.img", a), eb = export_of("b.iso", b);
  Shelf big_shelf;
  const std::string big = put_big(big_shelf.dir / "big.img");
  big_shelf.order.push_back("big.img");

  auto good = [](uint64_t h, const std::string& e, uint64_t off, uint64_t len) {
    return reply(0, h) + e.substr(off, len);
  };
  std::string write_data = request(DISC, 9, 0, 0) + request(READ, 9, 0, 512);
  struct Row {
    const char* name;
    const Shelf* shelf;
    const char* image;
    std::string req;
    std::string want;
  };
  const Row rows[] = {
      {"small read of an image", &shelf, "a.img", request(READ, 1, 100, 1000), good(1, ea, 100, 1000)},
      {"a whole image", &shelf, "a.img", request(READ, 2, 0, 5000), good(2, ea, 0, 5000)},
      {"read ending exactly at the end", &shelf, "a.img", request(READ, 3, 4000, 1000),
       good(3, ea, 4000, 1000)},
      {"one byte more", &shelf, "a.img", request(READ, 4, 4001, 1000), reply(EINVAL_, 4)},
      {"length 0 at the end: a bare reply", &shelf, "a.img", request(READ, 5, 5000, 0), reply(0, 5)},
      {"length 0 past the end", &shelf, "a.img", request(READ, 6, 5001, 0), reply(EINVAL_, 6)},
      {"offset 2^64-1", &shelf, "a.img", request(READ, 7, NEAR_END, 1), reply(EINVAL_, 7)},
      {"offset + length wraps past 2^64", &shelf, "a.img", request(READ, 8, NEAR_END - 99, 200),
       reply(EINVAL_, 8)},
      {"offset 2^63", &shelf, "a.img", request(READ, 9, 1ull << 63, 1), reply(EINVAL_, 9)},
      {"ISO: the prefix reads as zeros", &shelf, "b.iso", request(READ, 10, 0, 4096),
       reply(0, 10) + std::string(4096, '\0')},
      {"ISO: the system area reads as zeros", &shelf, "b.iso", request(READ, 11, PREFIX, 4096),
       reply(0, 11) + std::string(4096, '\0')},
      {"ISO: across the system area's end", &shelf, "b.iso", request(READ, 12, PREFIX + SYSTEM_AREA - 10, 20),
       reply(0, 12) + std::string(10, '\0') + b.substr(SYSTEM_AREA, 10)},
      {"ISO: behind the system area", &shelf, "b.iso", request(READ, 13, 1081344, 4096),
       reply(0, 13) + b.substr(SYSTEM_AREA, 4096)},
      {"ISO: prefix, system area and file in one small read", &shelf, "b.iso",
       request(READ, 14, PREFIX - 100, 33000), good(14, eb, PREFIX - 100, 33000)},
      {"ISO: the whole export in one large read", &shelf, "b.iso", request(READ, 15, 0, uint32_t(b_size)),
       good(15, eb, 0, b_size)},
      {"ISO: exact end", &shelf, "b.iso", request(READ, 16, b_size - 512, 512),
       reply(0, 16) + b.substr(40000 - 512)},
      {"ISO: one past", &shelf, "b.iso", request(READ, 17, b_size - 511, 512), reply(EINVAL_, 17)},
      {"the longest read", &big_shelf, "big.img", request(READ, 18, 1, LONGEST_READ),
       good(18, big, 1, LONGEST_READ)},
      {"one byte over the longest read", &big_shelf, "big.img", request(READ, 19, 0, LONGEST_READ + 1),
       reply(EINVAL_, 19)},
      {"a 4 GiB read", &big_shelf, "big.img", request(READ, 20, 0, 0xFFFFFFFF), reply(EINVAL_, 20)},
      {"large read at the end", &big_shelf, "big.img", request(READ, 21, BIG_SIZE - 100000, 100000),
       good(21, big, BIG_SIZE - 100000, 100000)},
      {"WRITE: its data is dropped, EPERM", &shelf, "a.img",
       request(WRITE, 22, 0, uint32_t(write_data.size())) + write_data, reply(EPERM_, 22)},
      {"WRITE longer than a receive buffer", &shelf, "a.img",
       request(WRITE, 23, 0, 70000) + std::string(70000, 'w'), reply(EPERM_, 23)},
      {"WRITE of nothing", &shelf, "a.img", request(WRITE, 24, 0, 0), reply(EPERM_, 24)},
      {"FLUSH", &shelf, "a.img", request(FLUSH, 25, 0, 0), reply(0, 25)},
      {"type 4", &shelf, "a.img", request(4, 26, 0, 0), reply(EINVAL_, 26)},
      {"type 65535", &shelf, "a.img", request(0xFFFF, 27, 0, 512), reply(EINVAL_, 27)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t size = nbd::_export_size(row.shelf->dir / row.image);
    // Each request is followed by a good read, which shows that the request
    // took exactly its own bytes, then by DISC.
    std::string input = be32(FIXED | NO_ZEROES) + option(GO, named(row.image)) + row.req +
                        request(READ, 99, size - 7, 7) + request(DISC, 100, 0, 0);
    auto r = run_session(row.shelf->exports, input);
    std::string e =
        row.shelf == &shelf ? export_of(row.image, row.image == std::string("a.img") ? a : b) : big;
    EXPECT_TRUE(same_bytes(r.out, GREETING + info_answer(GO, size) + row.want + good(99, e, size - 7, 7)));
    EXPECT_EQ(r.end, End::TRANSMIT_DONE);
    EXPECT_EQ(r.unread, 0u);
  }
}

// DISC and a request with a bad magic end the transmission without a reply,
// and nothing after them is read.
TEST_F(NbdSession, TransmissionEnds) {
  const std::string rest = request(READ, 3, 0, 100);
  for (const auto& [name, req] :
       {std::pair{"DISC", request(DISC, 1, 0, 0)},
        std::pair{"bad magic", request(READ, 2, 0, 100, 0x25609514)},
        std::pair{"reply magic as request", request(READ, 2, 0, 100, 0x67446698)}}) {
    SCOPED_TRACE(name);
    auto r = run_session(shelf.exports, be32(FIXED) + option(GO, named("a.img")) + req + rest);
    EXPECT_EQ(r.out, GREETING + info_answer(GO, 5000));
    EXPECT_EQ(r.end, End::TRANSMIT_DONE);
    EXPECT_EQ(r.unread, rest.size());
  }
}

// ---- one client's whole talk, message by message

struct Talk {
  std::vector<std::string> said;     // each message of the client
  std::vector<std::string> answers;  // the server's answer to each

  void add(std::string s, std::string a) {
    said.push_back(std::move(s));
    answers.push_back(std::move(a));
  }
  std::string input() const {
    std::string out;
    for (const auto& s : said) out += s;
    return out;
  }
  std::string output() const {
    std::string out = GREETING;
    for (const auto& a : answers) out += a;
    return out;
  }
  // The bytes the server must have sent once the first `k` input bytes are
  // in, and no more: the answers of every message complete by then.
  size_t answered_by(size_t k) const {
    size_t in = 0, out = GREETING.size();
    for (size_t i = 0; i < said.size(); ++i) {
      in += said[i].size();
      if (in > k) break;
      out += answers[i].size();
    }
    return out;
  }
};

// Every kind of step once: a handshake with LIST, an unknown name, an
// unsupported option and GO, then a read across an ISO's zeroed start, a
// WRITE, FLUSH, an empty read, a read one past the end, DISC.
Talk usual_talk(const std::vector<std::string>& names, const std::string& iso_name, const std::string& iso) {
  const std::string e = export_of(iso_name, iso);
  const uint64_t size = e.size();
  Talk t;
  t.add(be32(FIXED | NO_ZEROES), "");
  std::string list;
  for (const auto& n : names) list += server_entry(n);
  t.add(option(LIST, ""), list + option_reply(LIST, ACK));
  t.add(option(INFO, named("missing.iso")), option_reply(INFO, ERR_UNKNOWN));
  t.add(option(STRUCTURED, ""), option_reply(STRUCTURED, ERR_UNSUP));
  t.add(option(GO, named(iso_name)), info_answer(GO, size));
  t.add(request(READ, 1, PREFIX + SYSTEM_AREA - 8, 100),
        reply(0, 1) + e.substr(PREFIX + SYSTEM_AREA - 8, 100));
  t.add(request(WRITE, 2, 0, 30) + request(DISC, 2, 0, 0) + "xy", reply(EPERM_, 2));
  t.add(request(FLUSH, 3, 0, 0), reply(0, 3));
  t.add(request(READ, 4, size, 0), reply(0, 4));
  t.add(request(READ, 5, size - 10, 11), reply(EINVAL_, 5));
  t.add(request(DISC, 6, 0, 0), "");
  return t;
}

// The session answers every message as soon as it is complete and not a
// byte earlier, wherever the input stops.
TEST_F(NbdSession, HandshakeFedSplitAtEveryByte) {
  Talk t = usual_talk(shelf.order, "b.iso", b);
  const std::string in = t.input(), out = t.output();
  auto whole = run_session(shelf.exports, in);
  ASSERT_TRUE(same_bytes(whole.out, out));
  EXPECT_EQ(whole.end, End::TRANSMIT_DONE);
  for (size_t k = 0; k < in.size(); ++k) {
    auto r = run_session(shelf.exports, in.substr(0, k));
    ASSERT_TRUE(same_bytes(r.out, out.substr(0, t.answered_by(k)))) << "input cut after " << k << " bytes";
    ASSERT_EQ(r.end, End::INPUT_ENDED) << k;
  }
}

// ================================================================ server

// A blocking TCP client on loopback.
class Client {
 public:
  explicit Client(uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      std::string why = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect from " + std::string(source) + ": " + why);
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      bytes.remove_prefix(size_t(n));
    }
  }

  // Up to `n` bytes: fewer only when the connection ends first. Throws when
  // nothing comes for ARRIVES.
  std::string take_upto(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(ARRIVES.count())) <= 0)
        throw std::runtime_error("nothing arrived after " + std::to_string(got) + " of " + std::to_string(n) +
                                 " bytes");
      ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) break;  // closed or reset
      got += size_t(k);
    }
    out.resize(got);
    return out;
  }
  // Exactly `n` bytes; throws when the connection ends first.
  std::string take(size_t n) {
    std::string out = take_upto(n);
    if (out.size() < n)
      throw std::runtime_error("connection ended after " + std::to_string(out.size()) + " of " +
                               std::to_string(n) + " bytes");
    return out;
  }
  // What arrives until the server ends the connection; nothing when it does
  // not end it within ARRIVES.
  std::optional<std::string> until_closed() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(ARRIVES.count())) <= 0) return std::nullopt;
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) return out;
      out.append(buf, size_t(k));
    }
  }
  // Takes only a few KiB before the server's sends must wait.
  void shrink_receive_buffer() {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // Closes with a reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Greeting and OPT_GO of `name`, as libnbd and qemu negotiate.
::testing::AssertionResult chosen(Client& c, const std::string& name, uint64_t size) {
  c.send(be32(FIXED | NO_ZEROES) + option(GO, named(name)));
  std::string want = GREETING + info_answer(GO, size);
  std::string got = c.take_upto(want.size());
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "choosing " << name << " gave " << hex(got);
}

// One good read; throws when the reply is not a success for `handle`.
std::string read_at(Client& c, uint64_t offset, uint32_t length, uint64_t handle = 1) {
  c.send(request(READ, handle, offset, length));
  std::string head = c.take(16);
  if (head != reply(0, handle))
    throw std::runtime_error("read of " + std::to_string(length) + " at " + std::to_string(offset) +
                             " answered " + hex(head));
  return c.take(length);
}

bool stops_in_time(NbdServer& server) {
  auto done = std::async(std::launch::async, [&] { server.stop(); });
  return done.wait_for(30s) == std::future_status::ready;
}

// Images made once for the whole file: an "ISO" of random bytes (the layout
// depends on the name alone, and random bytes show every misplaced byte,
// its system area included) and a plain image, both of sizes that are no
// multiple of a page.
const std::string& disc_bytes() {
  static const std::string bytes = random_bytes((5ull << 19) + 77, 11);  // 2.5 MiB + 77
  return bytes;
}
const std::string& plain_bytes() {
  static const std::string bytes = random_bytes((5ull << 20) + 1234, 12);  // 5 MiB + 1234
  return bytes;
}

// One running server for all the tests of a fixture, since a stop waits for
// the accept loop's turn; each test starts with no connection and an empty
// library, and a test that stops the server has it started again.
class NbdServerTest : public ::testing::Test {
 protected:
  struct Shared {
    TempDir dir;
    Config cfg{dir / "data"};
    Library lib{cfg};
    NbdServer server{lib, 0};
  };
  static void SetUpTestSuite() { shared = new Shared; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    if (server.port() == 0) server.start();
    port = server.port();
    ASSERT_NE(port, 0);
    ASSERT_EQ(server.status(), "aktiv på port " + std::to_string(port));
    ASSERT_TRUE(idle());
    for (const auto& entry : fs::directory_iterator(cfg.images_dir)) fs::remove_all(entry.path());
    since = last_event_id();
  }

  std::string put(const std::string& name, const std::string& bytes) {
    write_file(cfg.images_dir / name, bytes);
    return bytes;
  }
  // disc.iso and plain.img; answers disc.iso's export.
  std::string put_usual() {
    put("plain.img", plain_bytes());
    return export_of("disc.iso", put("disc.iso", disc_bytes()));
  }
  std::vector<std::string> lines() const { return logged("NBD", since); }
  bool idle() {
    return eventually([&] { return server.clients() == 0; });
  }

  static inline Shared* shared = nullptr;
  TempDir dir;  // the test's own scratch space
  Config& cfg = shared->cfg;
  Library& lib = shared->lib;
  NbdServer& server = shared->server;
  uint16_t port = 0;
  int64_t since = 0;
};

TEST_F(NbdServerTest, GreetingThenUnknownInfoThenGoOnOneConnection) {
  const std::string e = put_usual();
  Client c(port);
  EXPECT_TRUE(same_bytes(c.take(18), GREETING));
  c.send(be32(FIXED) + option(INFO, named("nope.iso")));
  EXPECT_TRUE(same_bytes(c.take(20), option_reply(INFO, ERR_UNKNOWN)));
  c.send(option(INFO, named("disc.iso")));
  EXPECT_TRUE(same_bytes(c.take(52), info_answer(INFO, e.size())));
  c.send(option(GO, named("disc.iso")));
  EXPECT_TRUE(same_bytes(c.take(52), info_answer(GO, e.size())));
  EXPECT_TRUE(same_bytes(read_at(c, PREFIX, 65536), e.substr(PREFIX, 65536)));
  c.send(request(DISC, 2, 0, 0));
  EXPECT_EQ(c.until_closed(), "");
  EXPECT_EQ(lines(), (std::vector<std::string>{"127.0.0.1 bruger disc.iso som netværksdrev",
                                               "127.0.0.1 afbrød disc.iso"}));
}

// Names that are no stored image are unknown: the server exports the
// library and nothing beside it.
TEST_F(NbdServerTest, OnlyLibraryImagesAreExports) {
  using namespace std::string_literals;
  put("plain.img", plain_bytes());
  write_file(cfg.images_dir / "notes.txt", "not an image");
  write_file(cfg.images_dir / ".hidden.img", "hidden");
  Client c(port);
  ASSERT_EQ(c.take(18), GREETING);
  c.send(be32(FIXED));
  for (const std::string& name : {"notes.txt"s, ".hidden.img"s, "../config.json"s, "../images/plain.img"s,
                                  "/etc/passwd"s, "PLAIN.IMG"s, "plain.img\0.iso"s, "plain.img "s, ""s}) {
    SCOPED_TRACE(hex(name));
    c.send(option(GO, named(name)));
    EXPECT_TRUE(same_bytes(c.take(20), option_reply(GO, ERR_UNKNOWN)));
  }
  c.send(option(GO, named("plain.img")));
  EXPECT_TRUE(same_bytes(c.take(52), info_answer(GO, plain_bytes().size())));
}

TEST_F(NbdServerTest, ListGivesTheLibraryOrder) {
  put("Zeta.img", "z");
  put("alpha.iso", "a");
  put("mid.efi", "m");
  write_file(cfg.images_dir / "notes.txt", "not an image");
  Client c(port);
  c.send(be32(FIXED) + option(LIST, ""));
  std::string want = GREETING + server_entry("alpha.iso") + server_entry("mid.efi") +
                     server_entry("Zeta.img") + option_reply(LIST, ACK);
  EXPECT_TRUE(same_bytes(c.take(want.size()), want));
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"alpha.iso", "mid.efi", "Zeta.img"}));
  c.send(option(ABORT, ""));
  EXPECT_TRUE(same_bytes(c.until_closed().value_or("(still open)"), option_reply(ABORT, ACK)));
}

TEST_F(NbdServerTest, UnsupportedOptionsAndTheTalkGoesOn) {
  put("plain.img", plain_bytes());
  Client c(port);
  c.send(be32(FIXED | NO_ZEROES));
  std::string want = GREETING;
  for (uint32_t opt : {STARTTLS, STRUCTURED, 4u, 9u, 10u, 0xFFFFFFFFu}) {
    c.send(option(opt, opt == STARTTLS ? "" : "some data"));
    want += option_reply(opt, ERR_UNSUP);
  }
  EXPECT_TRUE(same_bytes(c.take(want.size()), want));
  c.send(option(GO, named("plain.img")));
  EXPECT_TRUE(same_bytes(c.take(52), info_answer(GO, plain_bytes().size())));
  EXPECT_EQ(read_at(c, 1, 100), plain_bytes().substr(1, 100));
}

// 65536 bytes of option data are read; a longer option ends the connection
// at once, without waiting for its data (which is never sent here).
TEST_F(NbdServerTest, OptionDataLimit) {
  put("plain.img", plain_bytes());
  {
    Client c(port);
    std::string data = named("plain.img");
    data.resize(65536, 'x');
    c.send(be32(FIXED) + option(GO, data));
    EXPECT_TRUE(same_bytes(c.take(18 + 52), GREETING + info_answer(GO, plain_bytes().size())));
  }
  for (uint32_t length : {65537u, 1u << 20, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Client c(port);
    c.send(be32(FIXED) + "IHAVEOPT" + be32(GO) + be32(length));
    EXPECT_EQ(c.until_closed(), GREETING);
  }
}

TEST_F(NbdServerTest, ExportNameAndThe124ZeroBytes) {
  put("plain.img", plain_bytes());
  const std::string size_flags = be64(plain_bytes().size()) + be16(EXPORT_FLAGS);
  for (uint32_t flags : {FIXED, 0u, NO_ZEROES, FIXED | NO_ZEROES}) {
    SCOPED_TRACE(flags);
    Client c(port);
    c.send(be32(flags) + option(EXPORT_NAME, "plain.img") + request(READ, 5, 10, 8));
    std::string want = GREETING + size_flags + std::string(flags & NO_ZEROES ? 0 : 124, '\0') + reply(0, 5) +
                       plain_bytes().substr(10, 8);
    // A read right behind the answer shows that the answer had exactly its
    // length.
    EXPECT_TRUE(same_bytes(c.take(want.size()), want));
  }
  Client c(port);
  c.send(be32(FIXED) + option(EXPORT_NAME, "nope.img"));
  EXPECT_EQ(c.until_closed(), GREETING);
}

// What a client that speaks something else, or nonsense, gets: the
// greeting and then the end, with nothing sent.
TEST_F(NbdServerTest, GarbageEndsTheConnection) {
  put("plain.img", plain_bytes());
  struct Row {
    const char* name;
    std::string sent;
    std::string answered;  // after the greeting
  };
  const Row rows[] = {
      {"garbage for flags and the option header", random_bytes(20, 5), ""},
      {"an HTTP request", "GET /plain.img HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
      {"all ones", std::string(40, '\xff'), ""},
      {"option magic off by one byte", be32(FIXED) + option(LIST, "", "IHAVEOPU"), ""},
      {"the server's own greeting sent back", GREETING + std::string(6, '\0'), ""},
      {"garbage flags are no refusal, ABORT is answered", be32(0xDEADBEEF) + option(ABORT, ""),
       option_reply(ABORT, ACK)},
      {"a request magic in the negotiation", be32(FIXED) + request(READ, 1, 0, 512), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(port);
    c.send(row.sent);
    EXPECT_TRUE(same_bytes(c.until_closed().value_or("(still open)"), GREETING + row.answered));
  }
  // The server still serves.
  Client c(port);
  ASSERT_TRUE(chosen(c, "plain.img", plain_bytes().size()));
  EXPECT_EQ(read_at(c, 0, 64), plain_bytes().substr(0, 64));
}

TEST_F(NbdServerTest, IsoLayoutReads) {
  const std::string e = put_usual();
  const std::string& iso = disc_bytes();
  Client c(port);
  ASSERT_TRUE(chosen(c, "disc.iso", iso.size() + PREFIX));

  // The layout as the booting system sees it.
  std::string first = read_at(c, 0, 4096);
  EXPECT_TRUE(all_zero(first));
  std::string at_1m = read_at(c, PREFIX, 65536);
  EXPECT_TRUE(all_zero(at_1m.substr(0, 32768)));
  EXPECT_TRUE(same_bytes(at_1m.substr(32768), iso.substr(32768, 32768)));
  EXPECT_TRUE(same_bytes(read_at(c, 1081344, 4096), iso.substr(32768, 4096)));
  EXPECT_TRUE(all_zero(read_at(c, 1048000, 1600)));
  ASSERT_FALSE(all_zero(iso.substr(0, 32768)));  // so the zeros above are the server's

  // Small (one buffer) and large (zeros and file sent as parts) reads across
  // the prefix, the system area and into the file, against the export.
  struct Row {
    uint64_t offset;
    uint32_t length;
  };
  const uint64_t size = e.size();
  const Row rows[] = {
      {PREFIX - 100000, 300000},                // prefix, system area, file
      {PREFIX + SYSTEM_AREA - 70000, 140000},   // system area into file
      {PREFIX + SYSTEM_AREA - 1, 2},            // the edge
      {PREFIX + SYSTEM_AREA - 3000, 65536},     // the longest one-buffer read
      {PREFIX + SYSTEM_AREA - 3000, 65537},     // the shortest read sent as parts
      {PREFIX - 65536, 65536 + 32768 + 65536},  // ends in the file
      {777, 3u << 20},                          // 3 MiB: almost everything
      {0, uint32_t(size)},                      // the whole export
      {size - 512, 512},                        // the exact end
      {size - 100001, 100001},                  // large, to the exact end
      {PREFIX + 123457, 9999},                  // unaligned in the file
  };
  uint64_t h = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
    EXPECT_TRUE(same_bytes(read_at(c, row.offset, row.length, ++h), e.substr(row.offset, row.length)));
  }
}

TEST_F(NbdServerTest, PlainImageReadsByteForByte) {
  put_usual();
  const std::string& img = plain_bytes();
  Client c(port);
  ASSERT_TRUE(chosen(c, "plain.img", img.size()));
  struct Row {
    uint64_t offset;
    uint32_t length;
  };
  const Row rows[] = {
      {0, 4u << 20},
      {12345, 65536},
      {12345, 65537},
      {img.size() - 4097, 4097},
      {1, 1},
      {0, uint32_t(img.size())},
      {img.size() - 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
    EXPECT_TRUE(same_bytes(read_at(c, row.offset, row.length), img.substr(row.offset, row.length)));
  }
}

// Requests sent back to back, more than one receive buffer of them, are
// answered in order.
TEST_F(NbdServerTest, PipelinedRequests) {
  const std::string e = put_usual();
  Client c(port);
  ASSERT_TRUE(chosen(c, "disc.iso", e.size()));
  std::string all, want;
  for (uint64_t i = 0; i < 800; ++i) {
    uint64_t off = (i * 7919 * 4099) % (e.size() - 200000);
    uint32_t len = i % 50 == 0 ? 100000 : uint32_t(1 + i * 13 % 4096);
    switch (i % 10) {
      case 3:
        all += request(WRITE, i, off, 100) + std::string(100, 'w');
        want += reply(EPERM_, i);
        break;
      case 7:
        all += request(FLUSH, i, 0, 0);
        want += reply(0, i);
        break;
      default:
        all += request(READ, i, off, len);
        want += reply(0, i) + e.substr(off, len);
    }
  }
  std::thread sender([&] { c.send(all); });
  std::string got = c.take(want.size());
  sender.join();
  EXPECT_TRUE(same_bytes(got, want));
}

TEST_F(NbdServerTest, ReadsOutsideTheExport) {
  const std::string e = put_usual();
  const uint64_t size = e.size();
  Client c(port);
  ASSERT_TRUE(chosen(c, "disc.iso", size));
  struct Row {
    uint64_t offset;
    uint32_t length;
    uint32_t error;
  };
  const Row rows[] = {
      {size - 1, 1, 0},
      {size, 0, 0},
      {0, 0, 0},
      {size, 1, EINVAL_},
      {size - 511, 512, EINVAL_},
      {size + 1, 0, EINVAL_},
      {NEAR_END, 1, EINVAL_},
      {NEAR_END - 511, 1024, EINVAL_},  // wraps to 512
      {NEAR_END - size + 1, uint32_t(size), EINVAL_},
      {1ull << 63, 4096, EINVAL_},
  };
  uint64_t h = 0x1122334455667700;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
    c.send(request(READ, ++h, row.offset, row.length));
    std::string want = reply(row.error, h) + (row.error ? "" : e.substr(row.offset, row.length));
    EXPECT_TRUE(same_bytes(c.take(want.size()), want));
  }
  EXPECT_TRUE(same_bytes(read_at(c, PREFIX, 100000), e.substr(PREFIX, 100000)));
}

TEST_F(NbdServerTest, LongestReadAndOneByteMore) {
  const std::string big = put_big(cfg.images_dir / "big.img");
  Client c(port);
  ASSERT_TRUE(chosen(c, "big.img", BIG_SIZE));
  // Refused before a byte is read: no data follows the header, so the next
  // reply comes straight behind it.
  c.send(request(READ, 1, 0, LONGEST_READ + 1) + request(READ, 2, 0, 0xFFFFFFFF) +
         request(READ, 3, 4000, 200));
  std::string want = reply(EINVAL_, 1) + reply(EINVAL_, 2) + reply(0, 3) + big.substr(4000, 200);
  EXPECT_TRUE(same_bytes(c.take(want.size()), want));
  EXPECT_TRUE(same_bytes(read_at(c, 1, LONGEST_READ), big.substr(1, LONGEST_READ)));
  EXPECT_TRUE(same_bytes(read_at(c, BIG_SIZE - 5000, 5000), big.substr(BIG_SIZE - 5000)));
}

TEST_F(NbdServerTest, WriteIsRefusedAndItsDataDropped) {
  put_usual();
  const std::string& img = plain_bytes();
  Client c(port);
  ASSERT_TRUE(chosen(c, "plain.img", img.size()));
  // Data that would read as requests, and data longer than a receive buffer.
  std::string looks_like_requests = request(DISC, 1, 0, 0) + request(READ, 1, 0, 512);
  c.send(request(WRITE, 1, 0, uint32_t(looks_like_requests.size())) + looks_like_requests);
  EXPECT_TRUE(same_bytes(c.take(16), reply(EPERM_, 1)));
  c.send(request(WRITE, 2, 4096, 100000) + std::string(100000, '\0'));
  EXPECT_TRUE(same_bytes(c.take(16), reply(EPERM_, 2)));
  c.send(request(WRITE, 3, 0, 0));
  EXPECT_TRUE(same_bytes(c.take(16), reply(EPERM_, 3)));
  EXPECT_EQ(read_at(c, 0, 600, 4), img.substr(0, 600));
  c.send(request(FLUSH, 5, 0, 0) + request(4, 6, 0, 0) + request(0xFFFF, 7, 0, 512));
  EXPECT_TRUE(same_bytes(c.take(48), reply(0, 5) + reply(EINVAL_, 6) + reply(EINVAL_, 7)));
  EXPECT_EQ(read_at(c, 5000, 600, 8), img.substr(5000, 600));
  EXPECT_EQ(read_file(cfg.images_dir / "plain.img"), img);
}

TEST_F(NbdServerTest, DisconnectIsLoggedADroppedClientIsNot) {
  put_usual();
  {
    Client c(port);
    ASSERT_TRUE(chosen(c, "plain.img", plain_bytes().size()));
    c.send(request(DISC, 1, 0, 0));
    EXPECT_EQ(c.until_closed(), "");
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines(), (std::vector<std::string>{"127.0.0.1 bruger plain.img som netværksdrev",
                                               "127.0.0.1 afbrød plain.img"}));
  since = last_event_id();
  {
    Client c(port);
    ASSERT_TRUE(chosen(c, "disc.iso", disc_bytes().size() + PREFIX));
    read_at(c, 0, 100);
  }
  {
    Client c(port);
    ASSERT_TRUE(chosen(c, "disc.iso", disc_bytes().size() + PREFIX));
    c.reset();
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines(), (std::vector<std::string>{"127.0.0.1 bruger disc.iso som netværksdrev",
                                               "127.0.0.1 bruger disc.iso som netværksdrev"}));
  // A request with a bad magic ends the connection without a reply.
  Client c(port);
  ASSERT_TRUE(chosen(c, "plain.img", plain_bytes().size()));
  c.send(request(READ, 1, 0, 512, 0x25609512));
  EXPECT_EQ(c.until_closed(), "");
}

// The export keeps the size of the file it opened; a file cut short since
// answers EIO and the connection goes on.
TEST_F(NbdServerTest, FileTruncatedAfterNegotiation) {
  const std::string img = put("cut.img", random_bytes(300000, 21));
  Client c(port);
  ASSERT_TRUE(chosen(c, "cut.img", img.size()));
  fs::resize_file(cfg.images_dir / "cut.img", 50000);
  struct Row {
    uint64_t offset;
    uint32_t length;
    uint32_t error;
  };
  const Row rows[] = {
      {100000, 4096, EIO_},    // small, wholly behind the new end
      {49000, 2000, EIO_},     // small, across it
      {100000, 100000, EIO_},  // large
      {0, 50000, 0},           // inside the new size
      {299999, 1, EIO_},       // the old last byte
      {300000, 1, EINVAL_},    // past the old end
  };
  uint64_t h = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.length));
    c.send(request(READ, ++h, row.offset, row.length));
    std::string want = reply(row.error, h) + (row.error ? "" : img.substr(row.offset, row.length));
    EXPECT_TRUE(same_bytes(c.take(want.size()), want));
  }
  c.send(request(DISC, 99, 0, 0));
  EXPECT_EQ(c.until_closed(), "");
}

// The talk over TCP split in two at every byte: the prefix is answered as
// far as it goes, the rest completes the same answers.
TEST_F(NbdServerTest, HandshakeSplitAtEveryByteOverTcp) {
  put_usual();
  Talk t = usual_talk({"disc.iso", "plain.img"}, "disc.iso", disc_bytes());
  const std::string in = t.input(), out = t.output();
  for (size_t k = 1; k < in.size(); ++k) {
    SCOPED_TRACE("split after " + std::to_string(k));
    Client c(port);
    c.send(in.substr(0, k));
    size_t due = t.answered_by(k);
    ASSERT_TRUE(same_bytes(c.take(due), out.substr(0, due)));
    std::this_thread::sleep_for(1ms);  // lets the prefix be received alone
    c.send(in.substr(k));
    ASSERT_TRUE(same_bytes(c.until_closed().value_or("(still open)"), out.substr(due)));
  }
}

// The same talk sent one byte per segment.
TEST_F(NbdServerTest, HandshakeOneBytePerSend) {
  put_usual();
  Talk t = usual_talk({"disc.iso", "plain.img"}, "disc.iso", disc_bytes());
  const std::string in = t.input(), out = t.output();
  Client c(port);
  size_t had = 0;
  for (size_t k = 1; k <= in.size(); ++k) {
    c.send(in.substr(k - 1, 1));
    size_t due = t.answered_by(k);
    ASSERT_TRUE(same_bytes(c.take(due - had), out.substr(had, due - had))) << "after byte " << k;
    had = due;
  }
  EXPECT_EQ(c.until_closed(), "");
}

// Messages longer than the server's receive buffer, split at its edges and
// at the messages' own.
TEST_F(NbdServerTest, LongMessagesSplitAcrossTheReceiveBuffer) {
  const std::string e = put_usual();
  Talk t;
  t.add(be32(FIXED | NO_ZEROES), "");
  t.add(option(9, random_bytes(20000, 31)), option_reply(9, ERR_UNSUP));
  std::string go = named("disc.iso");
  go.resize(30000, 'g');
  t.add(option(GO, go), info_answer(GO, e.size()));
  t.add(request(WRITE, 1, 0, 40000) + random_bytes(40000, 32), reply(EPERM_, 1));
  t.add(request(READ, 2, PREFIX - 1000, 70000), reply(0, 2) + e.substr(PREFIX - 1000, 70000));
  t.add(request(READ, 3, PREFIX + 40000, 300), reply(0, 3) + e.substr(PREFIX + 40000, 300));
  t.add(request(DISC, 4, 0, 0), "");
  const std::string in = t.input(), out = t.output();
  std::set<size_t> splits;
  size_t edge = 0;
  for (const auto& s : t.said) {
    edge += s.size();
    for (size_t d : {edge - 1, edge, edge + 1}) splits.insert(d);
  }
  for (size_t b = 16384; b < in.size(); b += 16384)
    for (size_t d : {b - 1, b, b + 1, b + 16}) splits.insert(d);
  for (size_t k = 0; k < in.size(); k += 4999) splits.insert(k);
  for (size_t k : splits) {
    if (k == 0 || k >= in.size()) continue;
    SCOPED_TRACE("split after " + std::to_string(k));
    Client c(port);
    c.send(in.substr(0, k));
    size_t due = t.answered_by(k);
    ASSERT_TRUE(same_bytes(c.take(due), out.substr(0, due)));
    std::this_thread::sleep_for(1ms);
    c.send(in.substr(k));
    ASSERT_TRUE(same_bytes(c.until_closed().value_or("(still open)"), out.substr(due)));
  }
}

// ---- hostile clients

// A client that asks for 16 MiB and then reads nothing, and one that asks
// and goes away: others are served meanwhile, the second's place is freed,
// and stop() ends the first.
TEST_F(NbdServerTest, SixteenMegabyteReadThenSilenceOrGone) {
  const std::string big = put_big(cfg.images_dir / "big.img");
  put_usual();
  Client stalled(port);
  ASSERT_TRUE(chosen(stalled, "big.img", BIG_SIZE));
  stalled.send(request(READ, 1, 0, 16u << 20));
  {
    Client gone(port);
    ASSERT_TRUE(chosen(gone, "big.img", BIG_SIZE));
    gone.send(request(READ, 1, 0, 16u << 20));
  }
  Client other(port);
  ASSERT_TRUE(chosen(other, "plain.img", plain_bytes().size()));
  EXPECT_TRUE(same_bytes(read_at(other, 3, 1u << 20), plain_bytes().substr(3, 1u << 20)));
  other.close();
  EXPECT_TRUE(eventually([&] { return server.clients() == 1; }, 20s)) << server.clients() << " connections";
  ASSERT_TRUE(stops_in_time(server));
  EXPECT_EQ(server.clients(), 0u);
  auto rest = stalled.until_closed();
  ASSERT_TRUE(rest) << "the stalled connection stayed open after stop()";
  EXPECT_LT(rest->size(), size_t(16u << 20) + 16);
}

// Clients that reset the connection while a large reply is on its way,
// over and over; the server lives on and serves a new client in full.
TEST_F(NbdServerTest, ResetInTheMiddleOfALargeRead) {
  const std::string e = put_usual();
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    bool iso = i % 2 == 0;  // zeros first, then the file, or the file alone
    Client c(port);
    ASSERT_TRUE(chosen(c, iso ? "disc.iso" : "plain.img", iso ? e.size() : plain_bytes().size()));
    c.send(request(READ, 1, uint64_t(i) * 1000, 2u << 20));
    if (i % 4 != 1) c.take(size_t(1 + i * 20000));
    c.reset();
  }
  ASSERT_TRUE(idle());
  Client c(port);
  ASSERT_TRUE(chosen(c, "disc.iso", e.size()));
  EXPECT_TRUE(same_bytes(read_at(c, 0, uint32_t(e.size())), e));
  Client d(port);
  ASSERT_TRUE(chosen(d, "plain.img", plain_bytes().size()));
  EXPECT_TRUE(same_bytes(read_at(d, 0, 4u << 20), plain_bytes().substr(0, 4u << 20)));
}

// Hundreds of idle connections (from sixty addresses, as many machines) do
// not keep another client from being served, and stop() ends them all.
TEST_F(NbdServerTest, ManyIdleConnectionsThenStop) {
  put_usual();
  std::vector<std::unique_ptr<Client>> idle_clients;
  for (int a = 0; a < 60; ++a) {
    std::string source = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < 5; ++i) {
      idle_clients.push_back(std::make_unique<Client>(port, source.c_str()));
      ASSERT_EQ(idle_clients.back()->take(18), GREETING) << source << " #" << i;
    }
  }
  Client served(port);
  ASSERT_TRUE(chosen(served, "plain.img", plain_bytes().size()));
  EXPECT_TRUE(same_bytes(read_at(served, 0, 4u << 20), plain_bytes().substr(0, 4u << 20)));
  EXPECT_EQ(server.clients(), 301u);
  ASSERT_TRUE(stops_in_time(server));
  EXPECT_EQ(server.status(), "stoppet");
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.clients(), 0u);
  for (auto& c : idle_clients) ASSERT_EQ(c->until_closed(), "");
  EXPECT_EQ(served.until_closed(), "");
}

// One address holds at most MAX_NBD_CLIENTS_PER_ADDRESS connections; one
// more is closed at once, while another address is served.
TEST_F(NbdServerTest, PerAddressCap) {
  put_usual();
  // A server of its own: refusals are logged at most once a minute per
  // server.
  NbdServer own(lib, 0);
  own.start();
  const uint16_t p = own.port();
  ASSERT_NE(p, 0);
  since = last_event_id();
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < MAX_NBD_CLIENTS_PER_ADDRESS; ++i) {
    held.push_back(std::make_unique<Client>(p));
    ASSERT_EQ(held.back()->take(18), GREETING) << i;
  }
  for (int i = 0; i < 2; ++i) {
    Client refused(p);
    EXPECT_EQ(refused.until_closed(), "");
  }
  Client other(p, "127.0.0.2");
  ASSERT_TRUE(chosen(other, "plain.img", plain_bytes().size()));
  EXPECT_EQ(read_at(other, 77, 1000), plain_bytes().substr(77, 1000));
  EXPECT_EQ(own.clients(), MAX_NBD_CLIENTS_PER_ADDRESS + 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "afviste 1 forbindelse(r): for mange forbindelser (senest fra 127.0.0.1)",
                         "127.0.0.2 bruger plain.img som netværksdrev"}));
  // A place given back is a place free again.
  held.front()->close();
  EXPECT_TRUE(eventually(
      [&] {
        Client again(p);
        again.send(be32(FIXED) + option(ABORT, ""));
        return again.until_closed() == GREETING + option_reply(ABORT, ACK);
      },
      20s));
}

// The flood that took every place before: sixteen addresses each opening
// 64 connections and holding what they get. Each keeps only the few places a
// real client needs, and the next machine is served.
TEST_F(NbdServerTest, SixteenAddressesOfSixtyFourLeaveRoomForTheNextMachine) {
  put_usual();
  NbdServer own(lib, 0);  // its refusal line is its own
  own.start();
  const uint16_t p = own.port();
  ASSERT_NE(p, 0);
  const int addresses = 16, attempts = 64;
  std::vector<std::unique_ptr<Client>> held;
  for (int a = 0; a < addresses; ++a) {
    std::string source = "127.0.1." + std::to_string(1 + a);
    size_t kept = 0;
    for (int i = 0; i < attempts; ++i) {
      auto c = std::make_unique<Client>(p, source.c_str());
      std::string got = c->take_upto(GREETING.size());
      if (got.empty()) continue;  // refused: closed without a greeting
      ASSERT_EQ(got, GREETING) << source << " #" << i;
      held.push_back(std::move(c));
      ++kept;
    }
    EXPECT_EQ(kept, MAX_NBD_CLIENTS_PER_ADDRESS) << source;
  }
  EXPECT_EQ(own.clients(), addresses * MAX_NBD_CLIENTS_PER_ADDRESS);
  // Filling the table this way takes over a hundred machines.
  EXPECT_GE(MAX_NBD_CLIENTS / MAX_NBD_CLIENTS_PER_ADDRESS, 100u);
  Client next(p, "127.0.2.1");
  ASSERT_TRUE(chosen(next, "plain.img", plain_bytes().size()));
  EXPECT_EQ(read_at(next, 4096, 512), plain_bytes().substr(4096, 512));
}

// The time limits of a connection, shortened: a client that never gets to
// an export, and one that asks and never takes its reply, lose their places;
// one with an export may stay silent as long as it likes.
TEST_F(NbdServerTest, NegotiationAndUntakenRepliesAreBounded) {
  const std::string big = put_big(cfg.images_dir / "big.img");
  put_usual();
  NbdServer own(lib, 0, NbdLimits{1s, 2s});
  own.start();
  const uint16_t p = own.port();
  ASSERT_NE(p, 0);

  Client silent(p);
  ASSERT_EQ(silent.take(18), GREETING);
  Client half(p);
  half.send(be32(FIXED) + option(GO, named("plain.img")).substr(0, 10));
  Client chose(p);
  ASSERT_TRUE(chosen(chose, "plain.img", plain_bytes().size()));
  Client asks(p);
  ASSERT_TRUE(chosen(asks, "big.img", BIG_SIZE));
  asks.send(request(READ, 1, 0, 16u << 20));

  EXPECT_EQ(silent.until_closed(), "");
  EXPECT_EQ(half.until_closed(), GREETING);
  // The reader that takes nothing loses its connection once its reply stalls.
  EXPECT_TRUE(eventually([&] { return own.clients() == 1; }, 20s)) << own.clients() << " connections";
  // Well past the negotiation's limit, the client with an export is served.
  EXPECT_EQ(read_at(chose, 5, 1000), plain_bytes().substr(5, 1000));
  EXPECT_EQ(own.clients(), 1u);
}

// A client that floods options during the negotiation and reads none of the
// replies is bound by the negotiation's limit, not by the far longer wait
// for a reader of its export's data.
TEST_F(NbdServerTest, OptionFloodWithoutReadingIsBoundByTheNegotiation) {
  // Each list is about 12 KiB long, so the replies fill the socket's
  // buffers long before the negotiation's time is up.
  for (int i = 0; i < 100; ++i) put(std::string(110, 'n') + std::to_string(1000 + i) + ".img", "x");
  NbdServer own(lib, 0, NbdLimits{2s, 120s});
  own.start();
  Client flood(own.port());
  flood.shrink_receive_buffer();
  ASSERT_EQ(flood.take(18), GREETING);
  std::string lists = be32(FIXED);
  for (int i = 0; i < 20000; ++i) lists += option(LIST, "");
  auto sender = std::async(std::launch::async, [&] {
    try {
      flood.send(lists);
    } catch (const std::exception&) {
      return true;  // the server ended the connection
    }
    return false;
  });
  EXPECT_TRUE(eventually([&] { return own.clients() == 0; }, 20s)) << own.clients() << " connections";
  own.stop();
  ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
}

// A client that keeps its connection busy, with writes sent back to back,
// sees a stop as soon as an idle one does: stop() does not wait for it to
// finish.
TEST_F(NbdServerTest, StopDoesNotWaitForABusyClient) {
  put_usual();
  Client busy(port);
  ASSERT_TRUE(chosen(busy, "plain.img", plain_bytes().size()));
  std::atomic<bool> writing{true};
  const std::string write = request(WRITE, 9, 0, 1u << 20) + std::string(1u << 20, 'w');
  // Writes for at most a minute; the stop below must end the connection
  // long before.
  auto writer = std::async(std::launch::async, [&] {
    auto until = std::chrono::steady_clock::now() + 60s;
    try {
      while (writing && std::chrono::steady_clock::now() < until) busy.send(write);
    } catch (const std::exception&) {
      return true;  // the server ended the connection
    }
    return false;
  });
  ASSERT_TRUE(eventually([&] { return server.clients() == 1; }));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(stops_in_time(server));
  EXPECT_EQ(server.clients(), 0u);
  EXPECT_EQ(writer.wait_for(20s), std::future_status::ready) << "the busy client's connection stayed open";
  writing = false;
  EXPECT_TRUE(writer.get());
}

TEST(NbdStatus, Lifecycle) {
  TempDir dir;
  Config cfg(dir / "data");
  Library lib(cfg);
  int64_t since = last_event_id();
  const uint16_t fixed = testing_support::free_tcp_port();
  const std::string p = std::to_string(fixed);
  NbdServer server(lib, fixed);
  EXPECT_EQ(server.status(), "stoppet");
  EXPECT_EQ(server.port(), 0);
  {
    Socket holder = Socket::listen_tcp({LOOPBACK, fixed}, 1, AddressUse::REUSE);
    server.start();
    EXPECT_EQ(server.status(), "fejl (port " + p + ": Address already in use)");
    EXPECT_EQ(server.port(), 0);
    server.stop();
  }
  server.start();
  EXPECT_EQ(server.status(), "aktiv på port " + p);
  EXPECT_EQ(server.port(), fixed);
  server.start();  // a second start changes nothing
  EXPECT_EQ(server.status(), "aktiv på port " + p);
  {
    Client c(fixed);
    EXPECT_EQ(c.take(18), GREETING);
  }
  server.stop();
  EXPECT_EQ(server.status(), "stoppet");
  EXPECT_EQ(server.port(), 0);
  EXPECT_THROW(Client{fixed}, std::runtime_error);

  NbdServer any(lib, 0);
  any.start();
  const uint16_t picked = any.port();
  EXPECT_NE(picked, 0);
  EXPECT_EQ(any.status(), "aktiv på port " + std::to_string(picked));
  {
    Client c(picked);
    EXPECT_EQ(c.take(18), GREETING);
  }
  any.stop();

  NbdServer wrong(lib, 65536 + 10809);  // would be 10809 cut to 16 bits
  wrong.start();
  EXPECT_EQ(wrong.status(), "fejl (port 76345: ugyldigt portnummer)");
  EXPECT_EQ(wrong.port(), 0);

  EXPECT_EQ(logged("NBD", since), (std::vector<std::string>{
                                      "fejl (port " + p + ": Address already in use)",
                                      "aktiv på port " + p,
                                      "aktiv på port " + std::to_string(picked),
                                      "fejl (port 76345: ugyldigt portnummer)",
                                  }));
}

// ================================================================ real clients

// A real ISO 9660 image made by xorriso, with a non-empty system area and
// random files that span many sectors, built once.
struct IsoFixture {
  TempDir dir;
  std::string iso;
  std::map<std::string, std::string> files;  // path in the image -> bytes
};
const IsoFixture* iso_fixture() {
  static std::unique_ptr<IsoFixture> fx = []() -> std::unique_ptr<IsoFixture> {
    if (!have_tool("xorriso")) return nullptr;
    auto f = std::make_unique<IsoFixture>();
    fs::create_directories(f->dir / "src/data/sub");
    f->files = {{"data/f1.bin", random_bytes(150001, 41)},
                {"data/f2.bin", random_bytes(210003, 42)},
                {"data/sub/f3.bin", random_bytes(99999, 43)},
                {"readme.txt", std::string(1000, 'r')}};
    for (const auto& [path, bytes] : f->files) write_file(f->dir / "src" / path, bytes);
    write_file(f->dir / "sa.bin", random_bytes(32768, 44));
    auto r =
        run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "VARDEEN_NBD", "-G",
             (f->dir / "sa.bin").string(), "-o", (f->dir / "alpha.iso").string(), (f->dir / "src").string()});
    if (r.status != 0) throw std::runtime_error("xorriso failed: " + r.err);
    f->iso = read_file(f->dir / "alpha.iso");
    return f;
  }();
  return fx.get();
}

class NbdRealClients : public NbdServerTest {
 protected:
  void SetUp() override {
    NbdServerTest::SetUp();
    fx = iso_fixture();
    ASSERT_TRUE(fx) << "xorriso is not installed (scripts/deps)";
    ASSERT_EQ(fx->iso.substr(0, 32768), random_bytes(32768, 44));  // the system area is there
    put("alpha.iso", fx->iso);
    zeta = put("Zeta.img", random_bytes((3ull << 20) + 4321, 45));
    put("mid.efi", random_bytes(7000, 46));
  }
  std::string url(const std::string& name) const {
    return "nbd://127.0.0.1:" + std::to_string(port) + "/" + name;
  }

  const IsoFixture* fx = nullptr;
  std::string zeta;
};

TEST_F(NbdRealClients, NbdinfoListsTheLibraryInOrder) {
  ASSERT_TRUE(have_tool("nbdinfo")) << "nbdinfo is not installed (libnbd-bin)";
  auto r = run({"nbdinfo", "--list", "--json", "nbd://127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out);
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  for (const auto& e : j.at("exports")) {
    names.push_back(e.at("export-name").get<std::string>());
    sizes.push_back(e.at("export-size").get<uint64_t>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.iso", "mid.efi", "Zeta.img"}));
  EXPECT_EQ(sizes, (std::vector<uint64_t>{fx->iso.size() + PREFIX, 7000, zeta.size()}));
}

TEST_F(NbdRealClients, NbdinfoOfTheIsoExport) {
  ASSERT_TRUE(have_tool("nbdinfo")) << "nbdinfo is not installed (libnbd-bin)";
  auto r = run({"nbdinfo", "--json", url("alpha.iso")});
  ASSERT_EQ(r.status, 0) << r.err;
  Json e = Json::parse(r.out).at("exports").at(0);
  EXPECT_EQ(e.at("export-name"), "alpha.iso");
  EXPECT_EQ(e.at("export-size").get<uint64_t>(), fx->iso.size() + PREFIX);
  // Flags 263: read-only, flush and multi-conn, nothing else.
  EXPECT_EQ(e.at("is_read_only"), true);
  EXPECT_EQ(e.at("can_flush"), true);
  EXPECT_EQ(e.at("can_multi_conn"), true);
  for (const char* no : {"can_trim", "can_zero", "can_fua", "is_rotational"})
    EXPECT_EQ(e.at(no), false) << no;
}

TEST_F(NbdRealClients, NbdcopyOfTheIsoIsTheLayoutAndMountsFromOneMegabyte) {
  ASSERT_TRUE(have_tool("nbdcopy")) << "nbdcopy is not installed (libnbd-bin)";
  fs::path out = dir / "alpha.raw";
  auto r = run({"nbdcopy", url("alpha.iso"), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got = read_file(out);
  EXPECT_TRUE(same_bytes(got, export_of("alpha.iso", fx->iso)));
  // What casper does: the image from 1 MiB on is the ISO with its files.
  write_file(dir / "tail.iso", got.substr(PREFIX));
  for (const auto& [path, bytes] : fx->files) {
    SCOPED_TRACE(path);
    fs::path x = dir / "x.bin";
    fs::remove(x);
    auto ex = run({"xorriso", "-osirrox", "on", "-indev", (dir / "tail.iso").string(), "-extract", "/" + path,
                   x.string()});
    ASSERT_EQ(ex.status, 0) << ex.err;
    EXPECT_TRUE(same_bytes(read_file(x), bytes));
  }
}

TEST_F(NbdRealClients, NbdcopyAndQemuImgOfAPlainImage) {
  ASSERT_TRUE(have_tool("nbdcopy")) << "nbdcopy is not installed (libnbd-bin)";
  fs::path out = dir / "zeta.raw";
  auto r = run({"nbdcopy", url("Zeta.img"), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(out), zeta));

  ASSERT_TRUE(have_tool("qemu-img")) << "qemu-img is not installed (qemu-utils)";
  // qemu rounds a disk up to whole 512-byte sectors and, from a server
  // without structured replies, then waits for bytes past the end that no
  // server sends: its image is of whole sectors, though of no whole page.
  const std::string q_img = put("q.img", random_bytes((3ull << 20) + 1536, 47));
  fs::path q = dir / "q.raw";
  r = run({"qemu-img", "convert", "-f", "raw", "-O", "raw", url("q.img"), q.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(q), q_img));

  r = run({"qemu-img", "info", "--output=json", "-f", "raw", url("alpha.iso")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).at("virtual-size").get<uint64_t>(), fx->iso.size() + PREFIX);

  r = run({"qemu-img", "convert", "-f", "raw", "-O", "raw", url("alpha.iso"), q.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(read_file(q), export_of("alpha.iso", fx->iso)));

  // Every real client that chose an export said goodbye with DISC.
  ASSERT_TRUE(idle());
  size_t used = 0, ended = 0;
  for (const auto& l : lines()) {
    used += l.ends_with(" som netværksdrev");
    ended += l.starts_with("127.0.0.1 afbrød ");
  }
  EXPECT_GT(used, 0u);
  EXPECT_EQ(used, ended);
}

}  // namespace

// One address that connects, chooses an export and hangs up, over and
// over: two log lines each, so 250 connections one after another (never
// more than one open, far within every cap) push every other event out of
// the ring the web interface shows. Lines past a few a minute from one
// address are held back with a count.
TEST_F(NbdServerTest, ReconnectingClientDoesNotFloodTheLog) {
  put_usual();
  for (int i = 0; i < 250; ++i) {
    Client c(port, "127.0.0.9");
    ASSERT_TRUE(chosen(c, "plain.img", plain_bytes().size()));
  }
  ASSERT_TRUE(idle());
  EXPECT_LE(lines().size(), 20u) << "250 connections, " << lines().size() << " lines";
}
