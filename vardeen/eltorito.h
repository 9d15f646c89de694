// Which firmware can start a disc image that is booted whole (iPXE's
// `sanboot`), read from the image's El Torito boot catalogue and, for UEFI,
// its MBR partition table.
//
// iPXE's BIOS `sanboot` starts a CD image only through the catalogue's
// initial entry, and only when that entry is a bootable no-emulation entry
// under an x86 validation entry: a floppy-emulation entry fails there. It
// finds the catalogue only through a boot record at sector 17. A
// UEFI client's firmware finds the EFI system partition through a bootable
// entry for the EFI platform, or through the partition table of a hybrid
// image.
//
// No state; safe on any thread.
#pragma once

#include <optional>

#include "bytes.h"
#include "platform/file.h"

namespace vardeen {

// Most catalogue bytes read: a catalogue is one sector on every real disc
// (room for 64 entries); four sectors leave room for multi-image discs and
// keep a hostile length cheap.
inline constexpr size_t ELTORITO_MAX_CATALOG_BYTES = 4 * 2048;
// Section headers and entries (extensions included) looked at in one
// catalogue, so a catalogue cannot make the walk cost more than its bytes.
inline constexpr size_t ELTORITO_MAX_RECORDS = ELTORITO_MAX_CATALOG_BYTES / 32;

// El Torito platform IDs.
inline constexpr uint8_t ELTORITO_X86 = 0x00;
inline constexpr uint8_t ELTORITO_EFI = 0xEF;

struct BootFirmware {
  bool bios = false;  // a BIOS client's sanboot can start the image
  bool uefi = false;  // a UEFI client's sanboot can start the image
  bool operator==(const BootFirmware&) const = default;
};

// What the catalogue in `catalog` (its bytes from the first on, as many as
// were read) offers. Throws MalformedError for a catalogue that is not one:
// a validation entry with the wrong header, key bytes or checksum, a
// catalogue cut off before its initial entry, a section whose entries run
// past the bytes given. Records after the last section header, a zero or
// unknown header byte, and records past ELTORITO_MAX_RECORDS end the walk.
BootFirmware _parse_catalog(ByteView catalog);

// The firmware that can start the image read through `f`, or nothing when
// that is unknown: no El Torito boot record among the volume descriptors,
// or a catalogue that is missing or malformed. A hybrid image whose MBR
// holds an EFI system partition (type 0xEF) or a GPT (protective type
// 0xEE) counts as startable on UEFI. Throws IoError only when `f` cannot be
// read.
std::optional<BootFirmware> boot_firmware(const File& f);

}  // namespace vardeen
