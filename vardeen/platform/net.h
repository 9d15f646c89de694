// The machine's own IPv4 addresses.
#pragma once

#include <string>
#include <vector>

namespace vardeen {

// The local IPv4 address of the default route, or "127.0.0.1".
std::string guess_ip();
// The machine's IPv4 addresses without loopback ones, each once, sorted as
// texts.
std::vector<std::string> local_ips();

}  // namespace vardeen
