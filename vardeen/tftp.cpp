#include "tftp.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "errors.h"
#include "log.h"
#include "platform/file.h"

namespace vardeen {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view SOURCE = "TFTP";

// An ACK is 4 bytes and of an ERROR only the opcode counts: a small read
// keeps the receive buffer of every wait tiny.
constexpr size_t ANSWER_READ = 16;

uint16_t be16(std::string_view s, size_t off) { return uint16_t(uint8_t(s[off]) << 8 | uint8_t(s[off + 1])); }

// True when `inner` lies below `root`, both canonical.
bool below(const fs::path& root, const fs::path& inner) {
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *r != *i) return false;
  return i != inner.end();
}

// The requested name as the log shows it: control characters (C0, DEL and
// the C1 range that Latin-1 bytes 0x80-0x9F decode to) become "?", so a
// name cannot start a forged line in vardeen.log or steer a terminal. Boot
// file names never hold any.
std::string loggable(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = uint8_t(utf8[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else if (c == 0xC2 && i + 1 < utf8.size() && uint8_t(utf8[i + 1]) >= 0x80 &&
               uint8_t(utf8[i + 1]) <= 0x9F) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace

TftpServer::TftpServer(Config& cfg, uint16_t port, TftpLimits limits)
    : cfg_(cfg),
      port_(port),
      limits_(limits),
      loop_(std::string(SOURCE), 0),
      transfers_(std::string(SOURCE), TRANSFER_THREADS_PER_PLACE * limits.max_transfers) {}

// The transfers that outlived the last stop() use this object: they end
// (within about TURN_WAIT) before any member goes.
TftpServer::~TftpServer() {
  stop();
  transfers_.stop();
}

std::string TftpServer::status() const { return loop_.status(); }

void TftpServer::start() {
  std::lock_guard lock(life_);
  if (running_) return;
  std::string ip, port = std::to_string(port_);
  try {
    ip = cfg_.server_ip();
    if (auto problem = cfg_.server_ip_problem()) {
      // No client could reach a loopback address; DHCP names none either.
      loop_.set_status("fejl (" + *problem + ")");
      log(SOURCE, "kan ikke starte: " + *problem);
      return;
    }
    auto address = parse_ipv4(ip);
    if (!address) throw SocketError("kan ikke binde UDP-port " + port, "ugyldig IPv4-adresse '" + ip + "'");
    Socket sock = Socket::bind_udp({*address, port_});
    Endpoint local = sock.local();
    busy_refused_ = 0;
    busy_logged_.reset();
    loop_.start_loop("tftp", [this, sock = std::move(sock), local]() mutable { _loop(sock, local); });
    running_ = true;
    std::string text = "aktiv på " + ip + ":" + port;
    loop_.set_status(text);
    log(SOURCE, text);
  } catch (const std::exception& e) {
    std::string reason = e.what();
    if (auto* se = dynamic_cast<const SocketError*>(&e)) reason = se->reason();
    try {
      loop_.set_status("fejl (port " + port + ": " + reason + ")");
      log(SOURCE, "kunne ikke åbne port " + port + " på " + ip + ": " + reason);
    } catch (...) {
      // The status keeps its old text; start() still never throws.
    }
  }
}

void TftpServer::stop() {
  std::lock_guard lock(life_);
  loop_.stop();
  running_ = false;
}

std::optional<fs::path> TftpServer::resolve(std::string_view filename) const {
  auto name = split_name(filename);
  if (!name) return std::nullopt;
  fs::path dir = name->sb ? cfg_.bin_dir / "sb" : cfg_.bin_dir;
  fs::path path = dir / fs::path(std::u8string(name->name.begin(), name->name.end()));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // A symbolic link in bin_dir (or bin_dir/sb itself as one) could point
  // anywhere on the disk; only what lies inside bin_dir after every link is
  // followed is served. The canonical path is answered, so the file that
  // is opened is the one checked here.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path root = fs::canonical(cfg_.bin_dir, ec);
  if (ec || !below(root, real)) return std::nullopt;
  return real;
}

void TftpServer::_loop(Socket& sock, const Endpoint& local) {
  std::optional<Datagram> d;
  try {
    d = sock.receive_from(TFTP_MAX_REQUEST, TURN_WAIT);
  } catch (const SocketError&) {
    // Ignored, and the loop goes on; the pause keeps a failure that comes
    // back at once from spinning a core.
    loop_.wait_stop(FAILURE_PAUSE);
    return;
  }
  if (!d || d->data.size() < TFTP_MIN_PACKET) return;
  uint16_t op = be16(d->data, 0);
  Endpoint client = d->from;
  if (op == TFTP_RRQ) {
    Admission a = _admit(client.address);
    if (a.evicted) {
      // The transfer that gave up its place may sit in a wait of up to
      // TURN_WAIT; a datagram from here ends that wait at once, and with it
      // the thread (its client never sends from the server's own port).
      if (uint16_t p = a.evicted->own_port.load()) {
        try {
          sock.send_to(std::string_view("", 0), {local.address, p});
        } catch (const SocketError&) {
          // It ends on its own after the wait.
        }
      }
    }
    if (!a.place) return _refuse_busy(sock, client, a.refusal);
    // The place is given back when the task ends, or at once when it does
    // not start.
    struct Hold {
      TftpServer* server;
      std::shared_ptr<Place> place;
      Hold(TftpServer* s, std::shared_ptr<Place> p) : server(s), place(std::move(p)) {}
      Hold(Hold&& o) noexcept : server(std::exchange(o.server, nullptr)), place(std::move(o.place)) {}
      ~Hold() {
        if (server) server->_release(place);
      }
    };
    if (transfers_.start_task("tftp-xfer",
                              [this, data = std::move(d->data), client, local, hold = Hold(this, a.place)] {
                                _transfer(data, client, local, *hold.place);
                              }))
      return;
    if (!transfers_.stopping())
      _refuse_busy(sock, client, std::to_string(limits_.max_transfers) + " overførsler er allerede i gang");
  } else if (op == TFTP_WRQ) {
    try {
      sock.send_to(error_packet(TFTP_ACCESS, "skrivning er ikke tilladt"), client);
    } catch (const SocketError&) {
      // The refusal is a courtesy; a client that cannot be reached gets none.
    }
  }
}

// A request that finds its cap reached takes the place of the oldest
// transfer under that cap whose client never answered: such a transfer is
// most likely one of a forged sender, and a real client that lost it asks
// again anyway. Failing that, it takes the place of the answered transfer
// under that cap that has stalled longest, once no new block has been
// acknowledged for limits_.stall: a client that answered once and then went
// quiet, or only repeats old ACKs, must not keep its place for the whole
// resend rule. A transfer that is moving keeps its place, so a flood of
// requests never breaks off a boot in progress; only when all the places
// hold such transfers is the request refused.
TftpServer::Admission TftpServer::_admit(Ipv4 client) {
  std::lock_guard lock(places_mu_);
  size_t own = 0;
  for (const auto& p : places_) own += p->address == client;
  Admission a;
  const auto stalled_before = Clock::now() - limits_.stall;
  auto victim_for = [&](bool own_only) {
    auto under = [&](const auto& p) { return !own_only || p->address == client; };
    auto it =
        std::find_if(places_.begin(), places_.end(), [&](const auto& p) { return under(p) && !p->answered; });
    if (it != places_.end()) return it;
    for (auto p = places_.begin(); p != places_.end(); ++p)
      if (under(*p) && (*p)->progress < stalled_before &&
          (it == places_.end() || (*p)->progress < (*it)->progress))
        it = p;
    return it;
  };
  auto victim = places_.end();
  if (own >= MAX_TRANSFERS_PER_CLIENT) {
    victim = victim_for(true);
    if (victim == places_.end()) {
      a.refusal =
          std::to_string(MAX_TRANSFERS_PER_CLIENT) + " overførsler fra samme adresse er allerede i gang";
      return a;
    }
  } else if (places_.size() >= limits_.max_transfers) {
    victim = victim_for(false);
    if (victim == places_.end()) {
      a.refusal = std::to_string(limits_.max_transfers) + " overførsler er allerede i gang";
      return a;
    }
  }
  if (victim != places_.end()) {
    a.evicted = std::move(*victim);
    a.evicted->evicted = true;
    places_.erase(victim);
  }
  a.place = std::make_shared<Place>(client);
  places_.push_back(a.place);
  return a;
}

void TftpServer::_release(const std::shared_ptr<Place>& place) {
  std::lock_guard lock(places_mu_);
  if (auto it = std::find(places_.begin(), places_.end(), place); it != places_.end()) places_.erase(it);
}

// The cap on transfers is this server's own: without it every request
// starts a thread that lives for up to five time-outs, so a flood of
// requests could exhaust the process. The client is told at once and may
// ask again; the log gets one line per BUSY_LOG_INTERVAL, not one per
// refused request.
void TftpServer::_refuse_busy(Socket& sock, const Endpoint& client, const std::string& why) {
  try {
    sock.send_to(error_packet(TFTP_NOT_DEFINED, TFTP_BUSY_TEXT), client);
  } catch (const SocketError&) {
  }
  ++busy_refused_;
  auto now = Clock::now();
  if (busy_logged_ && now - *busy_logged_ < BUSY_LOG_INTERVAL) return;
  busy_logged_ = now;
  log(SOURCE, "afviste " + std::to_string(busy_refused_) +
                  (busy_refused_ == 1 ? " forespørgsel" : " forespørgsler") + " (senest fra " +
                  ipv4_text(client.address) + "): " + why);
  busy_refused_ = 0;
}

void TftpServer::_transfer(const std::string& data, const Endpoint& client, const Endpoint& local,
                           Place& place) {
  const std::string who = ipv4_text(client.address);
  try {
    auto req = parse_request(data);
    if (!req) return;  // the receive loop hands over only requests of 4 bytes or more
    Socket s = Socket::bind_udp({local.address, 0});
    place.own_port = s.local().port;
    // Taken before its port was known, so no wake-up reached it.
    if (place.evicted) return;
    auto path = resolve(req->filename);
    if (!path) {
      s.send_to(error_packet(TFTP_NOT_FOUND, "filen findes ikke"), client);
      if (auto line = unknown_file_log_.line(Clock::now(),
                                             who + " bad om ukendt fil '" + loggable(req->filename) + "'"))
        log(SOURCE, *line);
      return;
    }
    // Opened before the size is taken: the fetcher may rename a new file
    // over this one, and size and bytes must come from the same file.
    File file(*path);
    const uint64_t size = file.size();
    const TftpTransferOptions opts = negotiate(*req, size);
    const milliseconds timeout = std::chrono::seconds(opts.timeout);
    // A failed OACK wait ends quietly: UEFI PXE clients break off the first
    // transfer after the OACK on purpose (they asked for tsize only to learn
    // the size) and ask again at once.
    bool answered = false;
    if (!opts.accepted.empty()) {
      if (_send_wait(s, oack_packet(opts.accepted), client, 0, timeout, place, answered) != Wait::ACKED)
        return;
      answered = true;
    }
    // One buffer for every DATA packet: the block is read straight behind
    // its 4-byte head.
    std::string pkt(4 + opts.blksize, '\0');
    uint64_t offset = 0;
    for (uint64_t block = 1;; ++block) {
      size_t n = file.pread_into(offset, pkt.data() + 4, opts.blksize);
      offset += n;
      put_data_head(pkt.data(), block);
      Wait w = _send_wait(s, std::string_view(pkt.data(), 4 + n), client, uint16_t(block & 0xFFFF), timeout,
                          place, answered);
      if (w == Wait::STOPPED) return;
      if (w == Wait::FAILED) {
        if (auto line =
                broken_off_log_.line(Clock::now(), who + " afbrød overførslen af " + loggable(req->filename)))
          log(SOURCE, *line);
        return;
      }
      answered = true;
      if (n < opts.blksize) break;
    }
    auto own = path->filename().u8string();
    if (auto line = sent_log_.line(Clock::now(), "sendte " + std::string(own.begin(), own.end()) + " (" +
                                                     std::to_string(size / 1024) + " KB) til " + who))
      log(SOURCE, *line);
  } catch (const std::exception& e) {
    if (auto line =
            failed_log_.line(Clock::now(), "fejl under overførsel til " + who + ": " + loggable(e.what())))
      log(SOURCE, *line);
  }
}

TftpServer::Wait TftpServer::_send_wait(Socket& s, std::string_view pkt, const Endpoint& client,
                                        uint16_t block, milliseconds timeout, Place& place, bool answered) {
  // Until the client has answered once, the sends share the first-answer
  // budget and nothing restarts a wait: a sender that may be forged gets no
  // more of a place than that, whatever it sends meanwhile.
  const milliseconds wait =
      answered ? timeout : std::clamp(limits_.first_answer / TFTP_SENDS, milliseconds(1), timeout);
  for (int sent = 0; sent < TFTP_SENDS; ++sent) {
    if (place.evicted) return Wait::STOPPED;
    s.send_to(pkt, client);
    // Only the ACK of this packet ends the wait, and nothing else restarts
    // it: a whole time-out without it sends again. A repeated ACK of an
    // older block is no progress, so it neither keeps the transfer (and its
    // place) alive nor is it answered with a resend (which would double
    // every packet from then on). Packets of anyone else are not answered
    // either (no ERROR 5), since an answer would let forged packets aim
    // this server at anyone.
    auto deadline = Clock::now() + wait;
    for (;;) {
      if (transfers_.stopping() || place.evicted) return Wait::STOPPED;
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds::zero()) break;
      auto got = s.receive_from(ANSWER_READ, std::min(left, milliseconds(TURN_WAIT)));
      if (!got || got->from != client || got->data.size() < TFTP_MIN_PACKET) continue;
      uint16_t op = be16(got->data, 0);
      if (op == TFTP_ERROR) return Wait::FAILED;
      if (op == TFTP_ACK && be16(got->data, 2) == block) {
        // The progress and the loss of the place must not cross: whichever
        // came first under the lock holds, so a transfer that is moving is
        // never taken for a stalled one.
        std::lock_guard lock(places_mu_);
        if (place.evicted) return Wait::STOPPED;
        place.answered = true;
        place.progress = Clock::now();
        return Wait::ACKED;
      }
    }
  }
  return Wait::FAILED;
}

}  // namespace vardeen
