#include "http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "app.h"
#include "errors.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "text.h"

namespace vardeen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::vector<std::string> PUBLIC = {"/boot.ipxe", "/menu.ipxe", "/iso/", "/bin/",
                                         "/win/",      "/esxi/",     "/nbd/"};

App* Handler::app = nullptr;

namespace {

// Longest request line plus headers the layer reads; real clients send a
// few hundred bytes.
constexpr uint32_t HEADER_LIMIT = 64 * 1024;
// Body bytes of an unread request that are read and dropped to keep the
// connection; past this the connection is closed instead.
constexpr uint64_t DRAIN_LIMIT = 1048576;

// The connection went away while we were answering: nothing is logged and
// nothing more is sent.
struct ConnectionBroken {};

std::filesystem::path installed_dir(const char* name) {
  auto exe = executable_dir();
  auto beside = exe / name;
  std::error_code ec;
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return (exe.parent_path() / "share" / "vardeen" / name).lexically_normal();
}

std::string http_date() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown";
  }
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_bytes(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int a = hexval(s[i + 1]), b = hexval(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += char(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Standard Base64 as Python's non-validating decoder takes it: characters
// outside the alphabet are dropped, the padding must be right.
std::optional<std::string> base64_decode(std::string_view in) {
  std::string clean;
  for (char c : in)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  // Text after the first complete padding is ignored, as there.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0, quad = 0;
  size_t i = 0;
  for (; i < clean.size(); ++i) {
    char c = clean[i];
    if (c == '=') break;
    acc = (acc << 6) | uint32_t(val(c));
    bits += 6;
    quad = (quad + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  if (quad == 1) return std::nullopt;
  if (quad != 0) {
    size_t pads = 0;
    while (i < clean.size() && clean[i] == '=') ++pads, ++i;
    if (pads < size_t(4 - quad)) return std::nullopt;
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  unsigned diff = unsigned(a.size() != b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= unsigned(x ^ y);
  }
  return diff == 0;
}

void json_text_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        json_text_into(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        json_text_into(out, item);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Parses "bytes=a-b" as a whole: optional white space, lower-case unit,
// two digit runs of which at least one is present.
struct RangeSpec {
  bool has_first = false, has_last = false;
  uint64_t first = 0, last = 0;
};
std::optional<RangeSpec> parse_range(std::string_view h) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  size_t i = 0, n = h.size();
  while (i < n && space(h[i])) ++i;
  while (n > i && space(h[n - 1])) --n;
  h = h.substr(i, n - i);
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  h.remove_prefix(6);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view s, bool& has, uint64_t& v) {
    has = !s.empty();
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      unsigned d = unsigned(c - '0');
      // Saturate: a number past 2^64 is as good as infinity here.
      v = (v > (UINT64_MAX - d) / 10) ? UINT64_MAX : v * 10 + d;
    }
    return true;
  };
  RangeSpec r;
  if (!digits(h.substr(0, dash), r.has_first, r.first)) return std::nullopt;
  if (!digits(h.substr(dash + 1), r.has_last, r.last)) return std::nullopt;
  if (!r.has_first && !r.has_last) return std::nullopt;
  return r;
}

const std::unordered_map<std::string, std::string>& mime_table() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"txt", "text/plain"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"wasm", "application/wasm"},
        {"iso", "application/x-iso9660-image"},
    };
    std::ifstream f("/etc/mime.types");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      if (!(ls >> type)) continue;
      while (ls >> ext) t[ascii_lower(ext)] = type;
    }
    return t;
  }();
  return table;
}

}  // namespace

namespace {
std::mutex web_dir_mu;
std::filesystem::path web_dir_override;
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
  return dir;
}

std::string json_text(const Json& obj) {
  std::string out;
  json_text_into(out, obj);
  return out;
}

Json parse_json(std::string_view text) {
  auto depth_guard = [](int depth, Json::parse_event_t, Json&) {
    if (depth > JSON_DEPTH_LIMIT) throw Error("JSON er for dybt indlejret");
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), depth_guard);
  } catch (const Json::exception& e) {
    throw Error(std::string("ugyldig JSON: ") + e.what());
  }
}

std::string decode_path(std::string_view raw) { return utf8_replace(percent_bytes(raw, false)); }

std::map<std::string, std::string> parse_query(std::string_view raw) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = utf8_replace(percent_bytes(pair.substr(0, eq), true));
    std::string value = utf8_replace(percent_bytes(pair.substr(eq + 1), true));
    if (value.empty()) continue;
    out.emplace(std::move(key), std::move(value));  // the first value of a key counts
  }
  return out;
}

std::string mime_type(const std::filesystem::path& name) {
  std::string ext = name.extension().string();
  if (ext.size() > 1) {
    auto& t = mime_table();
    auto it = t.find(ascii_lower(ext.substr(1)));
    if (it != t.end()) return it->second;
  }
  return "application/octet-stream";
}

// ---- the connection ----

struct Connection {
  explicit Connection(asio::io_context& ioc) : sock(ioc) {}
  tcp::socket sock;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::string pending;  // headers waiting to leave together with the body
  bool body_ended = false;

  void send(std::string_view data) {
    boost::system::error_code ec;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(pending), asio::buffer(data.data(), data.size())};
    asio::write(sock, bufs, ec);
    pending.clear();
    if (ec) throw ConnectionBroken{};
  }
  void flush() {
    if (!pending.empty()) send({});
  }

  size_t read_body(char* out, size_t n) {
    if (body_ended || n == 0 || parser->is_done()) return 0;
    auto& body = parser->get().body();
    body.data = out;
    body.size = n;
    boost::system::error_code ec;
    http::read(sock, buf, *parser, ec);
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
  // starts at its first byte. False when the connection must close instead.
  bool drain() {
    if (body_ended) return false;
    if (parser->is_done()) return true;
    if (auto len = parser->content_length_remaining(); !len || *len > DRAIN_LIMIT) return false;
    char scratch[16384];
    uint64_t total = 0;
    while (!parser->is_done()) {
      size_t got = read_body(scratch, sizeof scratch);
      if (got == 0) return parser->is_done();
      total += got;
      if (total > DRAIN_LIMIT) return false;
    }
    return true;
  }
};

namespace {

bool is_broken(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

// Splits a request target into path and query; false for a target that
// names no path at all (asterisk form, authority form).
bool split_target(std::string_view target, std::string_view& path, std::string_view& query) {
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return false;
  auto q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

// Detached connection threads may still be closing their sockets while the
// process exits, so the context they share is never destroyed.
asio::io_context& io() {
  static auto* ioc = new asio::io_context;
  return *ioc;
}

void serve_connection(int fd, std::shared_ptr<const Handler::Route> public_route) {
  Connection conn(io());
  boost::system::error_code ec;
  conn.sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::string client;
  if (auto ep = conn.sock.remote_endpoint(ec); !ec) client = ep.address().to_string();

  for (;;) {
    conn.parser.emplace();
    conn.parser->header_limit(HEADER_LIMIT);
    conn.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    conn.body_ended = false;
    http::read_header(conn.sock, conn.buf, *conn.parser, ec);
    // With body bytes already in the buffer the parser asks for a body
    // buffer; the head is complete all the same.
    if (ec == http::error::need_buffer && conn.parser->is_header_done()) ec = {};
    if (ec) {
      if (!is_broken(ec)) {
        Handler h(conn, public_route.get());
        h.close_connection = true;
        try {
          h._send(ec == http::error::header_limit ? 431 : 400, "Ugyldig forespørgsel");
        } catch (const ConnectionBroken&) {
        }
      }
      break;
    }
    auto& req = conn.parser->get();
    Handler h(conn, public_route.get());
    h.client_address = client;
    h.command = std::string(req.method_string());
    for (auto& c : h.command) c = char(std::toupper(static_cast<unsigned char>(c)));
    bool keep_alive = conn.parser->keep_alive();
    try {
      auto verb = req.method();
      if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post &&
          verb != http::verb::put && verb != http::verb::delete_) {
        h.close_connection = !conn.drain();
        h._send(501, "Ikke understøttet metode");
      } else {
        std::string_view path, query;
        if (!split_target(req.target(), path, query)) break;
        h.path = decode_path(path);
        h.query = parse_query(query);
        if (beast::iequals(req[http::field::expect], "100-continue")) {
          conn.pending = "HTTP/1.1 100 Continue\r\n\r\n";
          conn.flush();
        }
        h._route();
      }
      conn.flush();
    } catch (const ConnectionBroken&) {
      break;
    }
    if (h.close_connection || !keep_alive || !conn.drain()) break;
  }
  conn.sock.shutdown(tcp::socket::shutdown_both, ec);
  conn.sock.close(ec);
}

}  // namespace

// ---- the handler ----

std::string Handler::header(std::string_view name) const {
  auto& req = conn_.parser->get();
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

size_t Handler::read_body(char* buf, size_t n) { return conn_.read_body(buf, n); }

int64_t Handler::content_length() const {
  auto len = conn_.parser->content_length();
  return len ? int64_t(*len) : -1;
}

void Handler::write_head(int status, std::string_view ctype, uint64_t length, const Headers& headers,
                         bool cache_control) {
  std::string& out = conn_.pending;
  out += "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Server: Vardeen/";
  out += VERSION;
  out += "\r\nDate: " + http_date() + "\r\n";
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
  if (command == "HEAD" || body.empty()) {
    conn_.flush();
  } else {
    conn_.send(body);
  }
}

void Handler::_json(const Json& obj, int status) { _send(status, json_text(obj), APPLICATION_JSON); }

Json Handler::_body_json() {
  std::string cl = header("Content-Length");
  uint64_t len = 0;
  if (!cl.empty()) {
    // The parser has already refused a length that is not a whole number.
    auto n = conn_.parser->content_length();
    len = n ? *n : 0;
  }
  if (len > JSON_BODY_LIMIT) throw Error("for stor forespørgsel");
  std::string body(len, '\0');
  size_t got = 0;
  while (got < len) {
    size_t k = read_body(body.data() + got, len - got);
    if (k == 0) break;
    got += k;
  }
  body.resize(got);
  if (body.empty()) return Json::object();
  return parse_json(body);
}

bool Handler::_local() const {
  return client_address == "127.0.0.1" || client_address == "::1" || client_address == "::ffff:127.0.0.1";
}

bool Handler::_authorized() const {
  std::string password = app->cfg.get_text("admin_password");
  if (password.empty() || _local()) return true;
  std::string auth = header("Authorization");
  if (auth.rfind("Basic ", 0) != 0) return false;
  auto decoded = base64_decode(std::string_view(auth).substr(6));
  if (!decoded || !utf8_valid(*decoded)) return false;
  auto colon = decoded->find(':');
  std::string given = colon == std::string::npos ? std::string() : decoded->substr(colon + 1);
  return constant_time_equal(given, password);
}

void Handler::_ranged(uint64_t size, const Reader& reader, std::string_view ctype) {
  uint64_t start = 0, end = size ? size - 1 : 0;
  int status = 200;
  std::string range = header("Range");
  if (!range.empty()) {
    if (auto r = parse_range(range)) {
      if (r->has_first) {
        start = r->first;
        end = size ? size - 1 : 0;
        if (r->has_last && r->last < end) end = r->last;
        if (size == 0) end = 0;
      } else {
        start = r->last >= size ? 0 : size - r->last;
        end = size ? size - 1 : 0;
      }
      // With size 0 every range is unsatisfiable; "bytes=-0" asks for none.
      bool empty_suffix = !r->has_first && r->last == 0;
      if (size == 0 || start > end || start >= size || empty_suffix) {
        _send(416, "", TEXT_PLAIN, {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
      }
      status = 206;
    }
  }
  uint64_t length = size == 0 ? 0 : end - start + 1;
  Headers extra = {{"Accept-Ranges", "bytes"}};
  if (status == 206)
    extra.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                            std::to_string(size));
  write_head(status, ctype, length, extra, false);
  if (command == "HEAD" || size == 0) {
    conn_.flush();
    return;
  }
  uint64_t sent = 0;
  reader(start, length, [&](std::string_view piece) {
    if (piece.size() > length - sent) piece = piece.substr(0, size_t(length - sent));
    conn_.send(piece);
    sent += piece.size();
  });
  conn_.flush();
  // The resource ended before its announced length: the client can only
  // learn that from the closed connection.
  if (sent < length) close_connection = true;
}

Handler::Reader Handler::_file_reader(const std::filesystem::path& path) {
  return [path](uint64_t start, uint64_t length, const Sink& sink) {
    File f(path);
    std::string buf(std::min<uint64_t>(CHUNK, length), '\0');
    uint64_t pos = start, left = length;
    while (left > 0) {
      size_t want = size_t(std::min<uint64_t>(CHUNK, left));
      size_t got = f.pread_into(pos, buf.data(), want);
      if (got == 0) break;
      sink(std::string_view(buf.data(), got));
      pos += got;
      left -= got;
    }
  };
}

void Handler::_static(const std::string& rel) {
  std::error_code ec;
  auto base = std::filesystem::canonical(web_dir(), ec);
  if (ec) return _send(404, "Ikke fundet");
  std::filesystem::path rp(rel);
  // Resolve links too: a link inside the directory must not lead out of it.
  auto target = std::filesystem::weakly_canonical(base / rp, ec);
  if (ec) return _send(404, "Ikke fundet");
  auto relpath = target.lexically_relative(base);
  bool inside = !relpath.empty() && *relpath.begin() != ".." && !relpath.is_absolute();
  if (!inside || !std::filesystem::is_regular_file(target, ec)) return _send(404, "Ikke fundet");
  std::ifstream f(target, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  if (!f && !f.eof()) throw IoError("kan ikke læse " + target.string());
  std::string type = mime_type(target);
  if (type.rfind("text/", 0) == 0 ||
      (type.size() >= 10 && type.compare(type.size() - 10, 10, "javascript") == 0))
    type += "; charset=utf-8";
  _send(200, ss.str(), type);
}

void Handler::_route() {
  try {
    for (const auto& p : PUBLIC)
      if (path.rfind(p, 0) == 0)
        return public_route_ && *public_route_ ? (*public_route_)(*this) : boot_route(*this);
    if (!_local() && !app->cfg.get_bool("web_remote")) {
      return _send(403,
                   "<!doctype html><meta charset=utf-8><title>Vardeen</title><p style='font:16px "
                   "system-ui;margin:3em'>Webadgang er slået fra. Åbn Vardeen-programmet på serveren og slå "
                   "<b>Webadgang fra andre computere</b> til under Indstillinger.</p>",
                   "text/html; charset=utf-8");
    }
    if (!_authorized())
      return _send(401, "Adgangskode påkrævet", TEXT_PLAIN,
                   {{"WWW-Authenticate", "Basic realm=\"Vardeen\""}});
    if (path.rfind("/api/", 0) == 0) return api_route(*this, path.substr(5));
    if (path == "/" || path == "/index.html") return _static("index.html");
    if (path.rfind("/static/", 0) == 0) return _static(path.substr(8));
    _send(404, "Ikke fundet");
  } catch (const ConnectionBroken&) {
    close_connection = true;
    throw;
  } catch (const std::exception& e) {
    log("HTTP", "fejl i " + command + " " + path + ": " + e.what());
    if (answered_) {
      // The headers already went out; a second answer would only corrupt
      // the stream.
      close_connection = true;
      return;
    }
    try {
      _json(Json{{"error", e.what()}}, 500);
    } catch (const ConnectionBroken&) {
      close_connection = true;
      throw;
    }
  }
}

// ---- the listener ----

HttpServer::HttpServer(App* app, int64_t port, Handler::Route public_route)
    : public_route_(std::make_shared<const Handler::Route>(std::move(public_route))) {
  Handler::app = app;
  if (port < 0 || port > 65535) throw Error("ugyldigt portnummer");
  // Non-blocking: a client that resets between poll() and accept() must
  // not leave accept() waiting for the next one while a stop is pending.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw Error(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 256) != 0) {
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw Error(std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

HttpServer::~HttpServer() {
  close();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void HttpServer::wake() {
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
}

bool HttpServer::serve_forever() {
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  while (stop_.load() == 0 && fd_ >= 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, 500);
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or similar: back off a little instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread(serve_connection, c, public_route_).detach();
    } catch (const std::system_error&) {
      ::close(c);
    }
  }
  bool interrupted = stop_.load() == 2;
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  cv_.notify_all();
  return interrupted;
}

void HttpServer::shutdown() {
  int expected = 0;
  stop_.compare_exchange_strong(expected, 1);
  wake();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !serving_; });
}

void HttpServer::interrupt() {
  int expected = 0;
  stop_.compare_exchange_strong(expected, 2);
  wake();
}

void HttpServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<HttpServer> make_server(App* app, int64_t port) {
  return std::make_unique<HttpServer>(app, port);
}

}  // namespace vardeen
