#include "http_server.h"

namespace vardeen {

// The public routes for booting clients. Only the prefixes are known here
// so far; every path under them is answered "Ikke fundet".
void boot_route(Handler& h) {
  if (h.command != "GET" && h.command != "HEAD") return h._send(405, "Kun GET");
  h._send(404, "Ikke fundet");
}

}  // namespace vardeen
