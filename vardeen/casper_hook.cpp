/*
 * Builds a small cpio archive around a generated shell script and keeps recent results for reuse.
 * CasperHooks::get opens the BusyBox file and looks for an entry with equal inputs and file
 * identity; on a miss it reads the file and calls casper_hook, which lays out the members for
 * build_cpio. The mutex covers the entry list but not the building, so requests that miss together
 * may each build the same archive.
 */
#include "casper_hook.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "errors.h"
#include "initrd.h"
#include "nbd_session.h"

namespace vardeen {

namespace {

std::string premount_script(std::string_view name, std::string_view server_ip, int64_t port) {
  const std::string n(name), ip(server_ip), p = std::to_string(port);
  const std::string offset = std::to_string(nbd::ISO_OFFSET);
  return "#!/bin/sh\n"
         "# Vardeen: forbind /dev/nbd0 til " +
         n +
         " før casper leder efter sit medie (live-media=/dev/nbd0)\n"
         "PREREQ=\"\"\n"
         "prereqs() { echo \"$PREREQ\"; }\n"
         "case \"$1\" in prereqs) prereqs; exit 0 ;; esac\n"
         "\n"
         "modprobe nbd nbds_max=1 2>/dev/null\n"
         "i=0\n"
         "while [ ! -b /dev/nbd0 ] && [ $i -lt 10 ]; do sleep 1; i=$((i + 1)); done\n"
         "echo \"Vardeen: forbinder /dev/nbd0 til " +
         ip + ":" + p + " (" + n +
         ")\"\n"
         "/vardeen/busybox nbd-client -block-size 512 -persist -N " +
         n + " " + ip + " " + p +
         " /dev/nbd0\n"
         "i=0\n"
         "while [ \"$(cat /sys/block/nbd0/size 2>/dev/null)\" = \"0\" ] && [ $i -lt 30 ]; do sleep 1; i=$((i "
         "+ 1)); done\n"
         "# ISO'en starter " +
         offset +
         " bytes inde – casper monterer den via losetup -o (ORDER indlæser param.conf)\n"
         "echo \"export LIVEMEDIA_OFFSET=" +
         offset +
         "\" >> /conf/param.conf\n"
         "exit 0\n";
}

}  // namespace

std::string casper_hook(std::string_view name, std::string_view server_ip, int64_t port,
                        std::string_view order, std::string_view busybox) {
  // The script runs as a child process, so a variable it exported would be lost when it ends. It
  // appends the offset to /conf/param.conf instead, and the second line sources that file before
  // the image's own steps run.
  std::string new_order =
      "/scripts/casper-premount/05vardeen_nbd \"$@\"\n"
      "[ -e /conf/param.conf ] && . /conf/param.conf\n";
  new_order += order;
  // Each directory stands before its contents, because the kernel unpacks an initramfs in order
  // and creates no missing parents.
  const std::vector<CpioFile> files = {
      {"vardeen", std::nullopt, 0755},
      {"vardeen/busybox", std::string(busybox), 0755},
      {"scripts", std::nullopt, 0755},
      {"scripts/casper-premount", std::nullopt, 0755},
      {"scripts/casper-premount/05vardeen_nbd", premount_script(name, server_ip, port), 0755},
      {"scripts/casper-premount/ORDER", std::move(new_order), 0644},
  };
  return build_cpio(files);
}

std::shared_ptr<const std::string> CasperHooks::get(std::string_view name, std::string_view server_ip,
                                                    int64_t port, std::string_view order,
                                                    const std::filesystem::path& busybox) {
  File f(busybox);
  // Identity and contents come from the same open file, so the key belongs to the file that is
  // read even if the path is replaced meanwhile.
  FileIdentity id = f.identity();
  auto same = [&](const Entry& e) {
    return e.name == name && e.server_ip == server_ip && e.port == port && e.order == order &&
           e.busybox == id;
  };
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), same);
    if (it != entries_.end()) return it->archive;
  }
  if (id.size > MAX_BUSYBOX_BYTES) throw Error(busybox.filename().string() + " er for stor");
  auto archive = std::make_shared<const std::string>(
      casper_hook(name, server_ip, port, order, f.pread(0, size_t(id.size))));
  std::lock_guard lock(mu_);
  // Another request may have stored the same archive while this one was building; removing it
  // keeps one entry per key.
  std::erase_if(entries_, same);
  // With eight entries, the one built longest ago goes. A hit does not move an entry, and callers
  // still holding a dropped archive keep it alive through their shared_ptr.
  if (entries_.size() >= MAX_CACHED_HOOKS) entries_.erase(entries_.begin());
  entries_.push_back(Entry{std::string(name), std::string(server_ip), std::string(order), port, id, archive});
  return archive;
}

}  // namespace vardeen
