// The image library together with the two units that serve it: the fetcher
// of the boot binaries it hands out and the Windows share its images are
// attached from. This is what the program's App holds as its library, and
// what the HTTP routes reach through App::library().
#pragma once

#include <memory>

#include "binaries.h"
#include "library.h"
#include "service_loop.h"
#include "share.h"

namespace vardeen {

// Most share preparations that requests may have running at once; one runs
// at a time (the share serialises them) and the others wait for it, so more
// would only queue threads.
inline constexpr size_t MAX_SHARE_TASKS = 4;

class LibraryServices : public Library {
 public:
  // The fetcher's download hosts come from the environment (binaries.h).
  explicit LibraryServices(Config& cfg);
  // Waits for share preparations started by start_share_preparation, then
  // ends the fetcher's run, then the library's warm-up.
  ~LibraryServices() override;

  // Starts prepare_windows of the share on a background thread and returns
  // at once. A request made while MAX_SHARE_TASKS preparations are going is
  // dropped: those still to run read the settings after it. Never throws.
  void start_share_preparation();

  BinaryFetcher fetcher;
  // Held by the warm-up's hook as well, so it outlives a warm-up still
  // running in it until the library has joined that thread.
  std::shared_ptr<WindowsShare> share;

 private:
  ServiceLoop tasks_{"SMB", MAX_SHARE_TASKS};
};

}  // namespace vardeen
