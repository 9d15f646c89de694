// Recognising what a stored image is, and the boot profile that its recipe
// is built from.
//
// A profile is a JSON map (Json, insertion-ordered) whose keys reach the web
// interface unchanged: `os`, `label`, `support`, `note` always, and per kind
// only the keys that kind's recipe reads (absent keys are absent, never
// empty). Detection keeps no state and may run on any number of threads at
// once; every call answers a new map.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "initrd.h"

namespace vardeen {

class IsoImage;

// The kinds booted with a kernel line and initrd lines, in recipe order.
inline constexpr std::array<std::string_view, 8> LINUX_KINDS = {
    "casper", "debian-live", "arch", "anaconda", "dracut-live", "suse-live", "suse", "proxmox"};

// The distribution's own shim loader, handed to iPXE's `shim` on UEFI.
inline constexpr std::string_view DISTRO_SHIM = "efi/boot/bootx64.efi";

// Largest casper initrd that the premount-order probe walks (as a stream,
// never whole in memory): real ones are well under 200 MiB; a bigger file
// only means "no NBD".
inline constexpr uint64_t MAX_PROBE_INITRD = uint64_t(512) << 20;
// Most bytes the probe lets the initrd decompress to; real casper initrds
// unpack to a few hundred MiB, and a bomb stops here instead of at the
// archive reader's general ceiling (MAX_DECOMPRESSED).
inline constexpr uint64_t MAX_PROBE_OUTPUT = uint64_t(1) << 30;
// Longest premount ORDER text kept. Real ones are a few hundred bytes; the
// text lives in the cached profile and goes into every NBD hook and state
// answer, so a longer one means "no NBD" instead of megabytes per request.
inline constexpr size_t MAX_PREMOUNT_ORDER = 64 * 1024;
// Longest scripts/casper the probe keeps to look into: the real one is
// about 30 KB; a larger one means "no NBD".
inline constexpr uint64_t MAX_CASPER_SCRIPT = 1 << 20;
// Most memory the initrd probes of all detections hold together. One
// probe's worst case (a decoder at MAX_DECODER_MEMORY, its buffers and its
// two files) fits, two do not: a second probe waits for the first instead
// of doubling what a pair of crafted initrds can take. A probe takes a few
// seconds.
inline constexpr uint64_t DETECT_MEMORY_BUDGET = uint64_t(112) << 20;
static_assert(DETECT_MEMORY_BUDGET >= walk_memory(MAX_CASPER_SCRIPT + MAX_PREMOUNT_ORDER));

// True when `os` is one of LINUX_KINDS.
inline bool is_linux_kind(std::string_view os) {
  for (auto k : LINUX_KINDS)
    if (k == os) return true;
  return false;
}

// The profile of the image file at `path`. ".efi" and ".img" (any letter
// case) answer fixed profiles without opening the file; anything else is
// opened through the image cache and examined. A disc image whose El Torito
// boot catalogue could be read (eltorito.h) also gets `boot_firmware`: the
// list of "bios" and "uefi", in that order, whose clients can start the
// image whole with sanboot; without the key that is unknown. Throws what open_iso throws
// for a file that is neither ISO 9660 nor UDF, and IoError for a failing read
// of the image or of a casper kernel's header; a bad casper initrd only means
// "no NBD" and never fails detection. A disc image whose recipe would name
// a path from inside it that cannot stand in a boot script (an
// unsafe_script_path, or a kernel or module path of an ESXi image's
// boot.cfg) is the unknown image instead, with a note that names the path:
// its whole-image recipe names nothing from inside it.
Json detect(const std::string& path);

// The first path or name that `profile` hands to its recipe from inside the
// image (`kernel`, `initrds`, `squashfs`, `casper_dir`, `bcd`, `sdi`,
// `shim`) and that cannot stand in a boot script (script_safe_path), or
// nothing when every one can.
std::optional<std::string> unsafe_script_path(const Json& profile);

// The detection rules on an opened image; the answer has no `fs` or `shim`.
Json _detect_iso(const IsoImage& image);

// The text of the casper premount ORDER file when this casper image can boot
// from the network block device (x86 kernel, a casper that knows
// "live-media="), "" when it can but has no ORDER file, nothing otherwise.
// An initrd larger than MAX_PROBE_INITRD, or one that decompresses to more
// than MAX_PROBE_OUTPUT bytes, or a scripts/casper over MAX_CASPER_SCRIPT or
// an ORDER over MAX_PREMOUNT_ORDER bytes, means nothing. The initrd is read
// as a stream, so the probe holds only the reader's bounded buffers and
// those two files, counted in _detect_memory(); it waits there while other
// probes hold what it might need.
std::optional<std::string> _casper_order(const IsoImage& image, const std::string& kernel,
                                         const std::string& initrd);

// The pool of DETECT_MEMORY_BUDGET that every probe's initrd walk counts
// its memory in (tests read its peak).
MemoryPool& _detect_memory();

// The first of `paths`, in order, that is a file in the image.
std::optional<std::string> _first(const IsoImage& image, std::initializer_list<std::string_view> paths);

// "{folder}/{member}" for the first member of `folder`, by code point order,
// whose whole name matches `pattern` ignoring case and that is a file.
std::optional<std::string> _match(const IsoImage& image, const std::string& folder, std::string_view pattern);

// Whole-text, case-insensitive match of `name` against one of the simple
// patterns the rules use (exposed for tests).
bool _name_matches(std::string_view name, std::string_view pattern);

// RAM in GB (divisor 2^30) that a client needs to load an image of `size`
// bytes into memory: ceil(2 * size / 2^30) + 1.
uint64_t _ram_need(uint64_t size);

}  // namespace vardeen
