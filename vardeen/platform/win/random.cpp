#include "platform/random.h"

// The Windows headers need their base header first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <limits>

#include "errors.h"
#include "platform/win/wide.h"

namespace vardeen {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    ULONG step = ULONG(std::min<size_t>(n - done, std::numeric_limits<ULONG>::max()));
    NTSTATUS s = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), step,
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (s < 0) throw Error("kunne ikke hente tilfældige bytes: " + system_message(ULONG(s)));
    done += step;
  }
  return out;
}

}  // namespace vardeen
