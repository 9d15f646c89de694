#include "tftp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "errors.h"
#include "json.h"
#include "log_support.h"
#include "platform/socket.h"
#include "support.h"
#include "tftp_packet.h"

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

using Options = std::vector<std::pair<std::string, std::string>>;

// Bound for what should arrive at once on loopback: only a hang reaches it.
constexpr std::chrono::milliseconds ARRIVES = 20s;
// A wait that is expected to pass with nothing.
constexpr std::chrono::milliseconds QUIET = 300ms;

// ---- packets

std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// Builds a request as a client would send it: opcode, name, mode and option pairs, with a zero
// byte after each string. The opcode can be swapped to make a write request.
std::string request(std::string_view name, const Options& options = {}, uint16_t opcode = TFTP_RRQ) {
  std::string out = be16(opcode);
  out.append(name);
  // The length is given because the literal begins with a zero byte: 1 + 5 + 1 = 7. Built from the
  // bare pointer, the view would be empty and the packet would have neither the name's closing
  // zero nor a mode.
  out.append(std::string_view("\0octet\0", 7));
  for (const auto& [k, v] : options) {
    out.append(k);
    out.push_back('\0');
    out.append(v);
    out.push_back('\0');
  }
  return out;
}

// Four bytes; block 258 gives 1 and 2 as the last two. Block 0 is what acknowledges an OACK.
std::string ack(uint16_t block) { return be16(TFTP_ACK) + be16(block); }

// Reads a big-endian 16-bit number; off + 1 must lie inside the packet. The casts to uint8_t
// matter where char is signed: a byte 0xFF would otherwise become -1 and spoil the high half.
uint16_t word(const std::string& d, size_t off) {
  return uint16_t(uint8_t(d[off]) << 8 | uint8_t(d[off + 1]));
}

// The name/value pairs of an OACK.
Options oack_options(const std::string& pkt) {
  std::vector<std::string> pieces;
  // Starts after the two opcode bytes. Empty pieces are kept, so an empty value still takes its
  // place in the pairing below.
  size_t pos = 2;
  while (pos < pkt.size()) {
    size_t zero = pkt.find('\0', pos);
    if (zero == std::string::npos) throw std::runtime_error("OACK without its last zero byte");
    pieces.push_back(pkt.substr(pos, zero - pos));
    pos = zero + 1;
  }
  // An odd count would make the pairing loop read past the end at pieces[i + 1].
  if (pieces.size() % 2) throw std::runtime_error("OACK with a name and no value");
  Options out;
  for (size_t i = 0; i < pieces.size(); i += 2) out.emplace_back(pieces[i], pieces[i + 1]);
  return out;
}

// A file's bytes that differ from block to block.
std::string pattern(size_t n) {
  // A xorshift generator with a fixed seed: the same n gives the same bytes in each run, and a
  // shorter pattern is the start of a longer one. The seed must not be zero, since xor and shifts
  // of zero stay zero.
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  return out;
}

// ---- a client that speaks raw UDP

class RawClient {
 public:
  // Port 0 lets the system choose a port, so two clients differ even on one address. A test passes
  // another 127.x.x.x address as source to appear as a different machine.
  explicit RawClient(uint16_t server_port, Ipv4 source = LOOPBACK)
      : sock(Socket::bind_udp({source, 0})), server_{LOOPBACK, server_port} {}

  // To the server port.
  void send(std::string_view bytes) { sock.send_to(bytes, server_); }
  // The next datagram, failing the test when none comes.
  Datagram next() {
    // The exception ends the test body and is reported as a failure, so callers can use the
    // datagram without checking.
    auto d = maybe(ARRIVES);
    if (!d) throw std::runtime_error("nothing arrived");
    return *d;
  }
  // Gives nothing when the wait runs out, which the quiet checks count on. 4096 bytes leave room
  // for the largest DATA packet expected here, 1468 + 4.
  std::optional<Datagram> maybe(std::chrono::milliseconds wait) { return sock.receive_from(4096, wait); }

  // Used directly to answer a transfer, whose port is not the one send() aims at.
  Socket sock;
  const Endpoint server_;
};

// What one transfer delivered, packet by packet. Resent blocks would be recorded as well, so
// comparing the lists also proves that nothing came twice. oack stays empty when the first packet
// was DATA.
struct Fetched {
  std::optional<Options> oack;
  Endpoint from;                 // the transfer's port
  std::vector<uint16_t> blocks;  // block numbers as they came
  std::vector<size_t> sizes;     // payload sizes
  std::string bytes;
};

// Sends `req` and takes the transfer to its end, acknowledging every
// packet; `blksize` is the block size the request settles.
Fetched fetch(RawClient& c, const std::string& req, size_t blksize) {
  c.send(req);
  Fetched f;
  Datagram d = c.next();
  f.from = d.from;
  // The first packet decides the course: an OACK needs ACK 0 before block 1 is sent, while a
  // request with no accepted options is answered by block 1 itself.
  if (word(d.data, 0) == TFTP_OACK) {
    f.oack = oack_options(d.data);
    c.sock.send_to(ack(0), d.from);
    d = c.next();
  }
  for (;;) {
    // The size is tested before the opcode is read. A packet from another port counts as a failure
    // too, since a transfer has to keep its port to the end.
    if (d.from != f.from || d.data.size() < 4 || word(d.data, 0) != TFTP_DATA) {
      ADD_FAILURE() << "not a DATA packet of the transfer: opcode " << word(d.data, 0);
      return f;
    }
    size_t n = d.data.size() - 4;
    f.blocks.push_back(word(d.data, 2));
    f.sizes.push_back(n);
    // The second argument is a start position: the four header bytes are skipped and the rest is
    // appended.
    f.bytes.append(d.data, 4);
    // Sent before the test for the end, so that the last block is acknowledged too. Without that
    // the server would resend it and log a broken transfer.
    c.sock.send_to(ack(word(d.data, 2)), d.from);
    // A block shorter than blksize ends the transfer. 1300 bytes at 512 end with a block of 276,
    // and 1024 bytes end with an empty third block. A blksize larger than the one settled would
    // stop the loop after the first block.
    if (n < blksize) return f;
    d = c.next();
  }
}

// A UDP port on loopback that was free a moment ago.
uint16_t free_udp_port() { return Socket::bind_udp({LOOPBACK, 0}).local().port; }

// Counts the threads of the test process, where the server runs too. The label is eight characters
// long and stoi skips the blank after it; -1 means that the line was not found.
int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

bool stops_in_time(TftpServer& server) {
  // stop() runs on a thread of its own so that the wait for it can be measured. The future joins
  // that thread on leaving, so the captured reference stays valid for as long as it is used.
  auto done = std::async(std::launch::async, [&] { server.stop(); });
  return done.wait_for(30s) == std::future_status::ready;
}

// A first-answer budget no test waits out: only a newcomer frees a place
// that is never answered.
constexpr TftpLimits PATIENT{std::chrono::minutes(10)};
// One short enough to wait out: its sends come every 100 ms.
constexpr TftpLimits HASTY{std::chrono::milliseconds(500)};

// A running server of its own, for a test that needs other limits than the
// fixture's.
struct OwnServer {
  OwnServer(Config& cfg, TftpLimits limits) : port(free_udp_port()), server(cfg, port, limits) {
    server.start();
  }
  const uint16_t port;
  TftpServer server;
};

// A read request as a forged sender makes it: it asks for the longest
// time-out and never answers.
struct Ghost {
  std::unique_ptr<RawClient> client;
  Endpoint transfer;  // the port its OACK came from
};

// `n` ghosts, each from an address of its own from 127.0.2.0 + `first` on,
// one after the other (so the server takes them in this order); each must
// get its OACK.
std::vector<Ghost> ghosts(uint16_t port, size_t n, size_t first = 0) {
  std::vector<Ghost> out;
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<RawClient>(port, LOOPBACK + 511 + Ipv4(first + i));
    c->send(request("undionly.kpxe", {{"timeout", "30"}, {"tsize", "0"}}));
    Datagram d = c->next();
    EXPECT_EQ(word(d.data, 0), TFTP_OACK) << "ghost " << first + i << " was not given a place";
    out.push_back({std::move(c), d.from});
  }
  return out;
}

// ---- request reading

TEST(TftpRequest, Rows) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<TftpRequest> want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literals. An octal escape takes up to three
  // digits, so a zero before a digit is written \000, as in \0001468, or the literal is split
  // after it. In the Latin-1 row the byte E6 becomes the UTF-8 pair C3 A6, and the option name's
  // C6 gives the same pair because it is lower-cased as well.
  const Row rows[] = {
      {"three bytes are no request", "\0\1a"s, std::nullopt},
      {"plain read request", "\0\1undionly.kpxe\0octet\0"s,
       TftpRequest{TFTP_RRQ, "undionly.kpxe", "octet", {}}},
      {"write request keeps its opcode", "\0\2x\0netascii\0"s, TftpRequest{TFTP_WRQ, "x", "netascii", {}}},
      {"no closing zero", "\0\1file"s, TftpRequest{TFTP_RRQ, "file", "", {}}},
      {"options in order, names lower-cased", "\0\1f\0octet\0BlkSize\0001468\0TSIZE\0000\0"s,
       TftpRequest{TFTP_RRQ, "f", "octet", {{"blksize", "1468"}, {"tsize", "0"}}}},
      {"a repeated option keeps the later value",
       "\0\1f\0octet\0blksize\0"
       "512\0tsize\0"
       "0\0BLKSIZE\0"
       "1024\0"s,
       TftpRequest{TFTP_RRQ, "f", "octet", {{"blksize", "1024"}, {"tsize", "0"}}}},
      {"a name before the closing zero gets an empty value", "\0\1f\0octet\0blksize\0"s,
       TftpRequest{TFTP_RRQ, "f", "octet", {{"blksize", ""}}}},
      {"a name piece that is the last piece is no option", "\0\1f\0octet\0blksize"s,
       TftpRequest{TFTP_RRQ, "f", "octet", {}}},
      {"Latin-1 name and option", "\0\1b\xe6r.efi\0octet\0\xc6x\0\xf8\0"s,
       TftpRequest{TFTP_RRQ, "b\xc3\xa6r.efi", "octet", {{"\xc3\xa6x", "\xc3\xb8"}}}},
      {"empty option name", "\0\1f\0octet\0\0v\0"s, TftpRequest{TFTP_RRQ, "f", "octet", {{"", "v"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_request(row.bytes);
    // Must stop the test on a mismatch: the lines below read through both optionals.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->opcode, row.want->opcode);
    EXPECT_EQ(got->filename, row.want->filename);
    EXPECT_EQ(got->mode, row.want->mode);
    EXPECT_EQ(got->options, row.want->options);
  }
}

TEST(TftpRequest, OptionsSettleAndClamp) {
  struct Row {
    const char* name;
    Options options;
    size_t blksize;
    int64_t timeout;
    Options accepted;
  };
  const uint64_t size = 70000;
  const Row rows[] = {
      {"no options", {}, 512, 3, {}},
      {"blksize 1468 and tsize 0",
       {{"blksize", "1468"}, {"tsize", "0"}},
       1468,
       3,
       {{"blksize", "1468"}, {"tsize", "70000"}}},
      {"answer order is fixed",
       {{"tsize", "9"}, {"timeout", "5"}, {"blksize", "1024"}},
       1024,
       5,
       {{"blksize", "1024"}, {"timeout", "5"}, {"tsize", "70000"}}},
      // A valid block size above what one frame carries is answered smaller,
      // as the server may; an invalid one is left out, never changed.
      {"blksize 65464 answered with 1468", {{"blksize", "65464"}}, 1468, 3, {{"blksize", "1468"}}},
      {"blksize 1469 answered with 1468", {{"blksize", "1469"}}, 1468, 3, {{"blksize", "1468"}}},
      {"blksize 8, the smallest", {{"blksize", "8"}}, 8, 3, {{"blksize", "8"}}},
      {"blksize 4 left out", {{"blksize", "4"}}, 512, 3, {}},
      {"blksize 7 left out", {{"blksize", "7"}}, 512, 3, {}},
      {"blksize 65465 left out", {{"blksize", "65465"}}, 512, 3, {}},
      {"negative blksize left out", {{"blksize", "-1"}}, 512, 3, {}},
      {"blksize past 64 bits left out", {{"blksize", "99999999999999999999999999"}}, 512, 3, {}},
      {"blanks around a value", {{"blksize", " 1024\t"}}, 1024, 3, {{"blksize", "1024"}}},
      // The time-out is echoed as sent or not answered at all.
      {"timeout 1, the smallest", {{"timeout", "1"}}, 512, 1, {{"timeout", "1"}}},
      {"timeout 30, the largest", {{"timeout", "30"}}, 512, 30, {{"timeout", "30"}}},
      {"timeout 0 left out", {{"timeout", "0"}}, 512, 3, {}},
      {"timeout 31 left out", {{"timeout", "31"}}, 512, 3, {}},
      {"timeout 100 left out", {{"timeout", "100"}}, 512, 3, {}},
      {"an option left out does not drop the others",
       {{"blksize", "4"}, {"timeout", "100"}, {"tsize", "0"}},
       512,
       3,
       {{"tsize", "70000"}}},
      {"tsize answered with the size whatever was sent", {{"tsize", "abc"}}, 512, 3, {{"tsize", "70000"}}},
      {"unknown options only", {{"windowsize", "4"}, {"multicast", ""}}, 512, 3, {}},
      {"UEFI PXE first request",
       {{"tsize", "0"}, {"blksize", "1468"}, {"windowsize", "4"}},
       1468,
       3,
       {{"blksize", "1468"}, {"tsize", "70000"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TftpRequest req{TFTP_RRQ, "f", "octet", row.options};
    auto got = negotiate(req, size);
    EXPECT_EQ(got.blksize, row.blksize);
    EXPECT_EQ(got.timeout, row.timeout);
    EXPECT_EQ(got.accepted, row.accepted);
  }
  for (const char* bad : {"abc", "", "12abc", "+", "0x10", "1 2", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(negotiate(TftpRequest{TFTP_RRQ, "f", "octet", {{"blksize", bad}}}, size), MalformedError);
    EXPECT_THROW(negotiate(TftpRequest{TFTP_RRQ, "f", "octet", {{"timeout", bad}}}, size), MalformedError);
  }
  // Only the options the server answers are read as numbers.
  EXPECT_NO_THROW(negotiate(TftpRequest{TFTP_RRQ, "f", "octet", {{"windowsize", "abc"}}}, size));
}

TEST(TftpPackets, Layouts) {
  using namespace std::string_literals;
  EXPECT_EQ(error_packet(TFTP_NOT_FOUND, "filen findes ikke"), "\0\5\0\1filen findes ikke\0"s);
  EXPECT_EQ(error_packet(TFTP_ACCESS, "skrivning er ikke tilladt"), "\0\5\0\2skrivning er ikke tilladt\0"s);
  EXPECT_EQ(oack_packet({{"blksize", "1468"}, {"tsize", "70000"}}), "\0\6blksize\0001468\0tsize\00070000\0"s);
  char head[4];
  // The block is counted in 64 bits and its low 16 bits go on the wire: 65536 is written as 0, 0
  // and 65537 as 0, 1.
  for (auto [block, hi, lo] :
       {std::tuple{1ull, 0, 1}, {65535ull, 0xFF, 0xFF}, {65536ull, 0, 0}, {65537ull, 0, 1}}) {
    put_data_head(head, block);
    // The head has no closing zero, so its length is given. The first two bytes are the DATA
    // opcode.
    EXPECT_EQ(std::string(head, 4), "\0\3"s + char(hi) + char(lo)) << block;
  }
}

// ---- name resolution

class TftpResolve : public ::testing::Test {
 protected:
  // Lays out the tree the rows ask for. Each file holds its own name, and names such as
  // "C:undionly.kpxe" and "..." are made for real, so that a refusal cannot come from a file that
  // is simply missing.
  TftpResolve() {
    fs::create_directories(cfg.bin_dir / "sb");
    fs::create_directories(cfg.bin_dir / "subdir");
    for (const char* f : {"undionly.kpxe", "ipxe.efi", "C:undionly.kpxe", "sb/snponly-shim.efi", "..."})
      write_file(cfg.bin_dir / f, f);
    // The target of the two links that lead out of bin_dir. It exists and can be read, so those
    // rows fail for where the links lead and not because they dangle.
    write_file(dir / "secret.txt", "outside");
    fs::create_symlink(dir / "secret.txt", cfg.bin_dir / "evil");
    // A relative link counts from its own directory: from data/bin/sb three steps up is dir, where
    // secret.txt lies.
    fs::create_symlink("../../../secret.txt", cfg.bin_dir / "sb" / "evil-relative");
    fs::create_symlink("ipxe.efi", cfg.bin_dir / "inner");
  }
  // Resolves links as well, so the row for "inner" expects the path of ipxe.efi itself. It throws
  // when the file is missing, which shows a mistake in the table.
  fs::path in_bin(const std::string& rel) const { return fs::canonical(cfg.bin_dir / rel); }

  // The order of these members matters: cfg takes its path from dir and server is built from cfg.
  // They are destroyed in reverse, so the directory goes last.
  TempDir dir;
  Config cfg{dir / "data"};
  TftpServer server{cfg, 0};
};

TEST_F(TftpResolve, Rows) {
  using namespace std::string_literals;
  struct Row {
    // A std::string, not a pointer, because two of the names carry a zero byte.
    std::string requested;
    const char* want;  // relative to bin_dir, nullptr for nothing
  };
  // Slash and backslash both separate, and one trailing separator is ignored. The last piece
  // counts, with "sb" kept when it stands right before it: "ipxe/sb/snponly-shim.efi" gives
  // sb/snponly-shim.efi, while "SB/undionly.kpxe" gives undionly.kpxe because the match is exact.
  // "sb//snponly-shim.efi" finds nothing, since the piece before the name is empty and bin_dir
  // itself has no such file. A colon or zero byte in the name, a directory, or a link leading out
  // also gives nothing.
  const Row rows[] = {
      {"undionly.kpxe", "undionly.kpxe"},
      {"/boot/undionly.kpxe", "undionly.kpxe"},
      {"undionly.kpxe/", "undionly.kpxe"},
      {"sb/snponly-shim.efi", "sb/snponly-shim.efi"},
      {"ipxe/sb/snponly-shim.efi", "sb/snponly-shim.efi"},
      {"\\sb\\snponly-shim.efi", "sb/snponly-shim.efi"},
      {"SB/snponly-shim.efi", nullptr},
      {"SB/undionly.kpxe", "undionly.kpxe"},
      {"sb/undionly.kpxe", nullptr},
      {"sb//snponly-shim.efi", nullptr},
      {"../undionly.kpxe", "undionly.kpxe"},
      {"..\\..\\undionly.kpxe", "undionly.kpxe"},
      {"C:\\undionly.kpxe", "undionly.kpxe"},
      {"C:undionly.kpxe", nullptr},
      {"undionly.kpxe:stream", nullptr},
      {"...", "..."},
      {"..", nullptr},
      {".", nullptr},
      {"sb/..", nullptr},
      {"sb", nullptr},
      {"subdir", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"\\\\", nullptr},
      {"undionly.kpxe\0"s, nullptr},
      {"undionly.kpxe\0.txt"s, nullptr},
      {"missing.efi", nullptr},
      {"evil", nullptr},
      {"sb/evil-relative", nullptr},
      {"inner", "ipxe.efi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("'" + row.requested + "'");
    auto got = server.resolve(row.requested);
    if (row.want)
      EXPECT_EQ(got, in_bin(row.want));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

// A data directory on another disk, reached through a link, serves as
// usual; an sb directory that is a link out of it serves nothing.
TEST(TftpResolveLinks, BinDirBehindALinkAndSbLinkedOut) {
  TempDir dir;
  fs::create_directories(dir / "disk/bin");
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "elsewhere");
  // Two links in opposite roles: data/bin leads to the real directory disk/bin, and sb inside that
  // leads away to elsewhere. The first file resolves to a path under disk/bin, the second to one
  // outside it.
  fs::create_symlink(dir / "disk/bin", dir / "data/bin");
  fs::create_symlink(dir / "elsewhere", dir / "disk/bin/sb");
  write_file(dir / "disk/bin/undionly.kpxe", "x");
  write_file(dir / "elsewhere/shim.efi", "y");
  Config cfg(dir / "data");
  TftpServer server(cfg, 0);
  EXPECT_EQ(server.resolve("undionly.kpxe"), fs::canonical(dir / "disk/bin/undionly.kpxe"));
  EXPECT_EQ(server.resolve("sb/shim.efi"), std::nullopt);
}

// ---- the running service

class TftpServerTest : public ::testing::Test {
 protected:
  TftpServerTest() {
    // Set before SetUp starts the server, since the address is read at start.
    cfg.update({{"server_ip", "127.0.0.1"}});
    fs::create_directories(cfg.bin_dir / "sb");
  }
  void SetUp() override {
    server.start();
    // A failure here skips the test body, so no test waits for answers from a server that did not
    // get its port.
    ASSERT_EQ(server.status(), "aktiv på 127.0.0.1:" + std::to_string(port));
    // Taken after the start, which logs a line of its own; lines() then holds what the test itself
    // caused.
    since = last_event_id();
  }
  void TearDown() override { server.stop(); }

  // Puts a file of `n` pattern bytes into bin_dir and answers its bytes.
  std::string put(const std::string& rel, size_t n) {
    std::string bytes = pattern(n);
    write_file(cfg.bin_dir / rel, bytes);
    return bytes;
  }
  std::vector<std::string> lines() const { return logged("TFTP", since); }
  bool idle() const {
    // Waits with the generous default limit. It also holds before the server has picked up a
    // request, so it proves an end only once the client has had an answer.
    return eventually([&] { return server.transfers() == 0; });
  }

  // Declaration order is construction order: the server needs the directory, the settings and the
  // port that stand above it.
  TempDir dir;
  Config cfg{dir / "data"};
  const uint16_t port = free_udp_port();
  TftpServer server{cfg, port};
  int64_t since = 0;
};

TEST_F(TftpServerTest, NoOptionsSendsBlockOneAtOnce) {
  std::string file = put("undionly.kpxe", 1300);
  RawClient c(port);
  auto f = fetch(c, request("undionly.kpxe"), 512);
  EXPECT_FALSE(f.oack);
  // The transfer answers from its own port, while the server port stays free for new requests.
  EXPECT_NE(f.from.port, port);
  EXPECT_EQ(f.from.address, LOOPBACK);
  EXPECT_EQ(f.blocks, (std::vector<uint16_t>{1, 2, 3}));
  // 512 + 512 + 276 = 1300 bytes, which the log line below rounds down to 1 KB.
  EXPECT_EQ(f.sizes, (std::vector<size_t>{512, 512, 276}));
  EXPECT_EQ(f.bytes, file);
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines(), (std::vector<std::string>{"sendte undionly.kpxe (1 KB) til 127.0.0.1"}));
}

TEST_F(TftpServerTest, OptionAcknowledgementRows) {
  const size_t n = 3000;
  std::string file = put("ipxe.efi", n);
  const std::string size = std::to_string(n);
  struct Row {
    const char* name;
    Options asked;
    std::optional<Options> oack;
    size_t blksize;
  };
  const Row rows[] = {
      {"blksize 1468 and tsize 0",
       {{"blksize", "1468"}, {"tsize", "0"}},
       Options{{"blksize", "1468"}, {"tsize", size}},
       1468},
      {"blksize 65464", {{"blksize", "65464"}}, Options{{"blksize", "1468"}}, 1468},
      {"blksize 4 is left out: no OACK, blocks of 512", {{"blksize", "4"}}, std::nullopt, 512},
      {"timeout 0 is left out", {{"timeout", "0"}}, std::nullopt, 512},
      {"timeout 100 is left out", {{"timeout", "100"}, {"tsize", "0"}}, Options{{"tsize", size}}, 512},
      {"unknown options only", {{"windowsize", "4"}}, std::nullopt, 512},
      {"UEFI PXE with windowsize",
       {{"tsize", "0"}, {"blksize", "1468"}, {"windowsize", "4"}},
       Options{{"blksize", "1468"}, {"tsize", size}},
       1468},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(port);
    auto f = fetch(c, request("ipxe.efi", row.asked), row.blksize);
    EXPECT_EQ(f.oack, row.oack);
    EXPECT_EQ(f.bytes, file);
    ASSERT_FALSE(f.sizes.empty());
    EXPECT_EQ(f.sizes.front(), std::min(row.blksize, n));
  }
}

TEST_F(TftpServerTest, LastBlockShorterThanTheBlockSize) {
  struct Row {
    size_t size;
    std::vector<size_t> sizes;
  };
  // A size that is a multiple of 512 needs an empty block to mark the end: 1024 gives 512, 512, 0.
  // An empty file is one empty block.
  for (const Row& row : {Row{1024, {512, 512, 0}}, Row{0, {0}}, Row{511, {511}}, Row{513, {512, 1}}}) {
    SCOPED_TRACE(row.size);
    std::string file = put("f.bin", row.size);
    RawClient c(port);
    auto f = fetch(c, request("f.bin"), 512);
    EXPECT_EQ(f.sizes, row.sizes);
    EXPECT_EQ(f.bytes, file);
    for (size_t i = 0; i < f.blocks.size(); ++i) EXPECT_EQ(f.blocks[i], i + 1);
  }
}

TEST_F(TftpServerTest, BlockNumbersWrapAfter65535) {
  const size_t blocks = 65537;  // the last one short
  // 65536 full blocks of 8 bytes and one of 3 come to 524291 bytes. The smallest block size
  // reaches the wrap with about half a megabyte.
  std::string file = put("big.bin", (blocks - 1) * 8 + 3);
  RawClient c(port);
  auto f = fetch(c, request("big.bin", {{"blksize", "8"}}), 8);
  ASSERT_EQ(f.blocks.size(), blocks);
  // Compared by hand so that one lost step gives one message instead of thousands. The packet at
  // index 65535 is the 65536th and carries 0, not 1.
  for (size_t i = 0; i < blocks; ++i)
    if (f.blocks[i] != uint16_t((i + 1) % 65536))
      FAIL() << "packet " << i << " carries block " << f.blocks[i];
  EXPECT_EQ(f.blocks[65534], 65535);
  EXPECT_EQ(f.blocks[65535], 0);
  EXPECT_EQ(f.blocks[65536], 1);
  EXPECT_EQ(f.sizes.back(), 3u);
  EXPECT_EQ(f.bytes, file);
}

TEST_F(TftpServerTest, UnknownFileGetsError1FromTheTransferPort) {
  RawClient c(port);
  c.send(request("nope.efi", {{"blksize", "1468"}}));
  Datagram d = c.next();
  EXPECT_NE(d.from.port, port);
  EXPECT_EQ(d.data, error_packet(TFTP_NOT_FOUND, "filen findes ikke"));
  // Waits for the first line before the second request goes out, so the order of the two lines
  // compared below is fixed.
  ASSERT_TRUE(eventually([&] { return lines().size() == 1; }));
  // Control characters in a name never reach the log as such: no forged
  // lines, no terminal escapes (0x85 is the C1 control NEL in Latin-1).
  c.send(request("evil\n[12:00:00] APP   x\x85\x1b[2J"));
  EXPECT_EQ(word(c.next().data, 0), TFTP_ERROR);
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"127.0.0.1 bad om ukendt fil 'nope.efi'",
                                      "127.0.0.1 bad om ukendt fil 'evil?[12:00:00] APP   x??[2J'"}));
}

TEST_F(TftpServerTest, WriteRequestRefusedFromTheServerPort) {
  put("undionly.kpxe", 10);
  RawClient c(port);
  c.send(request("undionly.kpxe", {}, TFTP_WRQ));
  Datagram d = c.next();
  // The refusal comes from the server port itself: a write request opens no transfer, and it
  // leaves no log line either.
  EXPECT_EQ(d.from, (Endpoint{LOOPBACK, port}));
  EXPECT_EQ(d.data, error_packet(TFTP_ACCESS, "skrivning er ikke tilladt"));
  EXPECT_EQ(read_file(cfg.bin_dir / "undionly.kpxe").size(), 10u);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

// Datagrams too short to carry an opcode and anything after it are dropped;
// four bytes already make a request.
TEST_F(TftpServerTest, DatagramsShorterThanFourBytesAreIgnored) {
  using namespace std::string_literals;
  RawClient c(port);
  // Sent ahead of the one valid request: an answer to any of these would show up as a wrong first
  // packet or in the quiet wait further down.
  for (const std::string& junk : {""s, "\0"s, "\0\1"s, "\0\1x"s, "\0\2x"s}) c.send(junk);
  c.send("\0\1x\0"s);
  Datagram d = c.next();
  EXPECT_NE(d.from.port, port);
  EXPECT_EQ(d.data, error_packet(TFTP_NOT_FOUND, "filen findes ikke"));
  EXPECT_EQ(c.maybe(QUIET), std::nullopt);
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines(), (std::vector<std::string>{"127.0.0.1 bad om ukendt fil 'x'"}));
}

TEST_F(TftpServerTest, SilentClientGetsFiveSendsThenTheTransferIsBrokenOff) {
  put("undionly.kpxe", 2000);
  RawClient c(port);
  // One second between sends, so the five of them take about five seconds instead of fifteen at
  // the default.
  c.send(request("undionly.kpxe", {{"timeout", "1"}}));
  Datagram oack = c.next();
  ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
  // This ACK moves the transfer on to its data. From here on silence counts as a broken transfer
  // and is logged, unlike the unanswered OACK in the next test.
  c.sock.send_to(ack(0), oack.from);
  for (int i = 0; i < TFTP_SENDS; ++i) {
    Datagram d = c.next();
    EXPECT_EQ(d.from, oack.from);
    // The first four bytes are enough to show that block 1 is being repeated and that the server
    // did not go on to block 2.
    EXPECT_EQ(d.data.substr(0, 4), be16(TFTP_DATA) + be16(1)) << "send " << i;
  }
  ASSERT_TRUE(idle());
  // No further packet follows once the transfer has ended.
  EXPECT_EQ(c.maybe(QUIET), std::nullopt);
  EXPECT_EQ(lines(), (std::vector<std::string>{"127.0.0.1 afbrød overførslen af undionly.kpxe"}));
}

TEST_F(TftpServerTest, UnansweredOackEndsWithoutALogLine) {
  put("undionly.kpxe", 2000);
  RawClient c(port);
  c.send(request("undionly.kpxe", {{"timeout", "1"}, {"tsize", "0"}}));
  for (int i = 0; i < TFTP_SENDS; ++i) EXPECT_EQ(word(c.next().data, 0), TFTP_OACK) << "send " << i;
  ASSERT_TRUE(idle());
  EXPECT_EQ(c.maybe(QUIET), std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(TftpServerTest, ErrorFromTheClientEndsTheTransferAtOnce) {
  put("undionly.kpxe", 2000);
  RawClient c(port);
  c.send(request("undionly.kpxe", {{"timeout", "30"}}));
  Datagram oack = c.next();
  c.sock.send_to(ack(0), oack.from);
  Datagram d = c.next();
  ASSERT_EQ(word(d.data, 2), 1);
  c.sock.send_to(error_packet(0, "user abort"), d.from);
  // Within the 30-second time-out: the ERROR, not silence, ended it.
  ASSERT_TRUE(eventually([&] { return server.transfers() == 0; }, 15s));
  EXPECT_EQ(lines(), (std::vector<std::string>{"127.0.0.1 afbrød overførslen af undionly.kpxe"}));
}

TEST_F(TftpServerTest, AckFromAnotherPortIsIgnored) {
  std::string file = put("undionly.kpxe", 1000);
  RawClient c(port);
  RawClient other(port);
  c.send(request("undionly.kpxe", {{"timeout", "1"}}));
  Datagram oack = c.next();
  c.sock.send_to(ack(0), oack.from);
  Datagram first = c.next();
  ASSERT_EQ(word(first.data, 2), 1);
  // Sent from the same address and to the right port with the right block number; the sender's
  // port is all that differs. If it were accepted, the next packet would be block 2.
  other.sock.send_to(ack(1), first.from);
  // The next packet is block 1 again, sent after the time-out.
  Datagram again = c.next();
  EXPECT_EQ(again.data, first.data);
  c.sock.send_to(ack(1), first.from);
  Datagram second = c.next();
  while (word(second.data, 2) == 1) second = c.next();  // resends that crossed the ACK
  EXPECT_EQ(word(second.data, 2), 2);
  // The second block starts at byte 512 and carries the remaining 488 of the 1000.
  EXPECT_EQ(second.data.substr(4), file.substr(512));
  c.sock.send_to(ack(2), first.from);
  // The other client gets no answer to its ACK, not even an ERROR.
  EXPECT_EQ(other.maybe(QUIET), std::nullopt);
}

TEST_F(TftpServerTest, NonNumericBlksizeLogsTheFailureAndSendsNothing) {
  put("undionly.kpxe", 100);
  RawClient c(port);
  c.send(request("undionly.kpxe", {{"blksize", "abc"}}));
  ASSERT_TRUE(idle());
  // No packet tells the client that the request was handled, so the wait above may pass before the
  // server has read it. The log line is the sign to wait for.
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  EXPECT_EQ(lines().front(), "fejl under overførsel til 127.0.0.1: ugyldig værdi for blksize: 'abc'");
  EXPECT_EQ(c.maybe(QUIET), std::nullopt);
}

// OVMF's own PXE client asks with tsize, blksize 1468 and windowsize 4,
// breaks off after the OACK with ERROR 8 and asks again without tsize.
TEST_F(TftpServerTest, UefiPxeSequence) {
  std::string file = put("snponly.efi", 5000);
  RawClient c(port);
  c.send(request("snponly.efi", {{"tsize", "0"}, {"blksize", "1468"}, {"windowsize", "4"}}));
  Datagram oack = c.next();
  ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
  EXPECT_EQ(oack_options(oack.data), (Options{{"blksize", "1468"}, {"tsize", "5000"}}));
  // Goes to the transfer's port. The abort comes before any data was sent, so it leaves no line,
  // and the log below holds just the second, complete transfer.
  c.sock.send_to(error_packet(8, "TFTP Aborted"), oack.from);
  auto f = fetch(c, request("snponly.efi", {{"blksize", "1468"}, {"windowsize", "4"}}), 1468);
  // windowsize is left out of the answer, so the transfer stays at one block for each ACK.
  EXPECT_EQ(f.oack, (Options{{"blksize", "1468"}}));
  EXPECT_NE(f.from, oack.from);
  EXPECT_EQ(f.bytes, file);
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines(), (std::vector<std::string>{"sendte snponly.efi (4 KB) til 127.0.0.1"}));
}

TEST_F(TftpServerTest, FloodBeyondTheCapIsRefusedWithError0) {
  std::string file = put("undionly.kpxe", 2000);
  const int baseline = threads_now();
  const size_t extra = 36, total = MAX_TRANSFERS + extra;
  // Clients on addresses of their own, each asking for as many transfers as
  // one address may hold. The first MAX_TRANSFERS requests are answered
  // (their OACKs acknowledged, and block 1 has come), so none of them gives
  // way to the rest. Each then holds its place for five two-second
  // time-outs of block 1: the whole flood is in before the first ends.
  std::vector<std::unique_ptr<RawClient>> clients;
  auto ask = [&](size_t n) {
    clients.push_back(std::make_unique<RawClient>(port, LOOPBACK + 256 + Ipv4(clients.size())));
    for (size_t i = 0; i < n; ++i) clients.back()->send(request("undionly.kpxe", {{"timeout", "2"}}));
  };
  std::set<std::pair<Ipv4, uint16_t>> transfer_ports;
  int peak = 0;
  for (size_t k = 0; k < MAX_TRANSFERS / MAX_TRANSFERS_PER_CLIENT; ++k) {
    ask(MAX_TRANSFERS_PER_CLIENT);
    RawClient& c = *clients.back();
    std::vector<Endpoint> oacks;
    for (size_t i = 0; i < MAX_TRANSFERS_PER_CLIENT; ++i) {
      Datagram oack = c.next();
      ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
      oacks.push_back(oack.from);
    }
    for (const auto& from : oacks) c.sock.send_to(ack(0), from);
    for (size_t i = 0; i < MAX_TRANSFERS_PER_CLIENT;) {
      Datagram d = c.next();
      peak = std::max(peak, threads_now());
      if (word(d.data, 0) == TFTP_OACK) continue;  // a copy that crossed its ACK
      ASSERT_EQ(d.data.substr(0, 4), be16(TFTP_DATA) + be16(1));
      i += transfer_ports.insert({Ipv4(k), d.from.port}).second;  // a copy counts once
    }
  }
  for (size_t sent = MAX_TRANSFERS; sent < total; sent += MAX_TRANSFERS_PER_CLIENT)
    ask(std::min(MAX_TRANSFERS_PER_CLIENT, total - sent));
  size_t busy = 0;
  for (size_t k = MAX_TRANSFERS / MAX_TRANSFERS_PER_CLIENT; k < clients.size(); ++k) {
    size_t asked = std::min(MAX_TRANSFERS_PER_CLIENT, total - k * MAX_TRANSFERS_PER_CLIENT);
    for (size_t i = 0; i < asked; ++i) {
      Datagram d = clients[k]->next();
      peak = std::max(peak, threads_now());
      EXPECT_EQ(d.from.port, port);
      EXPECT_EQ(d.data, error_packet(TFTP_NOT_DEFINED, TFTP_BUSY_TEXT));
      busy += d.from.port == port;
    }
  }
  EXPECT_EQ(transfer_ports.size(), MAX_TRANSFERS);
  EXPECT_EQ(busy, extra);
  EXPECT_LE(peak, baseline + int(MAX_TRANSFERS) + 1);
  EXPECT_LE(server.transfers(), MAX_TRANSFERS);
  auto busy_lines = lines();
  ASSERT_EQ(busy_lines.size(), 1u);
  EXPECT_EQ(busy_lines[0],
            "afviste 1 forespørgsel (senest fra 127.0.1.9): 64 overførsler er allerede i gang");

  // A restart leaves the transfers under way to end by themselves; once
  // they have, the server serves again.
  ASSERT_TRUE(stops_in_time(server));
  server.start();
  ASSERT_TRUE(idle());
  RawClient later(port);
  EXPECT_EQ(fetch(later, request("undionly.kpxe"), 512).bytes, file);
}

// One address holds at most its own share of the transfers it has answered;
// another address is still served meanwhile.
TEST_F(TftpServerTest, OneClientHoldsAtMostItsShare) {
  std::string file = put("undionly.kpxe", 2000);
  RawClient greedy(port);
  for (size_t i = 0; i < MAX_TRANSFERS_PER_CLIENT; ++i)
    greedy.send(request("undionly.kpxe", {{"timeout", "30"}}));
  std::vector<Endpoint> oacks;
  for (size_t i = 0; i < MAX_TRANSFERS_PER_CLIENT; ++i) {
    Datagram oack = greedy.next();
    ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
    oacks.push_back(oack.from);
  }
  for (const auto& from : oacks) greedy.sock.send_to(ack(0), from);
  std::set<uint16_t> answered;
  while (answered.size() < MAX_TRANSFERS_PER_CLIENT) {
    Datagram d = greedy.next();
    if (word(d.data, 0) == TFTP_DATA) answered.insert(d.from.port);
  }
  // Answered, these eight keep their places: the next request is refused.
  greedy.send(request("undionly.kpxe", {{"timeout", "30"}}));
  Datagram d = greedy.next();
  while (d.from.port != port) d = greedy.next();  // copies sent before the ACKs came
  EXPECT_EQ(d.data, error_packet(TFTP_NOT_DEFINED, TFTP_BUSY_TEXT));
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));  // logged just after the answer
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"afviste 1 forespørgsel (senest fra 127.0.0.1): 8 overførsler fra "
                                      "samme adresse er allerede i gang"}));
  RawClient other(port, LOOPBACK + 1);
  EXPECT_EQ(fetch(other, request("undionly.kpxe"), 512).bytes, file);
}

// Packets of a stranger sent to a transfer's port do not keep it waiting:
// the unacknowledged block is sent again after a time-out of the client's
// silence all the same.
TEST_F(TftpServerTest, StrangersCannotHoldATransfer) {
  put("undionly.kpxe", 2000);
  RawClient c(port);
  c.send(request("undionly.kpxe", {{"timeout", "1"}}));
  Datagram oack = c.next();
  ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
  c.sock.send_to(ack(0), oack.from);
  Datagram first = c.next();
  ASSERT_EQ(word(first.data, 0), TFTP_DATA);
  RawClient stranger(port, LOOPBACK + 2);
  std::optional<Datagram> again;
  // Junk every 200 ms for at most 20 rounds; the block comes again after
  // one second of the client's silence.
  for (int i = 0; i < 20 && !again; ++i) {
    // The junk comes more often than the one-second time-out. If a packet from a stranger started
    // the wait anew, the resend would be put off through all 20 rounds, about four seconds.
    stranger.sock.send_to(ack(7), oack.from);
    again = c.maybe(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(again) << "the stranger held the transfer";
  EXPECT_EQ(again->data, first.data);
}

// A client that repeats an ACK it sent before (of the OACK, or of the block
// before the one waiting) makes no progress: the waiting block is sent
// again after each time-out all the same, and the repeats are not answered
// with copies of their own, which would double every block from then on.
TEST_F(TftpServerTest, RepeatedOldAcksNeitherHoldNorResendABlock) {
  std::string file = put("undionly.kpxe", 3000);
  struct Row {
    const char* name;
    Options options;
    uint16_t waiting;  // the block left unacknowledged
  };
  const Row rows[] = {
      {"ACK 0 again after the OACK was acknowledged", {{"timeout", "1"}, {"tsize", "0"}}, 1},
      {"ACK 1 again while block 2 waits", {{"timeout", "1"}}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(port);
    c.send(request("undionly.kpxe", row.options));
    Datagram d = c.next();
    const Endpoint transfer = d.from;
    if (word(d.data, 0) == TFTP_OACK) {
      c.sock.send_to(ack(0), transfer);
      d = c.next();
    }
    for (uint16_t b = 1; b < row.waiting; ++b) {
      ASSERT_EQ(word(d.data, 2), b);
      c.sock.send_to(ack(b), transfer);
      d = c.next();
    }
    ASSERT_EQ(d.data.substr(0, 4), be16(TFTP_DATA) + be16(row.waiting));
    // The old ACK every 200 ms for 20 rounds: at least three seconds in
    // which a one-second time-out runs out more than once.
    size_t copies = 0;
    for (int round = 0; round < 20; ++round) {
      c.sock.send_to(ack(row.waiting - 1), transfer);
      if (auto again = c.maybe(200ms)) {
        EXPECT_EQ(again->data, d.data);
        ++copies;
      }
    }
    EXPECT_GE(copies, 1u) << "the repeated ACK held the transfer";
    EXPECT_LE(copies, size_t(TFTP_SENDS - 1)) << "each repeated ACK was answered with a copy";
    ASSERT_TRUE(idle());
  }
}

// Every place but one is held by a transfer its client answered once and
// then left (asking for the longest time-out); the last one is a transfer
// that moves on, block by block, and it is the oldest. Once the stall
// budget has passed, a real client is served in the place of a stalled one,
// and neither it nor a flood of forged requests afterwards breaks off the
// transfer that moves.
TEST_F(TftpServerTest, StalledTransfersGiveWayWhileOneThatMovesKeepsItsPlace) {
  std::string small = put("undionly.kpxe", 2000);
  std::string big = put("ipxe.efi", 80 * 512 + 100);
  OwnServer own(cfg, TftpLimits{.first_answer = std::chrono::minutes(10), .stall = 1s});

  RawClient mover(own.port, LOOPBACK + 1023);
  mover.send(request("ipxe.efi"));
  Datagram first = mover.next();
  ASSERT_EQ(first.data.substr(0, 4), be16(TFTP_DATA) + be16(1));
  // Acknowledges each block 50 ms after it came, far within the stall
  // budget, until the last; answers the bytes it got.
  auto moved = std::async(std::launch::async, [&, d = first]() mutable {
    std::string got;
    for (;;) {
      got += d.data.substr(4);
      std::this_thread::sleep_for(50ms);
      mover.sock.send_to(ack(word(d.data, 2)), d.from);
      if (d.data.size() - 4 < 512) return got;
      auto next = mover.maybe(ARRIVES);
      if (!next || next->from != first.from || word(next->data, 0) != TFTP_DATA) return got;
      d = *next;
    }
  });

  std::vector<std::unique_ptr<RawClient>> stalled;
  for (size_t a = 0; stalled.size() * MAX_TRANSFERS_PER_CLIENT < MAX_TRANSFERS; ++a) {
    stalled.push_back(std::make_unique<RawClient>(own.port, LOOPBACK + 1279 + Ipv4(a)));
    RawClient& c = *stalled.back();
    const size_t n = std::min(MAX_TRANSFERS_PER_CLIENT, MAX_TRANSFERS - 1 - a * MAX_TRANSFERS_PER_CLIENT);
    for (size_t i = 0; i < n; ++i) c.send(request("undionly.kpxe", {{"timeout", "30"}, {"tsize", "0"}}));
    std::set<uint16_t> answered;
    while (answered.size() < n) {
      Datagram d = c.next();
      ASSERT_NE(d.from.port, own.port) << "refused: " << d.data.substr(4);
      if (word(d.data, 0) == TFTP_OACK && answered.insert(d.from.port).second) c.sock.send_to(ack(0), d.from);
    }
  }
  ASSERT_EQ(own.server.transfers(), MAX_TRANSFERS);

  // Past the stall budget of the ones left, while the mover goes on.
  std::this_thread::sleep_for(1500ms);
  RawClient real(own.port, LOOPBACK + 1);
  EXPECT_EQ(fetch(real, request("undionly.kpxe"), 512).bytes, small);
  auto forged = ghosts(own.port, MAX_TRANSFERS);

  ASSERT_EQ(moved.wait_for(ARRIVES), std::future_status::ready);
  EXPECT_EQ(moved.get(), big) << "the transfer that moved was broken off";
}

// A client that was reset in the middle of its transfers asks again from
// the same address: once the stall budget has passed, its own answered but
// stalled transfers give way to the new request, so its share of the
// places does not refuse it for five time-outs of 30 s.
TEST_F(TftpServerTest, AClientsOwnStalledTransfersGiveWayToItsNextRequest) {
  std::string file = put("undionly.kpxe", 2000);
  OwnServer own(cfg, TftpLimits{.first_answer = std::chrono::minutes(10), .stall = 1s});
  RawClient reset(own.port, LOOPBACK + 4);
  for (size_t i = 0; i < MAX_TRANSFERS_PER_CLIENT; ++i)
    reset.send(request("undionly.kpxe", {{"timeout", "30"}, {"tsize", "0"}}));
  std::set<uint16_t> answered;
  while (answered.size() < MAX_TRANSFERS_PER_CLIENT) {
    Datagram d = reset.next();
    ASSERT_NE(d.from.port, own.port) << "refused: " << d.data.substr(4);
    if (word(d.data, 0) == TFTP_OACK && answered.insert(d.from.port).second)
      reset.sock.send_to(ack(0), d.from);
  }
  std::this_thread::sleep_for(1500ms);
  RawClient again(own.port, LOOPBACK + 4);
  EXPECT_EQ(fetch(again, request("undionly.kpxe"), 512).bytes, file);
}

// 64 read requests from forged senders, never answered and asking for the
// longest time-out, fill every place. A real client is served all the same:
// the oldest of them gives way to it. A transfer that has been answered
// keeps its place through a second flood of them.
TEST_F(TftpServerTest, ForgedRequestsGiveWayToARealClient) {
  std::string file = put("undionly.kpxe", 3000);
  OwnServer own(cfg, PATIENT);
  auto first = ghosts(own.port, MAX_TRANSFERS);
  ASSERT_EQ(own.server.transfers(), MAX_TRANSFERS);

  RawClient real(own.port, LOOPBACK + 1);
  auto served = std::async(std::launch::async, [&] {
    return fetch(real, request("undionly.kpxe", {{"blksize", "1468"}}), 1468);
  });
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(served.get().bytes, file);

  // The oldest one lost its place; the next one still has it.
  first[0].client->sock.send_to(ack(0), first[0].transfer);
  EXPECT_EQ(first[0].client->maybe(QUIET), std::nullopt);
  RawClient& late = *first[1].client;
  late.sock.send_to(ack(0), first[1].transfer);
  Datagram d = late.next();
  ASSERT_EQ(word(d.data, 0), TFTP_DATA);

  auto second = ghosts(own.port, MAX_TRANSFERS, MAX_TRANSFERS);
  std::string got;
  for (;;) {
    ASSERT_EQ(d.from, first[1].transfer);
    ASSERT_EQ(word(d.data, 0), TFTP_DATA) << "the answered transfer was broken off";
    got += d.data.substr(4);
    late.sock.send_to(ack(word(d.data, 2)), d.from);
    if (d.data.size() - 4 < 512) break;
    d = late.next();
  }
  EXPECT_EQ(got, file);
}

// A client whose first answers were lost asks again: its own unanswered
// requests give way to the new one (the oldest first), so its share of the
// places never refuses it.
TEST_F(TftpServerTest, OwnUnansweredRequestsGiveWayToTheClientsNextOne) {
  std::string file = put("undionly.kpxe", 2000);
  OwnServer own(cfg, PATIENT);
  RawClient lost(own.port, LOOPBACK + 3);
  auto ask = [&] {
    for (size_t i = 0; i < MAX_TRANSFERS_PER_CLIENT; ++i) {
      lost.send(request("undionly.kpxe", {{"timeout", "30"}, {"tsize", "0"}}));
      ASSERT_EQ(word(lost.next().data, 0), TFTP_OACK);
    }
  };
  ask();
  RawClient again(own.port, LOOPBACK + 3);
  EXPECT_EQ(fetch(again, request("undionly.kpxe"), 512).bytes, file);
  // Still no more than its share: the transfers that gave way end.
  ask();
  EXPECT_TRUE(eventually([&] { return own.server.transfers() == MAX_TRANSFERS_PER_CLIENT; }, ARRIVES));
}

// Until its client has answered the first packet (the OACK, or block 1
// without options), a transfer holds its place for the first-answer budget
// alone, whatever time-out it asked for: that packet goes out five times
// within the budget, and nothing another sender, or the client itself,
// sends meanwhile keeps the transfer waiting.
TEST_F(TftpServerTest, UnansweredTransferEndsWithinTheFirstAnswerBudget) {
  put("undionly.kpxe", 2000);
  OwnServer own(cfg, HASTY);
  enum Sender { OTHER_ADDRESS, OTHER_PORT, CLIENT };
  struct Row {
    const char* name;
    Options options;
    Sender sender;
    std::string stray;
  };
  using namespace std::string_literals;
  const Row rows[] = {
      {"ACK from another address", {{"timeout", "30"}, {"tsize", "0"}}, OTHER_ADDRESS, ack(0)},
      {"ACK from another port of the client", {{"timeout", "30"}, {"tsize", "0"}}, OTHER_PORT, ack(0)},
      {"the client's ACK of another block", {{"timeout", "30"}, {"tsize", "0"}}, CLIENT, ack(7)},
      {"the client's short packet", {{"timeout", "30"}}, CLIENT, "\0\4"s},
      {"block 1 without options, the client's ACK of block 0", {}, CLIENT, ack(0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    since = last_event_id();
    RawClient c(own.port, LOOPBACK + 4);
    RawClient other(own.port, row.sender == OTHER_ADDRESS ? LOOPBACK + 5 : LOOPBACK + 4);
    Socket& stray = row.sender == CLIENT ? c.sock : other.sock;
    c.send(request("undionly.kpxe", row.options));
    Datagram first = c.next();
    int copies = 1;
    // Stray packets every 20 ms, for at most 20 times the budget.
    for (int i = 0; i < 500 && own.server.transfers() > 0; ++i) {
      stray.send_to(row.stray, first.from);
      while (auto d = c.maybe(20ms)) {
        EXPECT_EQ(d->data, first.data);
        ++copies;
      }
    }
    ASSERT_EQ(own.server.transfers(), 0u) << "still waiting";
    while (c.maybe(QUIET)) ++copies;
    EXPECT_EQ(copies, TFTP_SENDS);
    bool data = word(first.data, 0) == TFTP_DATA;
    EXPECT_EQ(lines(), data ? std::vector<std::string>{"127.0.0.5 afbrød overførslen af undionly.kpxe"}
                            : std::vector<std::string>{});
  }
}

// The first packet is sent again within the first-answer budget, sooner
// than the time-out asked for; once the client has answered, a packet is
// sent again only after that time-out.
TEST_F(TftpServerTest, FirstPacketResentWithinTheBudgetLaterOnesAfterTheTimeout) {
  std::string file = put("undionly.kpxe", 1000);
  OwnServer own(cfg, HASTY);
  RawClient c(own.port);
  c.send(request("undionly.kpxe", {{"timeout", "5"}}));
  Datagram oack = c.next();
  ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
  // Longer than the whole first-answer budget, shorter than one time-out.
  auto copy = c.maybe(1s);
  ASSERT_TRUE(copy) << "the OACK was not sent again within the budget";
  EXPECT_EQ(copy->data, oack.data);
  c.sock.send_to(ack(0), oack.from);
  Datagram d = c.next();
  while (d.data == oack.data) d = c.next();  // copies sent before the ACK came
  ASSERT_EQ(word(d.data, 2), 1);
  EXPECT_EQ(c.maybe(1s), std::nullopt);
  c.sock.send_to(ack(1), d.from);
  Datagram second = c.next();
  EXPECT_EQ(word(second.data, 2), 2);
  c.sock.send_to(ack(2), d.from);
  EXPECT_TRUE(eventually([&] { return own.server.transfers() == 0; }, ARRIVES));
}

// A stop (a restart of DHCP and TFTP, when a setting is saved) frees the
// server port at once, while a transfer under way goes on from its own port
// to its end.
TEST_F(TftpServerTest, StopFreesThePortWhileATransferGoesOn) {
  std::string file = put("undionly.kpxe", 2000);
  RawClient c(port);
  c.send(request("undionly.kpxe", {{"timeout", "30"}}));
  Datagram oack = c.next();
  ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
  ASSERT_EQ(server.transfers(), 1u);
  ASSERT_TRUE(stops_in_time(server));
  EXPECT_EQ(server.status(), "stoppet");
  EXPECT_NO_THROW(Socket::bind_udp({LOOPBACK, port}));
  server.start();
  EXPECT_EQ(server.status(), "aktiv på 127.0.0.1:" + std::to_string(port));

  std::string got;
  c.sock.send_to(ack(0), oack.from);
  for (uint16_t block = 1;; ++block) {
    Datagram d = c.next();
    while (block == 1 && d.data == oack.data) d = c.next();  // copies sent before the ACK came
    ASSERT_EQ(d.from, oack.from);
    ASSERT_EQ(d.data.substr(0, 4), be16(TFTP_DATA) + be16(block));
    got += d.data.substr(4);
    c.sock.send_to(ack(block), d.from);
    if (d.data.size() - 4 < 512) break;
  }
  EXPECT_EQ(got, file);
  ASSERT_TRUE(idle());
  EXPECT_EQ(lines(), (std::vector<std::string>{"aktiv på 127.0.0.1:" + std::to_string(port),
                                               "sendte undionly.kpxe (1 KB) til 127.0.0.1"}));
}

// The end of the server (the program's shutdown) ends a transfer that a
// stop left under way, without a packet or a log line, before the server's
// state goes.
TEST(TftpShutdown, DestroyingTheServerEndsTransfersUnderWay) {
  TempDir dir;
  Config cfg(dir / "data");
  cfg.update({{"server_ip", "127.0.0.1"}});
  write_file(cfg.bin_dir / "undionly.kpxe", pattern(2000));
  const uint16_t port = free_udp_port();
  // No copy of the OACK is due while the test runs: what comes after it
  // would be the shutdown's doing.
  auto server = std::make_unique<TftpServer>(cfg, port, PATIENT);
  server->start();
  ASSERT_EQ(server->status(), "aktiv på 127.0.0.1:" + std::to_string(port));
  int64_t since = last_event_id();
  RawClient c(port);
  c.send(request("undionly.kpxe", {{"timeout", "30"}}));
  Datagram oack = c.next();
  ASSERT_EQ(word(oack.data, 0), TFTP_OACK);
  server->stop();
  ASSERT_EQ(server->transfers(), 1u);
  auto gone = std::async(std::launch::async, [&] { server.reset(); });
  // Far within the transfer's own five 30-second time-outs.
  ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(c.maybe(QUIET), std::nullopt);
  EXPECT_EQ(logged("TFTP", since), std::vector<std::string>{});
}

TEST(TftpStatus, Lifecycle) {
  TempDir dir;
  Config cfg(dir / "data");
  cfg.update({{"server_ip", "127.0.0.1"}});
  uint16_t port = free_udp_port();
  TftpServer server(cfg, port);
  EXPECT_EQ(server.status(), "stoppet");
  int64_t since = last_event_id();

  Socket holder = Socket::bind_udp({LOOPBACK, port});
  server.start();
  std::string p = std::to_string(port);
  EXPECT_EQ(server.status(), "fejl (port " + p + ": Address already in use)");
  server.stop();
  EXPECT_EQ(server.status(), "stoppet");
  holder.close();

  // An address this computer does not have.
  cfg.update({{"server_ip", "198.18.0.1"}});
  server.start();
  EXPECT_EQ(server.status(), "fejl (port " + p + ": Cannot assign requested address)");
  server.stop();

  // A restart reads the address afresh.
  cfg.update({{"server_ip", "127.0.0.1"}});
  server.start();
  EXPECT_EQ(server.status(), "aktiv på 127.0.0.1:" + p);
  server.start();  // a second start changes nothing
  EXPECT_EQ(server.status(), "aktiv på 127.0.0.1:" + p);
  server.stop();
  EXPECT_EQ(server.status(), "stoppet");

  // A guess that found no network: nothing bound, and the status says what
  // to do.
  cfg.update({{"server_ip", ""}});
  cfg.set_guess([] { return "127.0.0.1"; });
  cfg.renew_guess();
  server.start();
  const std::string reason =
      "fandt ingen netværksadresse, kun 127.0.0.1 – vælg serverens adresse under Indstillinger → Netværk og "
      "DHCP";
  EXPECT_EQ(server.status(), "fejl (" + reason + ")");
  EXPECT_NO_THROW(Socket::bind_udp({LOOPBACK, port}));
  server.stop();

  EXPECT_EQ(logged("TFTP", since),
            (std::vector<std::string>{
                "kunne ikke åbne port " + p + " på 127.0.0.1: Address already in use",
                "kunne ikke åbne port " + p + " på 198.18.0.1: Cannot assign requested address",
                "aktiv på 127.0.0.1:" + p,
                "kan ikke starte: " + reason,
            }));
}

// ---- real clients

TEST_F(TftpServerTest, RealClientsFetchTheFiles) {
  const std::string p = std::to_string(port);
  const std::string url = "tftp://127.0.0.1:" + p + "/";
  // 204877 bytes: 400 full blocks and 77 bytes at 512, or 139 full blocks and 825 bytes at 1468.
  std::string big = put("ipxe.efi", 200 * 1024 + 77);
  std::string shim = put("sb/snponly-shim.efi", 3000);
  struct Row {
    const char* tool;
    std::vector<std::string> argv;  // the output file is appended or placed by the row
    // Points at one of the two strings above, which outlive the table.
    const std::string* want;
  };
  fs::path out = dir / "out.bin";
  const std::string o = out.string();
  // The rows cover a plain request, the smallest and largest block size, and a path with a
  // directory in front of sb, which the server drops.
  const Row rows[] = {
      {"curl", {"curl", "-sS", "-o", o, url + "ipxe.efi"}, &big},
      {"curl", {"curl", "-sS", "--tftp-blksize", "1468", "-o", o, url + "ipxe.efi"}, &big},
      {"curl", {"curl", "-sS", "--tftp-blksize", "8", "-o", o, url + "sb/snponly-shim.efi"}, &shim},
      {"curl", {"curl", "-sS", "--tftp-no-options", "-o", o, url + "ipxe.efi"}, &big},
      {"atftp", {"atftp", "-g", "-r", "ipxe.efi", "-l", o, "127.0.0.1", p}, &big},
      {"atftp",
       {"atftp", "--option", "blksize 1468", "--option", "tsize 0", "-g", "-r", "ipxe.efi", "-l", o,
        "127.0.0.1", p},
       &big},
      {"atftp",
       {"atftp", "--option", "blksize 1468", "-g", "-r", "ipxe/sb/snponly-shim.efi", "-l", o, "127.0.0.1", p},
       &shim},
  };
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.argv) line += a + " ";
    SCOPED_TRACE(line);
    // A missing tool fails the test instead of skipping the row, so a gap in the setup is noticed.
    ASSERT_TRUE(have_tool(row.tool)) << row.tool << " is not installed (scripts/deps)";
    // Otherwise a client that wrote nothing could pass on the file left by the row before.
    fs::remove(out);
    auto r = run(row.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), *row.want);
  }
  ASSERT_TRUE(idle());
  size_t sent = 0;
  // Adds 1 for a line that begins with "sendte "; rfind with position 0 looks at the start alone.
  // One such line is due for each of the seven rows.
  for (const auto& l : lines()) sent += l.rfind("sendte ", 0) == 0;
  EXPECT_EQ(sent, std::size(rows));

  // A missing file: curl's own code for the TFTP "file not found" error.
  EXPECT_EQ(run({"curl", "-sS", "-o", o, url + "missing.efi"}).status, 68);
}

}  // namespace

// Eight addresses (one laptop with eight addresses will do) each ask for as
// many transfers as one address may hold, acknowledge the OACK, and then
// only repeat that acknowledgement now and then from the transfer's own
// peer port. Every packet from the peer starts the wait anew, and answered
// transfers are never given up, so the 64 places are held for as long as
// the repeats go on: a real client asking long after five time-outs is
// refused all the same.
TEST_F(TftpServerTest, AnsweredTransfersThatStallDoNotHoldEveryPlaceForEver) {
  std::string file = put("undionly.kpxe", 3000);
  struct Stalled {
    std::unique_ptr<RawClient> client;
    std::vector<Endpoint> transfers;
  };
  std::vector<Stalled> stalled;
  for (size_t a = 0; a < MAX_TRANSFERS / MAX_TRANSFERS_PER_CLIENT; ++a) {
    Stalled s{std::make_unique<RawClient>(port, LOOPBACK + 767 + Ipv4(a)), {}};
    for (size_t i = 0; i < MAX_TRANSFERS_PER_CLIENT; ++i)
      s.client->send(request("undionly.kpxe", {{"timeout", "1"}, {"tsize", "0"}}));
    std::set<uint16_t> seen;
    while (seen.size() < MAX_TRANSFERS_PER_CLIENT) {
      Datagram d = s.client->next();
      if (word(d.data, 0) == TFTP_OACK && seen.insert(d.from.port).second) {
        s.transfers.push_back(d.from);
        s.client->sock.send_to(ack(0), d.from);
      }
    }
    stalled.push_back(std::move(s));
  }
  // Seven seconds of repeats, 300 ms apart: more than five one-second
  // time-outs, after which an honest server would have given up on them.
  for (int round = 0; round < 24; ++round) {
    for (auto& s : stalled) {
      for (const auto& t : s.transfers) s.client->sock.send_to(ack(0), t);
      while (s.client->maybe(std::chrono::milliseconds(0))) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  RawClient real(port, LOOPBACK + 1);
  real.send(request("undionly.kpxe"));
  Datagram d = real.next();
  EXPECT_EQ(word(d.data, 0), TFTP_DATA) << "refused: " << d.data.substr(4);
}

// Read requests for a file that does not exist, one after another from one
// address (or any forged ones): each gets its ERROR 1 and a log line of its
// own, so a few hundred packets push every other event out of the ring the
// web interface shows. Such lines are held back with a count, like the
// refusals for being busy.
TEST_F(TftpServerTest, RequestsForUnknownFilesDoNotFloodTheLog) {
  RawClient c(port, LOOPBACK + 3);
  for (int i = 0; i < 450; ++i) {
    c.send(request("nope" + std::to_string(i)));
    Datagram d = c.next();
    ASSERT_EQ(word(d.data, 0), TFTP_ERROR);
  }
  ASSERT_TRUE(idle());
  EXPECT_LE(lines().size(), 10u) << "450 requests, " << lines().size() << " lines";
}

// Forged read requests without options, never answered: each transfer sends
// block 1 until its first-answer budget is spent and then logs that its
// client broke the transfer off. 64 such datagrams per budget (five seconds
// in the program, about 13 a second) add a line each and push every other
// event out of the ring the web interface shows.
TEST_F(TftpServerTest, NeverAnsweredTransfersDoNotFloodTheLog) {
  put("undionly.kpxe", 2000);
  OwnServer own(cfg, HASTY);
  since = last_event_id();
  for (int batch = 0; batch < 7; ++batch) {
    std::vector<std::unique_ptr<RawClient>> forged;
    for (int i = 0; i < 64; ++i) {
      forged.push_back(std::make_unique<RawClient>(own.port, LOOPBACK + 2047 + Ipv4(i)));
      forged.back()->send(request("undionly.kpxe"));
    }
    ASSERT_TRUE(eventually([&] { return own.server.transfers() == 0; }));
  }
  EXPECT_LE(lines().size(), 20u) << "448 forged requests, " << lines().size() << " lines";
}
