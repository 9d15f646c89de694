// Random bytes from the operating system's cryptographically secure source.
#pragma once

#include <cstddef>
#include <string>

namespace vardeen {

// `n` random bytes fit for secrets (getrandom or the kernel's random device
// on POSIX, the system's preferred generator on Windows). Blocks only while
// the system's generator is not yet seeded at boot. Throws Error with a
// Danish text and the system's reason when no bytes can be had.
std::string random_bytes(size_t n);

}  // namespace vardeen
