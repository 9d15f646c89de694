#include "platform/secret.h"

namespace vardeen {

// config.json is created mode 0600 here (write_file_atomic), which is what
// keeps the values from other users; there is no machine-scope key store to
// wrap them with.
std::string protect_secret(std::string_view plain) { return std::string(plain); }
std::string unprotect_secret(std::string_view stored) { return std::string(stored); }

}  // namespace vardeen
