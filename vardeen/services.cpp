/*
 * Ties the image library to its boot binary fetcher and Windows share, and fills the factory whose
 * functions build each service from the configuration and its limits.
 */
#include <memory>

#include "app.h"
#include "dhcp.h"
#include "library_services.h"
#include "nbd.h"
#include "tftp.h"

namespace vardeen {

LibraryServices::LibraryServices(Config& cfg)
    : Library(cfg), fetcher(cfg), share(std::make_shared<WindowsShare>(cfg, *this)) {
  fetch_binaries_hook = [this] { fetcher.fetch_binaries(); };
  after_warm_hook = [share = share] { share->prepare_windows(); };
}

// Waits for a running share preparation, which still reads the library by reference, before any
// member is destroyed.
LibraryServices::~LibraryServices() { tasks_.stop(); }

void LibraryServices::start_share_preparation() {
  // Returns without waiting; a refused start is dropped silently.
  tasks_.start_task("smb-prepare", [share = share] { share->prepare_windows(); });
}

// The services of this build. A member left empty is a service this build
// does not have yet; App runs without it.
ServiceFactory ServiceFactory::real() {
  ServiceFactory f;
  f.library = [](Config& cfg) { return std::make_unique<LibraryServices>(cfg); };
  f.dhcp = [](Config& cfg) { return std::make_unique<DhcpServer>(cfg); };
  f.tftp = [](Config& cfg, const ServiceCaps& caps) {
    return std::make_unique<TftpServer>(cfg, TFTP_PORT, TftpLimits{.max_transfers = caps.tftp_transfers});
  };
  f.nbd = [](Config&, BackgroundWork& lib, int64_t port, const ServiceCaps& caps) {
    NbdLimits limits;
    limits.max_clients = caps.nbd_clients;
    // The cast throws std::bad_cast when `lib` is not also a Library.
    return std::make_unique<NbdServer>(dynamic_cast<Library&>(lib), port, limits);
  };
  return f;
}

}  // namespace vardeen
