// The server's route table: the rows the front door (http_server) walks in
// order for every request. A unit that answers requests contributes rows
// (path, methods, handler), never a branch in a chain; the first row whose
// path and method both match answers, and a path that no row answers gets
// 404 "Ikke fundet".
//
// Access follows from the path alone, before any row is looked at: paths
// under a PUBLIC prefix are open to every client (the boot routes), every
// other path first passes the web access rule (403) and the password check
// (401). A row cannot open a path that the front door guards.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeen {

class App;
class Handler;

// The methods the server accepts, as bits of a row's method set.
namespace method {
inline constexpr unsigned GET = 1u << 0;
inline constexpr unsigned HEAD = 1u << 1;
inline constexpr unsigned POST = 1u << 2;
inline constexpr unsigned PUT = 1u << 3;
inline constexpr unsigned DEL = 1u << 4;  // DELETE (a macro name on Windows)
inline constexpr unsigned GET_HEAD = GET | HEAD;
inline constexpr unsigned ANY = GET | HEAD | POST | PUT | DEL;
}  // namespace method

// The bit of an upper-case method name ("GET"), 0 for every other name.
unsigned method_bit(std::string_view name);

enum class Match {
  exact,   // the path equals the row's path
  prefix,  // the path begins with the row's path
};

// Answers one request through h; reaches the settings and services through
// app. Runs under the front door's error rule: whatever it throws becomes a
// log line and a 500 answer (or a quiet close for a broken connection).
using RouteFn = std::function<void(Handler& h, App& app)>;

struct Route {
  std::string path;  // the whole path (Match::exact) or its beginning (Match::prefix)
  Match match = Match::exact;
  unsigned methods = method::GET_HEAD;  // bits of `method`
  RouteFn handler;

  // Whether this row answers `method_bits` (one bit) at the decoded path.
  bool matches(std::string_view decoded_path, unsigned method_bits) const;
};

using RouteTable = std::vector<Route>;

// Path prefixes of the boot routes, open to every client; all seven are
// prefixes, so "/boot.ipxe2" is public too.
extern const std::vector<std::string> PUBLIC;
// Whether a decoded path begins with one of the PUBLIC prefixes.
bool is_public(std::string_view decoded_path);

// The rows of the boot routes (boot_routes.cpp), each under a PUBLIC prefix.
RouteTable boot_routes();
// Test seam: when set, the image route calls it with the image's name after
// it found the image and before it opens its file. Set or clear it only
// while no request runs.
void _set_image_route_hook(std::function<void(const std::string& name)> hook);
// The rows of the management API (api.cpp), each under "/api/", ending with
// the row that answers every other API path 404 "Ukendt API-kald".
RouteTable api_routes();

// The whole table in the front door's order:
//   1. every PUBLIC prefix with POST, PUT or DELETE: 405 "Kun GET";
//   2. the `boot` rows;
//   3. the `api` rows;
//   4. "/" and "/index.html": the web interface's index.html;
//   5. "/static/...": a file of the web directory.
// Tests hand in rows of their own to reach the answer operations through
// the real front door.
RouteTable route_table(RouteTable boot = boot_routes(), RouteTable api = api_routes());

}  // namespace vardeen
