// Feeds datagrams to the DHCP codec and checks what must hold for any
// input: the parse either refuses the datagram as "ikke en DHCP-pakke" or
// reads it without touching a byte past its end; options together never
// hold more than the datagram; a reply built to anything parsed is a
// message that parses again, with the request's fields copied and every
// option read back whole however long it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dhcp_packet.h"
#include "errors.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardeen::dhcp;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::optional<Packet> parsed;
  try {
    parsed.emplace(in);
  } catch (const vardeen::MalformedError& e) {
    require(std::string_view(e.what()) == "ikke en DHCP-pakke");
    require(size < HEADER_SIZE || in.compare(MAGIC_OFFSET, MAGIC.size(), MAGIC) != 0);
    return 0;
  }
  const Packet& p = *parsed;
  require(p.raw == in);
  require(p.xid.size() == 4 && p.ciaddr.size() == 4 && p.giaddr.size() == 4 && p.chaddr.size() == 16);
  size_t total = 0;
  for (const auto& [code, value] : p.opts) {
    require(code != opt::PAD && code != opt::END);
    total += value.size();
  }
  require(total <= size - HEADER_SIZE);

  // The derived values never fail, whatever the options hold.
  std::string mac = p.mac();
  require(mac.size() >= 2 && mac.size() <= 47);
  (void)p.msgtype();
  (void)p.is_pxe();
  (void)p.is_ipxe();
  (void)arch_name(p.arch());
  // Only a GUID identifier is ever taken for an echo, whatever was sent.
  if (const std::string* id = p.machine_id())
    require(id->size() == MACHINE_ID_SIZE && uint8_t((*id)[0]) == MACHINE_ID_GUID);

  // Echo every option of the request in a reply, with its vendor class as
  // the boot file.
  Options echo;
  for (const auto& [code, value] : p.opts) echo.push_back({code, value});
  std::string reply = build(p, OFFER, "198.18.0.1", "198.18.0.2", p.vendor(), echo);
  require(reply.size() >= MIN_REPLY_SIZE);
  Packet back(reply);
  require(back.op == 2 && back.xid == p.xid && back.chaddr == p.chaddr && back.ciaddr == p.ciaddr);
  require(back.msgtype() == OFFER);
  for (const auto& [code, value] : p.opts) {
    if (code == opt::MESSAGE_TYPE || code == opt::SERVER_ID) continue;  // written first by build
    require(back.opts.at(code) == value);
  }
  return 0;
}
