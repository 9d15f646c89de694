// The program's one HTTP listener: a thread per connection, the front door
// (access control, the route table, the error rule) and the answer
// operations every route uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http_text.h"
#include "json.h"
#include "piece.h"
#include "platform/socket.h"
#include "route.h"

namespace vardeen {

class App;

// Bytes per piece when a file is streamed, and the most a connection copies
// at a time.
inline constexpr size_t CHUNK = 1048576;
// Largest request body that _body_json reads.
inline constexpr uint64_t JSON_BODY_LIMIT = 1048576;
// The answer to a request whose Host or Origin names another site.
inline constexpr std::string_view FOREIGN_REQUEST = "Forespørgslen kommer fra en anden side og er afvist";

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json; charset=utf-8";

// The web interface's files and the attach tool builds: beside the
// executable (build tree), else under the install prefix.
std::filesystem::path web_dir();
std::filesystem::path winpe_dir();
// Serve the web interface or the attach tool builds from another directory
// (tests, packaging); an empty path restores the installed one.
void set_web_dir(const std::filesystem::path& dir);
void set_winpe_dir(const std::filesystem::path& dir);

struct HttpConnection;
struct ServerState;

// One request's handler: the front door makes one per request and hands it
// to the route row that answers. Used by its connection thread only.
//
// The answer operations write to the client. When the connection breaks
// under them they throw the layer's own exception, which is no
// std::exception: a route lets it pass (catching std::exception does), and
// the front door then ends the connection quietly.
class Handler {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Produces the bytes [start, start + length) of a resource as pieces, in
  // order, handing each to the sink as soon as it is ready. It stops early
  // when the resource turns out shorter, and lets whatever the sink throws
  // pass (the answer was cut short and the stream must stop).
  using Reader = std::function<void(uint64_t start, uint64_t length, const PieceSink& sink)>;

  Handler(HttpConnection& conn, App& app, const RouteTable& routes)
      : app(app), conn_(conn), routes_(routes) {}

  App& app;

  // The request.
  std::string command;  // method, upper case
  std::string path;     // decoded, without the query
  std::string rest;     // the path after the prefix of the row that answers ("" for an exact row)
  std::map<std::string, std::string> query;
  std::string client_address;
  // The server's own address the request came in on ("" when unknown).
  std::string local_address;
  // Set to close the connection after this answer.
  bool close_connection = false;
  // A request header ("" when absent); names are case-insensitive.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Reads up to n bytes of the request body into buf; 0 at its end (also
  // when the client ends the connection early). Throws when the connection
  // breaks.
  size_t read_body(char* buf, size_t n);
  // The declared body length, or -1 when the request announces none.
  int64_t content_length() const;

  // A complete answer: status line, Content-Type, Content-Length of `body`,
  // Cache-Control: no-store, `headers` in order, then the body; for HEAD the
  // body is left out (its length still announced). Keeps the connection.
  void _send(int status, std::string_view body = {}, std::string_view ctype = TEXT_PLAIN,
             const Headers& headers = {});
  // _send of json_text(obj) as "application/json; charset=utf-8".
  void _json(const Json& obj, int status = 200);
  // The request body parsed as JSON ({} for an empty or absent body). Throws
  // Error "for stor forespørgsel" above JSON_BODY_LIMIT (the body is not
  // read) and Error for malformed JSON; reads no more than announced.
  Json _body_json();
  // The client is this machine (127.0.0.1, ::1, ::ffff:127.0.0.1).
  bool _local() const;
  // The password check: no admin_password set, a local client, or a Basic
  // Authorization header that carries the password.
  bool _authorized() const;
  // The Host header names this server (host_allowed): no header, an address
  // literal, "localhost", one of the machine's own names, a name of the
  // web_names setting or the server address setting.
  bool _host_allowed() const;
  // An answer of `size` bytes produced by `reader`, honouring a Range header
  // (resolve_range): 200 or 206 with Accept-Ranges and no Cache-Control, or
  // a _send of 416. HEAD and empty resources never ask the reader. Pieces go
  // to the socket as they come, file pieces without copying. When the
  // resource ends before the announced length, the answer stops there and
  // the connection closes (the client learns it only so). A failure of the
  // reader before the first byte left gives the error rule's 500; after
  // that, the connection closes instead.
  void _ranged(uint64_t size, const Reader& reader, std::string_view ctype);
  // A reader for _ranged that streams the file at `path` as file pieces of
  // at most CHUNK bytes; the file is opened when the reader runs (IoError
  // when it cannot be) and closed when it stops.
  static Reader _file_reader(const std::filesystem::path& path);
  // The same for a file opened already, which the reader keeps open.
  static Reader _file_reader(std::shared_ptr<const File> file);
  // Answers the file `rel` of the web directory (200 with its MIME type,
  // "; charset=utf-8" for text and JavaScript), or 404 "Ikke fundet" for a
  // path outside it, with a NUL byte, missing or not a regular file.
  void _static(const std::string& rel);
  // The front door for this request: access rule, the route table, 404, all
  // under the error rule. Throws only when the connection breaks.
  void _route();

  // True once an answer to this request has begun (its head may still wait
  // to leave together with the first body bytes).
  bool answered() const { return answered_; }

 private:
  friend struct HttpConnection;
  void write_head(int status, std::string_view ctype, uint64_t length, const Headers& headers,
                  bool cache_control);
  void route_rows();
  HttpConnection& conn_;
  const RouteTable& routes_;
  bool answered_ = false;
};

// Most connections served at once. Every one holds a thread and a socket; a
// room of clients booting at once needs a few per client, and the sum of all
// services' caps must stay below what the process may open.
inline constexpr size_t MAX_HTTP_CONNECTIONS = 2048;
// Most of them from one client address: a browser opens six or so, a booting
// client one or two; one machine that opens connections and trickles bytes
// must not take every place from the booting clients.
inline constexpr size_t MAX_HTTP_PER_CLIENT = 128;
// Places of MAX_HTTP_CONNECTIONS only this machine's own addresses may take,
// so the administrator still reaches the web interface while others hold
// every other place: a browser's six connections, twice over, and the
// desktop window's.
inline constexpr size_t OWN_RESERVE = 16;
// Under a low open-file limit, the per-address cap is this part of all
// places, but never below MIN_HTTP_PER_CLIENT: a browser's six connections
// and a booting client's.
inline constexpr size_t PER_CLIENT_SHARE = 16;
inline constexpr size_t MIN_HTTP_PER_CLIENT = 8;
// From a new connection's accept, or on a kept connection from the first
// byte of the next request, to the end of the request head; and from the
// end of an answer to the end of a request body the server did not read. A
// real client sends its head in one piece; this leaves room for a few lost
// segments and their resends, and bounds how long a client that connects
// and says nothing, or trickles bytes, holds a place (each read on its own
// only waits the idle time).
inline constexpr std::chrono::seconds HEAD_DEADLINE{20};

// Failed password attempts from one address within LOGIN_WINDOW before the
// address is locked out: enough for an administrator who mistypes a few
// times, and it turns thousands of guesses a second into a few an hour.
inline constexpr size_t FAILED_LOGINS_PER_MINUTE = 10;
inline constexpr std::chrono::seconds LOGIN_WINDOW{60};
// How long a locked address is refused, the right password included: the
// guesser cannot tell a right guess from a wrong one while it lasts.
inline constexpr std::chrono::seconds LOGIN_LOCKOUT{300};
// Addresses whose failures are remembered; past it the one that failed
// longest ago is forgotten, so a flood of addresses cannot grow memory.
inline constexpr size_t LOGIN_TABLE_SIZE = 1024;

// Counts failed password attempts per client address and locks an address
// out for a while once it has failed too often. Thread-safe; the time is
// handed in, so tests need no clock.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Budget {
    size_t failures = FAILED_LOGINS_PER_MINUTE;
    Clock::duration window = LOGIN_WINDOW;
    Clock::duration lockout = LOGIN_LOCKOUT;
    size_t addresses = LOGIN_TABLE_SIZE;
  };
  LoginThrottle() : LoginThrottle(Budget{}) {}
  explicit LoginThrottle(Budget budget) : budget_(budget) {}

  // How long `address` is still locked out at `now`; nothing when it may try.
  std::optional<Clock::duration> locked(const std::string& address, Clock::time_point now);
  // Counts a wrong password from `address` at `now`. True exactly when this
  // failure locks the address out (once per lock-out).
  bool failed(const std::string& address, Clock::time_point now);
  // Addresses remembered.
  size_t size() const;

 private:
  struct Record {
    Clock::time_point window_start;
    Clock::time_point last;
    size_t failures = 0;
    std::optional<Clock::time_point> locked_until;
  };
  const Budget budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
};

// What one listener allows its clients.
struct HttpLimits {
  // Past it a new connection gets 503 "Serveren er optaget" and is closed.
  size_t max_connections = MAX_HTTP_CONNECTIONS;
  size_t max_per_client = MAX_HTTP_PER_CLIENT;
  // Of max_connections, the places kept for this machine's own addresses
  // (127.0.0.1, or a client with the address its connection came in on).
  size_t own_reserve = OWN_RESERVE;
  // How long a connection may stay silent (no request, no body byte) or
  // leave an answer unread before it is closed: a client that went away
  // without a word must not hold its thread and socket for ever.
  std::chrono::milliseconds idle_timeout{60000};
  // From a new connection's accept (on a kept connection: from the first
  // byte of the next request) to the end of its head; past it the
  // connection gets 408 and is closed (closed without a word when it sent
  // nothing). Also the most time a body the server does not read may take
  // to arrive after the answer before the connection is closed.
  std::chrono::milliseconds head_deadline = HEAD_DEADLINE;
};

// The program's listener's limits for `max_connections` places: the
// per-address cap and the own reserve scaled down with a low cap.
HttpLimits http_limits(size_t max_connections);

class HttpServer {
 public:
  // Opens the listener on 0.0.0.0:port at once; throws Error with the
  // system's description when it cannot. Requests are answered by `routes`
  // with `app`, which must outlive the server.
  HttpServer(App& app, int64_t port, RouteTable routes = route_table(), HttpLimits limits = {});
  // Closes the listener, then breaks every connection still open (a stream
  // in progress ends, an idle keep-alive connection closes) and waits a
  // bounded time for their threads, so none of them touches `app` after.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections, each on a detached thread of its own, until
  // shutdown(). Returns true when it was ended by interrupt().
  bool serve_forever();
  // Ends serve_forever from another thread and waits until it has ended.
  // Open connections finish the answer in hand and then close.
  void shutdown();
  // Ends serve_forever without waiting (safe from any thread).
  void interrupt();
  // Releases the listening socket; connection threads are not waited for.
  void close();
  uint16_t port() const { return port_; }
  // Connections accepted and not yet closed by their threads.
  size_t connections() const;

 private:
  void wake();
  Socket listener_;
  uint16_t port_ = 0;
  std::shared_ptr<ServerState> shared_;
};

// The server of `app` (not null) with the program's route table, serving
// at most the connections of app->caps.
std::unique_ptr<HttpServer> make_server(App* app, int64_t port);

}  // namespace vardeen
