#include "nbd.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "log.h"

namespace vardeen {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view SOURCE = "NBD";

// Refusals for want of a place are logged at most once in this time, with
// their count.
constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL{60};

// The service is stopping: the connection ends without a word.
struct Stopping {};

// Replies shorter than this are held back while more requests wait (see
// SocketStream::send).
constexpr uint64_t CORK_BELOW = 64 * 1024;

uint64_t _length(std::span<const Piece> pieces) {
  uint64_t n = 0;
  for (const Piece& p : pieces) n += p.size();
  return n;
}

// Zero bytes sent for the zero parts of a reply.
constexpr size_t ZERO_BLOCK = 64 * 1024;
const char ZEROS[ZERO_BLOCK] = {};

// A session's bytes on a TCP connection. Every wait lasts at most TURN_WAIT
// and then looks at the service's stop flag; apart from that a connection
// waits as long as its client takes.
class SocketStream final : public nbd::Stream {
 public:
  SocketStream(Socket& sock, const ServiceLoop& loop, std::chrono::milliseconds send_stall)
      : sock_(sock), loop_(loop), send_stall_(send_stall) {}

  // From now on every read and every send must be done by `deadline` (the
  // negotiation's time); nothing: no limit (the transmission phase).
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  void read(char* buf, size_t n) override {
    size_t have = std::min(n, end_ - pos_);
    if (have) std::memcpy(buf, in_.get() + pos_, have);
    pos_ += have;
    for (size_t done = have; done < n;) {
      size_t want = n - done;
      if (want >= NBD_RECEIVE_BUFFER) {  // large: straight into the caller's buffer
        done += receive(buf + done, want);
        continue;
      }
      fill();
      size_t k = std::min(want, end_ - pos_);
      std::memcpy(buf + done, in_.get() + pos_, k);
      pos_ += k;
      done += k;
    }
  }

  void skip(uint64_t n) override {
    while (n > 0) {
      if (pos_ == end_) fill();
      size_t k = size_t(std::min<uint64_t>(n, end_ - pos_));
      pos_ += k;
      n -= k;
    }
  }

  void send(std::span<const Piece> pieces) override {
    // A client that sends its requests ahead (several in flight) has the
    // next one waiting in the receive buffer already: its small replies are
    // held back and leave together in full segments, sent at the latest
    // when this connection waits for input again. Large replies fill their
    // segments by themselves.
    if (!corked_ && pos_ < end_ && _length(pieces) < CORK_BELOW) corked_ = sock_.set_cork(true);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Piece& p = pieces[i];
      bool more = i + 1 < pieces.size();
      switch (p.kind) {
        case Piece::Kind::bytes:
          send_all(p.bytes, more);
          break;
        case Piece::Kind::zeros:
          for (uint64_t left = p.length; left > 0;) {
            size_t k = size_t(std::min<uint64_t>(left, ZERO_BLOCK));
            left -= k;
            send_all(std::string_view(ZEROS, k), more || left > 0);
          }
          break;
        case Piece::Kind::file:
          for (uint64_t done = 0; done < p.length;) {
            stop_check();
            auto n = sock_.send_file(*p.file, p.offset + done, size_t(p.length - done), TURN_WAIT);
            if (!n) {
              stalled();
              continue;
            }
            last_sent_ = Clock::now();
            // Part of the reply is out already: only ending the connection
            // can tell the client that the rest will not come.
            if (*n == 0) throw IoError("billedfilen blev kortere under læsningen");
            done += *n;
          }
          break;
      }
    }
    if (corked_ && pos_ == end_) uncork();
  }

 private:
  void uncork() {
    sock_.set_cork(false);
    corked_ = false;
  }

  // Looked at before every wait and between the pieces of a reply, so a
  // client that keeps the connection busy sees a stop as soon as an idle
  // one does.
  void stop_check() const {
    if (loop_.stopping()) throw Stopping{};
  }

  // A send that found no room in the socket for a whole TURN_WAIT: a client
  // that has taken nothing of a reply for NBD_SEND_STALL has stopped reading
  // and loses its connection. During the negotiation its deadline holds for
  // replies too, so a client that floods options and reads none of the
  // replies cannot keep its place longer than one that sends nothing.
  void stalled() {
    auto now = Clock::now();
    if (deadline_ && now >= *deadline_) throw IoError("forhandlingen tog for lang tid");
    if (now - last_sent_ >= send_stall_) throw IoError("klienten læser ikke længere");
  }

  // Receives at least one byte into buf.
  size_t receive(char* buf, size_t n) {
    if (corked_) uncork();
    for (;;) {
      stop_check();
      auto wait = std::chrono::milliseconds(TURN_WAIT);
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) throw IoError("forhandlingen tog for lang tid");
        wait = std::min(wait, left);
      }
      auto got = sock_.receive_some(buf, n, wait);
      if (!got) continue;
      if (*got == 0) throw nbd::PeerClosed();
      return *got;
    }
  }

  // Refills the empty receive buffer.
  void fill() {
    if (!in_) in_ = std::make_unique<char[]>(NBD_RECEIVE_BUFFER);
    pos_ = 0;
    end_ = receive(in_.get(), NBD_RECEIVE_BUFFER);
  }

  void send_all(std::string_view data, bool more) {
    while (!data.empty()) {
      stop_check();
      auto n = sock_.send_some(data, TURN_WAIT, more);
      if (!n) {
        stalled();
        continue;
      }
      last_sent_ = Clock::now();
      data.remove_prefix(*n);
    }
  }

  Socket& sock_;
  const ServiceLoop& loop_;
  const std::chrono::milliseconds send_stall_;
  std::unique_ptr<char[]> in_;  // made at the first read
  size_t pos_ = 0, end_ = 0;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point last_sent_ = Clock::now();
  bool corked_ = false;
};

}  // namespace

NbdServer::NbdServer(Library& lib, int64_t port, NbdLimits limits)
    : lib_(lib), port_(port), limits_(limits), loop_(std::string(SOURCE), limits.max_clients) {
  exports_.path = [this](std::string_view name) { return lib_.path(name); };
  exports_.names = [this] { return lib_.names(); };
}

NbdServer::~NbdServer() { stop(); }

std::string NbdServer::status() const { return loop_.status(); }

void NbdServer::start() {
  std::lock_guard lock(life_);
  if (running_) return;
  std::string port = std::to_string(port_);
  Socket listener;
  uint16_t bound = 0;
  try {
    if (port_ < 0 || port_ > 65535) throw SocketError("ugyldig NBD-port", "ugyldigt portnummer");
    listener = Socket::listen_tcp(Endpoint{ANY_ADDRESS, uint16_t(port_)}, NBD_BACKLOG, AddressUse::EXCLUSIVE);
    bound = listener.local().port;
  } catch (const SocketError& e) {
    loop_.set_status("fejl (port " + port + ": " + e.reason() + ")");
    log(SOURCE, loop_.status());
    return;
  }
  try {
    loop_.start_loop("nbd", [this, l = std::move(listener)]() mutable { _accept(l); });
  } catch (const std::exception& e) {
    loop_.set_status(std::string("fejl (port ") + port + ": " + e.what() + ")");
    log(SOURCE, loop_.status());
    return;
  }
  running_ = true;
  bound_port_ = bound;
  loop_.set_status("aktiv på port " + std::to_string(bound));
  log(SOURCE, loop_.status());
}

void NbdServer::stop() {
  std::lock_guard lock(life_);
  loop_.stop();
  running_ = false;
  bound_port_ = 0;
}

bool NbdServer::_take_place(Ipv4 address) {
  std::lock_guard lock(places_mu_);
  size_t& n = places_[address];
  if (n >= MAX_NBD_CLIENTS_PER_ADDRESS) return false;
  ++n;
  return true;
}

void NbdServer::_free_place(Ipv4 address) {
  std::lock_guard lock(places_mu_);
  auto it = places_.find(address);
  if (it != places_.end() && --it->second == 0) places_.erase(it);
}

void NbdServer::_accept(Socket& listener) {
  auto c = listener.accept(TURN_WAIT);
  if (!c || loop_.stopping()) return;
  Ipv4 address = c->peer.address;
  bool placed = _take_place(address);
  if (placed) {
    // The task owns the connection; its place is given back when it ends,
    // however it ends.
    struct Place {
      NbdServer* server;
      Ipv4 address;
      Place(NbdServer* s, Ipv4 a) : server(s), address(a) {}
      Place(Place&& o) noexcept : server(std::exchange(o.server, nullptr)), address(o.address) {}
      ~Place() {
        if (server) server->_free_place(address);
      }
    };
    auto task = [this, conn = std::move(*c), place = Place(this, address)]() mutable {
      _client(conn.socket, conn.peer);
    };
    if (loop_.start_task("nbd-client", std::move(task))) return;
    // Not started: the task and with it the place are gone already.
  }
  // Refused: the connection closes at once, and the log says so at most
  // once a minute.
  ++refused_;
  auto now = Clock::now();
  if (!refused_logged_ || now - *refused_logged_ >= REFUSAL_LOG_INTERVAL) {
    log(SOURCE, "afviste " + std::to_string(refused_) +
                    " forbindelse(r): for mange forbindelser (senest fra " + ipv4_text(address) + ")");
    refused_ = 0;
    refused_logged_ = now;
  }
}

void NbdServer::_client(Socket& sock, const Endpoint& peer) {
  std::string address = ipv4_text(peer.address);
  try {
    sock.set_no_delay();
    sock.set_keep_alive(KEEPALIVE_IDLE, KEEPALIVE_INTERVAL, KEEPALIVE_PROBES);
    SocketStream stream(sock, loop_, limits_.send_stall);
    nbd::Session session(stream, exports_);
    stream.set_deadline(Clock::now() + limits_.negotiation);
    session.greet();
    auto e = session.negotiate();
    if (!e) return;
    stream.set_deadline(std::nullopt);
    std::string file = e->path.filename().string();
    if (auto line =
            chosen_log_.line(Clock::now(), address + " bruger " + file + " som netværksdrev", address))
      log(SOURCE, *line);
    session.transmit(*e);
    if (auto line = ended_log_.line(Clock::now(), address + " afbrød " + file, address)) log(SOURCE, *line);
  } catch (const Stopping&) {
  } catch (const IoError&) {
    // A client that went away, a connection or file that failed: this
    // connection ends quietly, the others go on.
  }
}

}  // namespace vardeen
