// The pure text work of the HTTP layer: request targets, percent-decoding,
// query strings, byte ranges, Basic credentials, JSON text, the MIME table,
// dates and request heads. No sockets and no server state, so the fuzz build
// and the parser tests link it without the rest of the server.
//
// Every function takes bytes a client controls and never throws unless its
// comment says so.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace vardeen {

// Deepest nesting parse_json accepts: deeper documents would only serve to
// exhaust a connection thread's stack in whatever handles them later.
inline constexpr int JSON_DEPTH_LIMIT = 64;
// Most keys of one JSON object parse_json accepts: each key is compared with
// those before it, so a megabyte of keys would keep a core busy for
// minutes. Settings and per-image settings stay far below it.
inline constexpr int JSON_KEYS_LIMIT = 4096;

// ---- targets and queries

// A request target split into its path and query (both still encoded).
struct Target {
  std::string_view path;   // begins with "/"
  std::string_view query;  // after the first "?", without it
  // The absolute form's authority ("host:8080"; may be empty or hold user
  // information), nothing for the origin form.
  std::optional<std::string_view> authority;
};
// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q", the
// scheme in any case) target; a fragment is dropped. Nothing for a target
// that names no path (asterisk form, authority form, anything else). The
// views point into `target`.
std::optional<Target> split_target(std::string_view target);

// Percent-decodes a path as UTF-8 ("+" stays "+"; invalid sequences become
// U+FFFD; malformed escapes stay as they are). "%00" decodes to a NUL byte.
std::string decode_path(std::string_view raw);

// Parses a query string: "&"-separated pairs split at the first "=", "+" is
// a space, pairs without "=" or with an empty value dropped, first value of
// a key counts; keys and values percent-decoded as in decode_path.
std::map<std::string, std::string> parse_query(std::string_view raw);

// ---- byte ranges

// What a Range header makes of a resource of `size` bytes.
struct RangeAnswer {
  int status = 200;     // 200 (whole resource), 206 or 416
  uint64_t start = 0;   // first byte to send
  uint64_t length = 0;  // bytes to send; 0 for 416 and for an empty resource
  uint64_t size = 0;    // the resource's size

  // The Content-Range value: "bytes {start}-{end}/{size}" for 206,
  // "bytes */{size}" for 416, "" for 200.
  std::string content_range() const;
};

// Resolves a Range header ("" when absent) against a resource of `size`
// bytes. The header must be, as a whole, optional white space, "bytes=",
// two decimal runs around "-" of which at least one is not empty, optional
// white space; anything else (several ranges, another unit, "bytes=-") is
// ignored and the whole resource answered. Numbers past 2^64 count as
// infinite.
RangeAnswer resolve_range(std::string_view header, uint64_t size);

// ---- credentials

// Standard Base64 decoded as Python's non-validating decoder does it:
// characters outside the alphabet are skipped, decoding stops at the first
// complete padding, a last group of one character or missing padding is a
// failure (nothing), and so is any byte outside ASCII.
std::optional<std::string> base64_decode(std::string_view in);

// The password of an Authorization header of the Basic scheme: the header
// must begin with "Basic " exactly, its rest must decode as Base64 and then
// as UTF-8; the password is the text after the first ":" ("" without one).
// Nothing when any of that fails.
std::optional<std::string> basic_password(std::string_view authorization);

// Equality of two byte strings in time that depends on their lengths only,
// not on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- forged requests

// The names, besides address literals and "localhost", under which a
// browser may reach this server.
struct HostNames {
  // The machine's own names (its host name, its fully qualified DNS name,
  // on Windows its NetBIOS name): each counts as written, by its first
  // label, and as "{first label}.local" (multicast DNS).
  std::vector<std::string> machine;
  // Names that count exactly as written: those the administrator lists
  // (the web_names setting, split at its commas) and the server address
  // setting, which every URL handed to a client names.
  std::vector<std::string> listed;
};

// The web_names setting as names: split at ",", white space around each
// trimmed, empty ones dropped.
std::vector<std::string> split_names(std::string_view list);

// Whether a Host header names this server as a browser page of its own
// would: empty (clients that send none are no browsers), an IPv4 literal, an
// IPv6 literal in brackets, "localhost", or one of `names` (asked for only
// when the header holds another name), letter case and one trailing "."
// ignored, each with an optional port. Any other name may be a DNS
// rebinding: a page of a foreign site whose name was turned to point at
// this server.
bool host_allowed(std::string_view host, const std::function<HostNames()>& names);

// Whether an Origin header allows a state-changing request: absent, or
// "http://" followed by the request's own Host (letter case ignored, ":80"
// counting as no port). A page of any other site, "null" included, is
// refused.
bool origin_allowed(std::string_view origin, bool has_origin, std::string_view host);

// ---- JSON

// JSON text with ", " and ": " separators, no indentation, non-ASCII as is,
// keys in their stored order; invalid UTF-8 in strings becomes U+FFFD.
std::string json_text(const Json& value);
// Parses JSON bytes, refusing nesting deeper than JSON_DEPTH_LIMIT and
// objects of more than JSON_KEYS_LIMIT keys. Throws Error ("ugyldig JSON
// ved tegn {n}", "JSON er for dybt indlejret", "JSON-objektet har for mange
// nøgler"); no message quotes the text.
Json parse_json(std::string_view text);

// ---- answers

// The content type of a file name by its extension: the built-in table,
// overlaid by the system's /etc/mime.types when there is one (read once);
// "application/octet-stream" when neither knows it.
std::string mime_type(const std::filesystem::path& name);

// The reason phrase of a status code ("Not Found"; "Unknown" for codes the
// server never sends).
const char* reason_phrase(int status);

// The time `t` as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);

// ---- request heads

// The request head (request line and headers, ended by the empty line)
// with every Content-Length header whose value is empty or only blanks left
// out, so that it counts as absent (a body of 0 bytes). Everything else,
// also a malformed head, is passed on unchanged for the parser to judge.
std::string drop_empty_content_length(std::string_view head);

}  // namespace vardeen
