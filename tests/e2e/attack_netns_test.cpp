// The real program in a network namespace of its own, attacked from many
// addresses of another across a veth pair on 198.18.0.0/15 while a
// legitimate client in the same run asks for what a booting machine or the
// administrator needs: forged TFTP requests that are never acknowledged,
// HTTP request heads trickled a byte at a time from twenty addresses, NBD
// connections held open from sixteen, and password guessing from one. Each
// attack is the small, cheap shape that once shut the service out for
// everybody.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "ipv4.h"
#include "netns.h"
#include "platform/socket.h"
#include "support.h"

using namespace vardeen;
using namespace std::chrono_literals;
using testing_support::NetnsError;
using testing_support::NsProcess;
using testing_support::TempDir;
using testing_support::VethPair;

namespace {

const std::string BIN = VARDEEN_BIN;
const std::string SERVER = "198.18.0.1";
const std::string CLIENT = "198.18.0.2";
constexpr uint16_t HTTP_PORT = 8080;
constexpr uint16_t NBD_PORT = 10809;
const std::string PASSWORD = "rigtig-adgangskode";
// Bound for what should arrive at once across the veth: only a hang
// reaches it.
constexpr std::chrono::milliseconds ARRIVES = 10s;

// The attackers' addresses on the client side: 198.18.1.{1..n}.
std::string attacker(int i) { return "198.18.1." + std::to_string(i); }
constexpr int ATTACKERS = 64;

// A socket descriptor closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in address_of(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A TCP connection from `source` to the server's `port`; must be called on
// a thread inside the client namespace. An invalid Fd when it fails.
Fd connect_from(const std::string& source, uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return {};
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in src = address_of(source, 0);
  sockaddr_in to = address_of(SERVER, port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return {};
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  timeval tv{10, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// What came back on `fd` until the server closed it or the receive timed
// out.
std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  return out;
}

// True when `fd` has something to read (an answer or its end) within `wait`.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(wait.count())) == 1;
}

// The status of one HTTP/1.1 request sent on a fresh connection from
// `source`, 0 when no answer came.
int http_status(const std::string& source, const std::string& target, const std::string& extra = "") {
  Fd c = connect_from(source, HTTP_PORT);
  if (c.fd < 0) return 0;
  if (!send_all(c.fd, "GET " + target + " HTTP/1.1\r\nHost: " + SERVER + ":8080\r\nConnection: close\r\n" +
                          extra + "\r\n"))
    return 0;
  std::string answer = read_all(c.fd);
  return answer.size() >= 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string base64(const std::string& in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += i + 1 < in.size() ? digits[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? digits[v & 63] : '=';
  }
  return out;
}

std::string basic(const std::string& password) {
  return "Authorization: Basic " + base64("admin:" + password) + "\r\n";
}

class AttackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      link.emplace("srv", SERVER + "/15", "cli", CLIENT + "/15");
      for (int i = 1; i <= ATTACKERS; ++i)
        testing_support::ip(
            {"-n", client_ns().name(), "addr", "add", attacker(i) + "/15", "dev", VethPair::B_IF});
    } catch (const NetnsError& e) {
      FAIL() << e.what();
    }
    // The test holds a few thousand sockets at once.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  const testing_support::Netns& server_ns() { return link->a; }
  const testing_support::Netns& client_ns() { return link->b; }

  // Starts the program in the server namespace with a boot program to hand
  // out over TFTP, and waits until HTTP, TFTP and NBD run.
  void start_server() {
    testing_support::write_file(data.path() / "bin" / "undionly.kpxe", boot_program());
    server.emplace(
        server_ns(),
        std::vector<std::string>{BIN, "--data", data.path().string(), "--port", std::to_string(HTTP_PORT),
                                 "--ip", SERVER, "--dhcp", "proxy", "--no-gui"},
        logs.path() / "vardeen.out");
    ASSERT_TRUE(server->wait_for_output("TFTP  aktiv på " + SERVER + ":69")) << server->output();
    ASSERT_TRUE(server->wait_for_output("NBD   aktiv på port")) << server->output();
  }

  static std::string boot_program() {
    std::string program;
    for (int i = 0; i < 70000; ++i) program += char('A' + i * 7 % 26);
    return program;
  }

  // The administrator's request from the server's own loopback.
  int admin_status(const std::string& target) {
    return local_status("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
  }

  // The status of the raw request `request` sent from the server's own
  // loopback, 0 when no answer came.
  int local_status(const std::string& request) {
    return server_ns().inside([&] {
      Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to = address_of("127.0.0.1", HTTP_PORT);
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 0;
      timeval tv{10, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      send_all(c.fd, request);
      std::string answer = read_all(c.fd);
      return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
    });
  }

  // Connections from twenty attacking addresses in turn, each sending
  // `first` (possibly nothing), until every HTTP place is taken and some
  // more: the last ones are turned away.
  static constexpr int HTTP_ATTACKERS = 20;
  std::vector<Fd> fill_http_table(const std::string& first) {
    const size_t most = HttpLimits{}.max_connections + HTTP_ATTACKERS * 8;
    return client_ns().inside([&] {
      std::vector<Fd> conns;
      for (size_t i = 0; i < most; ++i) {
        Fd c = connect_from(attacker(1 + int(i % HTTP_ATTACKERS)), HTTP_PORT);
        if (c.fd < 0) break;
        if (!first.empty()) send_all(c.fd, first);
        conns.push_back(std::move(c));
      }
      return conns;
    });
  }
  // True when `conns` from fill_http_table took every place: all opened,
  // and of the last ones some were answered (refused) at once.
  static bool table_filled(const std::vector<Fd>& conns) {
    if (conns.size() < HttpLimits{}.max_connections) return false;
    size_t refused = 0;
    for (size_t i = conns.size() - HTTP_ATTACKERS; i < conns.size(); ++i)
      if (readable(conns[i].fd, 2s)) ++refused;
    return refused > 0;
  }

  // A legitimate TFTP client (curl) in the client namespace: true when it
  // got the whole boot program within `limit`.
  bool tftp_served(std::chrono::seconds limit) {
    auto out = logs.path() / "tftp.bin";
    std::filesystem::remove(out);
    auto r = client_ns().exec({"curl", "-sS", "--max-time", std::to_string(limit.count()), "-o", out.string(),
                               "tftp://" + SERVER + "/undionly.kpxe"});
    return r.status == 0 && testing_support::read_file(out) == boot_program();
  }

  TempDir data;
  TempDir logs;
  std::optional<VethPair> link;
  std::optional<NsProcess> server;
  std::vector<Fd> attackers;
};

// 64 read requests from forged addresses ask for the longest time-out and
// never acknowledge anything; stray packets from other ports keep hitting
// the transfers' ports. A real client asking next is served within 5 s.
TEST_F(AttackNetns, ForgedTftpRequestsNeverShutOutARealClient) {
  ASSERT_TRUE(testing_support::have_tool("curl")) << "curl is missing (scripts/deps)";
  start_server();
  const std::string rrq = std::string(
      "\0\1undionly.kpxe\0octet\0timeout\0"
      "30\0blksize\0"
      "1468\0",
      44);
  std::vector<Socket> forged = client_ns().inside([&] {
    std::vector<Socket> socks;
    for (int i = 0; i < 64; ++i) socks.push_back(Socket::bind_udp({*parse_ipv4(attacker(1 + i % 8)), 0}));
    return socks;
  });
  std::vector<Endpoint> transfer_ports;
  for (auto& s : forged) s.send_to(rrq, {*parse_ipv4(SERVER), 69});
  for (auto& s : forged)
    if (auto d = s.receive_from(2048, ARRIVES)) transfer_ports.push_back(d->from);
  // Every forged request was taken: the table is full of them.
  ASSERT_EQ(transfer_ports.size(), 64u) << server->output();
  // Stray acknowledgements from another port of the same address.
  Socket stray = client_ns().inside([&] { return Socket::bind_udp({*parse_ipv4(attacker(1)), 0}); });
  std::atomic<bool> stop{false};
  std::thread keep_alive([&] {
    for (int round = 0; round < 200 && !stop; ++round) {
      for (const auto& port : transfer_ports) stray.send_to(std::string("\0\4\0\0", 4), port);
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(tftp_served(5s)) << server->output();
  stop = true;
  keep_alive.join();
  // And later too, while the forged transfers would still be resent.
  EXPECT_TRUE(tftp_served(5s)) << server->output();
}

// Twenty addresses fill every place with request heads that trickle in a
// byte every two seconds, well inside the idle limit. The administrator on
// the server's own loopback still gets the state, and once the heads are
// cut at their deadline a new client from the network is answered.
TEST_F(AttackNetns, SlowHeadsFromTwentyAddressesNeverShutOutTheAdministrator) {
  start_server();
  std::vector<Fd> slow = fill_http_table("G");
  ASSERT_TRUE(table_filled(slow)) << "the attack did not fill the table";

  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "ET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t k = 0; k < 60 && !stop; ++k) {
      for (auto& c : slow) ::send(c.fd, head.data() + (k % head.size()), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int t = 0; t < 20 && !stop; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(admin_status("/api/state"), 200) << server->output();
  // The heads have a whole-head deadline; the trickle does not outlast it.
  const auto limit = HEAD_DEADLINE + 10s;
  EXPECT_TRUE(testing_support::eventually(
      [&] { return client_ns().inside([&] { return http_status(CLIENT, "/boot.ipxe"); }) == 200; },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
      << "a new client got no answer within the head deadline\n"
      << server->output();
  EXPECT_EQ(admin_status("/api/state"), 200);
  stop = true;
  trickle.join();
}

// Twenty addresses fill every place with connections that never send a
// byte, the cheapest way to hold a place: the head deadline counts from
// accept, so a new client from the network is answered within it, not
// after the idle time (a minute).
TEST_F(AttackNetns, SilentConnectionsFromTwentyAddressesAreCutLikeSlowHeads) {
  start_server();
  std::vector<Fd> silent = fill_http_table("");
  ASSERT_TRUE(table_filled(silent)) << "the attack did not fill the table";
  EXPECT_EQ(admin_status("/api/state"), 200) << server->output();
  const auto limit = HEAD_DEADLINE + 10s;
  EXPECT_TRUE(testing_support::eventually(
      [&] { return client_ns().inside([&] { return http_status(CLIENT, "/boot.ipxe"); }) == 200; },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
      << "a new client got no answer within the head deadline while silent connections held the places";
}

// Sixteen addresses open as many NBD connections as they may and choose
// an export on each, after which a connection may stay idle for as long as
// a booted live system runs; a live system booting from another address
// still gets its export.
TEST_F(AttackNetns, NbdConnectionsFromSixteenAddressesLeaveRoomForARealClient) {
  testing_support::write_file(data.path() / "images" / "disk.img", std::string(1 << 20, '\0'));
  start_server();
  // Connects from `source` and chooses the export: true when the server
  // answered with the export's size.
  auto choose_export = [](const std::string& source, Fd& c) {
    c = connect_from(source, NBD_PORT);
    if (c.fd < 0) return false;
    char greeting[18];
    if (::recv(c.fd, greeting, sizeof greeting, MSG_WAITALL) != ssize_t(sizeof greeting)) return false;
    const std::string name = "disk.img";
    std::string ask("\0\0\0\3IHAVEOPT\0\0\0\1", 16);
    for (int shift : {24, 16, 8, 0}) ask += char(name.size() >> shift & 0xff);
    ask += name;
    if (!send_all(c.fd, ask)) return false;
    char answer[10];
    return ::recv(c.fd, answer, sizeof answer, MSG_WAITALL) == ssize_t(sizeof answer) &&
           std::string(answer, 8) == std::string("\0\0\0\0\0\x10\0\0", 8);
  };
  size_t held = client_ns().inside([&] {
    size_t n = 0;
    for (int a = 1; a <= 16; ++a)
      for (int i = 0; i < 64; ++i) {
        Fd c;
        if (choose_export(attacker(a), c)) {
          ++n;
          attackers.push_back(std::move(c));
        }
      }
    return n;
  });
  EXPECT_GT(held, 0u) << server->output();
  Fd real;
  EXPECT_TRUE(client_ns().inside([&] { return choose_export(CLIENT, real); }))
      << "the real client got no export after " << held << " held by the attackers\n"
      << server->output();
}

// With remote access behind a password, wrong guesses from one address
// soon get 429 and one log line naming the address; the right password
// from another address works at once.
TEST_F(AttackNetns, PasswordGuessingIsStoppedWhileTheRightPasswordWorksFromElsewhere) {
  start_server();
  std::string settings = "{\"web_remote\": true, \"admin_password\": \"" + PASSWORD + "\"}";
  int saved = local_status(
      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(settings.size()) + "\r\n\r\n" + settings);
  ASSERT_EQ(saved, 200) << server->output();
  const std::string guesser = attacker(50);
  std::vector<int> answers = client_ns().inside([&] {
    std::vector<int> got;
    for (int i = 0; i < 200; ++i)
      got.push_back(http_status(guesser, "/api/state", basic("gæt" + std::to_string(i))));
    return got;
  });
  ASSERT_EQ(answers.front(), 401);
  EXPECT_EQ(answers.back(), 429) << "200 wrong guesses were all answered";
  EXPECT_EQ(client_ns().inside([&] { return http_status(CLIENT, "/api/state", basic(PASSWORD)); }), 200);
  EXPECT_EQ(client_ns().inside([&] { return http_status(guesser, "/api/state", basic(PASSWORD)); }), 429)
      << "the locked address got in with the right password";
  std::string out = server->output();
  size_t lines = 0;
  for (size_t at = out.find(guesser); at != std::string::npos; at = out.find(guesser, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
}

}  // namespace
