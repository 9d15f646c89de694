/*
 * Turns the text a client sends (targets, queries, Range, Authorization, Host and Origin headers,
 * JSON bodies) into values or decisions, and builds text for answers. Input that does not fit is
 * reported through the result, as nothing, false or a fallback; parse_json throws instead. Helpers
 * in the unnamed namespaces work on single characters and fields: percent_bytes serves decode_path
 * and parse_query, parse_range serves resolve_range, and host_part with the literal tests serves
 * host_allowed. The functions need no order of calls, and the one thing kept between calls is the
 * MIME table, filled on first use.
 */
#include "http_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

// The value of a hexadecimal digit in either case, or -1, which percent_bytes needs to tell a
// malformed escape from the digit 0.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, into bytes that need not be valid UTF-8; callers repair that afterwards.
// With plus_is_space, "a+b%2B" becomes "a b+": a decoded plus is appended directly and never
// reaches the test that turns "+" into a space.
std::string percent_bytes(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two more characters must follow the "%". Since i is below the size, the subtraction cannot
    // wrap. A cut-off escape such as "%4" at the end falls through and is copied as it stands.
    if (c == '%' && s.size() - i > 2) {
      int a = hexval(s[i + 1]), b = hexval(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += char(a * 16 + b);
        // Steps over the two digits; the loop's own increment steps over the "%". Decoded bytes
        // are not scanned again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// White space around a Range value: the bytes that are white space when a
// header is read as Latin-1 text (the ASCII blanks and controls 0x09-0x0D and
// 0x1C-0x1F, the space, U+0085 and U+00A0).
bool range_space(char ch) {
  // Where char is signed, 0x85 and 0xa0 would be negative and fail the comparisons below without
  // this cast.
  auto c = static_cast<unsigned char>(ch);
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0;
}

// The flags tell a missing number from a written zero: "5-" has no last, "-0" has a last of 0. The
// two mean different things to resolve_range.
struct RangeSpec {
  bool has_first = false, has_last = false;
  uint64_t first = 0, last = 0;
};

// Parses "bytes=a-b" as a whole.
std::optional<RangeSpec> parse_range(std::string_view h) {
  size_t i = 0, n = h.size();
  while (i < n && range_space(h[i])) ++i;
  while (n > i && range_space(h[n - 1])) --n;
  h = h.substr(i, n - i);
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  // Splitting at the first dash suffices: a second dash, or the comma of a list like "0-1,3-4",
  // lands in the right half, where digits refuses it.
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Reads a run of decimal digits. An empty run succeeds with has set to false, which is how open
  // ends get through. The overflow test comes before the multiplication, and once v is UINT64_MAX
  // it stays there, whatever digits follow.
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

// Walks containers by hand because dump without indentation puts no space after "," and ":". It
// recurses once per nesting level and sets no limit itself, so a deeply nested value costs stack
// accordingly.
void json_text_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // Wrapping the key in a Json string lets dump do the quoting and escaping. The replace
        // handler matters as well: with the default one, dump throws on invalid UTF-8.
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

const std::unordered_map<std::string, std::string>& mime_table() {
  // A function-local static is initialised once, even when several threads arrive together, and is
  // only read afterwards. Later changes to the system file therefore show only after a restart.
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
    // If the file cannot be opened, the first getline fails and the built-in entries stand alone.
    std::ifstream f("/etc/mime.types");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      // A line holds a type followed by its extensions, such as "image/jpeg jpeg jpg". Each
      // extension overwrites an earlier entry; a type without extensions adds nothing. Keys are
      // stored in lower case because mime_type looks them up that way.
      if (!(ls >> type)) continue;
      while (ls >> ext) t[ascii_lower(ext)] = type;
    }
    return t;
  }();
  return table;
}

}  // namespace

// ---- targets and queries

std::optional<Target> split_target(std::string_view target) {
  // The fragment goes first so that a "?" inside it is not taken for the start of a query:
  // "/p#a?b" yields the path "/p" and an empty query.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  std::optional<std::string_view> authority;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || ascii_lower(target.substr(0, scheme.size())) != scheme) continue;
    auto rest = target.substr(scheme.size());
    auto end = rest.find_first_of("/?");
    authority = rest.substr(0, end);
    target = end == std::string_view::npos || rest[end] != '/' ? std::string_view("/") : rest.substr(end);
    break;
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  auto q = target.find('?');
  if (q == std::string_view::npos) return Target{target, {}, authority};
  return Target{target.substr(0, q), target.substr(q + 1), authority};
}

// UTF-8 is repaired after decoding, not before, because one character may be spread over several
// escapes: "%C3%B8" is valid only once both bytes stand side by side.
std::string decode_path(std::string_view raw) { return utf8_replace(percent_bytes(raw, false)); }

std::map<std::string, std::string> parse_query(std::string_view raw) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // With pos equal to the size there is one last empty pair, which is skipped for want of "=";
  // then pos passes the size and the loop ends. An empty query takes the same way.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    // Pairs are cut out before decoding, so an escaped separator stays data: "a=1%262" gives a the
    // value "1&2".
    std::string_view pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value = utf8_replace(percent_bytes(pair.substr(eq + 1), true));
    // Dropping empty values before the insertion means they do not claim the key: "a=&a=2" yields
    // "2".
    if (value.empty()) continue;
    // The first value of a key counts.
    out.emplace(utf8_replace(percent_bytes(pair.substr(0, eq), true)), std::move(value));
  }
  return out;
}

// ---- byte ranges

std::string RangeAnswer::content_range() const {
  // The end position is inclusive, hence the -1: start 0, length 500 and size 1000 give "bytes
  // 0-499/1000". A 206 from resolve_range has a length of at least 1, so the subtraction cannot
  // wrap there.
  if (status == 206)
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  if (status == 416) return "bytes */" + std::to_string(size);
  return {};
}

RangeAnswer resolve_range(std::string_view header, uint64_t size) {
  RangeAnswer whole{200, 0, size, size};
  auto r = header.empty() ? std::nullopt : parse_range(header);
  if (!r) return whole;
  RangeAnswer refused{416, 0, 0, size};
  // With size 0 every range is unsatisfiable.
  if (size == 0) return refused;
  // Positions are inclusive from here on. The subtraction relies on size 0 having been answered
  // above; otherwise it would wrap to the largest number.
  uint64_t last = size - 1, start, end;
  // For a size of 1000, "bytes=900-2000" is clamped to 900-999, length 100, and "bytes=-200"
  // becomes 800-999, length 200. A suffix longer than the resource starts at 0.
  if (r->has_first) {
    start = r->first;
    end = r->has_last ? std::min(r->last, last) : last;
  } else {
    // A suffix: "bytes=-0" asks for nothing and starts past the end.
    start = r->last >= size ? 0 : size - r->last;
    end = last;
  }
  // Both tests are needed: the suffix "-0" gives start equal to size, and a reversed range such as
  // "5-3" starts within the resource but ends before its start.
  if (start > end || start >= size) return refused;
  return RangeAnswer{206, start, end - start + 1, size};
}

// ---- credentials

std::optional<std::string> base64_decode(std::string_view in) {
  auto val = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // quad counts the characters taken in the current group of four, pads the "=" seen since the
  // last alphabet character, and left holds bits not yet written out. For "TQ==", T is 19 and Q is
  // 16: the byte is 19 * 4 + 1 = 77, "M", and the second pad completes the group.
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (unsigned char c : in) {
    // Python refuses a text with non-ASCII characters before decoding.
    if (c >= 0x80) return std::nullopt;
  }
  for (unsigned char c : in) {
    if (c == '=') {
      // A pad ends the input only once it completes a group of at least
      // two characters; stray pads are skipped.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    int v = val(c);
    if (v < 0) continue;
    // An alphabet character after a lone pad continues the group, so the pads must be counted
    // afresh. Skipped characters leave the count alone, as they never get here.
    pads = 0;
    switch (quad) {
      case 0:
        left = unsigned(v);
        quad = 1;
        break;
      case 1:
        out += char((left << 2) | (unsigned(v) >> 4));
        left = unsigned(v) & 0x0f;
        quad = 2;
        break;
      case 2:
        out += char((left << 4) | (unsigned(v) >> 2));
        left = unsigned(v) & 0x03;
        quad = 3;
        break;
      default:
        out += char((left << 6) | unsigned(v));
        quad = 0;
        break;
    }
  }
  // Input ended inside a group without enough padding. Bytes already written are discarded.
  if (quad != 0) return std::nullopt;
  return out;
}

std::optional<std::string> basic_password(std::string_view authorization) {
  if (!authorization.starts_with("Basic ")) return std::nullopt;
  auto decoded = base64_decode(authorization.substr(6));
  if (!decoded || !utf8_valid(*decoded)) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::string();
  // Cutting at the first colon keeps later ones in the password: "user:a:b" gives "a:b".
  return decoded->substr(colon + 1);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  // Starting from the length difference keeps "a" and "a" plus a NUL byte apart, since missing
  // bytes are compared as 0 below. Differences are gathered with no early exit; returning at the
  // first one would make the time reveal its position.
  unsigned diff = unsigned(a.size() != b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= unsigned(x ^ y);
  }
  return diff == 0;
}

// ---- JSON

std::string json_text(const Json& value) {
  std::string out;
  json_text_into(out, value);
  return out;
}

namespace {

// The host of a Host header without its port: "[v6]" keeps its brackets.
// Nothing when what follows the host is not ":" and digits.
std::optional<std::string_view> host_part(std::string_view host) {
  size_t end;
  if (host.starts_with('[')) {
    end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else {
    end = host.find(':');
    if (end == std::string_view::npos) end = host.size();
  }
  std::string_view port = host.substr(end);
  if (!port.empty()) {
    // Six characters are the colon and up to five digits. A bare ":" passes as an empty port; the
    // numeric range is not checked.
    if (port[0] != ':' || port.size() > 6) return std::nullopt;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return host.substr(0, end);
}

bool is_ipv4_literal(std::string_view h) {
  int parts = 0;
  size_t i = 0;
  // The loop also runs with i at the end, so that a trailing dot, as in "1.2.3.", meets an empty
  // part and is refused.
  while (i <= h.size()) {
    size_t digits = 0;
    unsigned value = 0;
    // Stopping after four digits keeps value small enough never to overflow, while the fourth
    // still shows that the part is too long.
    while (i < h.size() && h[i] >= '0' && h[i] <= '9' && digits < 4) {
      value = value * 10 + unsigned(h[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == h.size()) break;
    if (h[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// Tests the form only: brackets, permitted characters and at least one colon. "[::1]" passes,
// "[12]" does not; groups are not counted.
bool is_ipv6_literal(std::string_view h) {
  if (h.size() < 4 || h.front() != '[' || h.back() != ']') return false;
  for (char c : h.substr(1, h.size() - 2))
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return h.find(':') != std::string_view::npos;
}

// A host name as compared: lower case, without one trailing ".".
std::string comparable_name(std::string_view name) {
  std::string out = ascii_lower(strip_space(name));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

}  // namespace

std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    auto comma = list.find(',');
    // Without a comma left, the count is npos and substr takes the whole remainder, which is the
    // last name.
    std::string_view one = strip_space(list.substr(0, comma));
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool host_allowed(std::string_view host, const std::function<HostNames()>& names) {
  host = strip_space(host);
  if (host.empty()) return true;
  auto h = host_part(host);
  if (!h || h->empty()) return false;
  if (is_ipv4_literal(*h) || is_ipv6_literal(*h)) return true;
  std::string name = ascii_lower(*h);
  // Done after the literal tests, so an address with a trailing dot is treated as a name. A host
  // of "." becomes empty here and is refused below.
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost") return true;
  if (name.empty()) return false;
  HostNames own = names ? names() : HostNames{};
  for (const auto& m : own.machine) {
    std::string full = comparable_name(m);
    if (full.empty()) continue;
    // The machine name "Box.example.org" admits "box.example.org", "box" and "box.local". Without
    // a dot, find gives npos and first is the full name.
    std::string first = full.substr(0, full.find('.'));
    if (name == full || name == first || name == first + ".local") return true;
  }
  for (const auto& l : own.listed)
    if (std::string listed = comparable_name(l); !listed.empty() && name == listed) return true;
  return false;
}

bool origin_allowed(std::string_view origin, bool has_origin, std::string_view host) {
  if (!has_origin) return true;
  std::string o = ascii_lower(strip_space(origin));
  std::string h = ascii_lower(strip_space(host));
  if (h.empty()) return false;
  if (h.ends_with(":80")) h.resize(h.size() - 3);
  if (o.ends_with(":80")) o.resize(o.size() - 3);
  return o == "http://" + h;
}

Json parse_json(std::string_view text) {
  // Keys of each open container: -1 for an array, whose values are not
  // counted. An object's keys are looked up one by one as they are added
  // (the ordered map keeps them in a list), so their number is bounded.
  std::vector<int> keys;
  // The callback's depth counts the containers around an element, so the
  // start of a container at depth JSON_DEPTH_LIMIT opens one level too many.
  auto guard = [&keys](int depth, Json::parse_event_t event, Json&) {
    using E = Json::parse_event_t;
    // The outermost container has depth 0, so with a limit of 64 the depths 0 to 63 pass and a
    // 65th nested container throws while parsing is still under way.
    bool opens = event == E::object_start || event == E::array_start;
    if (opens && depth >= JSON_DEPTH_LIMIT) throw Error("JSON er for dybt indlejret");
    if (event == E::object_start) keys.push_back(0);
    if (event == E::array_start) keys.push_back(-1);
    if ((event == E::object_end || event == E::array_end) && !keys.empty()) keys.pop_back();
    // Counts key events, so repeated keys count too. The innermost open container is at the back
    // of keys; popping it at its end resumes the count of the object around it.
    if (event == E::key && !keys.empty() && keys.back() >= 0 && ++keys.back() > JSON_KEYS_LIMIT)
      throw Error("JSON-objektet har for mange nøgler");
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), guard);
  } catch (const Json::exception& e) {
    throw Error(json_error_text(e));
  }
}

// ---- answers

std::string mime_type(const std::filesystem::path& name) {
  std::string ext = name.extension().string();
  // A name ending in a dot has the extension ".", which holds nothing to look up. Only the last
  // extension counts: "a.tar.gz" is looked up as "gz".
  if (ext.size() > 1) {
    auto& t = mime_table();
    auto it = t.find(ascii_lower(ext.substr(1)));
    if (it != t.end()) return it->second;
  }
  return "application/octet-stream";
}

const char* reason_phrase(int status) {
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
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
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

std::string http_date(std::time_t t) {
  // HTTP dates use English names, so they are spelled out here; strftime would take them from the
  // current locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- request heads

std::string drop_empty_content_length(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  size_t pos = 0;
  bool first_line = true;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    size_t next = eol == std::string_view::npos ? head.size() : eol + 2;
    // The line keeps its CRLF, so that kept lines can be appended byte for byte.
    std::string_view line = head.substr(pos, next - pos);
    std::string_view rest = head.substr(next);
    bool drop = false;
    // The request line is never dropped, nor is a last line without CRLF, which may be incomplete.
    if (!first_line && eol != std::string_view::npos) {
      std::string_view content = line.substr(0, line.size() - 2);
      auto colon = content.find(':');
      // The name must match exactly apart from case. With a blank before the colon, or at the
      // start as in a continuation line, it does not match and the line is kept.
      if (colon != std::string_view::npos && ascii_lower(content.substr(0, colon)) == "content-length") {
        std::string_view value = content.substr(colon + 1);
        bool empty = std::all_of(value.begin(), value.end(), blank);
        // A value continued on the next line (obsolete folding) is not empty.
        bool folded = !rest.empty() && blank(rest[0]);
        drop = empty && !folded;
      }
    }
    if (!drop) out += line;
    first_line = false;
    pos = next;
  }
  return out;
}

}  // namespace vardeen
