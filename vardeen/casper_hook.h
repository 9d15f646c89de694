// The extra initrd that lets a casper live system (Ubuntu and its family)
// run from the NBD export of its image instead of loading the whole ISO into
// memory: appended as the last initrd, its premount ORDER replaces the
// distribution's, runs its script first (which connects /dev/nbd0 to the
// export with BusyBox's nbd-client and tells casper the ISO's offset) and
// then the distribution's own steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace vardeen {

// Largest BusyBox file put into the hook. The static builds are 1 to 3 MB;
// the hook is built in memory for every request, so a file gone wrong in
// the bin directory must not multiply into gigabytes.
inline constexpr uint64_t MAX_BUSYBOX_BYTES = 8 * 1024 * 1024;

// The newc archive: the directories vardeen, scripts and
// scripts/casper-premount, vardeen/busybox (`busybox`, byte for byte), the
// script scripts/casper-premount/05vardeen_nbd and the new
// scripts/casper-premount/ORDER, whose two lines of its own stand in front of
// `order`, the image's own ORDER text, unchanged. `name` is an image name
// (safe, so it stands unquoted in the script); `server_ip` and `port` are
// where the export is reached. Throws Error only for a BusyBox of 4 GiB or
// more.
std::string casper_hook(std::string_view name, std::string_view server_ip, int64_t port,
                        std::string_view order, std::string_view busybox);

// Archives kept by CasperHooks.
inline constexpr size_t MAX_CACHED_HOOKS = 8;

// The hook archives built most recently, by everything that goes into
// them. A classroom booting one image asks for the same archive once per
// machine at the same moment; each request then shares one buffer instead
// of holding a copy of BusyBox of its own. Safe to use from any thread.
class CasperHooks {
 public:
  // The archive for these inputs, with BusyBox read from `busybox` (at most
  // MAX_BUSYBOX_BYTES). A cached archive is reused while the BusyBox file is
  // the same one (device, inode, time and size). Throws IoError when the
  // file cannot be read, Error when it is too large.
  std::shared_ptr<const std::string> get(std::string_view name, std::string_view server_ip, int64_t port,
                                         std::string_view order, const std::filesystem::path& busybox);

 private:
  struct Entry {
    std::string name, server_ip, order;
    int64_t port = 0;
    FileIdentity busybox;
    std::shared_ptr<const std::string> archive;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // under mu_; the most recent last
};

}  // namespace vardeen
