#include "http_server.h"

namespace vardeen {

// The management API. No call is known yet.
void api_route(Handler& h, const std::string&) { h._json(Json{{"error", "Ukendt API-kald"}}, 404); }

}  // namespace vardeen
