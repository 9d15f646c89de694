#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app.h"
#include "config.h"
#include "errors.h"
#include "log.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/socket.h"

namespace vardeen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

const std::vector<std::string> PUBLIC = {"/boot.ipxe", "/menu.ipxe", "/iso/", "/bin/",
                                         "/win/",      "/esxi/",     "/nbd/"};

namespace {

// Longest request line plus headers the layer reads; real clients send a
// few hundred bytes.
constexpr size_t HEADER_LIMIT = 64 * 1024;
// Body bytes of an unread request that are read and dropped to keep the
// connection; past this the connection is closed instead.
constexpr uint64_t DRAIN_LIMIT = 1048576;
// How long a server going away waits for its connection threads to notice
// their broken sockets; a route stuck elsewhere for longer is left behind.
constexpr auto CLOSE_WAIT = std::chrono::seconds(5);
// How long, and for how many bytes at most, a closing connection still takes
// in what the client sends after the server's last answer.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr size_t LINGER_LIMIT = 1048576;
// Zero pieces are sent from this buffer again and again, never allocated.
constexpr size_t ZEROS_SIZE = 65536;
const char ZEROS[ZEROS_SIZE] = {};
// A body up to this size is sent together with its head in one piece.
constexpr size_t SMALL_BODY = 65536;

const char* const FORBIDDEN_PAGE =
    "<!doctype html><meta charset=utf-8><title>Vardeen</title><p style='font:16px "
    "system-ui;margin:3em'>Webadgang er slået fra. Åbn Vardeen-programmet på serveren og slå "
    "<b>Webadgang fra andre computere</b> til under Indstillinger.</p>";

// The source of a streamed answer ended before its announced length.
struct SourceEnded {};

// How long the machine's own names are kept between look-ups: finding the
// DNS name may ask a resolver, which must not happen for every request; a
// renamed machine is seen within this time.
constexpr auto OWN_NAMES_TTL = std::chrono::seconds(60);

std::vector<std::string> own_machine_names() {
  static std::mutex mu;
  static std::vector<std::string> names;
  static std::optional<std::chrono::steady_clock::time_point> looked;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  if (!looked || now - *looked >= OWN_NAMES_TTL) {
    names = host_names();
    looked = now;
  }
  return names;
}

std::filesystem::path installed_dir(const char* name) {
  auto exe = executable_dir();
  // Only files to serve are looked for here: the working directory is as
  // good a guess as any when the executable cannot be found.
  if (exe.empty()) exe = std::filesystem::current_path();
  auto beside = exe / name;
  std::error_code ec;
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return (exe.parent_path() / "share" / "vardeen" / name).lexically_normal();
}

std::mutex web_dir_mu;
std::filesystem::path web_dir_override;
std::filesystem::path winpe_dir_override;

// A connection's socket as Beast's synchronous reads want a stream: a read
// that waits longer than the idle time ends as a closed connection does.
struct SocketStream {
  Socket& sock;
  std::chrono::milliseconds idle;
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      try {
        auto n = sock.receive_some(static_cast<char*>(b.data()), b.size(), idle);
        if (!n)
          ec = asio::error::timed_out;
        else if (*n == 0)
          ec = asio::error::eof;
        else
          return *n;
      } catch (const SocketError&) {
        ec = asio::error::connection_reset;
      }
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A request body that lands in the caller's memory, as Beast's buffer_body
// does, except that bytes which were received straight into that memory are
// only counted, not copied onto themselves.
struct DirectBody {
  struct value_type {
    char* data = nullptr;
    size_t size = 0;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        size_t k = std::min(b.size(), body_.size);
        if (k > 0 && b.data() != body_.data) std::memcpy(body_.data, b.data(), k);
        body_.data += k;
        body_.size -= k;
        taken += k;
        if (k < b.size()) break;
      }
      ec = taken == asio::buffer_size(buffers) ? boost::system::error_code() : http::error::need_buffer;
      return taken;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The connection went away while we were answering: nothing is logged and
// nothing more is sent. Deliberately no std::exception, so that routes which
// catch their own failures let it pass.
struct ConnectionBroken {};

// Ends the server's side of a connection. Closing a socket that still holds
// unread bytes from the client resets the connection, and a reset can
// destroy the answer still on its way (a refused request whose body was
// never read); so the client's further bytes are read and dropped until it
// closes too, within LINGER_TIME and LINGER_LIMIT.
void linger_close(Socket& sock) {
  sock.shutdown_send();
  auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  char scratch[16384];
  for (size_t total = 0; total <= LINGER_LIMIT;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto n = sock.receive_some(scratch, sizeof scratch, left);
    if (!n || *n == 0) break;
    total += *n;
  }
}

}  // namespace

std::filesystem::path web_dir() {
  static const auto dir = installed_dir("web");
  std::lock_guard lock(web_dir_mu);
  return web_dir_override.empty() ? dir : web_dir_override;
}

void set_web_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(web_dir_mu);
  web_dir_override = dir;
}

std::filesystem::path winpe_dir() {
  static const auto dir = installed_dir("winpe");
  std::lock_guard lock(web_dir_mu);
  return winpe_dir_override.empty() ? dir : winpe_dir_override;
}

void set_winpe_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(web_dir_mu);
  winpe_dir_override = dir;
}

// ---- the route table

unsigned method_bit(std::string_view name) {
  if (name == "GET") return method::GET;
  if (name == "HEAD") return method::HEAD;
  if (name == "POST") return method::POST;
  if (name == "PUT") return method::PUT;
  if (name == "DELETE") return method::DEL;
  return 0;
}

bool Route::matches(std::string_view decoded_path, unsigned method_bits) const {
  if (!(methods & method_bits)) return false;
  return match == Match::exact ? decoded_path == path : decoded_path.starts_with(path);
}

bool is_public(std::string_view decoded_path) {
  return std::any_of(PUBLIC.begin(), PUBLIC.end(),
                     [&](const std::string& p) { return decoded_path.starts_with(p); });
}

RouteTable route_table(RouteTable boot, RouteTable api) {
  RouteTable t;
  t.reserve(PUBLIC.size() + boot.size() + api.size() + 3);
  // Booting clients only ever fetch; first, so no boot row can take more.
  for (const auto& p : PUBLIC)
    t.push_back({p, Match::prefix, method::POST | method::PUT | method::DEL,
                 [](Handler& h, App&) { h._send(405, "Kun GET"); }});
  for (auto& row : boot) t.push_back(std::move(row));
  for (auto& row : api) t.push_back(std::move(row));
  auto index = [](Handler& h, App&) { h._static("index.html"); };
  t.push_back({"/", Match::exact, method::ANY, index});
  t.push_back({"/index.html", Match::exact, method::ANY, index});
  t.push_back({"/static/", Match::prefix, method::ANY, [](Handler& h, App&) { h._static(h.rest); }});
  return t;
}

// ---- the server's shared state

// What the listener and its connection threads share. Connection threads
// hold it, so it outlives the HttpServer when one of them is left behind.
struct ServerState {
  ServerState(App& app, RouteTable routes, HttpLimits limits)
      : app(app), routes(std::move(routes)), limits(limits) {}
  App& app;
  const RouteTable routes;
  const HttpLimits limits;
  std::atomic<int> stop{0};  // 0 serve, 1 shutdown, 2 interrupt
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool closing = false;                                // the server is going away: no new connection
  std::unordered_map<Socket*, std::string> open;       // socket → client address, per connection served
  std::unordered_map<std::string, size_t> per_client;  // connections of each client address

  LoginThrottle logins;  // wrong passwords of every connection, per client address

  enum class Admission { ok, closing, busy };
  // Takes a new connection's socket on, or says why not: the server is
  // going away, or the connection budget (of all, or of this client) is
  // spent. The last own_reserve places are only for `own` clients.
  Admission admit(Socket* sock, const std::string& client, bool own) {
    std::lock_guard lock(mu);
    if (closing) return Admission::closing;
    size_t places = limits.max_connections;
    if (!own) places -= std::min(limits.own_reserve, places);
    if (open.size() >= places) return Admission::busy;
    auto& mine = per_client[client];
    if (mine >= limits.max_per_client) {
      if (mine == 0) per_client.erase(client);
      return Admission::busy;
    }
    ++mine;
    open.emplace(sock, client);
    return Admission::ok;
  }
  // Forgets a connection's socket, which its owner closes next. Once
  // forgotten, the server going away no longer touches it.
  void release(Socket* sock) noexcept {
    {
      std::lock_guard lock(mu);
      if (auto it = open.find(sock); it != open.end()) {
        if (auto c = per_client.find(it->second); c != per_client.end() && --c->second == 0)
          per_client.erase(c);
        open.erase(it);
      }
    }
    cv.notify_all();
  }
};

// ---- the connection

struct HttpConnection {
  HttpConnection(Socket& sock, const HttpLimits& limits, LoginThrottle& logins)
      : sock(sock),
        idle(limits.idle_timeout),
        head_deadline(limits.head_deadline),
        logins(logins),
        stream{sock, idle} {}

  Socket& sock;
  std::chrono::milliseconds idle;
  std::chrono::milliseconds head_deadline;
  LoginThrottle& logins;
  SocketStream stream;
  beast::flat_buffer buf;  // bytes read past the current request head
  std::optional<http::request_parser<DirectBody>> parser;
  std::string pending;     // an answer's head, sent together with its first body bytes
  bool head_sent = false;  // some byte of this request's answer has gone out
  bool body_ended = false;

  // ---- writing

  // Sends all of `data`. Throws ConnectionBroken.
  void send_all(std::string_view data, bool more) {
    while (!data.empty()) {
      std::optional<size_t> n;
      try {
        n = sock.send_some(data, idle, more);
      } catch (const SocketError&) {
        throw ConnectionBroken{};
      }
      // A client that reads nothing for the idle time counts as gone.
      if (!n) throw ConnectionBroken{};
      head_sent = true;
      data.remove_prefix(*n);
    }
  }

  // Sends what is pending, then `data`, completely; with `more`, the
  // system may hold the last bytes back for what follows. Throws
  // ConnectionBroken.
  void send(std::string_view data, bool more = false) {
    // A head and a small body leave as one piece.
    if (!pending.empty() && !data.empty() && data.size() <= SMALL_BODY) {
      pending.append(data);
      data = {};
    }
    if (!pending.empty()) send_all(pending, more || !data.empty());
    pending.clear();
    send_all(data, more);
  }
  void flush() {
    if (!pending.empty()) send({});
  }

  // Sends the first `n` bytes of `p` (n <= p.size()) and answers the count
  // sent: fewer only when a file piece's file ends early.
  uint64_t send_piece(const Piece& p, uint64_t n) {
    switch (p.kind) {
      case Piece::Kind::bytes:
        send(p.bytes.substr(0, size_t(n)));
        return n;
      case Piece::Kind::zeros:
        for (uint64_t left = n; left > 0;) {
          size_t k = size_t(std::min<uint64_t>(left, ZEROS_SIZE));
          send(std::string_view(ZEROS, k));
          left -= k;
        }
        return n;
      case Piece::Kind::file:
        return send_file(*p.file, p.offset, n);
    }
    return 0;
  }

  uint64_t send_file(const File& f, uint64_t off, uint64_t n) {
    // The head leaves in one segment with the first file bytes.
    if (!pending.empty()) send({}, true);
    uint64_t done = 0;
    while (done < n) {
      std::optional<size_t> r;
      try {
        r = sock.send_file(f, off + done, size_t(std::min<uint64_t>(n - done, CHUNK)), idle);
      } catch (const SocketError&) {
        throw ConnectionBroken{};
      }
      if (!r) throw ConnectionBroken{};
      if (*r == 0) break;  // the file ends here
      done += *r;
      head_sent = true;
    }
    return done;
  }

  // ---- reading

  enum class Head { ok, gone, too_long, late };

  // Reads the next request head (up to and with its empty line) into `head`.
  // On a `fresh` connection the whole head has head_deadline from now: a
  // client that connects and says nothing holds its place no longer than
  // one that trickles. On a kept connection the first byte may take the
  // idle time (the pause between requests), the head then has head_deadline
  // from that byte on. A connection that sent nothing at all is closed
  // without an answer, as an idle kept one is; its client never asked.
  Head read_head(std::string& head, bool fresh) {
    // Where the search for the end of the head goes on after the next read,
    // so a head that arrives a byte at a time is not scanned anew each time.
    size_t scanned = 0;
    // Once set, skipped empty lines do not move it: a client that sends
    // line ends one at a time holds its place no longer than another.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (fresh) deadline = std::chrono::steady_clock::now() + head_deadline;
    bool heard = buf.size() > 0;
    for (;;) {
      if (!deadline && buf.size() > 0) deadline = std::chrono::steady_clock::now() + head_deadline;
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      // Empty lines before a request line are skipped: some clients end a
      // body with an extra line end.
      size_t skip = 0;
      while (data.size() - skip >= 2 && data.compare(skip, 2, "\r\n") == 0) skip += 2;
      if (skip > 0) {
        buf.consume(skip);
        scanned = 0;
        continue;
      }
      size_t end = data.find("\r\n\r\n", scanned);
      if (end != std::string_view::npos && end + 4 <= HEADER_LIMIT) {
        head.assign(data.substr(0, end + 4));
        buf.consume(end + 4);
        return Head::ok;
      }
      if (end != std::string_view::npos || data.size() >= HEADER_LIMIT) return Head::too_long;
      scanned = data.size() >= 3 ? data.size() - 3 : 0;
      auto wait = idle;
      bool by_deadline = false;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return heard ? Head::late : Head::gone;
        by_deadline = left < wait;
        if (by_deadline) wait = left;
      }
      auto room = buf.prepare(16384);
      std::optional<size_t> n;
      try {
        n = sock.receive_some(static_cast<char*>(room.data()), room.size(), wait);
      } catch (const SocketError&) {
        return Head::gone;
      }
      if (!n) return by_deadline && heard ? Head::late : Head::gone;
      if (*n == 0) return Head::gone;
      buf.commit(*n);
      heard = true;
    }
  }

  size_t read_body(char* out, size_t n) {
    if (body_ended || n == 0 || parser->is_done()) return 0;
    auto& body = parser->get().body();
    body.data = out;
    body.size = n;
    boost::system::error_code ec;
    if (auto left = parser->content_length_remaining(); left && buf.size() > 0) {
      // Bytes that came with the head or an earlier read go first.
      buf.consume(parser->put(buf.data(), ec));
    } else if (left) {
      // The rest of a body of known length is received straight into `out`,
      // as much as the socket holds: large reads and no second copy.
      size_t k = stream.read_some(asio::buffer(out, size_t(std::min<uint64_t>(n, *left))), ec);
      if (!ec) parser->put(asio::const_buffer(out, k), ec);
    } else {
      http::read(stream, buf, *parser, ec);
    }
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // The client ended the connection before its body did.
      body_ended = true;
      if (got == 0 && ec != http::error::partial_message && ec != http::error::end_of_stream &&
          ec != asio::error::eof)
        throw ConnectionBroken{};
    }
    return got;
  }

  // Reads and drops what is left of the request body, so the next request
  // starts at its first byte. False when the connection must close instead:
  // the body is too long, or not all there within head_deadline (a body
  // nobody reads is as cheap to trickle as a head, and must not hold the
  // place any longer). Throws ConnectionBroken.
  bool drain() {
    if (body_ended) return false;
    if (parser->is_done()) return true;
    if (auto len = parser->content_length_remaining(); !len || *len > DRAIN_LIMIT) return false;
    char scratch[16384];
    uint64_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + head_deadline;
    // Each read waits no longer than the deadline leaves; the idle time
    // comes back for the next request.
    struct Restore {
      SocketStream& stream;
      std::chrono::milliseconds idle;
      ~Restore() { stream.idle = idle; }
    } restore{stream, idle};
    while (!parser->is_done()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      stream.idle = std::min(idle, left);
      size_t got = read_body(scratch, sizeof scratch);
      if (got == 0) return parser->is_done();
      total += got;
      if (total > DRAIN_LIMIT) return false;
    }
    return true;
  }
};

namespace {

// Answers a request the layer could not read, then the connection closes.
void refuse(HttpConnection& conn, ServerState& state, int status,
            std::string_view text = "Ugyldig forespørgsel") {
  Handler h(conn, state.app, state.routes);
  h.close_connection = true;
  h._send(status, text);
}

// Answers one request whose head the parser has taken. False when the
// connection must close after it.
bool answer(HttpConnection& conn, ServerState& state, const std::string& client) {
  auto& req = conn.parser->get();
  Handler h(conn, state.app, state.routes);
  h.client_address = client;
  try {
    h.local_address = ipv4_text(conn.sock.local().address);
  } catch (const SocketError&) {
  }
  h.command = std::string(req.method_string());
  for (auto& c : h.command) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Method names are case-sensitive: "get" is no method of ours.
  if (method_bit(req.method_string()) == 0) {
    // Answered at once, without waiting for a body the client may hold back
    // for a 100 Continue; a body left unread ends the connection.
    h.close_connection = !conn.parser->is_done();
    h._send(501, "Ikke understøttet metode");
    return !h.close_connection;
  }
  auto target = split_target(req.target());
  if (!target) return false;  // not answered; the connection just closes
  // The Host checks trust one name: with two Host lines one could pass the
  // check and the other reach whoever reads the request after it.
  if (req.count(http::field::host) > 1) {
    h.close_connection = true;
    h._send(400, "Forespørgslen har mere end én Host-linje");
    return false;
  }
  // A target in absolute form names its host itself, and then that name
  // stands in place of the Host line: every check of the host after this
  // (the boot routes', the API's) sees the one name the request is for. A
  // http URI names a host and no user.
  if (target->authority) {
    if (target->authority->empty() || target->authority->find('@') != std::string_view::npos) {
      h.close_connection = true;
      h._send(400, "Ugyldig forespørgsel");
      return false;
    }
  }
  h.path = decode_path(target->path);
  h.query = parse_query(target->query);
  // Last: the views of `target` point into the request's start line.
  if (target->authority) req.set(http::field::host, std::string(*target->authority));
  if (beast::iequals(req[http::field::expect], "100-continue")) {
    conn.pending = "HTTP/1.1 100 Continue\r\n\r\n";
    conn.flush();
    conn.head_sent = false;
  }
  h._route();
  conn.flush();
  return !h.close_connection;
}

void serve(HttpConnection& conn, ServerState& state, const std::string& client) {
  std::string head;
  for (bool fresh = true;; fresh = false) {
    auto got = conn.read_head(head, fresh);
    if (got == HttpConnection::Head::gone) return;
    if (got == HttpConnection::Head::too_long) return refuse(conn, state, 431);
    if (got == HttpConnection::Head::late)
      return refuse(conn, state, 408, "Forespørgslen blev ikke sendt færdig i tide");
    conn.parser.emplace();
    conn.parser->header_limit(uint32_t(HEADER_LIMIT));
    conn.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    conn.body_ended = false;
    conn.head_sent = false;
    // An empty Content-Length counts as none (a body of 0 bytes), which the
    // parser would refuse.
    std::string fixed = drop_empty_content_length(head);
    boost::system::error_code ec;
    conn.parser->put(asio::buffer(fixed), ec);
    if (ec || !conn.parser->is_header_done()) return refuse(conn, state, 400);
    if (!answer(conn, state, client)) return;
    if (!conn.parser->keep_alive() || state.stop.load() != 0) return;
    if (!conn.drain()) return;
  }
}

// The life of one connection. Nothing may leave it: an exception on this
// thread would end the whole process.
void serve_connection(std::shared_ptr<Connection> c, std::string client,
                      std::shared_ptr<ServerState> state) noexcept {
  try {
    HttpConnection conn(c->socket, state->limits, state->logins);
    serve(conn, *state, client);
    linger_close(c->socket);
  } catch (...) {
    // A broken connection, or a failure outside every route (memory,
    // resources of the system): the connection ends quietly.
  }
  state->release(&c->socket);
  c->socket.close();
}

// A client on this machine itself: the local address of _local(), or a
// client with the very address its connection came in on, which is what a
// browser on the server gets when it names the server by a network address
// of its own. Known from the socket alone: no look-up may hold up the
// accepting loop while the table is full.
bool own_client(const Connection& c, const std::string& client) {
  if (client == "127.0.0.1") return true;
  try {
    return c.socket.local().address == c.peer.address;
  } catch (const SocketError&) {
    return false;
  }
}

}  // namespace

// ---- the handler

std::string Handler::header(std::string_view name) const {
  auto& req = conn_.parser->get();
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

bool Handler::has_header(std::string_view name) const {
  auto& req = conn_.parser->get();
  return req.find(name) != req.end();
}

size_t Handler::read_body(char* buf, size_t n) { return conn_.read_body(buf, n); }

int64_t Handler::content_length() const {
  auto len = conn_.parser->content_length();
  return len ? int64_t(*len) : -1;
}

void Handler::write_head(int status, std::string_view ctype, uint64_t length, const Headers& headers,
                         bool cache_control) {
  std::string& out = conn_.pending;
  out += "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  out += "Server: Vardeen/";
  out += VERSION;
  out += "\r\nDate: " + http_date(std::time(nullptr)) + "\r\n";
  out += "Content-Type: ";
  out += ctype;
  out += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (cache_control) out += "Cache-Control: no-store\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  answered_ = true;
}

void Handler::_send(int status, std::string_view body, std::string_view ctype, const Headers& headers) {
  write_head(status, ctype, body.size(), headers, true);
  conn_.send(command == "HEAD" ? std::string_view() : body);
}

void Handler::_json(const Json& obj, int status) { _send(status, json_text(obj), APPLICATION_JSON); }

Json Handler::_body_json() {
  // Absent or empty counts as 0; the parser has refused every other length
  // that is not a whole number.
  auto announced = conn_.parser->content_length();
  uint64_t len = announced ? *announced : 0;
  if (len > JSON_BODY_LIMIT) throw Error("for stor forespørgsel");
  // The buffer grows with what arrives, not with what is announced: a
  // client that announces a megabyte and sends a byte holds a byte.
  std::string body;
  while (body.size() < len) {
    size_t at = body.size();
    size_t step = size_t(std::min<uint64_t>(len - at, 65536));
    body.resize(at + step);
    size_t k = read_body(body.data() + at, step);
    body.resize(at + k);
    if (k == 0) break;
  }
  if (body.empty()) return Json::object();
  return parse_json(body);
}

bool Handler::_local() const {
  return client_address == "127.0.0.1" || client_address == "::1" || client_address == "::ffff:127.0.0.1";
}

bool Handler::_host_allowed() const {
  return host_allowed(header("Host"), [this] {
    HostNames n;
    n.machine = own_machine_names();
    n.listed = split_names(app.cfg.get_text(key::WEB_NAMES));
    n.listed.push_back(app.cfg.get_text(key::SERVER_IP));
    return n;
  });
}

bool Handler::_authorized() const {
  std::string password = app.cfg.get_text(key::ADMIN_PASSWORD);
  if (password.empty() || _local()) return true;
  auto given = basic_password(header("Authorization"));
  return given && constant_time_equal(*given, password);
}

void Handler::_ranged(uint64_t size, const Reader& reader, std::string_view ctype) {
  RangeAnswer r = resolve_range(header("Range"), size);
  if (r.status == 416) return _send(416, "", TEXT_PLAIN, {{"Content-Range", r.content_range()}});
  Headers extra = {{"Accept-Ranges", "bytes"}};
  if (r.status == 206) extra.emplace_back("Content-Range", r.content_range());
  write_head(r.status, ctype, r.length, extra, false);
  if (command == "HEAD" || r.length == 0) return conn_.flush();
  uint64_t sent = 0;
  try {
    reader(r.start, r.length, [&](const Piece& p) {
      uint64_t want = std::min(p.size(), r.length - sent);
      if (want == 0) return;  // nothing of it was announced
      uint64_t n = conn_.send_piece(p, want);
      sent += n;
      if (n < want) throw SourceEnded{};
    });
  } catch (const SourceEnded&) {
  }
  conn_.flush();
  // The resource ended before its announced length: the client can only
  // learn that from the closed connection.
  if (sent < r.length) close_connection = true;
}

Handler::Reader Handler::_file_reader(const std::filesystem::path& path) {
  return [path](uint64_t start, uint64_t length, const PieceSink& sink) {
    _file_reader(std::make_shared<const File>(path))(start, length, sink);
  };
}

Handler::Reader Handler::_file_reader(std::shared_ptr<const File> file) {
  return [file](uint64_t start, uint64_t length, const PieceSink& sink) {
    uint64_t size = file->size();
    if (start >= size) return;
    uint64_t left = std::min(length, size - start);
    for (uint64_t pos = start; left > 0;) {
      uint64_t n = std::min<uint64_t>(CHUNK, left);
      sink(Piece::of_file(*file, pos, n));
      pos += n;
      left -= n;
    }
  };
}

void Handler::_static(const std::string& rel) {
  // The file system would end the name at a NUL and serve another file.
  if (rel.find('\0') != std::string::npos) return _send(404, "Ikke fundet");
  std::error_code ec;
  auto base = std::filesystem::canonical(web_dir(), ec);
  if (ec) return _send(404, "Ikke fundet");
  // Resolve links too: a link inside the directory must not lead out of it.
  auto target = std::filesystem::weakly_canonical(base / std::filesystem::path(rel), ec);
  if (ec) return _send(404, "Ikke fundet");
  auto relpath = target.lexically_relative(base);
  bool inside = !relpath.empty() && *relpath.begin() != ".." && !relpath.is_absolute();
  if (!inside || !std::filesystem::is_regular_file(target, ec)) return _send(404, "Ikke fundet");
  std::ifstream f(target, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  if (!f && !f.eof()) throw IoError("kan ikke læse " + target.string());
  std::string type = mime_type(target);
  if (type.starts_with("text/") || type.ends_with("javascript")) type += "; charset=utf-8";
  // No other site may frame the page (clickjacking), and the page runs only
  // its own files.
  _send(200, ss.str(), type,
        {{"X-Frame-Options", "DENY"},
         {"Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
          "frame-ancestors 'none'"}});
}

void Handler::route_rows() {
  if (is_public(path)) {
    // Every URL handed to a boot client names the server by an address
    // literal, so only a page of a foreign site whose name was turned to
    // point here (DNS rebinding) is refused: the start script carries the
    // share's password. A body that was not read is no next request.
    if (!_host_allowed()) {
      close_connection = content_length() > 0;
      return _send(403, FOREIGN_REQUEST);
    }
  } else {
    if (!_local() && !app.cfg.get_bool(key::WEB_REMOTE))
      return _send(403, FORBIDDEN_PAGE, "text/html; charset=utf-8");
    if (!_local() && !app.cfg.get_text(key::ADMIN_PASSWORD).empty()) {
      // While locked out even the right password is refused: a guesser must
      // learn nothing from its answers.
      auto now = LoginThrottle::Clock::now();
      if (auto wait = conn_.logins.locked(client_address, now)) {
        auto secs = std::chrono::ceil<std::chrono::seconds>(*wait).count();
        auto mins = (secs + 59) / 60;
        return _send(429,
                     "For mange forkerte adgangskoder fra denne adresse – prøv igen om " +
                         std::to_string(mins) + (mins == 1 ? " minut" : " minutter"),
                     TEXT_PLAIN, {{"Retry-After", std::to_string(secs)}});
      }
      if (!_authorized()) {
        // A request without a password guessed nothing (a browser asks
        // first without one).
        if (has_header("Authorization") && conn_.logins.failed(client_address, now))
          log("WEB", "for mange forkerte adgangskoder fra " + client_address + " – adressen er spærret i " +
                         std::to_string(LOGIN_LOCKOUT.count() / 60) + " minutter");
        return _send(401, "Adgangskode påkrævet", TEXT_PLAIN,
                     {{"WWW-Authenticate", "Basic realm=\"Vardeen\""}});
      }
    }
  }
  // No row sees a NUL byte: a file name would end there.
  if (path.find('\0') != std::string::npos) return _send(404, "Ikke fundet");
  unsigned bit = method_bit(command);
  for (const auto& row : routes_) {
    if (!row.matches(path, bit)) continue;
    rest = row.match == Match::prefix ? path.substr(row.path.size()) : std::string();
    return row.handler(*this, app);
  }
  _send(404, "Ikke fundet");
}

void Handler::_route() {
  std::string failure;
  try {
    return route_rows();
  } catch (const ConnectionBroken&) {
    close_connection = true;
    throw;
  } catch (const Json::exception& e) {
    failure = json_error_text(e);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "ukendt fejl";
  }
  log("HTTP", "fejl i " + command + " " + path + ": " + failure);
  if (conn_.head_sent) {
    // Part of the answer already went out; a second answer would only
    // corrupt the stream.
    close_connection = true;
    return;
  }
  // A head that is still waiting gives way to the error's answer.
  conn_.pending.clear();
  try {
    _json(Json{{"error", failure}}, 500);
  } catch (const ConnectionBroken&) {
    close_connection = true;
    throw;
  }
}

// ---- failed logins

std::optional<LoginThrottle::Clock::duration> LoginThrottle::locked(const std::string& address,
                                                                    Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(address);
  if (it == records_.end() || !it->second.locked_until) return std::nullopt;
  if (now < *it->second.locked_until) return *it->second.locked_until - now;
  // Served its time: it starts again with a clean slate.
  records_.erase(it);
  return std::nullopt;
}

bool LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(address);
  if (it == records_.end()) {
    if (budget_.addresses == 0) return false;
    if (records_.size() >= budget_.addresses) {
      auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
      });
      records_.erase(oldest);
    }
    it = records_.emplace(address, Record{now, now, 0, std::nullopt}).first;
  }
  Record& r = it->second;
  if (r.locked_until) {
    // Counted already: an attempt that raced past the lock-out check.
    if (now < *r.locked_until) return false;
    r = Record{now, now, 0, std::nullopt};
  }
  if (now - r.window_start >= budget_.window) {
    r.window_start = now;
    r.failures = 0;
  }
  r.last = now;
  if (++r.failures < budget_.failures) return false;
  r.locked_until = now + budget_.lockout;
  return true;
}

size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

// ---- the listener

HttpServer::HttpServer(App& app, int64_t port, RouteTable routes, HttpLimits limits)
    : shared_(std::make_shared<ServerState>(app, std::move(routes), limits)) {
  if (port < 0 || port > 65535) throw Error("ugyldigt portnummer");
  try {
    // Exclusive where the platform has it: no other program may bind the
    // web port beside this one.
    listener_ = Socket::listen_tcp(Endpoint{ANY_ADDRESS, uint16_t(port)}, 256, AddressUse::EXCLUSIVE);
    port_ = listener_.local().port;
  } catch (const SocketError& e) {
    throw Error(e.reason());
  }
}

HttpServer::~HttpServer() {
  close();
  ServerState& s = *shared_;
  int expected = 0;
  s.stop.compare_exchange_strong(expected, 1);
  std::unique_lock lock(s.mu);
  s.closing = true;
  // Blocked reads and writes of the connection threads return at once.
  for (const auto& [sock, client] : s.open) sock->shutdown_both();
  s.cv.wait_for(lock, CLOSE_WAIT, [&] { return s.open.empty(); });
}

void HttpServer::wake() {
  // A connection of our own ends the wait for connections at once; without
  // it the wait ends within half a second anyway.
  try {
    Socket::connect_tcp(Endpoint{LOOPBACK, port_}, std::chrono::milliseconds(200));
  } catch (const std::exception&) {
  }
}

bool HttpServer::serve_forever() {
  ServerState& s = *shared_;
  {
    std::lock_guard lock(s.mu);
    s.serving = true;
  }
  while (s.stop.load() == 0 && listener_.is_open()) {
    std::optional<Connection> accepted;
    try {
      accepted = listener_.accept(std::chrono::milliseconds(500));
    } catch (const SocketError&) {
      // Out of descriptors or similar: back off a little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!accepted || s.stop.load() != 0) continue;
    std::shared_ptr<Connection> c;
    std::string client;
    ServerState::Admission admitted;
    try {
      c = std::make_shared<Connection>(std::move(*accepted));
      try {
        c->socket.set_no_delay();
      } catch (const SocketError&) {
      }
      client = ipv4_text(c->peer.address);
      admitted = s.admit(&c->socket, client, own_client(*c, client));
    } catch (const std::exception&) {
      admitted = ServerState::Admission::closing;
    }
    if (admitted == ServerState::Admission::busy) {
      static const std::string busy = std::string("HTTP/1.1 503 Service Unavailable\r\nServer: Vardeen/") +
                                      VERSION +
                                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
                                      "Retry-After: 1\r\nConnection: close\r\n\r\nServeren er optaget";
      try {
        c->socket.send_some(busy, std::chrono::milliseconds(0));
      } catch (const SocketError&) {
      }
    }
    if (admitted != ServerState::Admission::ok) continue;
    try {
      std::thread(serve_connection, c, std::move(client), shared_).detach();
    } catch (const std::exception&) {
      s.release(&c->socket);
    }
  }
  bool interrupted = s.stop.load() == 2;
  {
    std::lock_guard lock(s.mu);
    s.serving = false;
  }
  s.cv.notify_all();
  return interrupted;
}

void HttpServer::shutdown() {
  ServerState& s = *shared_;
  int expected = 0;
  s.stop.compare_exchange_strong(expected, 1);
  wake();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.serving; });
}

void HttpServer::interrupt() {
  int expected = 0;
  shared_->stop.compare_exchange_strong(expected, 2);
  wake();
}

void HttpServer::close() { listener_.close(); }

size_t HttpServer::connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open.size();
}

HttpLimits http_limits(size_t max_connections) {
  HttpLimits limits;
  limits.max_connections = max_connections;
  // Under a low open-file limit one address must not take the places of
  // PER_CLIENT_SHARE others, yet a browser still gets its few.
  limits.max_per_client =
      std::min({MAX_HTTP_PER_CLIENT, std::max(MIN_HTTP_PER_CLIENT, max_connections / PER_CLIENT_SHARE),
                max_connections});
  // Nor may the reserve take every place from the network: it keeps at
  // most a quarter.
  limits.own_reserve = std::min(OWN_RESERVE, max_connections / 4);
  return limits;
}

std::unique_ptr<HttpServer> make_server(App* app, int64_t port) {
  return std::make_unique<HttpServer>(*app, port, route_table(), http_limits(app->caps.http_connections));
}

}  // namespace vardeen
