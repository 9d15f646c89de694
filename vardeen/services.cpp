#include <memory>

#include "app.h"
#include "binaries.h"
#include "library.h"
#include "share.h"

namespace vardeen {

// The services of this build. A member left empty is a service this build
// does not have yet; App runs without it.
namespace {

// The library together with the fetcher of the boot binaries it hands out
// and the Windows share its warm-up prepares. The fetcher is destroyed
// first, ending any download before the library goes. The share is held by
// the warm-up's hook as well, so it outlives a warm-up still running in it
// until the library has joined that thread.
class LibraryWithBinaries : public Library {
 public:
  explicit LibraryWithBinaries(Config& cfg)
      : Library(cfg), fetcher(cfg), share(std::make_shared<WindowsShare>(cfg, *this)) {
    fetch_binaries_hook = [this] { fetcher.fetch_binaries(); };
    after_warm_hook = [share = share] { share->prepare_windows(); };
  }
  BinaryFetcher fetcher;
  std::shared_ptr<WindowsShare> share;
};

}  // namespace

ServiceFactory ServiceFactory::real() {
  ServiceFactory f;
  f.library = [](Config& cfg) { return std::make_unique<LibraryWithBinaries>(cfg); };
  return f;
}

}  // namespace vardeen
