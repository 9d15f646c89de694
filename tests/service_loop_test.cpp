/*
 * Tests ServiceLoop, which calls a turn over and over on a named thread and runs a limited number
 * of one-shot tasks on threads of their own. The turns and tasks here own their sockets by move
 * and wait at most TURN_WAIT at a time, so they return to the stop check between waits. A port
 * that can be bound again therefore shows that the closure holding its socket is gone. Log checks
 * take last_event_id() before provoking anything and compare only what was logged after it.
 * Anything captured by reference must outlive the thread using it, so the stop comes before the
 * results are read.
 */
#include "service_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_support.h"
#include "platform/socket.h"
#include "support.h"

#if defined(__linux__)
#include <pthread.h>
#endif

using namespace vardeen;
using namespace std::chrono_literals;

using testing_support::eventually;

using testing_support::last_event_id;
using testing_support::logged;

namespace {

// Bound for what should happen at once: only a hang reaches it.
constexpr auto ARRIVES = std::chrono::milliseconds(10s);
constexpr auto GENEROUS = 30s;

// Calls stop() on another thread; true when it returned within the bound.
bool stops(ServiceLoop& loop) {
  // The lambda borrows loop by reference. A future from std::async waits for its thread when
  // destroyed, so that reference cannot outlive the call.
  auto done = std::async(std::launch::async, [&] { loop.stop(); });
  return done.wait_for(GENEROUS) == std::future_status::ready;
}

// Tries a real bind; the temporary socket is destroyed at the end of the statement, so the check
// leaves the port unoccupied. It speaks for UDP only, as TCP ports are a separate space.
bool port_free(uint16_t port) {
  try {
    Socket::bind_udp({LOOPBACK, port});
    return true;
  } catch (const IoError&) {
    return false;
  }
}

// A one-time door that tasks wait behind (never longer than the bound).
class Gate {
 public:
  void open() {
    {
      // The flag changes under the mutex so that a waiter between testing it and going to sleep
      // cannot miss the notification.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a late caller straight through an open gate and ignores spurious
    // wake-ups. The result is dropped, so a task goes on after GENEROUS even if nobody opened the
    // gate.
    cv_.wait_for(lock, GENEROUS, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Starts a UDP echo loop named `name` on 127.0.0.1:`port` (0: any) and
// answers the bound port. The datagram "kast" makes the turn throw a
// std::runtime_error, "kast-andet" an int.
uint16_t start_echo(ServiceLoop& loop, uint16_t port = 0, const std::string& name = "echo") {
  Socket s = Socket::bind_udp({LOOPBACK, port});
  // The port has to be read before the socket is moved into the turn; with port 0 it is the only
  // way to learn which one the system chose.
  uint16_t bound = s.local().port;
  loop.start_loop(name, [s = std::move(s)]() mutable {
    auto d = s.receive_from(1500, TURN_WAIT);
    // Nothing came within TURN_WAIT. Returning ends this turn only; the loop looks for a stop and
    // calls the turn again.
    if (!d) return;
    if (d->data == "kast") throw std::runtime_error("kastet med vilje");
    if (d->data == "kast-andet") throw 42;
    s.send_to(d->data, d->from);
  });
  return bound;
}

// Sends `msg` to the echo loop on `port` and answers what came back.
std::optional<std::string> ask(uint16_t port, const std::string& msg) {
  // A fresh socket for each question keeps a late answer to an earlier one from being read here.
  // The nullopt for no answer stays distinct from an empty answer.
  Socket client = Socket::bind_udp({LOOPBACK, 0});
  client.send_to(msg, {LOOPBACK, port});
  auto got = client.receive_from(1500, ARRIVES);
  if (!got) return std::nullopt;
  return got->data;
}

TEST(ServiceLoop, EchoLoopAnswersAndStopsWhileBlockedInItsReceive) {
  ServiceLoop loop("TEST", 0);
  uint16_t port = start_echo(loop);
  // The empty message matters: an empty datagram must be echoed, not mistaken for a receive that
  // timed out.
  for (const char* msg : {"en", "to", ""}) EXPECT_EQ(ask(port, msg), msg);
  // Nothing more arrives: the turn sits in its receive when stop comes.
  ASSERT_TRUE(stops(loop));
  // A completed stop takes the flag down again, which is what leaves the loop ready for another
  // start.
  EXPECT_FALSE(loop.stopping());
}

TEST(ServiceLoop, StopFreesThePortAndARestartBindsItAgain) {
  ServiceLoop loop("TEST", 0);
  uint16_t port = start_echo(loop);
  ASSERT_EQ(ask(port, "før"), "før");
  // Shows that the port is really held while the loop runs; without this the check after the stop
  // would prove nothing.
  EXPECT_FALSE(port_free(port));
  ASSERT_TRUE(stops(loop));
  // The turn owned the socket; it went with the loop's thread.
  EXPECT_TRUE(port_free(port));

  ASSERT_EQ(start_echo(loop, port), port);
  EXPECT_EQ(ask(port, "efter"), "efter");
  ASSERT_TRUE(stops(loop));
  EXPECT_TRUE(port_free(port));
}

TEST(ServiceLoop, StatusText) {
  ServiceLoop loop("TEST", 0);
  EXPECT_EQ(loop.status(), "stoppet");
  loop.stop();  // never started
  EXPECT_EQ(loop.status(), "stoppet");

  start_echo(loop);
  loop.set_status("aktiv på 127.0.0.1:69");
  EXPECT_EQ(loop.status(), "aktiv på 127.0.0.1:69");
  ASSERT_TRUE(stops(loop));
  EXPECT_EQ(loop.status(), "stoppet");

  // The text can be set with no loop running, as after a failed start. A stop with nothing to end
  // must still reset it, and a second one must change nothing.
  loop.set_status("fejl (port 69: Address already in use)");
  loop.stop();
  loop.stop();
  EXPECT_EQ(loop.status(), "stoppet");
}

TEST(ServiceLoop, ThrowingTurnIsLoggedAndTheLoopServesOn) {
  struct Row {
    const char* datagram;
    const char* line;
  };
  // A std::exception is logged with its what() text; the thrown int has none and gets the fixed
  // words instead. Both lines carry the name given to start_loop.
  const Row rows[] = {
      {"kast", "uventet fejl i dhcp67: kastet med vilje"},
      {"kast-andet", "uventet fejl i dhcp67: ukendt fejl"},
  };
  ServiceLoop loop("TEST", 0);
  uint16_t port = start_echo(loop, 0, "dhcp67");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.datagram);
    // Taken before the datagram is sent, so the line from the previous row is not counted in this
    // one.
    int64_t since = last_event_id();
    Socket client = Socket::bind_udp({LOOPBACK, 0});
    client.send_to(row.datagram, {LOOPBACK, port});
    EXPECT_TRUE(eventually([&] { return !logged("TEST", since).empty(); }));
    EXPECT_EQ(logged("TEST", since), std::vector<std::string>{row.line});
    // An answer after the exception shows that the loop's thread and the socket in its turn both
    // survived.
    EXPECT_EQ(ask(port, "igen"), "igen");
  }
  ASSERT_TRUE(stops(loop));
}

TEST(ServiceLoop, RepeatedFailureIsLoggedOnceUntilATurnSucceeds) {
  ServiceLoop loop("TEST", 0);
  int64_t since = last_event_id();
  std::atomic<int> turns{0};
  // Turns 0, 1 fail; 2 succeeds; 3, 4 fail with the same text; then quiet.
  loop.start_loop("fejler", [&] {
    // Turns 0 and 1 give one line, the success of turn 2 ends the run of failures, and turns 3 and
    // 4 give a second line: four throws, two lines.
    int n = turns++;
    if (n == 2) return;
    if (n < 5) throw std::runtime_error("altid det samme");
    // Keeps the quiet turns from spinning, and returns early when stop comes.
    loop.wait_stop(TURN_WAIT);
  });
  // The count is raised at the start of a turn and turns follow one another, so 6 means that turn
  // 5 has begun and turns 0 to 4 have thrown or returned.
  ASSERT_TRUE(eventually([&] { return turns >= 6; }));
  ASSERT_TRUE(stops(loop));
  EXPECT_EQ(logged("TEST", since), (std::vector<std::string>{"uventet fejl i fejler: altid det samme",
                                                             "uventet fejl i fejler: altid det samme"}));
}

TEST(ServiceLoop, TaskPastTheLimitIsRefused) {
  ServiceLoop loop("TEST", 2);
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> refused_ran{false}, later_ran{false};
  ASSERT_TRUE(loop.start_task("xfer", [&] {
    ++ran;
    gate.wait();
  }));
  ASSERT_TRUE(loop.start_task("xfer", [&] {
    ++ran;
    gate.wait();
  }));
  // Both places are held by tasks waiting at the gate, so the third start must answer false, leave
  // its function uncalled and not add to the count.
  EXPECT_FALSE(loop.start_task("xfer", [&] { refused_ran = true; }));
  EXPECT_EQ(loop.tasks(), 2u);

  gate.open();
  ASSERT_TRUE(eventually([&] { return loop.tasks() == 0; }));
  // Ended tasks no longer count.
  EXPECT_TRUE(loop.start_task("xfer", [&] { later_ran = true; }));
  // The stop joins the last task, so later_ran can be read below without polling.
  ASSERT_TRUE(stops(loop));
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(refused_ran);
  EXPECT_TRUE(later_ran);

  // A limit of 0 means that no task is ever accepted, not that the number is unlimited.
  ServiceLoop none("TEST", 0);
  EXPECT_FALSE(none.start_task("xfer", [] {}));
}

// Transfers that own their sockets and wait on them a turn at a time.
TEST(ServiceLoop, StopJoinsRunningTasksThatWatchTheFlag) {
  ServiceLoop loop("TEST", 8);
  // A loop runs beside the tasks, so the stop has both kinds of thread to end.
  start_echo(loop);
  constexpr int N = 3;
  std::atomic<int> ended{0}, refused{0};
  std::vector<uint16_t> ports;
  for (int i = 0; i < N; ++i) {
    Socket s = Socket::bind_udp({LOOPBACK, 0});
    ports.push_back(s.local().port);
    ASSERT_TRUE(loop.start_task("xfer", [&, s = std::move(s)]() mutable {
      while (!loop.stopping()) s.receive_from(1500, TURN_WAIT);
      // A task started while stopping is refused.
      if (!loop.start_task("sent", [] {})) ++refused;
      ++ended;
    }));
  }
  ASSERT_TRUE(eventually([&] { return loop.tasks() == N; }));
  ASSERT_TRUE(stops(loop));
  // Read straight after the stop, without polling: the counts are complete only because stop()
  // waited for each task to finish.
  EXPECT_EQ(ended, N);
  EXPECT_EQ(refused, N);
  EXPECT_EQ(loop.tasks(), 0u);
  for (uint16_t p : ports) EXPECT_TRUE(port_free(p)) << p;
}

TEST(ServiceLoop, ThrowingTaskIsLoggedAndEnds) {
  ServiceLoop loop("TEST", 1);
  int64_t since = last_event_id();
  ASSERT_TRUE(loop.start_task("tftp-xfer", [] { throw IoError("kan ikke læse filen"); }));
  // The place of a throwing task must be given back too. The log is read right after this, so the
  // line has to be written before the count drops.
  ASSERT_TRUE(eventually([&] { return loop.tasks() == 0; }));
  EXPECT_EQ(logged("TEST", since), std::vector<std::string>{"uventet fejl i tftp-xfer: kan ikke læse filen"});
  // With a limit of 1 this start succeeds only if the failed task no longer counts.
  EXPECT_TRUE(loop.start_task("tftp-xfer", [] {}));
  ASSERT_TRUE(stops(loop));
}

// The NBD shape: an accept loop hands each connection to a task of its own.
TEST(ServiceLoop, AcceptLoopServesEachClientOnATask) {
  ServiceLoop loop("TEST", 2);
  Socket listener = Socket::listen_tcp({LOOPBACK, 0}, 16, AddressUse::EXCLUSIVE);
  uint16_t port = listener.local().port;
  loop.start_loop("nbd", [&loop, listener = std::move(listener)]() mutable {
    auto c = listener.accept(TURN_WAIT);
    if (!c) return;
    // A refused task drops its connection, which closes it.
    loop.start_task("nbd-client", [&loop, conn = std::move(c->socket)]() mutable {
      conn.set_no_delay();
      char buf[256];
      while (!loop.stopping()) {
        auto n = conn.receive_some(buf, sizeof buf, TURN_WAIT);
        // No value means that the wait ran out, so the stop flag is looked at again; a value of 0
        // means that the client closed, which ends the task.
        if (!n) continue;
        if (*n == 0) return;
        // send_some may take only part of the bytes, so rest shrinks by what was sent. It points
        // into buf, which is not refilled until the inner loop is done.
        std::string_view rest(buf, *n);
        while (!rest.empty() && !loop.stopping())
          if (auto m = conn.send_some(rest, TURN_WAIT)) rest.remove_prefix(*m);
      }
    });
  });

  auto echo = [](Socket& c, const std::string& msg) -> std::string {
    EXPECT_EQ(c.send_some(msg, ARRIVES), msg.size());
    std::string got;
    char buf[256];
    // TCP keeps no message borders, so the answer may come in pieces; reading goes on until as
    // many bytes are back as were sent.
    while (got.size() < msg.size()) {
      auto n = c.receive_some(buf, sizeof buf, ARRIVES);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  Socket a = Socket::connect_tcp({LOOPBACK, port}, ARRIVES);
  Socket b = Socket::connect_tcp({LOOPBACK, port}, ARRIVES);
  EXPECT_EQ(echo(a, "fra a"), "fra a");
  EXPECT_EQ(echo(b, "fra b"), "fra b");
  // Both clients have had an answer, so both tasks are certainly running and the limit of 2 is
  // reached.
  ASSERT_EQ(loop.tasks(), 2u);

  // The system completes the connection from the listener's queue, so connecting succeeds even for
  // a client that gets no task. The refusal shows only as the close read below.
  Socket c = Socket::connect_tcp({LOOPBACK, port}, ARRIVES);
  char buf[8];
  EXPECT_EQ(c.receive_some(buf, sizeof buf, ARRIVES), std::optional<size_t>(0)) << "third client not closed";

  // Clients a and b stay connected and idle while the service stops.
  ASSERT_TRUE(stops(loop));
  EXPECT_EQ(loop.tasks(), 0u);
  EXPECT_EQ(a.receive_some(buf, sizeof buf, ARRIVES), std::optional<size_t>(0));
  EXPECT_NO_THROW(Socket::listen_tcp({LOOPBACK, port}, 16, AddressUse::EXCLUSIVE));
}

TEST(ServiceLoop, StopFromItsOwnThreadOnlyAsks) {
  ServiceLoop loop("TEST", 0);
  Socket s = Socket::bind_udp({LOOPBACK, 0});
  uint16_t port = s.local().port;
  std::atomic<bool> stop_returned{false}, start_refused{false};
  loop.start_loop("selv", [&, s = std::move(s)]() mutable {
    try {
      // Starting a loop from a loop's own thread must throw std::logic_error.
      loop.start_loop("indre", [] {});
    } catch (const std::logic_error&) {
      start_refused = true;
    }
    // A thread cannot join itself, so here stop() raises the flag and returns; the loop ends once
    // this turn is over.
    loop.stop();
    stop_returned = true;
  });
  ASSERT_TRUE(eventually([&] { return stop_returned.load(); }));
  EXPECT_TRUE(start_refused);
  // The flag stays up because nobody outside has yet joined the thread and finished the stop.
  EXPECT_TRUE(loop.stopping());
  // The loop ends by itself and its socket goes with it.
  EXPECT_TRUE(eventually([&] { return port_free(port); }));

  // A start from outside finishes the stop that was asked for first.
  uint16_t echo = start_echo(loop);
  EXPECT_FALSE(loop.stopping());
  EXPECT_EQ(ask(echo, "igen"), "igen");
  ASSERT_TRUE(stops(loop));
}

TEST(ServiceLoop, DestructionStopsEverything) {
  std::atomic<bool> task_ended{false};
  uint16_t port;
  {
    // The block makes the loop's destructor run before the checks. task_ended is declared outside
    // it because the task still writes to it during that destruction.
    ServiceLoop loop("TEST", 1);
    port = start_echo(loop);
    ASSERT_TRUE(loop.start_task("xfer", [&] {
      while (!loop.wait_stop(TURN_WAIT)) {
      }
      task_ended = true;
    }));
  }
  EXPECT_TRUE(task_ended);
  EXPECT_TRUE(port_free(port));
}

#if defined(__linux__)
TEST(ServiceLoop, ThreadsCarryTheirNames) {
  ServiceLoop loop("TEST", 1);
  std::promise<std::string> loop_name, task_name;
  auto own_name = [] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  };
  // The turn is called repeatedly, but a promise takes one value and throws on a second; exchange
  // lets only the first call set it.
  std::atomic<bool> told{false};
  loop.start_loop("dhcp4011", [&] {
    if (!told.exchange(true)) loop_name.set_value(own_name());
    loop.wait_stop(TURN_WAIT);
  });
  ASSERT_TRUE(loop.start_task("et-meget-langt-navn", [&] { task_name.set_value(own_name()); }));
  auto l = loop_name.get_future(), t = task_name.get_future();
  ASSERT_EQ(l.wait_for(GENEROUS), std::future_status::ready);
  ASSERT_EQ(t.wait_for(GENEROUS), std::future_status::ready);
  EXPECT_EQ(l.get(), "dhcp4011");
  // The name has 19 characters and Linux keeps at most 15 for a thread, so the expected text is
  // the front part, cut at THREAD_NAME_MAX.
  EXPECT_EQ(t.get(), std::string("et-meget-langt-navn").substr(0, THREAD_NAME_MAX));
  ASSERT_TRUE(stops(loop));
}
#endif

}  // namespace
