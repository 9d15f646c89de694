#include "app.h"

namespace vardeen {

// The services of this build. A member left empty is a service this build
// does not have yet; App runs without it.
ServiceFactory ServiceFactory::real() { return ServiceFactory{}; }

}  // namespace vardeen
