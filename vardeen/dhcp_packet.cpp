/*
 * Turns a DHCP datagram into a Packet and writes the reply to one. The constructor copies the
 * fixed fields out by offset and gathers the options into opts, and the accessors answer from
 * those copies without going back to raw. build carries the client's fields over into a
 * zero-filled header of fixed length, then appends options behind it, so the header has to be
 * complete before the first option is written.
 */
#include "dhcp_packet.h"

#include <algorithm>

#include "bytes.h"
#include "errors.h"
#include "ipv4.h"

namespace vardeen::dhcp {

namespace {

struct ArchName {
  uint16_t arch;
  const char* name;
};
constexpr ArchName ARCH_NAMES[] = {
    {0, "BIOS"},           {6, "UEFI x86"},       {7, "UEFI x64"},
    {9, "UEFI x64"},       {10, "UEFI ARM32"},    {11, "UEFI ARM64"},
    {15, "UEFI x86 HTTP"}, {16, "UEFI x64 HTTP"}, {19, "UEFI ARM64 HTTP"},
};

// Offsets of the fixed fields.
constexpr size_t OP = 0, HTYPE = 1, HLEN = 2, XID = 4, FLAGS = 10, CIADDR = 12, YIADDR = 16, SIADDR = 20,
                 GIADDR = 24, CHADDR = 28, SNAME = 44, FILE = 108;
constexpr size_t CHADDR_SIZE = 16, SNAME_SIZE = 64;

Ipv4 address_or_fail(const std::string& text) {
  auto a = parse_ipv4(text);
  if (!a) throw Error("ikke en IPv4-adresse: \"" + text + "\"");
  return *a;
}

// Copies at most `width` bytes of `bytes` to `off`: a field never spills
// into the next one, whatever the request's strings hold.
void put(std::string& out, size_t off, std::string_view bytes, size_t width) {
  out.replace(off, std::min(bytes.size(), width), bytes.substr(0, width));
}

void put_option(std::string& out, uint8_t code, std::string_view value) {
  // An empty value is written once, with length 0.
  do {
    // A value of 300 bytes goes out as pieces of 255 and 45; one of exactly 255 is a single piece,
    // as the loop tests what is left after the cut.
    std::string_view piece = value.substr(0, OPTION_PIECE);
    out += char(code);
    out += char(piece.size());
    out += piece;
    value.remove_prefix(piece.size());
  } while (!value.empty());
}

}  // namespace

std::string arch_name(uint16_t arch) {
  for (const auto& a : ARCH_NAMES)
    if (a.arch == arch) return a.name;
  return std::to_string(arch);
}

Packet::Packet(std::string data) : raw(std::move(data)) {
  // The view is over the member, since data has already been moved from.
  ByteView v(raw);
  if (!v.has(0, HEADER_SIZE) || v.str(MAGIC_OFFSET, MAGIC.size()) != MAGIC)
    throw MalformedError("ikke en DHCP-pakke");
  op = v.u8(OP);
  htype = v.u8(HTYPE);
  hlen = v.u8(HLEN);
  xid = v.str(XID, 4);
  flags = v.be16(FLAGS);
  ciaddr = v.str(CIADDR, 4);
  giaddr = v.str(GIADDR, 4);
  chaddr = v.str(CHADDR, CHADDR_SIZE);

  size_t pos = HEADER_SIZE;
  while (pos < v.size()) {
    uint8_t code = v.u8(pos);
    if (code == opt::END) break;
    if (code == opt::PAD) {
      ++pos;
      continue;
    }
    if (!v.has(pos + 1, 1)) break;  // a code without its length byte
    size_t n = v.u8(pos + 1);
    size_t start = pos + 2;  // <= size, as the length byte was inside
    // An option of length 0 still gets an entry here, so option() tells an empty value from an
    // absent one.
    opts[code] += v.str(start, std::min(n, v.size() - start));
    // For a value cut short this lands past the end, which stops the loop.
    pos = start + n;
  }
}

// The pointer leads into opts, so it is good only while the packet lives and that entry stays.
const std::string* Packet::option(uint8_t code) const {
  auto it = opts.find(code);
  return it == opts.end() ? nullptr : &it->second;
}

std::string Packet::mac() const {
  size_t n = std::min<size_t>(hlen, CHADDR_SIZE);
  if (n == 0) n = 6;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n && i < chaddr.size(); ++i) {
    if (i) out += ':';
    uint8_t b = uint8_t(chaddr[i]);
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

uint8_t Packet::msgtype() const {
  const std::string* o = option(opt::MESSAGE_TYPE);
  return o && !o->empty() ? uint8_t((*o)[0]) : 0;
}

std::string Packet::vendor() const {
  const std::string* o = option(opt::VENDOR_CLASS);
  return o ? *o : std::string();
}

bool Packet::is_pxe() const {
  const std::string* o = option(opt::VENDOR_CLASS);
  return o && (o->starts_with("PXEClient") || o->starts_with("HTTPClient"));
}

bool Packet::is_ipxe() const {
  const std::string* user = option(opt::USER_CLASS);
  // For option 175 presence alone counts, even with an empty value.
  return (user && user->starts_with("iPXE")) || option(opt::IPXE_ENCAP);
}

uint16_t Packet::arch() const {
  const std::string* o = option(opt::CLIENT_ARCH);
  // 0 is also the code for BIOS, so a client that sends no architecture is treated as one.
  if (!o || o->size() < 2) return 0;
  // High byte first: 00 07 gives 7, "UEFI x64". The inner casts keep a byte of 0x80 or more from
  // being sign-extended where char is signed.
  return uint16_t(uint8_t((*o)[0]) << 8 | uint8_t((*o)[1]));
}

const std::string* Packet::machine_id() const {
  const std::string* o = option(opt::CLIENT_MACHINE_ID);
  if (!o || o->size() != MACHINE_ID_SIZE || uint8_t((*o)[0]) != MACHINE_ID_GUID) return nullptr;
  return o;
}

std::string build(const Packet& req, uint8_t msgtype, const std::string& server_ip, const std::string& yiaddr,
                  const std::string& bootfile, const Options& options) {
  // Both addresses are parsed before any output; the server's is needed even without a boot file,
  // for option 54.
  Ipv4 server = address_or_fail(server_ip);
  Ipv4 client = address_or_fail(yiaddr);

  std::string out(HEADER_SIZE, '\0');
  out[OP] = 2;
  out[HTYPE] = char(req.htype);
  out[HLEN] = char(req.hlen);
  put(out, XID, req.xid, 4);
  out[FLAGS] = char(req.flags >> 8);
  out[FLAGS + 1] = char(req.flags);
  put(out, CIADDR, req.ciaddr, 4);
  put(out, YIADDR, ipv4_bytes(client), 4);
  put(out, GIADDR, req.giaddr, 4);
  put(out, CHADDR, req.chaddr, CHADDR_SIZE);
  if (!bootfile.empty()) {
    put(out, SIADDR, ipv4_bytes(server), 4);
    // One byte less than the field, so a zero always ends the name.
    put(out, SNAME, server_ip, SNAME_SIZE - 1);
    put(out, FILE, bootfile, FILE_FIELD_MAX);
  }
  put(out, MAGIC_OFFSET, MAGIC, MAGIC.size());

  put_option(out, opt::MESSAGE_TYPE, std::string(1, char(msgtype)));
  put_option(out, opt::SERVER_ID, ipv4_bytes(server));
  for (const auto& [code, value] : options)
    if (value) put_option(out, code, *value);
  out += char(opt::END);
  // The fill follows the end mark. With no extra options the reply is 240 + 3 + 6 + 1 = 250 bytes,
  // so 50 zeros are added; a longer reply is left as it is.
  if (out.size() < MIN_REPLY_SIZE) out.resize(MIN_REPLY_SIZE, '\0');
  return out;
}

}  // namespace vardeen::dhcp
