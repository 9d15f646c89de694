#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace vardeen {

std::string guess_ip() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "127.0.0.1";
  // Stays the answer when no route exists or a later call fails; local_ips then filters it out.
  std::string out = "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  // A UDP connect sends nothing: it only makes the system pick the route,
  // and with it the local address.
  inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
        inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
      out = buf;
  }
  ::close(s);
  return out;
}

std::vector<std::string> local_ips() {
  std::set<std::string> found;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found.insert(buf);
      }
      ::freeaddrinfo(res);
    }
  }
  // The interfaces' own addresses too: without a default route the name
  // look-up alone often finds none, though clients still reach them.
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found.insert(buf);
    }
    ::freeifaddrs(ifs);
  }
  found.insert(guess_ip());
  std::vector<std::string> out;
  for (const auto& ip : found)
    if (ip.rfind("127.", 0) != 0) out.push_back(ip);
  return out;  // std::set already orders texts character by character
}

std::vector<std::string> host_names() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return out;
  add(host);
  // The canonical name of the host name's own entry is the DNS name, as
  // "hostname -f" finds it.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
    if (res && res->ai_canonname) add(res->ai_canonname);
    ::freeaddrinfo(res);
  }
  return out;
}

}  // namespace vardeen
