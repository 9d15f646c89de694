/*
 * Tests the IPv4 text functions and the Socket class against the real network stack, on loopback.
 * Sockets bind port 0 and read the chosen port back through local(), so no fixed port needs to be
 * free. Waits have three outcomes that the tests keep apart: an empty optional for a time-out, a
 * value for data (even empty data or a closed peer), and an exception for failure. ARRIVES bounds
 * waits that should succeed, while QUIET is used where nothing is expected or a wait should stay
 * short. The expected error texts are a Danish prefix followed by the reason from the system.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "errors.h"
#include "support.h"

using namespace vardeen;
using namespace std::chrono_literals;

namespace {

// Bound for what should arrive at once on loopback: only a hang reaches it.
constexpr std::chrono::milliseconds ARRIVES = 10s;
// A wait that is expected to pass with nothing.
constexpr std::chrono::milliseconds QUIET = 50ms;

Socket udp_loopback() { return Socket::bind_udp({LOOPBACK, 0}); }

// A TCP connection on loopback: the client side and the accepted side.
struct TcpPair {
  // The members are initialised in the order they stand, and each needs the one before: the client
  // needs the listener's port, and accept needs the client's connection waiting in the queue.
  Socket listener = Socket::listen_tcp({LOOPBACK, 0}, 4, AddressUse::REUSE);
  Socket client = Socket::connect_tcp({LOOPBACK, listener.local().port}, ARRIVES);
  // Dereferenced without a check, so a pair can be built only if the connection arrives within the
  // bound.
  Connection server = *listener.accept(ARRIVES);
};

// Reads from `s` until `n` bytes have come or the peer closes.
std::string receive_exactly(Socket& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still missing, so bytes beyond n stay in the socket for the next
    // read.
    auto got = s.receive_some(buf, std::min(sizeof buf, n - out.size()), ARRIVES);
    // A time-out and a closed peer both end the reading early, so a result shorter than n is
    // possible and the caller has to compare it.
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(Ipv4Text, ParsesOnlyPlainDottedQuads) {
  struct Row {
    const char* text;
    std::optional<Ipv4> want;
  };
  const Row rows[] = {
      {"0.0.0.0", ANY_ADDRESS},    {"127.0.0.1", LOOPBACK},     {"255.255.255.255", BROADCAST},
      {"192.168.1.2", 0xC0A80102}, {"10.0.0.10", 0x0A00000A},   {"", std::nullopt},
      {"1.2.3", std::nullopt},     {"1.2.3.4.", std::nullopt},  {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},    {"256.0.0.1", std::nullopt}, {"1.2.3.1000", std::nullopt},
      {"01.2.3.4", std::nullopt},  {" 1.2.3.4", std::nullopt},  {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},  {"1.2.3.-4", std::nullopt},  {"localhost", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_ipv4(row.text), row.want);
    // Only one spelling of an address is accepted, so turning the value back into text must give
    // exactly the text that was parsed.
    if (row.want) {
      EXPECT_EQ(ipv4_text(*row.want), row.text);
    }
  }
  EXPECT_EQ(endpoint_text({0xC0A80102, 4011}), "192.168.1.2:4011");
}

TEST(UdpSocket, DatagramsCarryTheirSender) {
  Socket a = udp_loopback(), b = udp_loopback();
  ASSERT_EQ(a.local().address, LOOPBACK);
  ASSERT_NE(a.local().port, 0);
  // With equal ports the sender checks below could not tell the two sockets apart.
  ASSERT_NE(a.local().port, b.local().port);

  a.send_to("hej", b.local());
  auto got = b.receive_from(1500, ARRIVES);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "hej");
  EXPECT_EQ(got->from, a.local());

  b.send_to("svar", got->from);
  auto back = a.receive_from(1500, ARRIVES);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "svar");
  EXPECT_EQ(back->from, b.local());
}

TEST(UdpSocket, LongerDatagramIsCutToTheBuffer) {
  Socket a = udp_loopback(), b = udp_loopback();
  std::string big(2000, 'x');
  // Marks the front of the datagram, so keeping some other ten bytes of it would be noticed.
  big[0] = 'a';
  a.send_to(big, b.local());
  auto cut = b.receive_from(10, ARRIVES);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->data, big.substr(0, 10));
  // The rest of that datagram is gone, not left for the next receive.
  EXPECT_FALSE(b.receive_from(1500, QUIET));

  // A buffer larger than any datagram is held to MAX_UDP_PAYLOAD instead of
  // being allocated.
  a.send_to(big, b.local());
  // The limit is the largest size_t, yet the call must work and return all 2000 bytes.
  auto whole = b.receive_from(std::numeric_limits<size_t>::max(), ARRIVES);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, big);
}

TEST(UdpSocket, ConnectLearnsTheLocalAddress) {
  // Bound to every interface, the socket has no particular local address yet and reports 0.0.0.0.
  Socket s = Socket::bind_udp({ANY_ADDRESS, 0});
  Endpoint before = s.local();
  EXPECT_EQ(before.address, ANY_ADDRESS);
  Socket peer = udp_loopback();
  // Connecting a UDP socket sends nothing; the system picks the route to the peer and fixes the
  // local address from it. The port stays as bound.
  s.connect(peer.local());
  EXPECT_EQ(s.local(), (Endpoint{LOOPBACK, before.port}));
}

// A reply must leave through the interface its request came in on, so the
// receive tells which one that was when asked to.
TEST(UdpPacketInfo, ReceiveNamesTheInterfaceAndLocalAddress) {
  const uint32_t lo = if_nametoindex("lo");
  // if_nametoindex answers 0 when there is no such interface, and the expected arrivals below
  // would then be wrong.
  ASSERT_NE(lo, 0u);
  struct Row {
    const char* name;
    Ipv4 bind;
    bool packet_info;
    Arrival want;
  };
  const Row rows[] = {
      {"asked, bound to loopback", LOOPBACK, true, {lo, LOOPBACK}},
      {"asked, bound to every interface", ANY_ADDRESS, true, {lo, LOOPBACK}},
      {"not asked", LOOPBACK, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Socket server = Socket::bind_udp({row.bind, 0}, {.packet_info = row.packet_info});
    Socket client = udp_loopback();
    client.send_to("hej", {LOOPBACK, server.local().port});
    auto got = server.receive_from(1500, ARRIVES);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "hej");
    EXPECT_EQ(got->from, client.local());
    EXPECT_EQ(got->arrival, row.want);
  }
}

TEST(UdpPacketInfo, SendLeavesThroughTheNamedInterface) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Row {
    const char* name;
    bool broadcast;  // to 255.255.255.255 rather than to 127.0.0.1
    Arrival via;
    const char* failure;  // the reason of the SocketError; nullptr: arrives
  };
  const Row rows[] = {
      {"unicast via loopback", false, {lo, LOOPBACK}, nullptr},
      {"unicast, interface only", false, {lo, ANY_ADDRESS}, nullptr},
      {"all-zero via is the plain send", false, {}, nullptr},
      {"broadcast via loopback", true, {lo, LOOPBACK}, nullptr},
      {"interface that does not exist", false, {0x7FFFFFF0, ANY_ADDRESS}, "No such device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A broadcast reaches only sockets bound to every interface.
    Socket receiver = Socket::bind_udp({row.broadcast ? ANY_ADDRESS : LOOPBACK, 0});
    uint16_t port = receiver.local().port;
    Socket sender = Socket::bind_udp({ANY_ADDRESS, 0}, {.broadcast = true, .packet_info = true});
    Endpoint to{row.broadcast ? BROADCAST : LOOPBACK, port};
    if (row.failure) {
      try {
        sender.send_to("svar", to, row.via);
        // ADD_FAILURE records the failure and goes on with the remaining rows, where FAIL would
        // leave the test.
        ADD_FAILURE() << "sent through an interface that does not exist";
      } catch (const SocketError& e) {
        // reason() is the system's text alone, while what() puts the action and the destination in
        // front of it.
        EXPECT_EQ(e.reason(), row.failure);
        EXPECT_EQ(std::string(e.what()), "kan ikke sende til " + endpoint_text(to) + ": " + row.failure);
      }
      continue;
    }
    sender.send_to("svar", to, row.via);
    auto got = receiver.receive_from(1500, ARRIVES);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "svar");
    EXPECT_EQ(got->from, (Endpoint{LOOPBACK, sender.local().port}));
  }
}

// Every wait tells "nothing within the time-out" apart from data, including
// data that is empty and a peer that closes.
TEST(SocketWaits, TimeOutIsNotData) {
  Socket a = udp_loopback(), b = udp_loopback();
  EXPECT_FALSE(b.receive_from(1500, QUIET));
  a.send_to("", b.local());
  auto empty = b.receive_from(1500, ARRIVES);
  // The optional has to hold a value although the datagram has no bytes; only a time-out leaves it
  // empty.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");
  EXPECT_EQ(empty->from, a.local());

  Socket listener = Socket::listen_tcp({LOOPBACK, 0}, 4, AddressUse::REUSE);
  EXPECT_FALSE(listener.accept(QUIET));

  TcpPair tcp;
  char buf[16];
  EXPECT_FALSE(tcp.server.socket.receive_some(buf, sizeof buf, QUIET));
  tcp.client.close();
  // An orderly close reads as 0 bytes, unlike the empty optional that the idle connection gave
  // just before.
  EXPECT_EQ(tcp.server.socket.receive_some(buf, sizeof buf, ARRIVES), std::optional<size_t>(0));
}

TEST(TcpSocket, ConnectionCarriesBytesBothWays) {
  TcpPair tcp;
  // The peer that accept reports must be the client's own endpoint, with the port the system gave
  // it.
  EXPECT_EQ(tcp.server.peer, tcp.client.local());
  tcp.server.socket.set_no_delay();

  EXPECT_EQ(tcp.client.send_some("NBDMAGIC", ARRIVES), std::optional<size_t>(8));
  EXPECT_EQ(receive_exactly(tcp.server.socket, 8), "NBDMAGIC");
  EXPECT_EQ(tcp.server.socket.send_some("IHAVEOPT", ARRIVES), std::optional<size_t>(8));
  EXPECT_EQ(receive_exactly(tcp.client, 8), "IHAVEOPT");
  // Sending nothing reports 0 bytes sent, not a time-out.
  EXPECT_EQ(tcp.client.send_some("", QUIET), std::optional<size_t>(0));
}

TEST(TcpSocket, SendWaitsOnlyAsLongAsTheTimeOutWhenThePeerStopsReading) {
  TcpPair tcp;
  const std::string chunk(65536, 'b');
  size_t sent = 0;
  bool full = false;
  // Loopback buffers hold a few MiB at most; the bound only ends a runaway.
  for (int i = 0; i < 100000 && !full; ++i) {
    // The client reads nothing, so its receive buffer and then the server's send buffer fill up. A
    // send may take only part of the chunk, so the returned counts are added up; an empty optional
    // means that QUIET passed without room.
    auto n = tcp.server.socket.send_some(chunk, QUIET);
    if (n)
      sent += *n;
    else
      full = true;
  }
  // If the loop ended without filling the buffers, the rest of the test would prove nothing.
  ASSERT_TRUE(full);
  // Once the peer reads again there is room again.
  EXPECT_EQ(receive_exactly(tcp.client, sent).size(), sent);
  // Everything that was sent has now been read, so the send must succeed again. It may still take
  // only part of the chunk, hence the check for more than 0.
  auto n = tcp.server.socket.send_some(chunk, ARRIVES);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
}

TEST(TcpSocket, SendToAGonePeerFailsWithoutSignal) {
  TcpPair tcp;
  tcp.client.close();
  // The first sends may still be taken by the system; the peer's reset
  // makes a later one fail. A SIGPIPE would end the test process instead.
  bool failed = false;
  // How many sends succeed before the reset arrives is up to the system, so the loop is bounded by
  // time and not by a count.
  auto deadline = std::chrono::steady_clock::now() + ARRIVES;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    try {
      tcp.server.socket.send_some(std::string(1024, 'x'), QUIET);
    } catch (const IoError& e) {
      failed = true;
      // rfind with position 0 tests whether the text starts with the prefix. What follows depends
      // on how the system reports the lost connection, so it is left open.
      EXPECT_EQ(std::string(e.what()).rfind("kan ikke sende: ", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(failed);
}

TEST(TcpSocket, ConnectToAClosedPortIsRefused) {
  uint16_t port = testing_support::free_tcp_port();
  try {
    Socket::connect_tcp({LOOPBACK, port}, ARRIVES);
    FAIL() << "connected to a port without listener";
  } catch (const SocketError& e) {
    EXPECT_EQ(std::string(e.what()),
              "kan ikke forbinde til 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    // The reason stands alone here, without the endpoint that what() names.
    EXPECT_EQ(e.reason(), "Connection refused");
  }
}

TEST(SocketBind, PortInUse) {
  struct Row {
    const char* name;
    bool tcp;
    bool first_shares;  // UDP: reuse_address; TCP: REUSE rather than EXCLUSIVE
    bool second_shares;
    bool second_binds;
  };
  // On Linux two UDP sockets share a port only if both ask for it, so one willing side is not
  // enough. Two listening TCP sockets do not share it even when both use REUSE, which only helps
  // with old connections.
  const Row rows[] = {
      {"UDP, neither reuses", false, false, false, false},
      {"UDP, only the first reuses", false, true, false, false},
      {"UDP, only the second reuses", false, false, true, false},
      {"UDP, both reuse", false, true, true, true},
      {"TCP, both REUSE", true, true, true, false},
      {"TCP, EXCLUSIVE then REUSE", true, false, true, false},
      {"TCP, REUSE then EXCLUSIVE", true, true, false, false},
  };
  // The flag shares picks reuse_address for UDP and REUSE or EXCLUSIVE for TCP, so one table
  // covers both. Port 0 serves the first socket, and its real port is then passed for the second.
  auto open = [](bool tcp, bool shares, uint16_t port) {
    if (tcp)
      return Socket::listen_tcp({LOOPBACK, port}, 4, shares ? AddressUse::REUSE : AddressUse::EXCLUSIVE);
    return Socket::bind_udp({LOOPBACK, port}, {.reuse_address = shares});
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Socket first = open(row.tcp, row.first_shares, 0);
    uint16_t port = first.local().port;
    if (row.second_binds) {
      // first is still open here, so this bind really shares the port; the second socket is closed
      // at the end of the statement.
      EXPECT_NO_THROW(open(row.tcp, row.second_shares, port));
      continue;
    }
    try {
      open(row.tcp, row.second_shares, port);
      ADD_FAILURE() << "bound a port in use";
    } catch (const IoError& e) {
      std::string want = std::string("kan ikke binde ") + (row.tcp ? "TCP" : "UDP") + "-port " +
                         std::to_string(port) + ": Address already in use";
      EXPECT_EQ(e.what(), want);
      // The handler catches the base class, so the cast checks that the object thrown is a
      // SocketError with a reason of its own. The ASSERT leaves the test before a null pointer
      // could be used.
      auto* se = dynamic_cast<const SocketError*>(&e);
      ASSERT_TRUE(se);
      EXPECT_EQ(se->reason(), "Address already in use");
    }
  }
}

// A restarted NBD listener must get its port back while the connections of
// the one before it still linger in TIME_WAIT.
TEST(SocketBind, ListenerBindsAgainWhileOldConnectionsLinger) {
  for (AddressUse use : {AddressUse::REUSE, AddressUse::EXCLUSIVE}) {
    SCOPED_TRACE(use == AddressUse::REUSE ? "REUSE" : "EXCLUSIVE");
    // Declared outside the block because it is needed after the listener and both ends of the
    // connection are destroyed.
    uint16_t port;
    {
      Socket listener = Socket::listen_tcp({LOOPBACK, 0}, 4, use);
      port = listener.local().port;
      Socket client = Socket::connect_tcp({LOOPBACK, port}, ARRIVES);
      auto conn = listener.accept(ARRIVES);
      ASSERT_TRUE(conn);
      // The server closes first, so its side of the connection lingers.
      conn->socket.close();
      char buf[4];
      // Reading the end of the stream confirms that the server's close reached the client before
      // the client closes at the end of the block. That order puts TIME_WAIT on the listener's
      // port.
      EXPECT_EQ(client.receive_some(buf, sizeof buf, ARRIVES), std::optional<size_t>(0));
    }
    // The bind must succeed for both kinds of use, so EXCLUSIVE may keep out a living listener but
    // not be blocked by lingering connections.
    EXPECT_NO_THROW(Socket::listen_tcp({LOOPBACK, port}, 4, use));
  }
}

TEST(Socket, ClosedSocketRefusesEveryOperation) {
  Socket moved_into = udp_loopback();
  Socket moved_from = udp_loopback();
  uint16_t port = moved_from.local().port;
  // The target already holds an open socket, which the assignment replaces. The source must end up
  // closed, as the loop at the end checks.
  moved_into = std::move(moved_from);
  EXPECT_TRUE(moved_into.is_open());
  EXPECT_EQ(moved_into.local().port, port);

  Socket closed = udp_loopback();
  closed.close();
  // A second close must do nothing and not throw.
  closed.close();

  char buf[4];
  // Each entry wraps one operation so that all of them run against each closed socket. A new
  // Socket operation that needs an open socket belongs in this table.
  const std::pair<const char*, std::function<void(Socket&)>> operations[] = {
      {"local", [](Socket& s) { s.local(); }},
      {"connect",
       [](Socket& s) {
         s.connect({LOOPBACK, 9});
       }},
      {"receive_from", [](Socket& s) { s.receive_from(16, QUIET); }},
      {"send_to",
       [](Socket& s) {
         s.send_to("x", {LOOPBACK, 9});
       }},
      {"send_to via",
       [](Socket& s) {
         s.send_to("x", {LOOPBACK, 9}, {1, LOOPBACK});
       }},
      {"accept", [](Socket& s) { s.accept(QUIET); }},
      {"receive_some", [&buf](Socket& s) { s.receive_some(buf, sizeof buf, QUIET); }},
      {"send_some", [](Socket& s) { s.send_some("x", QUIET); }},
      {"set_no_delay", [](Socket& s) { s.set_no_delay(); }},
  };
  Socket never_opened;
  // The three ways to have no open socket: never opened, moved from and closed. They must behave
  // alike, throwing IoError rather than timing out or returning an empty result.
  for (Socket* s : {&never_opened, &moved_from, &closed}) {
    EXPECT_FALSE(s->is_open());
    for (const auto& [name, op] : operations) {
      SCOPED_TRACE(name);
      EXPECT_THROW(op(*s), IoError);
    }
  }
}

}  // namespace
