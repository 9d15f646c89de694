#include "app.h"
#include "library.h"

namespace vardeen {

// The services of this build. A member left empty is a service this build
// does not have yet; App runs without it.
ServiceFactory ServiceFactory::real() {
  ServiceFactory f;
  f.library = [](Config& cfg) { return std::make_unique<Library>(cfg); };
  return f;
}

}  // namespace vardeen
