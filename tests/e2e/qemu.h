// Virtual machines for the end-to-end boot tests: a QEMU client that boots
// from the network through a tap device inside a namespace of the test's
// own, its serial console captured and typed on, and the IPv6 router answer
// that spares iPXE its wait for a router that never comes.
//
// QEMU always runs with TCG (Debian's iPXE ROM hangs under nested KVM) and
// under `timeout -s KILL`, so a machine ends at its time limit even when the
// test process is gone; the namespace's removal kills it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "support.h"

namespace testing_support {

// Makes the tap device `name` inside `ns`, up, with `address` (a prefix
// such as "198.18.0.1/24"; empty: none). Throws NetnsError with the reason
// when the machine cannot make one (no /dev/net/tun, no CAP_NET_ADMIN).
inline void add_tap(const Netns& ns, const std::string& name, const std::string& address) {
  try {
    ip({"-n", ns.name(), "tuntap", "add", name, "mode", "tap"});
  } catch (const NetnsError& e) {
    throw NetnsError(std::string("cannot make a tap device (/dev/net/tun and CAP_NET_ADMIN needed): ") +
                     e.what());
  }
  if (!address.empty()) ip({"-n", ns.name(), "addr", "add", address, "dev", name});
  ip({"-n", ns.name(), "link", "set", name, "up"});
}

// Answers every IPv6 router solicitation that arrives on one interface of a
// namespace with a router advertisement of lifetime 0 (no default router),
// without prefixes or M/O flags: iPXE then ends its IPv6 configuration at
// once instead of waiting about 13 s, and gets no IPv6 address but its
// link-local one. Runs on a thread of its own until the object goes.
class RouterAnswer {
 public:
  RouterAnswer(const Netns& ns, const std::string& ifname) {
    unsigned index = ns.interface_index(ifname);
    fd_ = ns.inside([&] {
      int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
      if (fd < 0) throw NetnsError("cannot open a raw ICMPv6 socket");
      int hops = 255;  // neighbour discovery drops anything that crossed a router
      ipv6_mreq join{};
      inet_pton(AF_INET6, "ff02::2", &join.ipv6mr_multiaddr);
      join.ipv6mr_interface = index;
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ND_ROUTER_SOLICIT, &filter);
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), socklen_t(ifname.size())) != 0 ||
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
          ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0 ||
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
        ::close(fd);
        throw NetnsError("cannot set up the router answer on " + ifname);
      }
      return fd;
    });
    thread_ = std::thread([this, index] { answer(index); });
  }
  ~RouterAnswer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RouterAnswer(const RouterAnswer&) = delete;
  RouterAnswer& operator=(const RouterAnswer&) = delete;

  int answered() const { return answered_; }

 private:
  void answer(unsigned index) {
    // Type, code, checksum (the kernel fills it in), hop limit, flags,
    // router lifetime, reachable time, retransmission timer: all zero.
    nd_router_advert ra{};
    ra.nd_ra_type = ND_ROUTER_ADVERT;
    sockaddr_in6 all_nodes{};
    all_nodes.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "ff02::1", &all_nodes.sin6_addr);
    all_nodes.sin6_scope_id = index;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      unsigned char buf[1500];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 1 || buf[0] != ND_ROUTER_SOLICIT) continue;
      if (::sendto(fd_, &ra, sizeof ra, 0, reinterpret_cast<sockaddr*>(&all_nodes), sizeof all_nodes) > 0)
        ++answered_;
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// One virtual machine and how it boots.
struct Machine {
  enum Firmware { BIOS, UEFI };
  Firmware firmware = BIOS;
  // The network card. BIOS: its option ROM (QEMU's iPXE) is the PXE client.
  // UEFI: the card's ROM is left out, so OVMF's own PXE client boots.
  std::string nic = "e1000";
  std::string mac = "52:54:00:18:00:01";
  std::string tap = "tap0";
  // A raw disk image as the boot option after the network (empty: none).
  std::filesystem::path disk{};
  // After this the machine is killed, whatever it is doing.
  std::chrono::seconds limit{120};
};

// A QEMU machine started inside a namespace, booting from the network, its
// serial console written to `dir`/serial.log. Killed when the object goes.
class Qemu {
 public:
  static constexpr const char* OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  static constexpr const char* OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd";

  Qemu(const Netns& ns, const Machine& m, const std::filesystem::path& dir)
      : input_(make_fifo(dir / "serial.in")),
        process_(ns, argv(m, dir), dir / "serial.log", input_),
        started_(std::chrono::steady_clock::now()) {}

  // Types `keys` on the serial console ("\r" for Enter, "\x1b[B" for the
  // down arrow, "\x1b" alone for Esc).
  void type(const std::string& keys) {
    int fd = ::open(input_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bool sent = fd >= 0 && ::write(fd, keys.data(), keys.size()) == ssize_t(keys.size());
    if (fd >= 0) ::close(fd);
    if (!sent) throw NetnsError("cannot type on the serial console of the machine");
  }

  // Waits until the serial console shows `text` (true), or the machine
  // ended or `limit` passed (false).
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (serial().find(text) != std::string::npos) return true;
      if (!process_.running()) return serial().find(text) != std::string::npos;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until QEMU ended by itself and answers its exit status, nothing
  // when `limit` passed first.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!eventually([&] { return !process_.running(); }, limit)) return std::nullopt;
    return process_.stop();
  }

  bool running() { return process_.running(); }

  // Seconds since the machine was started.
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  // The serial console so far, terminal control sequences and carriage
  // returns taken out.
  std::string serial() const { return plain(process_.output()); }

  // Its last `n` lines.
  std::string last_lines(size_t n) const {
    std::string s = serial();
    size_t pos = s.size();
    for (size_t i = 0; i <= n && pos > 0; ++i) {
      size_t nl = s.rfind('\n', pos - 1);
      if (nl == std::string::npos) return s;
      pos = nl;
    }
    return s.substr(pos + 1);
  }

 private:
  static std::vector<std::string> argv(const Machine& m, const std::filesystem::path& dir) {
    std::vector<std::string> a = {"timeout",
                                  "-s",
                                  "KILL",
                                  std::to_string(m.limit.count()),
                                  "qemu-system-x86_64",
                                  "-accel",
                                  "tcg",
                                  "-m",
                                  "512",
                                  "-nographic",
                                  "-serial",
                                  "stdio",
                                  "-monitor",
                                  "none",
                                  "-no-reboot",
                                  "-netdev",
                                  "tap,id=n0,ifname=" + m.tap + ",script=no,downscript=no"};
    if (!m.disk.empty())
      a.insert(a.end(), {"-drive", "if=none,id=disk0,format=raw,file=" + m.disk.string(), "-device",
                         "virtio-blk-pci,drive=disk0,bootindex=2"});
    if (m.firmware == Machine::BIOS && m.disk.empty()) {
      a.insert(a.end(), {"-boot", "n", "-device", m.nic + ",netdev=n0,mac=" + m.mac});
    } else if (m.firmware == Machine::BIOS) {
      // Boot indexes and "-boot" do not mix: the firmware heeds one of them.
      a.insert(a.end(), {"-device", m.nic + ",netdev=n0,mac=" + m.mac + ",bootindex=1"});
    } else {
      auto vars = dir / "OVMF_VARS.fd";
      std::filesystem::copy_file(OVMF_VARS, vars, std::filesystem::copy_options::overwrite_existing);
      a.insert(a.end(), {"-machine", "q35", "-drive",
                         std::string("if=pflash,format=raw,unit=0,readonly=on,file=") + OVMF_CODE, "-drive",
                         "if=pflash,format=raw,unit=1,file=" + vars.string(), "-device",
                         m.nic + ",netdev=n0,mac=" + m.mac + ",romfile=,bootindex=1"});
      // OVMF would try PXE over IPv6 (about a minute without an answer)
      // before it goes on to the disk.
      if (!m.disk.empty()) a.insert(a.end(), {"-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=n"});
    }
    return a;
  }

  // Drops escape sequences (ESC [ ... final byte, and two-byte ones) and
  // carriage returns, and applies backspaces: iPXE overwrites the progress
  // of a download that takes a second or more with them before its "ok".
  static std::string plain(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\x1b') {
        if (i + 1 < s.size() && s[i + 1] == '[') {
          i += 2;
          while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
        } else {
          ++i;
        }
        continue;
      }
      if (c == '\b') {
        if (!out.empty() && out.back() != '\n') out.pop_back();
        continue;
      }
      if (c != '\r') out += c;
    }
    return out;
  }

  static std::filesystem::path make_fifo(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) throw NetnsError("cannot make the FIFO " + path.string());
    return path;
  }

  std::filesystem::path input_;
  NsProcess process_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace testing_support
