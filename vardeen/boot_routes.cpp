#include "http_server.h"

namespace vardeen {

// The rows of the boot routes. None is known yet: the front door answers
// every path under PUBLIC with 405 "Kun GET" for POST, PUT and DELETE and
// with 404 "Ikke fundet" otherwise.
RouteTable boot_routes() { return {}; }

}  // namespace vardeen
