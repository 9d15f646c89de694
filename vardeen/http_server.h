// The program's one HTTP listener: a thread per connection, the router,
// access control, the error rule and the answer operations every route uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"

namespace vardeen {

class App;

// Path prefixes of the boot routes, open to every client.
extern const std::vector<std::string> PUBLIC;
// Bytes per piece when a file is streamed.
inline constexpr size_t CHUNK = 1048576;
// Largest request body that _body_json reads.
inline constexpr uint64_t JSON_BODY_LIMIT = 1048576;
// Deepest nesting _body_json accepts: deeper documents would only serve to
// exhaust a connection thread's stack in whatever handles them later.
inline constexpr int JSON_DEPTH_LIMIT = 64;

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json; charset=utf-8";

// The web interface's files and the attach tool builds: beside the
// executable (build tree), else under the install prefix.
std::filesystem::path web_dir();
std::filesystem::path winpe_dir();
// Serves the web interface from another directory (tests, packaging).
void set_web_dir(const std::filesystem::path& dir);

// JSON text with ", " and ": " separators, no indentation, non-ASCII as is.
std::string json_text(const Json& obj);
// Parses JSON bytes, refusing nesting deeper than JSON_DEPTH_LIMIT.
Json parse_json(std::string_view text);

// Percent-decodes a path as UTF-8 ("+" stays "+"; invalid sequences become
// U+FFFD; malformed escapes stay as they are).
std::string decode_path(std::string_view raw);
// Parses a query string: "&"-separated pairs split at the first "=", "+" is
// a space, pairs without "=" or with an empty value dropped, first value of
// a key counts.
std::map<std::string, std::string> parse_query(std::string_view raw);

// The content type of a file name by the system's MIME table.
std::string mime_type(const std::filesystem::path& name);

struct Connection;

// One connection's request handler; routes of the boot, API and upload
// units get it and answer through it. Used by its connection thread only.
class Handler {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Produces the bytes [start, start + length) of a resource in order,
  // handing each piece to the sink as soon as it is read.
  using Reader = std::function<void(uint64_t start, uint64_t length, const Sink& sink)>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  static App* app;  // set by make_server before the listener starts

  using Route = std::function<void(Handler&)>;

  Handler(Connection& conn, const Route* public_route) : conn_(conn), public_route_(public_route) {}

  // The request.
  std::string command;  // method, upper case
  std::string path;     // decoded, without the query
  std::map<std::string, std::string> query;
  std::string client_address;
  bool close_connection = false;
  // A request header ("" when absent); names are case-insensitive.
  std::string header(std::string_view name) const;
  // Reads up to n bytes of the request body; 0 at its end.
  size_t read_body(char* buf, size_t n);
  // The declared body length, or -1 when the request has none.
  int64_t content_length() const;

  void _send(int status, std::string_view body = {}, std::string_view ctype = TEXT_PLAIN,
             const Headers& headers = {});
  void _json(const Json& obj, int status = 200);
  Json _body_json();
  bool _local() const;
  bool _authorized() const;
  void _ranged(uint64_t size, const Reader& reader, std::string_view ctype);
  static Reader _file_reader(const std::filesystem::path& path);
  void _static(const std::string& rel);
  void _route();

  // True once the status line of this request's answer went out.
  bool answered() const { return answered_; }

 private:
  friend struct Connection;
  void write_head(int status, std::string_view ctype, uint64_t length, const Headers& headers,
                  bool cache_control);
  Connection& conn_;
  const Route* public_route_;  // replaces boot_route when set
  bool answered_ = false;
};

// Routes that later units fill in. Each answers the request through h.
void boot_route(Handler& h);                          // paths under PUBLIC
void api_route(Handler& h, const std::string& rest);  // "/api/" + rest

class HttpServer {
 public:
  // Opens the listener on 0.0.0.0:port at once; throws Error with the
  // system's description when it cannot. `public_route`, when given, answers
  // the public paths instead of boot_route (tests use it to reach the answer
  // operations directly).
  HttpServer(App* app, int64_t port, Handler::Route public_route = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections, each on a detached thread of its own, until
  // shutdown(). Returns true when it was ended by interrupt().
  bool serve_forever();
  // Ends serve_forever from another thread and waits until it has ended.
  void shutdown();
  // Ends serve_forever without waiting (safe from any thread).
  void interrupt();
  // Releases the listening socket; connection threads are not waited for.
  void close();
  uint16_t port() const { return port_; }

 private:
  void wake();
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte here ends the wait for connections at once
  uint16_t port_ = 0;
  std::shared_ptr<const Handler::Route> public_route_;
  std::atomic<int> stop_{0};  // 0 serve, 1 shutdown, 2 interrupt
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
};

std::unique_ptr<HttpServer> make_server(App* app, int64_t port);

}  // namespace vardeen
