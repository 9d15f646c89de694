// The machine's own IPv4 addresses and names.
#pragma once

#include <string>
#include <vector>

namespace vardeen {

// The local IPv4 address of the default route, or "127.0.0.1".
std::string guess_ip();
// The machine's IPv4 addresses without loopback ones, each once, sorted as
// texts.
std::vector<std::string> local_ips();

// The names this machine goes by: its host name and, when the system knows
// one, its fully qualified DNS name; on Windows also the NetBIOS name (at
// most 15 characters, where the DNS host name may be longer). Each once,
// none empty; an empty list when the system tells none. May ask the name
// service (the DNS name), so callers keep the answer for a while.
std::vector<std::string> host_names();

}  // namespace vardeen
