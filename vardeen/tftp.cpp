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

TftpServer::TftpServer(Config& cfg, uint16_t port, size_t max_transfers)
    : cfg_(cfg),
      port_(port),
      max_transfers_(max_transfers),
      loop_(std::string(SOURCE), 0),
      transfers_(std::string(SOURCE), max_transfers) {}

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
    {
      std::lock_guard lock(clients_mu_);
      if (clients_[client.address] >= MAX_TRANSFERS_PER_CLIENT)
        return _refuse_busy(
            sock, client,
            std::to_string(MAX_TRANSFERS_PER_CLIENT) + " overførsler fra samme adresse er allerede i gang");
      ++clients_[client.address];
    }
    // The place of this client is given back when the task ends, or at once
    // when it does not start.
    struct Place {
      TftpServer* server;
      Ipv4 address;
      Place(TftpServer* s, Ipv4 a) : server(s), address(a) {}
      Place(Place&& o) noexcept : server(std::exchange(o.server, nullptr)), address(o.address) {}
      ~Place() {
        if (!server) return;
        std::lock_guard lock(server->clients_mu_);
        if (auto it = server->clients_.find(address); it != server->clients_.end() && --it->second == 0)
          server->clients_.erase(it);
      }
    };
    if (transfers_.start_task("tftp-xfer",
                              [this, data = std::move(d->data), client, local,
                               place = Place(this, client.address)] { _transfer(data, client, local); }))
      return;
    if (!transfers_.stopping())
      _refuse_busy(sock, client, std::to_string(max_transfers_) + " overførsler er allerede i gang");
  } else if (op == TFTP_WRQ) {
    try {
      sock.send_to(error_packet(TFTP_ACCESS, "skrivning er ikke tilladt"), client);
    } catch (const SocketError&) {
      // The refusal is a courtesy; a client that cannot be reached gets none.
    }
  }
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

void TftpServer::_transfer(const std::string& data, const Endpoint& client, const Endpoint& local) {
  const std::string who = ipv4_text(client.address);
  try {
    auto req = parse_request(data);
    if (!req) return;  // the receive loop hands over only requests of 4 bytes or more
    Socket s = Socket::bind_udp({local.address, 0});
    auto path = resolve(req->filename);
    if (!path) {
      s.send_to(error_packet(TFTP_NOT_FOUND, "filen findes ikke"), client);
      log(SOURCE, who + " bad om ukendt fil '" + loggable(req->filename) + "'");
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
    if (!opts.accepted.empty() &&
        _send_wait(s, oack_packet(opts.accepted), client, 0, timeout) != Wait::ACKED)
      return;
    // One buffer for every DATA packet: the block is read straight behind
    // its 4-byte head.
    std::string pkt(4 + opts.blksize, '\0');
    uint64_t offset = 0;
    for (uint64_t block = 1;; ++block) {
      size_t n = file.pread_into(offset, pkt.data() + 4, opts.blksize);
      offset += n;
      put_data_head(pkt.data(), block);
      Wait w = _send_wait(s, std::string_view(pkt.data(), 4 + n), client, uint16_t(block & 0xFFFF), timeout);
      if (w == Wait::STOPPED) return;
      if (w == Wait::FAILED) {
        log(SOURCE, who + " afbrød overførslen af " + loggable(req->filename));
        return;
      }
      if (n < opts.blksize) break;
    }
    auto own = path->filename().u8string();
    log(SOURCE, "sendte " + std::string(own.begin(), own.end()) + " (" + std::to_string(size / 1024) +
                    " KB) til " + who);
  } catch (const std::exception& e) {
    log(SOURCE, "fejl under overførsel til " + who + ": " + loggable(e.what()));
  }
}

TftpServer::Wait TftpServer::_send_wait(Socket& s, std::string_view pkt, const Endpoint& client,
                                        uint16_t block, milliseconds timeout) {
  for (int sent = 0; sent < TFTP_SENDS; ++sent) {
    s.send_to(pkt, client);
    // Only a whole time-out of silence from the client sends again: each of
    // its packets starts the wait anew. Packets of anyone else do not, or
    // a stranger could hold the transfer (and its place) for ever.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (transfers_.stopping()) return Wait::STOPPED;
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left <= milliseconds::zero()) break;
      auto got = s.receive_from(ANSWER_READ, std::min(left, milliseconds(TURN_WAIT)));
      if (!got || got->from != client) continue;
      deadline = Clock::now() + timeout;
      if (got->data.size() < TFTP_MIN_PACKET) continue;
      uint16_t op = be16(got->data, 0);
      if (op == TFTP_ERROR) return Wait::FAILED;
      if (op == TFTP_ACK && be16(got->data, 2) == block) return Wait::ACKED;
    }
  }
  return Wait::FAILED;
}

}  // namespace vardeen
