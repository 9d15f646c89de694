#include "http_server.h"

namespace vardeen {

// The rows of the management API. No call is known yet; the last row
// answers every API path that no earlier row took.
RouteTable api_routes() {
  return {
      {"/api/", Match::prefix, method::ANY,
       [](Handler& h, App&) {
         h._json(Json{{"error", "Ukendt API-kald"}}, 404);
       }},
  };
}

}  // namespace vardeen
