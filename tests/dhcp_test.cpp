#include "dhcp.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dhcp_packet.h"
#include "dhcp_support.h"
#include "errors.h"
#include "ipv4.h"
#include "log_support.h"
#include "platform/socket.h"
#include "support.h"

using namespace vardeen;
using namespace vardeen::dhcp;
using namespace dhcp_support;
using namespace std::chrono_literals;
using testing_support::last_event_id;
using testing_support::logged;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Bound for what should arrive at once on loopback: only a hang reaches it.
constexpr std::chrono::milliseconds ARRIVES = 10s;
// A wait that is expected to pass with nothing.
constexpr std::chrono::milliseconds QUIET = 50ms;

const std::string MAC_TEXT = "52:54:00:12:34:56";
const std::string SERVER = "198.18.50.100";
const std::string BASE = "http://198.18.50.100:8080";
// A client machine identifier as PXE firmware sends it: type 0, a GUID.
const std::string GUID_ID =
    std::string(1, '\0') + "\x12\x34\x56\x78\x9a\xbc\xde\xf0\x0f\xed\xcb\xa9\x87\x65\x43\x21";

// ---- the codec

TEST(DhcpPacket, ReadsTheFixedFields) {
  // The size checked at the end adds up as 240 bytes of header and cookie, 3 bytes for option 53
  // (code, length, value) and 1 end mark: 244.
  Packet p(header(1, 6) + opt_bytes(opt::MESSAGE_TYPE, "\x03") + "\xff");
  EXPECT_EQ(p.op, 1);
  EXPECT_EQ(p.htype, 1);
  EXPECT_EQ(p.hlen, 6);
  EXPECT_EQ(p.xid, "\xde\xad\xbe\xef");
  EXPECT_EQ(p.flags, 0x8000);
  EXPECT_EQ(p.ciaddr, addr("198.18.1.12"));
  EXPECT_EQ(p.giaddr, addr("198.18.1.24"));
  // chaddr is the whole 16-byte field, so a 6-byte address is followed by 10 zero bytes. Only
  // mac() cuts it down to hlen.
  EXPECT_EQ(p.chaddr, MAC + std::string(10, '\0'));
  EXPECT_EQ(p.mac(), MAC_TEXT);
  EXPECT_EQ(p.msgtype(), REQUEST);
  EXPECT_EQ(p.raw.size(), 244u);
}

TEST(DhcpPacket, RefusesWhatIsNotADhcpMessage) {
  // 240 bytes of header and 60 zeros give the usual length of 300, and only the last byte of the
  // cookie is changed. The length is therefore fine and the cookie alone has to cause the refusal.
  std::string bad_cookie = header() + std::string(60, '\0');
  bad_cookie[239] = 0x64;
  // 239 bytes is one short of header plus cookie. The last row is 236 + 1 + 4 = 241 bytes, long
  // enough to parse, so it shows that the cookie is looked for at offset 236 and not searched for.
  const std::pair<const char*, std::string> rows[] = {
      {"empty", ""},
      {"239 bytes", header().substr(0, 239)},
      {"300 bytes, cookie wrong", bad_cookie},
      {"cookie one byte late", header().substr(0, 236) + std::string(1, '\0') + std::string(MAGIC)},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    try {
      Packet p(bytes);
      // Reached only when the constructor did not throw. The failure is recorded without an
      // exception, so the handler below does not see it; the try block is there because the
      // message text is checked too.
      ADD_FAILURE() << "parsed";
    } catch (const MalformedError& e) {
      EXPECT_STREQ(e.what(), "ikke en DHCP-pakke");
    }
  }
}

TEST(DhcpPacket, OptionsAndWhatTheyMean) {
  struct Row {
    const char* name;
    std::string options;  // the bytes after the cookie
    std::map<uint8_t, std::string> opts;
    // The defaults from here on are what a packet reports when the option is missing or unusable.
    // A one-byte option 93 stays in opts but gives architecture 0, and an empty option 53 gives
    // message type 0.
    uint8_t msgtype = 0;
    uint16_t arch = 0;
    bool pxe = false;
    bool ipxe = false;
  };
  // Many rows have no end mark, so parsing must also stop where the datagram does. In the row cut
  // short, code 0x3c (60) announces 10 bytes and 4 follow: the value becomes those 4, and nothing
  // is read past the end.
  const Row rows[] = {
      {"no options at all", "", {}},
      {"pad bytes between options are skipped",
       std::string("\0\0", 2) + opt_bytes(53, "\x01") + std::string("\0", 1) + opt_bytes(60, "PXEClient") +
           "\xff",
       {{53, "\x01"}, {60, "PXEClient"}},
       DISCOVER,
       0,
       true},
      {"options after the end mark are ignored",
       opt_bytes(53, "\x03") + "\xff" + opt_bytes(60, "PXEClient"),
       {{53, "\x03"}},
       REQUEST},
      {"a datagram that ends after a code byte keeps the options before it",
       opt_bytes(53, "\x01") + "\x3c",
       {{53, "\x01"}},
       DISCOVER},
      {"a value cut short keeps the bytes that are there",
       opt_bytes(53, "\x01") + "\x3c\x0aPXEC",
       {{53, "\x01"}, {60, "PXEC"}},
       DISCOVER},
      {"a value cut to nothing is there, empty", std::string("\x3c\x05", 2), {{60, ""}}},
      {"a vendor class in two options is one",
       opt_bytes(60, "PXE") + opt_bytes(60, "Client:Arch:00007"),
       {{60, "PXEClient:Arch:00007"}},
       0,
       0,
       true},
      {"HTTP boot vendor class",
       opt_bytes(60, "HTTPClient:Arch:00016") + opt_bytes(93, be16(16)),
       {{60, "HTTPClient:Arch:00016"}, {93, be16(16)}},
       0,
       16,
       true},
      {"vendor class in other case is not PXE", opt_bytes(60, "pxeclient"), {{60, "pxeclient"}}},
      {"vendor class that only contains the word", opt_bytes(60, "xPXEClient"), {{60, "xPXEClient"}}},
      {"option 93 of one byte", opt_bytes(93, "\x07"), {{93, "\x07"}}},
      {"option 93 with two architectures gives the first",
       opt_bytes(93, be16(7) + be16(0)),
       {{93, be16(7) + be16(0)}},
       0,
       7},
      {"option 175 of length 0 is iPXE", opt_bytes(175, ""), {{175, ""}}, 0, 0, false, true},
      {"option 77 beginning with iPXE", opt_bytes(77, "iPXE-1.21"), {{77, "iPXE-1.21"}}, 0, 0, false, true},
      {"option 77 of another firmware", opt_bytes(77, "Acme"), {{77, "Acme"}}},
      {"BIOS iPXE ROM as QEMU runs it",
       opt_bytes(53, "\x01") + opt_bytes(60, PXE_BIOS) + opt_bytes(77, "iPXE") +
           opt_bytes(175, "\x13\x01\x01"),
       {{53, "\x01"}, {60, PXE_BIOS}, {77, "iPXE"}, {175, "\x13\x01\x01"}},
       DISCOVER,
       0,
       true,
       true},
      {"option 53 empty", opt_bytes(53, ""), {{53, ""}}},
      {"code 255 inside a value is data", opt_bytes(61, "\xff\xff"), {{61, "\xff\xff"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Packet p(header() + row.options);
    EXPECT_EQ(p.opts, row.opts);
    EXPECT_EQ(p.msgtype(), row.msgtype);
    EXPECT_EQ(p.arch(), row.arch);
    EXPECT_EQ(p.is_pxe(), row.pxe);
    EXPECT_EQ(p.is_ipxe(), row.ipxe);
    // vendor() gives an empty string when option 60 is missing, so callers need not look for the
    // option first.
    EXPECT_EQ(p.vendor(), row.opts.contains(60) ? row.opts.at(60) : "");
  }
}

TEST(DhcpPacket, MacTakesHlenBytes) {
  // Longer than the 16-byte hardware address field, and header() copies only the first 16 bytes.
  // The server name field starts right after them, so a mac() that trusted hlen 20 or 255 would
  // run into other data.
  const std::string twenty =
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14";
  struct Row {
    uint8_t hlen;
    const char* mac;
  };
  // A length of 0 is read as 6, the Ethernet size, and anything above 16 is held to 16. Values
  // between are taken as they are, so hlen 1 gives a single byte.
  const Row rows[] = {
      {0, "01:02:03:04:05:06"},
      {1, "01"},
      {6, "01:02:03:04:05:06"},
      {16, "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10"},
      {20, "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10"},
      {255, "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hlen);
    EXPECT_EQ(Packet(header(1, row.hlen, twenty)).mac(), row.mac);
  }
  // Hex digits come out in lower case and small bytes keep their leading zero. Both matter because
  // this text is compared as a lease key: "0" for "00" would be another client.
  EXPECT_EQ(Packet(header(1, 6, std::string("\xAB\xcd\xEF\x00\x01\xff", 6))).mac(), "ab:cd:ef:00:01:ff");
}

TEST(DhcpPacket, ArchitectureNames) {
  // Codes 7 and 9 share one name. A code without a name is shown as its decimal number, which is
  // how a client with architecture 25 appears as "(25)" in the log.
  const std::pair<uint16_t, const char*> rows[] = {
      {0, "BIOS"},
      {6, "UEFI x86"},
      {7, "UEFI x64"},
      {9, "UEFI x64"},
      {10, "UEFI ARM32"},
      {11, "UEFI ARM64"},
      {15, "UEFI x86 HTTP"},
      {16, "UEFI x64 HTTP"},
      {19, "UEFI ARM64 HTTP"},
      {25, "25"},
      {65535, "65535"},
      {1, "1"},
  };
  for (const auto& [arch, name] : rows) EXPECT_EQ(arch_name(arch), name) << arch;
}

TEST(DhcpBuild, ReplyWithoutOptions) {
  Packet req(header() + opt_bytes(53, "\x01") + "\xff");
  // No boot file, client address or options are passed, so what the reply holds beyond the message
  // type and server address comes from the request or is zero.
  std::string r = build(req, OFFER, "198.18.0.1");
  // Fatal on purpose: the checks below slice the reply at fixed offsets, and substr() throws when
  // the offset lies past the end.
  ASSERT_EQ(r.size(), MIN_REPLY_SIZE);
  EXPECT_EQ(r[0], 2);
  EXPECT_EQ(r.substr(1, 2), "\x01\x06");
  EXPECT_EQ(r[3], 0);  // hops
  EXPECT_EQ(r.substr(4, 4), "\xde\xad\xbe\xef");
  EXPECT_EQ(r.substr(8, 2), std::string(2, '\0'));  // secs
  EXPECT_EQ(r.substr(10, 2), std::string("\x80\x00", 2));
  // ciaddr, giaddr, xid, flags and chaddr are copied from the request. Its hops, secs, yiaddr and
  // siaddr are not, and header() fills those with non-zero values so that a copy by mistake would
  // show.
  EXPECT_EQ(r.substr(12, 4), addr("198.18.1.12"));
  EXPECT_EQ(r.substr(16, 4), addr("0.0.0.0"));
  EXPECT_EQ(r.substr(20, 4), addr("0.0.0.0"));  // no boot file: no siaddr
  EXPECT_EQ(r.substr(24, 4), addr("198.18.1.24"));
  EXPECT_EQ(r.substr(28, 16), MAC + std::string(10, '\0'));
  EXPECT_EQ(r.substr(44, 192), std::string(192, '\0'));  // sname and file
  EXPECT_EQ(r.substr(236, 4), MAGIC);
  EXPECT_EQ(option_list(r),
            (std::vector<std::pair<uint8_t, std::string>>{{53, "\x02"}, {54, addr("198.18.0.1")}}));
  size_t end = options_end(r);
  // 240 bytes of header and cookie, 3 for the message type, 6 for the server address and 1 end
  // mark make 250. The other 50 bytes up to the minimum size are zeros.
  EXPECT_EQ(end, 250u);
  EXPECT_EQ(r.substr(end), std::string(MIN_REPLY_SIZE - end, '\0'));
}

TEST(DhcpBuild, BootFileFillsSiaddrSnameAndFile) {
  Packet req(header());
  // 4 bytes of "dir/" and 196 more. The file field has 128 bytes and keeps the last one as a
  // terminating zero, so 127 bytes of the name fit.
  const std::string long_name = "dir/" + std::string(196, 'x');  // 200 bytes
  struct Row {
    const char* name;
    std::string bootfile;
    std::string file_field;  // bytes 108.. up to the first zero
  };
  const Row rows[] = {
      {"short", "undionly.kpxe", "undionly.kpxe"},
      {"200 bytes cut to 127", long_name, long_name.substr(0, 127)},
      {"UTF-8 kept as bytes", "bøj.efi", "bøj.efi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The boot file is passed twice because the two places are filled separately: the argument
    // goes into the fixed file field, where it may be cut, and the option list carries it at full
    // length.
    std::string r =
        build(req, ACK, "198.18.0.1", "198.18.0.7", row.bootfile, {{opt::BOOTFILE, row.bootfile}});
    EXPECT_EQ(r.substr(16, 4), addr("198.18.0.7"));
    EXPECT_EQ(r.substr(20, 4), addr("198.18.0.1"));
    // The server name field holds the server's address as text: 10 characters and 54 zeros fill
    // its 64 bytes.
    EXPECT_EQ(r.substr(44, 64), "198.18.0.1" + std::string(54, '\0'));
    EXPECT_EQ(r.substr(108, 128), row.file_field + std::string(128 - row.file_field.size(), '\0'));
    // The option carries the whole name.
    EXPECT_EQ(Packet(r).opts.at(opt::BOOTFILE), row.bootfile);
  }
}

TEST(DhcpBuild, OptionsInOrderSplitAndLeftOut) {
  Packet req(header());
  // An option's length is one byte, so a value above 255 bytes has to be written as several
  // options with the same code. This one needs two, of 255 and 45 bytes.
  const std::string v300(300, 'v');
  struct Row {
    const char* name;
    Options options;
    std::vector<std::pair<uint8_t, std::string>> written;  // after 53 and 54
  };
  // 510 bytes is the edge case: 300 + 210 gives two pieces of 255 and must not add an empty third.
  // An empty value and a missing one differ: the first is written with length 0, the second is not
  // written at all.
  const Row rows[] = {
      {"in the given order",
       {{67, "b"}, {60, "PXEClient"}, {1, "m"}},
       {{67, "b"}, {60, "PXEClient"}, {1, "m"}}},
      {"300 bytes become 255 and 45", {{67, v300}}, {{67, v300.substr(0, 255)}, {67, v300.substr(255)}}},
      {"255 bytes stay one option", {{67, v300.substr(0, 255)}}, {{67, v300.substr(0, 255)}}},
      {"510 bytes become two full pieces",
       {{67, v300 + v300.substr(0, 210)}},
       {{67, v300.substr(0, 255)}, {67, v300.substr(255) + v300.substr(0, 210)}}},
      {"an empty value is written once with length 0", {{43, ""}}, {{43, ""}}},
      {"an entry without a value is left out",
       {{97, std::nullopt}, {66, "s"}, {43, std::nullopt}},
       {{66, "s"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string r = build(req, OFFER, "198.18.0.1", "0.0.0.0", "", row.options);
    auto list = option_list(r);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], (std::pair<uint8_t, std::string>{53, "\x02"}));
    EXPECT_EQ(list[1], (std::pair<uint8_t, std::string>{54, addr("198.18.0.1")}));
    // Dropping the first two entries relies on the size assertion above. They are the message type
    // and the server address, which build() writes itself before the caller's options.
    EXPECT_EQ(std::vector(list.begin() + 2, list.end()), row.written);
    // A message past 300 bytes ends at its end mark, unpadded.
    EXPECT_EQ(r.size(), std::max(options_end(r), MIN_REPLY_SIZE));
  }
  // Read back, the pieces are one value again.
  EXPECT_EQ(Packet(build(req, OFFER, "198.18.0.1", "0.0.0.0", "", {{67, v300 + v300}})).opts.at(67),
            v300 + v300);
}

// The shapes of option 97 a client may send, and whether each is the
// identifier PXE firmware sends (type 0 and a 16-byte GUID).
struct MachineIdRow {
  const char* name;
  std::string sent;  // the option's whole value, in one or more options
  bool taken;
};
std::vector<MachineIdRow> machine_id_rows() {
  const std::string guid = GUID_ID.substr(1);
  return {
      {"17 bytes, type 0", GUID_ID, true},
      {"16 bytes", GUID_ID.substr(0, 16), false},
      {"18 bytes", GUID_ID + "x", false},
      {"255 bytes", std::string(1, '\0') + std::string(254, 'g'), false},
      {"17 bytes, type 1", "\x01" + guid, false},
      {"empty", "", false},
      // Joined from 15 options: what once came back as a 4 KB reply.
      {"3825 bytes in 15 options", std::string(1, '\0') + std::string(15 * 255 - 1, 'g'), false},
  };
}

// option 97 of `value`, split into options of at most 255 bytes.
std::string machine_id_options(const std::string& value) {
  std::string out;
  size_t pos = 0;
  do {
    out += opt_bytes(opt::CLIENT_MACHINE_ID, value.substr(pos, OPTION_PIECE));
    pos += OPTION_PIECE;
  } while (pos < value.size());
  return out;
}

TEST(DhcpPacket, MachineIdOnlyOfTheGuidShape) {
  for (const auto& row : machine_id_rows()) {
    SCOPED_TRACE(row.name);
    Packet p(header() + machine_id_options(row.sent) + "\xff");
    ASSERT_NE(p.option(opt::CLIENT_MACHINE_ID), nullptr);
    EXPECT_EQ(*p.option(opt::CLIENT_MACHINE_ID), row.sent);  // kept raw
    if (row.taken) {
      ASSERT_NE(p.machine_id(), nullptr);
      EXPECT_EQ(*p.machine_id(), GUID_ID);
    } else {
      EXPECT_EQ(p.machine_id(), nullptr);
    }
  }
  EXPECT_EQ(Packet(header() + "\xff").machine_id(), nullptr);
}

TEST(DhcpBuild, AddressesMustBeIpv4) {
  Packet req(header());
  EXPECT_THROW(build(req, OFFER, "boot.local"), Error);
  EXPECT_THROW(build(req, OFFER, ""), Error);
  EXPECT_THROW(build(req, OFFER, "198.18.0.1", "198.18.0.256"), Error);
  try {
    build(req, OFFER, "198.18.0.1", "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ikke en IPv4-adresse: \"x\"");
  }
}

// The number becomes the last byte of the address, so clients stay distinct only for 0 to 255.
// Keep this in step with mac_text(), which writes the same address the way the server's lease keys
// and log lines show it.
std::string mac_of(int i) { return std::string("\x02\x00\x00\x00\x00", 5) + char(i); }
std::string mac_text(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:00:00:00:00:%02x", i);
  return buf;
}

// A settings store in a scratch directory, with the server's address set.
struct Settings {
  // Must be declared before cfg, which is built from its path. Members are destroyed in reverse
  // order, so the directory also outlives the configuration that uses it.
  TempDir dir;
  Config cfg{dir.path()};
  Settings() { cfg.update({{"server_ip", SERVER}}); }
};

// ---- boot file choice and PXE options

TEST(DhcpBootFile, ChoiceByClient) {
  struct Row {
    const char* name;
    // A row that sets only the architecture still sends the default vendor class, which says
    // Arch:00000. Such rows therefore also show that option 93 decides and not the number inside
    // the vendor text.
    Req req;
    bool secure_boot = true;
    // Name of a file to create before the choice is made; null creates none. The choice depends on
    // whether the file is there, not on what it holds.
    const char* shim_file = nullptr;  // under bin/sb
    const char* efi_binary = "snponly.efi";
    // The first value is the file or address sent to the client, the second the short name that
    // goes into the log. They differ for iPXE clients and HTTP boot, where the first is a full
    // URL.
    BootChoice want;
  };
  // The order of the choice shows in the rows: a client already running iPXE gets the menu even
  // with a shim present, then HTTP firmware gets a URL, then the architecture decides. The shim
  // must belong to the configured program: snponly.efi needs snponly-shim.efi, and ipxe-shim.efi
  // does not count. ARM32 and unknown architectures fall back to undionly.kpxe.
  const Row rows[] = {
      {"BIOS, no option 93", {}, true, nullptr, "snponly.efi", {"undionly.kpxe", "undionly.kpxe"}},
      {"iPXE by option 77",
       {.arch = 7, .user_class = "iPXE"},
       true,
       "snponly-shim.efi",
       "snponly.efi",
       {BASE + "/boot.ipxe", "iPXE-menu"}},
      {"iPXE by option 175",
       {.ipxe_175 = true},
       true,
       nullptr,
       "snponly.efi",
       {BASE + "/boot.ipxe", "iPXE-menu"}},
      {"UEFI ARM64 HTTP",
       {.vendor = "HTTPClient:Arch:00019", .arch = 19},
       true,
       nullptr,
       "snponly.efi",
       {BASE + "/bin/snponly-arm64.efi", "snponly-arm64.efi"}},
      {"UEFI x64 HTTP",
       {.vendor = "HTTPClient", .arch = 16},
       true,
       nullptr,
       "snponly.efi",
       {BASE + "/bin/snponly.efi", "snponly.efi"}},
      {"UEFI x86 HTTP with another program",
       {.vendor = "HTTPClient", .arch = 15},
       true,
       nullptr,
       "ipxe.efi",
       {BASE + "/bin/ipxe.efi", "ipxe.efi"}},
      {"UEFI x64, Secure Boot, shim there",
       {.arch = 7},
       true,
       "snponly-shim.efi",
       "snponly.efi",
       {"sb/snponly-shim.efi", "sb/snponly-shim.efi"}},
      {"UEFI x64 (9), Secure Boot, shim there",
       {.arch = 9},
       true,
       "snponly-shim.efi",
       "snponly.efi",
       {"sb/snponly-shim.efi", "sb/snponly-shim.efi"}},
      {"UEFI x64, Secure Boot, the shim of ipxe.efi",
       {.arch = 7},
       true,
       "ipxe-shim.efi",
       "ipxe.efi",
       {"sb/ipxe-shim.efi", "sb/ipxe-shim.efi"}},
      {"UEFI x64, Secure Boot, no shim",
       {.arch = 7},
       true,
       nullptr,
       "snponly.efi",
       {"snponly.efi", "snponly.efi"}},
      {"UEFI x64, Secure Boot, only another build's shim",
       {.arch = 7},
       true,
       "ipxe-shim.efi",
       "snponly.efi",
       {"snponly.efi", "snponly.efi"}},
      {"UEFI x64, Secure Boot off, shim there",
       {.arch = 7},
       false,
       "snponly-shim.efi",
       "snponly.efi",
       {"snponly.efi", "snponly.efi"}},
      {"UEFI x86 never gets the shim",
       {.arch = 6},
       true,
       "snponly-shim.efi",
       "snponly.efi",
       {"snponly.efi", "snponly.efi"}},
      {"UEFI ARM64", {.arch = 11}, true, nullptr, "snponly.efi", {"snponly-arm64.efi", "snponly-arm64.efi"}},
      {"UEFI ARM32", {.arch = 10}, true, nullptr, "snponly.efi", {"undionly.kpxe", "undionly.kpxe"}},
      {"unknown architecture",
       {.arch = 25},
       true,
       nullptr,
       "snponly.efi",
       {"undionly.kpxe", "undionly.kpxe"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store and directory for each row. With a shared one, a shim written for one row would
    // still be there for the rows that expect none.
    Settings s;
    s.cfg.update({{"secure_boot", row.secure_boot}, {"efi_binary", row.efi_binary}});
    if (row.shim_file) write_file(s.cfg.bin_dir / "sb" / row.shim_file, "shim");
    DhcpServer dhcp(s.cfg);
    EXPECT_EQ(dhcp.bootfile(packet(row.req)), row.want);
  }
}

TEST(DhcpBootFile, ShimThatIsADirectoryIsNotThere) {
  Settings s;
  // A check that only asks whether the path exists would accept this directory and offer a file
  // that cannot be sent.
  std::filesystem::create_directories(s.cfg.bin_dir / "sb" / "snponly-shim.efi");
  DhcpServer dhcp(s.cfg);
  EXPECT_EQ(dhcp.bootfile(packet({.arch = 7})).file, "snponly.efi");
}

TEST(DhcpPxeOptions, ByVendorClass) {
  Settings s;
  DhcpServer dhcp(s.cfg);
  const std::string control("\x06\x01\x08\xff", 4);
  struct Row {
    const char* name;
    Req req;
    Options want;
  };
  const Row rows[] = {
      {"PXE firmware",
       {.vendor = PXE_BIOS},
       {{60, "PXEClient"}, {97, std::nullopt}, {66, SERVER}, {67, "f"}, {43, control}}},
      {"PXE firmware with a machine id",
       {.vendor = "PXEClient", .machine_id = GUID_ID},
       {{60, "PXEClient"}, {97, GUID_ID}, {66, SERVER}, {67, "f"}, {43, control}}},
      {"PXE firmware with a machine id of another shape",
       {.vendor = "PXEClient", .machine_id = std::string("\0\x01\x02", 3)},
       {{60, "PXEClient"}, {97, std::nullopt}, {66, SERVER}, {67, "f"}, {43, control}}},
      {"HTTP boot",
       {.vendor = "HTTPClient:Arch:00016"},
       {{60, "HTTPClient"}, {97, std::nullopt}, {66, SERVER}, {67, "f"}, {43, std::nullopt}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dhcp.pxe_options(packet(row.req), "f"), row.want);
  }
}

// ---- handling datagrams, driven through handle() on loopback sockets

// The loopback interface, as a datagram that came in on it carries it.
Arrival on_loopback() { return {if_nametoindex("lo"), LOOPBACK}; }

// A DhcpServer with its sockets on loopback: the port the service sends
// from, the client port (bound to every interface, so broadcasts reach it,
// and once more on 127.0.0.1, where only unicast replies arrive) and a
// relay agent's port. Datagrams are handed to handle() as if they had come
// in on loopback.
class DhcpHandle : public ::testing::Test {
 protected:
  Settings s;
  Config& cfg = s.cfg;
  // The server's clock in seconds, moved by hand. Leases run out exactly when a test says so,
  // without waiting.
  int64_t now = 1'000'000;
  Socket out = Socket::bind_udp({LOOPBACK, 0}, {.broadcast = true});
  Socket client_any = Socket::bind_udp({ANY_ADDRESS, 0}, {.reuse_address = true});
  // Takes its port from client_any, so it must be declared after it. Both sockets allow address
  // reuse because otherwise the second bind to the same port would fail.
  Socket client_lo = Socket::bind_udp({LOOPBACK, client_any.local().port}, {.reuse_address = true});
  Socket relay = Socket::bind_udp({LOOPBACK, 0});
  Socket sender = Socket::bind_udp({LOOPBACK, 0});
  // The server and proxy numbers are never bound here; they only tell handle() which port a
  // datagram came in on. The client and relay ports are real, since replies are sent to them.
  DhcpPorts ports{
      .server = 1067, .proxy = 14011, .client = client_any.local().port, .relay = relay.local().port};
  // Read when server() first builds the server, so a test that wants a smaller limit must set it
  // before its first send.
  size_t max_leases = LEASES_MAX;
  std::unique_ptr<DhcpServer> dhcp;
  int64_t since = last_event_id();

  // Built on first use, so a test can change ports or max_leases beforehand. After dhcp.reset()
  // the next call makes a server without leases, which is how table rows start afresh. The clock
  // is read through the fixture, so a change to now reaches a server that already exists.
  DhcpServer& server() {
    if (!dhcp)
      dhcp = std::make_unique<DhcpServer>(
          cfg, ports, [this] { return now; }, max_leases);
    return *dhcp;
  }
  void send(const std::string& bytes, uint16_t port, Arrival arrival = on_loopback()) {
    // handle() runs on the test's own thread, so sending is over when send() returns and short
    // waits are enough. The source address is that of sender, which is where a reply sent straight
    // back arrives.
    server().handle(Datagram{bytes, sender.local(), arrival}, out, port);
  }
  void send(const Req& r, uint16_t port = 1067) { send(request(r), port); }

  // The reply waiting on `s`, parsed; nothing when none came.
  static std::optional<Packet> reply_on(Socket& s, std::chrono::milliseconds wait = ARRIVES) {
    auto d = s.receive_from(DHCP_DATAGRAM_MAX, wait);
    if (!d) return std::nullopt;
    return Packet(d->data);
  }
  // The broadcast reply to the client port; checks that nothing else came.
  std::optional<Packet> broadcast_reply() {
    // The only wait is here; the other sockets are polled with no wait afterwards, since a stray
    // reply would have arrived by then. The call takes one datagram off the queue, and when no
    // reply is expected it costs the full QUIET time.
    auto p = reply_on(client_any, QUIET);
    EXPECT_FALSE(reply_on(client_lo, std::chrono::milliseconds(0))) << "also unicast";
    EXPECT_FALSE(reply_on(relay, std::chrono::milliseconds(0))) << "also to the relay";
    EXPECT_FALSE(reply_on(sender, std::chrono::milliseconds(0))) << "also to the sender";
    return p;
  }
  std::vector<std::string> log_lines() { return logged("DHCP", since); }
  void full_mode(const std::string& start = "198.18.50.100", const std::string& end = "198.18.50.200") {
    cfg.update({{"dhcp_mode", "full"}, {"pool_start", start}, {"pool_end", end}});
  }
};

TEST_F(DhcpHandle, ProxyOfferToABiosClient) {
  send(Req{});
  auto offer = broadcast_reply();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->op, 2);
  EXPECT_EQ(offer->xid, "\xde\xad\xbe\xef");
  EXPECT_EQ(offer->chaddr.substr(0, 6), MAC);
  EXPECT_EQ(offer->raw.substr(16, 4), addr("0.0.0.0"));  // no address handed out
  EXPECT_EQ(offer->raw.substr(20, 4), addr(SERVER));
  // One byte more than the text, so the terminating zero is checked as well.
  EXPECT_EQ(offer->raw.substr(44, SERVER.size() + 1), SERVER + std::string(1, '\0'));
  EXPECT_EQ(offer->raw.substr(108, 14), std::string("undionly.kpxe\0", 14));
  EXPECT_EQ(offer->raw.size(), MIN_REPLY_SIZE);
  // Option 97 is missing because the request had no machine id to send back. There is no lease
  // time or netmask either: in proxy mode another server hands out the addresses.
  EXPECT_EQ(option_list(offer->raw), (std::vector<std::pair<uint8_t, std::string>>{
                                         {53, "\x02"},
                                         {54, addr(SERVER)},
                                         {60, "PXEClient"},
                                         {66, SERVER},
                                         {67, "undionly.kpxe"},
                                         {43, "\x06\x01\x08\xff"},
                                     }));
  EXPECT_EQ(log_lines(), std::vector<std::string>{MAC_TEXT + " (BIOS) → undionly.kpxe"});
}

TEST_F(DhcpHandle, ProxyAnswersByClientAndPort) {
  struct Row {
    const char* name;
    Req req;
    bool on_proxy_port = false;
    uint8_t type = 0;       // type of the answer; 0: none
    const char* file = "";  // option 67 of the answer
    std::string log = {};   // the log line, "" none
  };
  // The two ports split the work: DISCOVER is answered only on the server port, REQUEST and INFORM
  // only on the proxy port. Clients without a PXE or HTTP vendor class and messages with op 2 get
  // no answer on the port tried here.
  const Row rows[] = {
      {"iPXE by option 77",
       {.user_class = "iPXE"},
       false,
       OFFER,
       "http://198.18.50.100:8080/boot.ipxe",
       MAC_TEXT + " (BIOS) → iPXE-menu"},
      {"iPXE by option 175",
       {.arch = 7, .ipxe_175 = true},
       false,
       OFFER,
       "http://198.18.50.100:8080/boot.ipxe",
       MAC_TEXT + " (UEFI x64) → iPXE-menu"},
      {"UEFI x64", {.arch = 7}, false, OFFER, "snponly.efi", MAC_TEXT + " (UEFI x64) → snponly.efi"},
      {"UEFI HTTP boot",
       {.vendor = "HTTPClient:Arch:00016", .arch = 16},
       false,
       OFFER,
       "http://198.18.50.100:8080/bin/snponly.efi",
       MAC_TEXT + " (UEFI x64 HTTP) → snponly.efi"},
      {"unknown architecture",
       {.arch = 25},
       false,
       OFFER,
       "undionly.kpxe",
       MAC_TEXT + " (25) → undionly.kpxe"},
      {"not a PXE client", {.vendor = "udhcp 1.35.0"}, false, 0},
      {"no vendor class", {.vendor = ""}, false, 0},
      {"REQUEST on the server port", {.type = REQUEST}, false, 0},
      {"INFORM on the server port", {.type = INFORM}, false, 0},
      {"no message type", {.type = 0}, false, 0},
      {"a reply (op 2)", {.op = 2}, false, 0},
      {"DISCOVER on the proxy port", {}, true, 0},
      {"not a PXE client on the proxy port", {.type = REQUEST, .vendor = "MSFT 5.0"}, true, 0},
      {"RELEASE on the proxy port", {.type = RELEASE}, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    since = last_event_id();
    send(row.req, row.on_proxy_port ? ports.proxy : ports.server);
    auto reply = broadcast_reply();
    if (!row.type) {
      EXPECT_FALSE(reply);
      // Silence applies to the log as well, so ordinary DHCP traffic on the network does not fill
      // it.
      EXPECT_TRUE(log_lines().empty());
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgtype(), row.type);
    // Indexing gives an empty string when the option is missing, so the row fails with a readable
    // difference instead of an exception.
    EXPECT_EQ(reply->opts[opt::BOOTFILE], row.file);
    EXPECT_EQ(log_lines(), std::vector<std::string>{row.log});
  }
}

TEST_F(DhcpHandle, ProxyPortAcknowledgesStraightToTheSender) {
  for (uint8_t type : {REQUEST, INFORM}) {
    SCOPED_TRACE(int(type));
    since = last_event_id();
    // ciaddr is set to an address that would send a server port reply to client_lo. On the proxy
    // port it must have no effect: the answer goes back to the address and port the datagram came
    // from.
    send(Req{.type = type, .arch = 7, .ciaddr = "127.0.0.1"}, ports.proxy);
    auto ack = reply_on(sender, QUIET);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->msgtype(), ACK);
    EXPECT_EQ(ack->opts[opt::BOOTFILE], "snponly.efi");
    EXPECT_EQ(ack->raw.substr(16, 4), addr("0.0.0.0"));
    EXPECT_FALSE(reply_on(client_any, std::chrono::milliseconds(0)));
    EXPECT_FALSE(reply_on(client_lo, std::chrono::milliseconds(0)));
    // The log text says 4011 although this fixture's proxy port is 14011, so the number in the
    // message is fixed wording and not the port in use.
    EXPECT_EQ(log_lines(), std::vector<std::string>{MAC_TEXT + " bekræftet via 4011 → snponly.efi"});
  }
}

TEST_F(DhcpHandle, ReplyDestination) {
  struct Row {
    const char* name;
    std::string ciaddr, giaddr;
    Socket* receiver;
  };
  // giaddr is looked at first, then ciaddr, and broadcast is the last resort. The second row sets
  // both addresses, which is the only way to see which of them wins.
  const Row rows[] = {
      {"relay agent: giaddr, relay port", "0.0.0.0", "127.0.0.1", &relay},
      {"relay agent wins over ciaddr", "127.0.0.1", "127.0.0.1", &relay},
      {"ciaddr: unicast to the client port", "127.0.0.1", "0.0.0.0", &client_lo},
      {"neither: broadcast to the client port", "0.0.0.0", "0.0.0.0", &client_any},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    send(Req{.ciaddr = row.ciaddr, .giaddr = row.giaddr});
    auto got = reply_on(*row.receiver, QUIET);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msgtype(), OFFER);
    for (Socket* other : {&relay, &client_lo, &client_any, &sender}) {
      if (other != row.receiver) {
        EXPECT_FALSE(reply_on(*other, std::chrono::milliseconds(0)));
      }
    }
  }
}

TEST_F(DhcpHandle, SendFailures) {
  // An interface index that no machine has. The reply is sent out through the interface the
  // request came in on, so sending fails with "No such device" without any change to the network.
  const Arrival gone{0x7FFFFFF0, ANY_ADDRESS};
  // By the destination rule: logged, nothing thrown.
  send(request(Req{}), ports.server, gone);
  // The offer is logged before it is sent, so its line comes first and the failure second. A line
  // about an offer therefore does not prove that it left the machine.
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "kunne ikke sende svar: kan ikke sende til 255.255.255.255:" +
                          std::to_string(ports.client) + ": No such device");
  // On the proxy port: a failure of the datagram, for the receive loop.
  since = last_event_id();
  EXPECT_THROW(send(request(Req{.type = REQUEST}), ports.proxy, gone), SocketError);
}

TEST_F(DhcpHandle, BadSettingsFailTheDatagram) {
  struct Row {
    const char* name;
    Json change;
    const char* failure;
  };
  const Row rows[] = {
      {"router", {{"router", "gw"}}, "indstillingen router er ikke en IPv4-adresse: \"gw\""},
      {"netmask",
       {{"netmask", "255.255.255"}},
       "indstillingen netmask er ikke en IPv4-adresse: \"255.255.255\""},
      {"dns",
       {{"dns", "198.18.0.53, dns.example"}},
       "indstillingen dns er ikke en IPv4-adresse: \"dns.example\""},
      {"lease time below 0",
       {{"lease_time", -1}},
       "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"lease time above 32 bits",
       {{"lease_time", 4294967296}},
       "ugyldig værdi for lease_time: skal være mellem 0 og 4294967295"},
      {"server address", {{"server_ip", "pxe.local"}}, "ikke en IPv4-adresse: \"pxe.local\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Settings fresh;
    fresh.cfg.update({{"dhcp_mode", "full"}, {"pool_start", "198.18.50.100"}, {"pool_end", "198.18.50.200"}});
    // The store refuses these; a service must still survive them.
    for (const auto& [k, v] : row.change.items()) fresh.cfg._set_unchecked(k, v);
    DhcpServer d(fresh.cfg, ports, [this] { return now; });
    try {
      d.handle(Datagram{request(Req{}), sender.local(), on_loopback()}, out, ports.server);
      ADD_FAILURE() << "handled";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), row.failure);
    }
    // Nothing was recorded for an answer that was never sent.
    EXPECT_TRUE(d.leases().empty());
    EXPECT_FALSE(reply_on(client_any, std::chrono::milliseconds(0)));
  }
}

// ---- full mode

TEST_F(DhcpHandle, FullOffersFromThePoolInOrder) {
  full_mode();
  // Blanks around DNS entries are trimmed and empty entries skipped, so this text gives two
  // addresses, which option 6 carries as 8 bytes in the order written.
  cfg.update({{"router", "198.18.50.1"}, {"dns", " 198.18.0.53 , ,198.18.0.54,"}, {"netmask", ""}});
  send(Req{.vendor = ""});
  auto first = broadcast_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->msgtype(), OFFER);
  EXPECT_EQ(first->raw.substr(16, 4), addr("198.18.50.101"));
  EXPECT_EQ(first->raw.substr(20, 4), addr("0.0.0.0"));  // no boot file for a plain client
  // The lease time 0x0e10 is 3600 seconds. A client without a vendor class gets the network
  // options alone, with no boot file in the options or the header.
  EXPECT_EQ(option_list(first->raw), (std::vector<std::pair<uint8_t, std::string>>{
                                         {53, "\x02"},
                                         {54, addr(SERVER)},
                                         {1, addr("255.255.255.0")},
                                         {51, std::string("\0\0\x0e\x10", 4)},
                                         {3, addr("198.18.50.1")},
                                         {6, addr("198.18.0.53") + addr("198.18.0.54")},
                                     }));

  // A second client within the offer's hold gets the next address; a PXE
  // client gets the boot options after the network options.
  now += OFFER_HOLD_SECONDS - 1;
  send(Req{.arch = 7, .mac = mac_of(2)});
  auto second = broadcast_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->raw.substr(16, 4), addr("198.18.50.102"));
  EXPECT_EQ(second->raw.substr(20, 4), addr(SERVER));
  std::vector<uint8_t> codes;
  for (const auto& [code, value] : option_list(second->raw)) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<uint8_t>{53, 54, 1, 51, 3, 6, 60, 66, 67, 43}));
  EXPECT_EQ(second->opts[opt::BOOTFILE], "snponly.efi");

  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"tilbyder 198.18.50.101 til " + MAC_TEXT,
                                      "tilbyder 198.18.50.102 til " + mac_text(2) + " (PXE UEFI x64)"}));
  // An offer already takes a place in the lease map, but only for the hold time. The second
  // client's time counts from its own offer, so it ends later than the first.
  EXPECT_EQ(server().leases(), (std::map<std::string, Lease>{
                                   {MAC_TEXT, {"198.18.50.101", 1'000'000 + OFFER_HOLD_SECONDS}},
                                   {mac_text(2), {"198.18.50.102", now + OFFER_HOLD_SECONDS}},
                               }));
}

TEST_F(DhcpHandle, FullOfferOfTheWantedAddress) {
  struct Row {
    const char* name;
    std::optional<std::string> wanted;
    const char* offered;
  };
  // Client 1 holds .101 (unexpired) when client 2 asks.
  const Row rows[] = {
      {"a free address of the pool", "198.18.50.150", "198.18.50.150"},
      {"the last address of the pool", "198.18.50.200", "198.18.50.200"},
      {"outside the pool", "198.18.50.201", "198.18.50.102"},
      {"the server's own address", SERVER, "198.18.50.102"},
      {"held by another client", "198.18.50.101", "198.18.50.102"},
      {"nothing wanted", std::nullopt, "198.18.50.102"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhcp.reset();
    full_mode();
    send(Req{.vendor = "", .mac = mac_of(1)});
    send(Req{.vendor = "", .requested = row.wanted, .mac = mac_of(2)});
    // Takes client 1's offer off the queue. Both offers are broadcast to the same socket in the
    // order sent, so the next read is client 2's.
    ASSERT_TRUE(reply_on(client_any, QUIET));
    auto offer = reply_on(client_any, QUIET);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->raw.substr(16, 4), addr(row.offered));
  }
}

TEST_F(DhcpHandle, FullRequestAckOrNak) {
  struct Row {
    const char* name;
    std::optional<std::string> wanted;  // option 50
    std::string ciaddr = "0.0.0.0";
    uint8_t answer;
  };
  // Before each row: client 1 holds .101 unexpired, client 2 was offered .102.
  const Row rows[] = {
      {"the offered address", "198.18.50.102", "0.0.0.0", ACK},
      {"another free address of the pool", "198.18.50.180", "0.0.0.0", ACK},
      {"by ciaddr when option 50 is missing", std::nullopt, "198.18.50.190", ACK},
      {"outside the pool", "198.18.51.5", "0.0.0.0", NAK},
      {"the server's own address", SERVER, "0.0.0.0", NAK},
      {"held by another client", "198.18.50.101", "0.0.0.0", NAK},
      {"neither option 50 nor ciaddr", std::nullopt, "0.0.0.0", NAK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhcp.reset();
    full_mode();
    send(Req{.vendor = "", .mac = mac_of(1)});
    send(Req{.vendor = "", .mac = mac_of(2)});
    ASSERT_TRUE(reply_on(client_any, QUIET));
    ASSERT_TRUE(reply_on(client_any, QUIET));
    since = last_event_id();
    // ciaddr is a 198.18 text here, never sent to: the relay field points
    // every answer at the relay socket on loopback.
    send(Req{.type = REQUEST,
             .vendor = PXE_BIOS,
             .requested = row.wanted,
             .server_id = addr(SERVER),
             .mac = mac_of(2),
             .ciaddr = row.ciaddr,
             .giaddr = "127.0.0.1"});
    auto answer = reply_on(relay, QUIET);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msgtype(), row.answer);
    EXPECT_TRUE(log_lines().empty());  // neither ACK nor NAK is logged
    auto leases = server().leases();
    if (row.answer == ACK) {
      std::string want = row.wanted ? *row.wanted : row.ciaddr;
      EXPECT_EQ(answer->raw.substr(16, 4), addr(want));
      EXPECT_EQ(answer->opts[opt::BOOTFILE], "undionly.kpxe");
      // The acknowledgement replaces the short hold of the offer with the full lease time of 3600
      // seconds, and moves the lease when the client asked for another address.
      EXPECT_EQ(leases[mac_text(2)], (Lease{want, now + 3600}));
    } else {
      EXPECT_EQ(answer->raw.substr(16, 4), addr("0.0.0.0"));
      EXPECT_EQ(answer->raw.substr(108, 128), std::string(128, '\0'));
      // A refusal carries the message type and the server address and nothing more, even though
      // this client is a PXE client that would otherwise get boot options.
      EXPECT_EQ(option_list(answer->raw),
                (std::vector<std::pair<uint8_t, std::string>>{{53, "\x06"}, {54, addr(SERVER)}}));
      // A refused request leaves the earlier offer as it was, with the same address and end time,
      // so the client can still come back for .102.
      EXPECT_EQ(leases[mac_text(2)], (Lease{"198.18.50.102", now + OFFER_HOLD_SECONDS}));
    }
  }
}

TEST_F(DhcpHandle, FullLeaseEndsAndReturns) {
  full_mode();
  // Sends a DISCOVER for the client and gives the offered address as text, or "none" when no reply
  // came. An offer also renews the client's hold, so each call changes the lease map.
  auto offered = [&](int client) {
    send(Req{.vendor = "", .mac = mac_of(client)});
    auto offer = reply_on(client_any, QUIET);
    return offer ? ipv4_text(*ipv4_from_bytes(offer->raw.substr(16, 4))) : "none";
  };
  EXPECT_EQ(offered(1), "198.18.50.101");
  // An expired lease no longer takes its address from others...
  now += OFFER_HOLD_SECONDS;
  EXPECT_EQ(offered(2), "198.18.50.101");
  // ...nor keeps it for its owner once another holds it.
  EXPECT_EQ(offered(1), "198.18.50.102");
  // A client gets its own expired address back while it is free.
  EXPECT_EQ(offered(3), "198.18.50.103");
  // All three leases have run out, so .101 is free and comes first in the pool. Client 3 still
  // gets .103, because its old address is tried before the search for a free one.
  now += OFFER_HOLD_SECONDS * 2;
  EXPECT_EQ(offered(3), "198.18.50.103");
}

TEST_F(DhcpHandle, FullLeaseDroppedByReleaseAndByAnotherServer) {
  struct Row {
    const char* name;
    Req drop;
  };
  // A REQUEST that names another server means the client has accepted that server's offer, so this
  // one gives up its own. Neither message is answered; a refusal here could disturb a client that
  // is being served elsewhere.
  const Row rows[] = {
      {"RELEASE", {.type = RELEASE, .vendor = "", .mac = mac_of(1)}},
      {"REQUEST naming another server",
       {.type = REQUEST,
        .vendor = "",
        .requested = "198.18.50.101",
        .server_id = addr("198.18.0.9"),
        .mac = mac_of(1)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhcp.reset();
    full_mode();
    send(Req{.vendor = "", .mac = mac_of(1)});
    ASSERT_TRUE(reply_on(client_any, QUIET));
    since = last_event_id();
    send(row.drop);
    EXPECT_FALSE(broadcast_reply());
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(server().leases().contains(mac_text(1)));
    // The address is free for the next client at once.
    send(Req{.vendor = "", .mac = mac_of(2)});
    auto offer = reply_on(client_any, QUIET);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->raw.substr(16, 4), addr("198.18.50.101"));
  }
}

TEST_F(DhcpHandle, FullOtherTypesChangeNothing) {
  full_mode();
  send(Req{.vendor = "", .mac = mac_of(1)});
  ASSERT_TRUE(reply_on(client_any, QUIET));
  auto before = server().leases();
  since = last_event_id();
  // DECLINE leaves the lease in place, 0 means a message without option 53, and 200 is not a known
  // type. The lease map is compared as a whole afterwards, so a changed end time would show as
  // well.
  for (uint8_t type : {DECLINE, INFORM, uint8_t(0), uint8_t(200)}) {
    SCOPED_TRACE(int(type));
    send(Req{.type = type, .vendor = "", .mac = mac_of(1)});
    EXPECT_FALSE(broadcast_reply());
  }
  // A PXE REQUEST on the proxy port is still answered there.
  send(Req{.type = REQUEST, .mac = mac_of(1)}, ports.proxy);
  auto ack = reply_on(sender, QUIET);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->raw.substr(16, 4), addr("0.0.0.0"));
  // The proxy port gives out boot information only. Its acknowledgement carries no address and
  // neither adds nor extends a lease, even in full mode.
  EXPECT_EQ(server().leases(), before);
  EXPECT_EQ(log_lines(), std::vector<std::string>{mac_text(1) + " bekræftet via 4011 → undionly.kpxe"});
}

// A full pool is named for the client that meets it, at most once per
// REFUSAL_LOG_SECONDS; a pool that is not there at all is said once a
// while, not once per DISCOVER (every client meets it).
TEST_F(DhcpHandle, FullPoolExhaustedOrUnusable) {
  const std::string hint = " – vælg puljens første og sidste adresse under Indstillinger → Netværk og DHCP";
  const std::string no_pool = "der er ingen adressepulje, så ingen klient får en adresse" + hint;
  struct Row {
    const char* name;
    std::string start, end;
    int served;        // clients that get an address before the pool is full
    std::string said;  // the line without a pool; empty: the pool is full
  };
  const Row rows[] = {
      {"two addresses, one the server's", SERVER, "198.18.50.101", 1, ""},
      {"one address", "198.18.50.150", "198.18.50.150", 1, ""},
      {"empty start", "", "198.18.50.200", 0, no_pool},
      {"empty start and end", "", "", 0, no_pool},
      {"blank end", "198.18.50.100", " ", 0, no_pool},
      {"invalid end", "198.18.50.100", "198.18.50", 0,
       "adressepuljen 198.18.50.100 – 198.18.50 kan ikke bruges, så ingen klient får en adresse" + hint},
      {"end before start", "198.18.50.200", "198.18.50.150", 0,
       "adressepuljen 198.18.50.200 – 198.18.50.150 kan ikke bruges, så ingen klient får en adresse" + hint},
      {"only the server's address", SERVER, SERVER, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhcp.reset();
    full_mode();
    // Some of these the store refuses; the service must still survive them.
    cfg._set_unchecked("pool_start", row.start);
    cfg._set_unchecked("pool_end", row.end);
    since = last_event_id();
    for (int i = 1; i <= row.served; ++i) {
      send(Req{.vendor = "", .mac = mac_of(i)});
      ASSERT_TRUE(reply_on(client_any, QUIET));
    }
    since = last_event_id();
    send(Req{.vendor = "", .mac = mac_of(99)});
    EXPECT_FALSE(broadcast_reply());
    send(Req{.vendor = "", .mac = mac_of(98)});
    EXPECT_FALSE(broadcast_reply());
    if (row.said.empty()) {
      // Named for the first client; the next within the interval is counted.
      EXPECT_EQ(log_lines(),
                (std::vector<std::string>{"puljen er fuld – kan ikke give " + mac_text(99) + " en adresse"}));
      continue;
    }
    EXPECT_EQ(log_lines(), std::vector<std::string>{row.said});
    // Said again once the time has passed.
    now += NO_POOL_LOG_SECONDS - 1;
    send(Req{.vendor = "", .mac = mac_of(97)});
    EXPECT_EQ(log_lines(), std::vector<std::string>{row.said});
    now += 1;
    send(Req{.vendor = "", .mac = mac_of(97)});
    EXPECT_EQ(log_lines(), (std::vector<std::string>{row.said, row.said}));
    EXPECT_FALSE(reply_on(client_any, QUIET));
  }
  // A pool that turns up serves at once.
  full_mode();
  send(Req{.vendor = "", .mac = mac_of(96)});
  EXPECT_TRUE(broadcast_reply());
}

// A reply carries option 97 only in the shape PXE firmware sends it;
// any other is left out of a reply that is otherwise the same, in proxy
// mode and in full mode alike.
TEST_F(DhcpHandle, MachineIdEchoedOnlyWhenWellFormed) {
  for (const char* mode : {"proxy", "full"}) {
    if (std::string(mode) == "full") full_mode();
    // The request without option 97 and its reply: what others are held to.
    const std::string plain = request(Req{});
    send(plain, ports.server);
    auto without = broadcast_reply();
    ASSERT_TRUE(without);
    for (const auto& row : machine_id_rows()) {
      SCOPED_TRACE(std::string(mode) + ": " + row.name);
      dhcp.reset();  // a fresh lease map: the same address again
      send(plain.substr(0, plain.size() - 1) + machine_id_options(row.sent) + "\xff", ports.server);
      auto reply = broadcast_reply();
      ASSERT_TRUE(reply);
      auto options = option_list(reply->raw);
      auto echoed = std::find_if(options.begin(), options.end(), [](const auto& o) { return o.first == 97; });
      if (row.taken) {
        ASSERT_NE(echoed, options.end());
        EXPECT_EQ(echoed->second, GUID_ID);
        EXPECT_EQ(reply->raw.size(), std::max(options_end(reply->raw), MIN_REPLY_SIZE));
        EXPECT_EQ(std::count_if(options.begin(), options.end(), [](const auto& o) { return o.first == 97; }),
                  1);
      } else {
        EXPECT_EQ(echoed, options.end());
        EXPECT_EQ(reply->raw, without->raw);
      }
    }
  }
}

// A flood of DISCOVERs that the full pool refuses leaves one line, and the
// next line, once the interval has passed, counts every refusal since; the
// same for replies that cannot be sent. The event ring keeps the rest.
TEST_F(DhcpHandle, FloodOfRefusalsIsOneLineWithItsCount) {
  const Arrival gone{0x7FFFFFF0, ANY_ADDRESS};
  struct Row {
    const char* name;
    std::function<void()> setup;
    Arrival arrival;
    int flood;         // each reply that cannot be sent logs its offer too: within the ring
    std::string line;  // the line of the first refusal, of client 1
    std::string prefix;
  };
  const Row rows[] = {
      {"pool full", [&] { full_mode(SERVER, SERVER); }, on_loopback(), 1200,
       "puljen er fuld – kan ikke give " + mac_text(1) + " en adresse", "puljen er fuld"},
      {"reply cannot be sent", [] {}, gone, 150,
       "kunne ikke sende svar: kan ikke sende til 255.255.255.255:" + std::to_string(ports.client) +
           ": No such device",
       "kunne ikke sende svar"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhcp.reset();
    cfg.update({{"dhcp_mode", "proxy"}});
    row.setup();
    since = last_event_id();
    auto refusals = [&] {
      std::vector<std::string> out;
      for (const auto& l : log_lines())
        if (l.starts_with(row.prefix)) out.push_back(l);
      return out;
    };
    for (int i = 0; i < row.flood; ++i)
      send(request(Req{.mac = mac_of(1 + i % 200)}), ports.server, row.arrival);
    EXPECT_EQ(refusals(), std::vector<std::string>{row.line});
    now += REFUSAL_LOG_SECONDS - 1;
    send(request(Req{.mac = mac_of(1)}), ports.server, row.arrival);
    EXPECT_EQ(refusals().size(), 1u);
    now += 1;
    send(request(Req{.mac = mac_of(1)}), ports.server, row.arrival);
    EXPECT_EQ(refusals(), (std::vector<std::string>{row.line, row.line + " (og " + std::to_string(row.flood) +
                                                                  " lignende siden sidste linje)"}));
    // A clock set back does not silence the line.
    now -= 3600;
    send(request(Req{.mac = mac_of(1)}), ports.server, row.arrival);
    EXPECT_EQ(refusals().size(), 3u);
    EXPECT_EQ(refusals().back(), row.line);
    now += 3600;
  }
}

// The network's own addresses are never handed out, whether they come
// first in the pool, are asked for in a DISCOVER or in a REQUEST.
TEST_F(DhcpHandle, FullPoolSkipsTheNetworksOwnAddresses) {
  struct Row {
    const char* name;
    std::string start, end;
    Json settings;
    const char* offered;  // to a DISCOVER that asks for `start`
  };
  const Row rows[] = {
      {"the router", "198.18.50.1", "198.18.50.9", {{"router", "198.18.50.1"}}, "198.18.50.2"},
      {"a DNS server further down the list",
       "198.18.50.53",
       "198.18.50.60",
       {{"dns", "198.18.0.53, 198.18.50.53"}},
       "198.18.50.54"},
      {"the server's own address", SERVER, "198.18.50.110", {}, "198.18.50.101"},
      {"the network address", "198.18.50.0", "198.18.50.9", {}, "198.18.50.1"},
      {"the broadcast address", "198.18.50.255", "198.18.51.9", {}, "198.18.51.1"},
      {"a /24 edge inside a wider netmask is an ordinary address",
       "198.18.50.255",
       "198.18.51.9",
       {{"netmask", "255.255.252.0"}},
       "198.18.50.255"},
      {"the broadcast address of a /30",
       "198.18.50.3",
       "198.18.50.9",
       {{"netmask", "255.255.255.252"}},
       "198.18.50.5"},
      {"a /31 has neither", "198.18.50.0", "198.18.50.1", {{"netmask", "255.255.255.254"}}, "198.18.50.0"},
      {"a /32 has neither",
       "198.18.50.255",
       "198.18.50.255",
       {{"netmask", "255.255.255.255"}},
       "198.18.50.255"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Settings fresh;
    fresh.cfg.update({{"dhcp_mode", "full"}, {"pool_start", row.start}, {"pool_end", row.end}});
    if (!row.settings.empty()) fresh.cfg.update(row.settings);
    DhcpServer d(fresh.cfg, ports, [this] { return now; });
    auto ask = [&](const Req& r) {
      d.handle(Datagram{request(r), sender.local(), on_loopback()}, out, ports.server);
      return reply_on(client_any, QUIET);
    };
    auto offer = ask(Req{.vendor = "", .requested = row.start});
    ASSERT_TRUE(offer);
    EXPECT_EQ(ipv4_text(*ipv4_from_bytes(offer->raw.substr(16, 4))), row.offered);
    // A REQUEST for the start of the pool is acknowledged only when it was
    // free to offer.
    auto answer = ask(Req{.type = REQUEST, .vendor = "", .requested = row.start});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msgtype(), row.start == row.offered ? ACK : NAK);
  }
}

// A client that finds its address in use by another machine declines it:
// the address is held back for a while, the client and others get other
// ones, and only the address's holder can decline it.
TEST_F(DhcpHandle, FullDeclinedAddressIsHeldBack) {
  full_mode();
  auto offered = [&](int client) {
    send(Req{.vendor = "", .mac = mac_of(client)});
    auto offer = reply_on(client_any, QUIET);
    return offer ? ipv4_text(*ipv4_from_bytes(offer->raw.substr(16, 4))) : "none";
  };
  auto decline = [&](int client, const std::string& address) {
    send(Req{.type = DECLINE,
             .vendor = "",
             .requested = address,
             .server_id = addr(SERVER),
             .mac = mac_of(client)});
    EXPECT_FALSE(broadcast_reply());  // a DECLINE gets no answer
  };
  ASSERT_EQ(offered(1), "198.18.50.101");
  ASSERT_EQ(offered(2), "198.18.50.102");
  // Declining another client's address, or naming another server, does nothing.
  since = last_event_id();
  decline(1, "198.18.50.102");
  send(Req{.type = DECLINE,
           .vendor = "",
           .requested = "198.18.50.101",
           .server_id = addr("198.18.0.9"),
           .mac = mac_of(1)});
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(server().leases().at(mac_text(1)).address, "198.18.50.101");

  decline(1, "198.18.50.101");
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             mac_text(1) + " meldte 198.18.50.101 optaget af en anden maskine – adressen "
                                           "holdes tilbage i 10 minutter"});
  EXPECT_FALSE(server().leases().contains(mac_text(1)));
  EXPECT_EQ(offered(1), "198.18.50.103");
  now += OFFER_HOLD_SECONDS;  // every offer has run out, the hold has not
  EXPECT_EQ(offered(3), "198.18.50.102");
  send(Req{.type = REQUEST, .vendor = "", .requested = "198.18.50.101", .mac = mac_of(4)});
  auto nak = broadcast_reply();
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->msgtype(), NAK);
  now = 1'000'000 + DECLINE_HOLD_SECONDS;
  EXPECT_EQ(offered(5), "198.18.50.101");
}

// However many addresses are declined, at most DECLINED_MAX are held back:
// the hold that ends soonest gives its address back first.
TEST_F(DhcpHandle, FullDeclinesStayWithinTheirBudget) {
  full_mode("198.18.50.1", "198.18.50.254");
  for (size_t i = 0; i <= DECLINED_MAX; ++i) {
    int client = int(i + 1);
    send(Req{.vendor = "", .mac = mac_of(client)});
    auto offer = reply_on(client_any, QUIET);
    ASSERT_TRUE(offer);
    send(Req{.type = DECLINE,
             .vendor = "",
             .requested = ipv4_text(*ipv4_from_bytes(offer->raw.substr(16, 4))),
             .mac = mac_of(client)});
    now += 1;
  }
  // .1 to .33 were declined; the hold of .1 was given up for the last one.
  send(Req{.vendor = "", .mac = mac_of(200)});
  auto offer = reply_on(client_any, QUIET);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->raw.substr(16, 4), addr("198.18.50.1"));
  send(Req{.vendor = "", .mac = mac_of(201)});
  offer = reply_on(client_any, QUIET);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->raw.substr(16, 4), addr("198.18.50.34"));
}

// Without a relay a NAK is broadcast, also to a client that names an
// address in ciaddr (it may be the very address refused); through a relay
// it goes to the relay.
TEST_F(DhcpHandle, FullNakIsBroadcastWithoutARelay) {
  full_mode();
  send(Req{.type = REQUEST, .vendor = "", .requested = "198.18.51.5", .ciaddr = "127.0.0.1"});
  auto nak = broadcast_reply();
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->msgtype(), NAK);
  send(Req{.type = REQUEST,
           .vendor = "",
           .requested = "198.18.51.5",
           .ciaddr = "127.0.0.1",
           .giaddr = "127.0.0.1"});
  nak = reply_on(relay, QUIET);
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->msgtype(), NAK);
  EXPECT_FALSE(reply_on(client_any, std::chrono::milliseconds(0)));
}

TEST_F(DhcpHandle, FullPoolEndsAfter4097Addresses) {
  full_mode("198.18.0.0", "198.19.255.255");
  cfg.update({{"netmask", "255.254.0.0"}});
  struct Row {
    const char* wanted;
    const char* offered;
  };
  const Row rows[] = {
      {"198.18.16.0", "198.18.16.0"},  // pool_start + 4096, the last one
      {"198.18.16.1", "198.18.0.1"},   // one past the cap: the first free (.0.0 is the network's)
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.wanted);
    dhcp.reset();
    send(Req{.vendor = "", .requested = row.wanted});
    auto offer = reply_on(client_any, QUIET);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->raw.substr(16, 4), addr(row.offered));
  }
}

TEST_F(DhcpHandle, LeaseMapStaysWithinItsCap) {
  // Set before the first send, because the server reads the limit when it is built. The offers
  // below are 10 seconds apart so that their end times differ and it is clear which one goes
  // first.
  max_leases = 3;
  full_mode();
  for (int i = 1; i <= 3; ++i) {
    send(Req{.vendor = "", .mac = mac_of(i)});
    now += 10;
  }
  // Client 1's offer has run out: it makes room first.
  now = 1'000'000 + OFFER_HOLD_SECONDS;
  send(Req{.vendor = "", .mac = mac_of(4)});
  auto leases = server().leases();
  EXPECT_EQ(leases.size(), 3u);
  EXPECT_FALSE(leases.contains(mac_text(1)));
  EXPECT_TRUE(leases.contains(mac_text(4)));
  // None has run out: the one that ends soonest (client 2) goes.
  send(Req{.vendor = "", .mac = mac_of(5)});
  leases = server().leases();
  EXPECT_EQ(leases.size(), 3u);
  EXPECT_FALSE(leases.contains(mac_text(2)));
  EXPECT_TRUE(leases.contains(mac_text(5)));
  // A known client renews in place.
  send(Req{.vendor = "", .mac = mac_of(5)});
  // Renewing must not make room first. If it did, client 3 would be dropped here although the
  // number of leases does not grow.
  EXPECT_EQ(server().leases().size(), 3u);
  EXPECT_TRUE(server().leases().contains(mac_text(3)));
}

// ---- the running service

uint16_t free_udp_port() { return Socket::bind_udp({LOOPBACK, 0}).local().port; }

bool port_free(uint16_t port) {
  try {
    // The socket is a temporary and closes at the end of the statement, so the probe does not hold
    // the port itself. It binds without address reuse, so it fails while the service has the port.
    Socket::bind_udp({LOOPBACK, port});
    return true;
  } catch (const IoError&) {
    return false;
  }
}

// A DhcpServer started on two free loopback ports.
class DhcpRunning : public ::testing::Test {
 protected:
  Settings s;
  Config& cfg = s.cfg;
  Socket client = Socket::bind_udp({ANY_ADDRESS, 0});
  Socket sender = Socket::bind_udp({LOOPBACK, 0});
  // The ports are found by binding and letting go, so they are free until start() takes them.
  // Client and relay share one socket here, since these tests do not check which of the two a
  // reply was meant for.
  DhcpPorts ports{.server = free_udp_port(),
                  .proxy = free_udp_port(),
                  .client = client.local().port,
                  .relay = client.local().port,
                  .bind = LOOPBACK};
  // Declared after the configuration and the sockets, so it is destroyed before them and the
  // configuration it was given is still there while it shuts down. No clock is passed, so leases
  // run on the server's own default clock.
  DhcpServer dhcp{cfg, ports};
  int64_t since = last_event_id();

  std::vector<std::string> log_lines() { return logged("DHCP", since); }
  // Sends to the server port and answers the broadcast reply, if any.
  std::optional<Packet> ask(const Req& r, std::chrono::milliseconds wait = ARRIVES) {
    sender.send_to(request(r), {LOOPBACK, ports.server});
    // The reply is a broadcast to the client port, so it arrives on client and not on the socket
    // that sent the request. This takes the oldest waiting datagram: a reply left unread by an
    // earlier call would be returned first.
    auto d = client.receive_from(DHCP_DATAGRAM_MAX, wait);
    if (!d) return std::nullopt;
    return Packet(d->data);
  }
  std::optional<Packet> ask_proxy(const Req& r) {
    sender.send_to(request(r), {LOOPBACK, ports.proxy});
    // The proxy port answers the sender directly, so the reply is read from the socket that sent
    // the request.
    auto d = sender.receive_from(DHCP_DATAGRAM_MAX, ARRIVES);
    if (!d) return std::nullopt;
    return Packet(d->data);
  }
};

TEST_F(DhcpRunning, StatusAndLogByMode) {
  struct Row {
    const char* mode;
    const char* text;
  };
  const Row rows[] = {
      {"proxy", "ProxyDHCP aktiv på 198.18.50.100"},
      {"full", "DHCP-server aktiv på 198.18.50.100"},
  };
  EXPECT_EQ(dhcp.status(), "stoppet");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    // The mode is set before start(), which picks the status text by it. The same server object
    // runs both rows, so this also covers starting again after a stop in another mode.
    cfg.update({{"dhcp_mode", row.mode}, {"pool_start", "198.18.50.101"}, {"pool_end", "198.18.50.110"}});
    since = last_event_id();
    dhcp.start();
    EXPECT_EQ(dhcp.status(), row.text);
    EXPECT_FALSE(port_free(ports.server));
    EXPECT_FALSE(port_free(ports.proxy));
    auto offer = ask(Req{});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->msgtype(), OFFER);
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    // Only the first line is compared, because the offer made just before has added its own line
    // after it.
    EXPECT_EQ(lines[0], row.text);
    dhcp.stop();
    EXPECT_EQ(dhcp.status(), "stoppet");
    // stop() has joined the threads: the ports are free on return.
    EXPECT_TRUE(port_free(ports.server));
    EXPECT_TRUE(port_free(ports.proxy));
  }
}

// With no route to a network the guess is the loopback address: no client
// could reach it, and full mode would hand out the server's own address.
// DHCP does not start and says why; once an address is found it does.
TEST_F(DhcpRunning, GuessedLoopbackAddressIsAStartFailure) {
  std::string guess = "127.0.0.1";
  cfg.update({{"server_ip", ""}, {"pool_start", "198.18.50.101"}, {"pool_end", "198.18.50.110"}});
  cfg.set_guess([&] { return guess; });
  cfg.renew_guess();
  const std::string reason =
      "fandt ingen netværksadresse, kun 127.0.0.1 – vælg serverens adresse under Indstillinger → Netværk og "
      "DHCP";
  for (const char* mode : {"proxy", "full"}) {
    SCOPED_TRACE(mode);
    cfg.update({{"dhcp_mode", mode}});
    since = last_event_id();
    dhcp.start();
    EXPECT_EQ(dhcp.status(), "fejl (" + reason + ")");
    EXPECT_TRUE(port_free(ports.server));
    EXPECT_TRUE(port_free(ports.proxy));
    std::string label = std::string(mode) == "proxy" ? "ProxyDHCP" : "DHCP-server";
    EXPECT_EQ(log_lines(), std::vector<std::string>{label + ": kan ikke starte: " + reason});
    EXPECT_FALSE(ask(Req{}, QUIET));
    dhcp.stop();
  }
  guess = SERVER;
  cfg.renew_guess();
  dhcp.start();
  EXPECT_EQ(dhcp.status(), "DHCP-server aktiv på " + SERVER);
  auto offer = ask(Req{});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->raw.substr(20, 4), addr(SERVER));
  // A loopback address set by hand is the administrator's choice.
  cfg.update({{"server_ip", "127.0.0.1"}});
  dhcp.start();
  EXPECT_EQ(dhcp.status(), "DHCP-server aktiv på 127.0.0.1");
}

TEST_F(DhcpRunning, ModeOffStartsNothing) {
  cfg.update({{"dhcp_mode", "off"}});
  // Starting in this mode is not an error: the status says it is turned off, no port is bound and
  // nothing is logged. stop() afterwards still sets the usual stopped status.
  dhcp.start();
  EXPECT_EQ(dhcp.status(), "slået fra");
  EXPECT_TRUE(port_free(ports.server));
  EXPECT_TRUE(port_free(ports.proxy));
  EXPECT_TRUE(log_lines().empty());
  dhcp.stop();
  EXPECT_EQ(dhcp.status(), "stoppet");
}

TEST_F(DhcpRunning, PortThatCannotBeBound) {
  struct Row {
    const char* name;
    bool hold_server, hold_proxy;
  };
  const Row rows[] = {
      {"server port held", true, false}, {"both held", true, true}, {"proxy port held", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Held without address reuse, so the service's reusing bind fails.
    std::optional<Socket> server_holder, proxy_holder;
    if (row.hold_server) server_holder = Socket::bind_udp({LOOPBACK, ports.server});
    if (row.hold_proxy) proxy_holder = Socket::bind_udp({LOOPBACK, ports.proxy});
    since = last_event_id();
    dhcp.start();
    std::string failures;
    // Failures are listed with the server port first, then the proxy port, joined by "; ". The
    // same text appears in the status and in the log line.
    if (row.hold_server) failures = "port " + std::to_string(ports.server) + ": Address already in use";
    if (row.hold_proxy)
      failures += (failures.empty() ? "" : "; ") +
                  ("port " + std::to_string(ports.proxy) + ": Address already in use");
    EXPECT_EQ(dhcp.status(), "fejl (" + failures + ")");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ProxyDHCP: kunne ikke åbne " + failures});
    // One port that cannot be bound does not stop the other from being served. Even with the
    // failure status, the port that opened still answers, and stop() is still needed before the
    // next row.
    if (!row.hold_proxy) {
      auto ack = ask_proxy(Req{.type = REQUEST});
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->msgtype(), ACK);
    }
    if (!row.hold_server) {
      auto offer = ask(Req{});
      ASSERT_TRUE(offer);
      EXPECT_EQ(offer->msgtype(), OFFER);
    }
    dhcp.stop();
  }
}

TEST_F(DhcpRunning, LeasesSurviveARestart) {
  cfg.update({{"dhcp_mode", "full"}, {"pool_start", "198.18.50.101"}, {"pool_end", "198.18.50.110"}});
  dhcp.start();
  auto offer = ask(Req{.vendor = ""});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->raw.substr(16, 4), addr("198.18.50.101"));
  dhcp.stop();
  dhcp.start();
  // Fatal, because a start that failed to take its ports again would otherwise show up below only
  // as missing replies after a long wait.
  ASSERT_EQ(dhcp.status(), "DHCP-server aktiv på 198.18.50.100");
  EXPECT_EQ(dhcp.leases().at(MAC_TEXT).address, "198.18.50.101");
  // Another client does not get it; its owner has it acknowledged.
  auto other = ask(Req{.vendor = "", .mac = mac_of(2)});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->raw.substr(16, 4), addr("198.18.50.102"));
  // The server id must be this server's own: a REQUEST that names another one would drop the lease
  // instead of confirming it.
  auto ack = ask(Req{.type = REQUEST, .vendor = "", .requested = "198.18.50.101", .server_id = addr(SERVER)});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->msgtype(), ACK);
}

TEST_F(DhcpRunning, HandlingFailureIsLoggedAndServingGoesOn) {
  cfg.update({{"dhcp_mode", "full"}, {"pool_start", "198.18.50.101"}, {"pool_end", "198.18.50.110"}});
  cfg._set_unchecked("router", "gw");  // refused by the store, as a hand-edited file could hold it
  dhcp.start();
  EXPECT_FALSE(ask(Req{}, QUIET));
  ASSERT_TRUE(testing_support::eventually([&] { return log_lines().size() >= 2; }));
  EXPECT_EQ(log_lines()[1],
            "fejl ved pakke fra 127.0.0.1: indstillingen router er ikke en IPv4-adresse: \"gw\"");
  // Settings are read for every datagram: the mended one is answered.
  cfg.update({{"router", ""}});
  auto offer = ask(Req{});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->msgtype(), OFFER);
}

// Datagrams that all fail the same way leave one line, and one more with
// their count once the interval has passed: the receive loop's line is
// held back like every refusal. A bad HTTP port fails only the answers
// that name a URL (iPXE clients), so a plain client's offer shows that
// every datagram before it has been handled.
TEST_F(DhcpRunning, FloodOfFailingDatagramsIsCounted) {
  std::atomic<int64_t> t = 1'000'000;
  DhcpServer server(cfg, ports, [&] { return t.load(); });
  cfg.update({{"dhcp_mode", "full"}, {"pool_start", "198.18.50.101"}, {"pool_end", "198.18.50.110"}});
  cfg._set_unchecked("http_port", "x");  // refused by the store, as a hand-edited file could hold it
  server.start();
  const std::string line = "fejl ved pakke fra 127.0.0.1: ugyldig værdi for http_port: ikke et helt tal";
  auto failures = [&] {
    std::vector<std::string> out;
    for (const auto& l : log_lines())
      if (l.starts_with("fejl ved pakke")) out.push_back(l);
    return out;
  };
  // In batches, so the socket's receive buffer never drops one.
  auto handled_so_far = [&] { ASSERT_TRUE(ask(Req{.vendor = "", .mac = mac_of(250)})); };
  for (int batch = 0; batch < 10; ++batch) {
    for (int i = 0; i < 20; ++i)
      sender.send_to(request(Req{.user_class = "iPXE", .mac = mac_of(i)}), {LOOPBACK, ports.server});
    handled_so_far();
  }
  EXPECT_EQ(failures(), std::vector<std::string>{line});
  t += REFUSAL_LOG_SECONDS;
  sender.send_to(request(Req{.user_class = "iPXE"}), {LOOPBACK, ports.server});
  handled_so_far();
  EXPECT_EQ(failures(), (std::vector<std::string>{line, line + " (og 199 lignende siden sidste linje)"}));
  server.stop();
}

// Random datagrams of every length and op on both ports, in both modes:
// nothing crashes and the service answers a real request afterwards.
TEST_F(DhcpRunning, SurvivesHostileDatagrams) {
  // A fixed seed gives the same datagrams on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  auto byte = [&] { return char(rng() & 0xFF); };
  for (const char* mode : {"proxy", "full"}) {
    SCOPED_TRACE(mode);
    cfg.update({{"dhcp_mode", mode}, {"pool_start", "198.18.50.101"}, {"pool_end", "198.18.50.200"}});
    dhcp.start();
    for (int i = 0; i < 600; ++i) {
      std::string d;
      switch (i % 6) {
        case 0:  // short
          d.resize(rng() % 240);
          for (char& c : d) c = byte();
          break;
        case 1:  // past the receive limit
          // At least one byte more than the service reads at once. The cookie is put in place so
          // that the datagram gets past the first check and its cut-off options are parsed.
          d.assign(DHCP_DATAGRAM_MAX + 1 + rng() % 4000, '\0');
          for (char& c : d) c = byte();
          d.replace(236, 4, MAGIC);
          break;
        default: {  // a valid header with options of random codes and lengths
          d = request(
              Req{.type = uint8_t(rng() % 10), .vendor = i % 2 ? PXE_BIOS : "", .mac = mac_of(i % 256)});
          d[0] = char(rng() % 4);  // every op
          // Keeps 0 to 7 bytes of the options already written, so the message type is sometimes
          // whole, sometimes cut and sometimes gone before the random bytes start.
          d.resize(HEADER_SIZE + rng() % 8);
          size_t n = rng() % 600;
          // About one byte in four is 53, 54 or 55. Purely random bytes would seldom form a
          // message type or server id option, and the code that handles those would hardly be
          // reached.
          for (size_t k = 0; k < n; ++k) d += (rng() % 4 == 0) ? char(53 + rng() % 3) : byte();
        }
      }
      for (uint16_t port : {ports.server, ports.proxy}) sender.send_to(d, {LOOPBACK, port});
    }
    // A real request, asked again while a full receive buffer may have
    // dropped it; the replies to the noise are passed over.
    cfg.update({{"pool_start", "198.18.60.1"}, {"pool_end", "198.18.60.1"}});
    bool answered = false;
    for (int attempt = 0; attempt < 30 && !answered; ++attempt) {
      sender.send_to(request(Req{.mac = mac_of(255)}), {LOOPBACK, ports.server});
      // Reads replies until one carries the real client's hardware address or a second passes in
      // silence, which ends the inner loop and sends the request again. Asking once would not do,
      // since UDP drops datagrams without notice when a buffer is full.
      while (!answered) {
        auto d = client.receive_from(DHCP_DATAGRAM_MAX, 1s);
        if (!d) break;
        Packet p(d->data);
        answered = p.chaddr.substr(0, 6) == mac_of(255);
      }
    }
    EXPECT_TRUE(answered);
    // An answer alone could come from one thread while the service reports an error, so the status
    // must also still say that it is active.
    EXPECT_NE(dhcp.status().find("aktiv på"), std::string::npos);
    dhcp.stop();
  }
}

}  // namespace

// PXE DISCOVERs in proxy mode from made-up MACs (one forged
// broadcast each, no answer needed): every one is answered and logged with
// a line of its own, so 450 datagrams push every other event out of the
// ring the web interface shows, as the refusals once did. Answering them
// all is right; the lines past a room's worth in a minute are held back
// with a count.
TEST_F(DhcpHandle, FloodOfProxyDiscoversDoesNotFloodTheLog) {
  cfg.update({{"dhcp_mode", "proxy"}});
  for (int i = 0; i < 450; ++i) send(request(Req{.mac = mac_of(1 + i)}), ports.server);
  EXPECT_LE(log_lines().size(), ROOM_LOG_BUDGET.burst) << "450 DISCOVERs, " << log_lines().size() << " lines";
  EXPECT_LT(log_lines().size(), 400u / 3);
}

// A room switched on at once: every machine asks from its boot ROM and
// again from iPXE, and every one of those answers keeps its line. What
// comes past that in the minute is counted on the next line.
TEST_F(DhcpHandle, BootingRoomKeepsEveryLine) {
  cfg.update({{"dhcp_mode", "proxy"}});
  for (size_t i = 0; i < ROOM_MACHINES; ++i) send(request(Req{.mac = mac_of(int(1 + i))}), ports.server);
  for (size_t i = 0; i < ROOM_MACHINES; ++i)
    send(request(Req{.user_class = "iPXE", .mac = mac_of(int(1 + i))}), ports.server);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2 * ROOM_MACHINES);
  for (size_t i = 0; i < ROOM_MACHINES; ++i) {
    EXPECT_TRUE(lines[i].starts_with(mac_text(int(1 + i)) + " (BIOS) → ")) << lines[i];
    EXPECT_TRUE(lines[ROOM_MACHINES + i].starts_with(mac_text(int(1 + i)) + " (BIOS) → ")) << lines[i];
  }
  send(request(Req{.mac = mac_of(200)}), ports.server);
  EXPECT_EQ(log_lines().size(), 2 * ROOM_MACHINES);
  now += ROOM_LOG_BUDGET.interval.count();
  send(request(Req{.mac = mac_of(201)}), ports.server);
  EXPECT_EQ(log_lines().back(), mac_text(201) + " (BIOS) → undionly.kpxe (og 1 lignende siden sidste linje)");
}
