// Protection of password settings at rest. On Windows the values are
// protected with the system's data protection in machine scope; elsewhere
// config.json is readable by its owner only and the values stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace vardeen {

// The stored form of a non-empty secret.
std::string protect_secret(std::string_view plain);
// The plain form of a stored secret. A value that is not in protected form
// (older files) is answered unchanged. Throws Error when a protected value
// cannot be turned back (for example one copied from another machine).
std::string unprotect_secret(std::string_view stored);

}  // namespace vardeen
