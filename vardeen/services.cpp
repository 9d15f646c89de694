#include "app.h"
#include "binaries.h"
#include "library.h"

namespace vardeen {

// The services of this build. A member left empty is a service this build
// does not have yet; App runs without it.
namespace {

// The library together with the fetcher of the boot binaries it hands out.
// The fetcher is destroyed first, ending any download before the library
// goes.
class LibraryWithBinaries : public Library {
 public:
  explicit LibraryWithBinaries(Config& cfg) : Library(cfg), fetcher(cfg) {
    fetch_binaries_hook = [this] { fetcher.fetch_binaries(); };
  }
  BinaryFetcher fetcher;
};

}  // namespace

ServiceFactory ServiceFactory::real() {
  ServiceFactory f;
  f.library = [](Config& cfg) { return std::make_unique<LibraryWithBinaries>(cfg); };
  return f;
}

}  // namespace vardeen
