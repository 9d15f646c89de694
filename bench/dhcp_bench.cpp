// Benchmark helper: plays many PXE clients at once against a ProxyDHCP
// server. Broadcasts PXE DHCPDISCOVERs (BIOS, each with its own MAC and
// transaction id) out of one interface, keeps at most --window of them
// unanswered, counts the offers that come back and prints the rate.
// Bounded: stops after --count discovers, and after --limit seconds in any
// case. Run it inside the client's network namespace:
//
//   dhcp_bench --interface vb0 [--count 20000] [--window 32]
//              [--lost-ms 250] [--limit 120]
//
// Prints "sent N", "offers N", "lost N", "seconds S", "offers_per_second R".
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dhcp_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The length goes out as one byte, so a value may hold at most 255 bytes; the longest one passed
// here, the vendor class, has 32.
void put_option(std::string& m, uint8_t code, const std::string& v) {
  m += char(code);
  m += char(v.size());
  m += v;
}

std::string discover(uint32_t id) {
  std::string m(240, '\0');
  m[0] = 1;  // request
  m[1] = 1;  // Ethernet
  m[2] = 6;
  // Big-endian, the order xid_of reads back: id 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) m[4 + i] = char(id >> (24 - 8 * i));
  m[10] = char(0x80);  // broadcast flag
  // The first byte marks a locally administered unicast address, and the id fills the last four,
  // so each id gets its own MAC: 258 gives 02:42:00:00:01:02.
  const char mac[6] = {0x02, 0x42, char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
  m.replace(28, 6, mac, 6);
  m.replace(236, 4, "\x63\x82\x53\x63");
  put_option(m, 53, "\x01");
  put_option(m, 60, "PXEClient:Arch:00000:UNDI:002001");
  // The explicit length keeps the two zero bytes; a plain literal would end at the first and give
  // an empty option.
  put_option(m, 93, std::string("\0\0", 2));
  put_option(m, 94, "\x01\x02\x01");
  // A zero type byte and 16 bytes of identifier, 17 in all; the MAC inside makes it differ per
  // client.
  put_option(m, 97, std::string(1, '\0') + std::string(mac, 6) + std::string(10, '\x11'));
  put_option(m, 55, "\x01\x03\x2b\x3c\x42\x43\x80\x81\x82\x83\x84\x85\x86\x87");
  m += char(255);
  // Pads short messages but never cuts: the options above already bring the message to 322 bytes,
  // so it stays at that size.
  m.resize(std::max<size_t>(m.size(), 300), '\0');
  return m;
}

// Needs at least 8 readable bytes. Going through uint8_t stops bytes from 0x80 up from being
// sign-extended over the higher ones.
uint32_t xid_of(const char* buf) {
  return uint32_t(uint8_t(buf[4])) << 24 | uint32_t(uint8_t(buf[5])) << 16 | uint32_t(uint8_t(buf[6])) << 8 |
         uint8_t(buf[7]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ifname;
  long count = 20000, window = 32, lost_ms = 250, limit = 120;
  // Arguments are taken in pairs: a last key without a value is ignored, and an unknown key is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--interface")
      ifname = argv[i + 1];
    else if (k == "--count")
      count = std::atol(argv[i + 1]);
    else if (k == "--window")
      window = std::atol(argv[i + 1]);
    else if (k == "--lost-ms")
      lost_ms = std::atol(argv[i + 1]);
    else if (k == "--limit")
      limit = std::atol(argv[i + 1]);
  }
  unsigned index = if_nametoindex(ifname.c_str());
  if (ifname.empty() || index == 0) die("no interface \"" + ifname + "\"");
  if (count < 1 || count > 10'000'000 || window < 1 || window > 4096 || limit < 1 || limit > 3600)
    die("bounds: count 1..10000000, window 1..4096, limit 1..3600");

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without this option the kernel refuses to send to the broadcast address.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) die("SO_BROADCAST");
  int rcvbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(68);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) die("bind 0.0.0.0:68");

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(67);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // Names the outgoing interface in each datagram's IP_PKTINFO data, so the broadcast leaves
  // through the chosen one whatever the routing table says.
  auto send_discover = [&](uint32_t id) {
    std::string m = discover(id);
    iovec iov{m.data(), m.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = int(index);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (::sendmsg(fd, &msg, 0) < 0) die("sendmsg");
  };

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(limit);
  const auto lost_after = std::chrono::milliseconds(lost_ms);
  // While the loop runs, sent equals offers plus lost plus the size of this map; entries left at
  // the deadline count as neither offered nor lost.
  std::map<uint32_t, Clock::time_point> open;  // xid → sent at
  long sent = 0, offers = 0, lost = 0;
  uint32_t next = 1;
  char buf[4096];
  while ((sent < count || !open.empty()) && Clock::now() < deadline) {
    while (sent < count && long(open.size()) < window) {
      open[next] = Clock::now();
      send_discover(next++);
      ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    // The 10 ms timeout lets the loss sweep and the deadline check run even when no reply arrives.
    int r = ::poll(&p, 1, 10);
    if (r < 0 && errno != EINTR) die("poll");
    while (r > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      // The size check also guards xid_of; 2 marks a reply.
      if (n >= 240 && buf[0] == 2) {
        auto it = open.find(xid_of(buf));
        if (it != open.end()) {
          // Erasing frees a place in the window and keeps a second answer to the same id, or one
          // after it was given up as lost, from being counted.
          open.erase(it);
          ++offers;
        }
      }
    }
    auto now = Clock::now();
    // Runs after the socket is drained, so a reply read in this round counts as an offer even if
    // it came late.
    for (auto it = open.begin(); it != open.end();) {
      if (now - it->second > lost_after) {
        it = open.erase(it);
        ++lost;
      } else {
        ++it;
      }
    }
  }
  // Includes the wait for unanswered discovers at the end, which lowers the rate: 20000 offers in
  // 4 seconds print 5000.0.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent %ld\noffers %ld\nlost %ld\nseconds %.3f\noffers_per_second %.1f\n", sent, offers, lost,
              seconds, offers / seconds);
  return 0;
}
