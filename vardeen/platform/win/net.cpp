#include "platform/net.h"

// The Windows headers need their base header first.
// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <set>

#include "platform/socket.h"
#include "platform/win/wide.h"

namespace vardeen {

std::string guess_ip() {
  try {
    // A UDP connect sends nothing: it only makes the system pick the route,
    // and with it the local address.
    Socket s = Socket::bind_udp(Endpoint{ANY_ADDRESS, 0});
    s.connect(Endpoint{parse_ipv4("10.255.255.255").value(), 1});
    Ipv4 me = s.local().address;
    if (me != ANY_ADDRESS) return ipv4_text(me);
  } catch (const std::exception&) {
  }
  return "127.0.0.1";
}

std::vector<std::string> local_ips() {
  std::set<std::string> found;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::unique_ptr<char[]> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries are enough.
  for (int attempt = 0; attempt < 3 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf = std::make_unique<char[]>(size);
    r = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()),
                               &size);
  }
  if (r == NO_ERROR) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
      if (a->OperStatus != IfOperStatusUp) continue;
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
        found.insert(ipv4_text(ntohl(sin->sin_addr.s_addr)));
      }
    }
  }
  found.insert(guess_ip());
  std::vector<std::string> out;
  for (const auto& ip : found)
    if (ip.rfind("127.", 0) != 0) out.push_back(ip);
  return out;  // std::set already orders texts character by character
}

std::vector<std::string> host_names() {
  std::vector<std::string> out;
  // The DNS names first: the NetBIOS name is cut to 15 characters and
  // upper case, the DNS host name is what the machine was named.
  for (COMPUTER_NAME_FORMAT format :
       {ComputerNameDnsHostname, ComputerNameDnsFullyQualified, ComputerNameNetBIOS}) {
    DWORD size = 0;
    ::GetComputerNameExW(format, nullptr, &size);
    if (size == 0) continue;
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(format, name.data(), &size)) continue;
    name.resize(size);
    std::string utf8 = narrow(name);
    if (!utf8.empty() && std::find(out.begin(), out.end(), utf8) == out.end()) out.push_back(utf8);
  }
  return out;
}

}  // namespace vardeen
