// The small interfaces through which App drives the services it owns. Each
// service unit implements one of them; App knows nothing else about it.
#pragma once

#include <string>

namespace vardeen {

// A network service with its own threads (DHCP, TFTP, NBD). start() and
// stop() never throw: a port that cannot be bound becomes the status text.
// DHCP and TFTP can be started again after stop().
class Service {
 public:
  virtual ~Service() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Short Danish status shown by the web interface: "stoppet",
  // "aktiv på ...", "fejl (...)", for DHCP also "slået fra".
  virtual std::string status() const = 0;
};

// The image library's background work at start: fetching missing boot
// binaries and profiling every stored image. Both return at once.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  virtual void fetch_binaries() = 0;
  virtual void warm() = 0;
};

}  // namespace vardeen
