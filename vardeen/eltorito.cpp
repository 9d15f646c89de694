#include "eltorito.h"

#include <string>
#include <string_view>

#include "errors.h"

namespace vardeen {

namespace {

constexpr uint64_t SECTOR_BYTES = 2048;
// The volume descriptor set as the ISO 9660 reader scans it.
constexpr uint64_t FIRST_DESCRIPTOR = 16;
constexpr uint64_t END_OF_DESCRIPTOR_SCAN = 64;
// Where El Torito puts the boot record, and the only sector iPXE's BIOS
// sanboot reads it from. UEFI firmware's El Torito support (EDK2's
// partition driver) takes it from anywhere in the descriptor set.
constexpr uint64_t BOOT_RECORD_SECTOR = 17;
constexpr size_t RECORD = 32;

constexpr uint8_t BOOTABLE = 0x88;
constexpr uint8_t NO_EMULATION = 0x00;
constexpr uint8_t MORE_HEADERS = 0x90;
constexpr uint8_t LAST_HEADER = 0x91;
constexpr uint8_t EXTENSION = 0x44;
// Bit of a section entry's media byte: extension records follow it.
constexpr uint8_t HAS_EXTENSION = 0x20;
constexpr uint8_t MORE_EXTENSIONS = 0x20;

// The boot system identifier of an El Torito boot record, padded with NULs
// to 32 bytes.
constexpr std::string_view EL_TORITO = "EL TORITO SPECIFICATION";

// One bootable entry of the catalogue, under the platform of its section.
void add(BootFirmware& fw, uint8_t platform, ByteView entry, bool initial) {
  if (entry.u8(0) != BOOTABLE) return;
  const uint8_t media = entry.u8(1) & 0x0F;
  // Only the initial entry is what iPXE's BIOS sanboot starts.
  if (initial && platform == ELTORITO_X86 && media == NO_EMULATION) fw.bios = true;
  if (platform == ELTORITO_EFI) fw.uefi = true;
}

// The first El Torito boot record among the descriptors: the sector it
// lies in and the catalogue's block it names.
struct BootRecord {
  uint64_t sector;
  uint32_t catalog;
};
std::optional<BootRecord> boot_record(const File& f) {
  for (uint64_t s = FIRST_DESCRIPTOR; s < END_OF_DESCRIPTOR_SCAN; ++s) {
    const std::string d = f.pread(s * SECTOR_BYTES, SECTOR_BYTES);
    if (d.size() < SECTOR_BYTES || d.compare(1, 5, "CD001") != 0) return std::nullopt;
    const ByteView v(d);
    const uint8_t type = v.u8(0);
    if (type == 255) return std::nullopt;
    if (type != 0) continue;
    std::string_view id = v.str(7, 32);
    if (id.substr(0, EL_TORITO.size()) != EL_TORITO ||
        id.find_first_not_of('\0', EL_TORITO.size()) != std::string_view::npos)
      continue;
    return BootRecord{s, v.le32(71)};
  }
  return std::nullopt;
}

// Whether sector 0 holds an MBR with an EFI system partition or a GPT.
bool mbr_names_esp(const File& f) {
  const std::string s = f.pread(0, 512);
  if (s.size() < 512) return false;
  const ByteView mbr(s);
  if (mbr.u8(510) != 0x55 || mbr.u8(511) != 0xAA) return false;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t type = mbr.u8(446 + 16 * i + 4);
    if (type == 0xEF || type == 0xEE) return true;
  }
  return false;
}

}  // namespace

BootFirmware _parse_catalog(ByteView cat) {
  if (!cat.has(0, 2 * RECORD)) throw MalformedError("El Torito-kataloget er afkortet");
  const ByteView valid = cat.sub(0, RECORD);
  if (valid.u8(0) != 0x01 || valid.u8(30) != 0x55 || valid.u8(31) != 0xAA)
    throw MalformedError("El Torito-kataloget har ingen gyldig valideringspost");
  uint16_t sum = 0;
  for (size_t i = 0; i < RECORD; i += 2) sum = uint16_t(sum + valid.le16(i));
  if (sum != 0) throw MalformedError("El Torito-katalogets kontrolsum passer ikke");

  BootFirmware fw;
  add(fw, valid.u8(1), cat.sub(RECORD, RECORD), true);
  size_t pos = 2 * RECORD;
  size_t records = 2;
  while (cat.has(pos, RECORD) && records < ELTORITO_MAX_RECORDS) {
    const uint8_t header = cat.u8(pos);
    if (header != MORE_HEADERS && header != LAST_HEADER) break;
    const uint8_t platform = cat.u8(pos + 1);
    const size_t entries = cat.le16(pos + 2);
    pos += RECORD;
    ++records;
    for (size_t e = 0; e < entries; ++e) {
      if (!cat.has(pos, RECORD) || records >= ELTORITO_MAX_RECORDS)
        throw MalformedError("El Torito-afsnittet går ud over kataloget");
      const ByteView entry = cat.sub(pos, RECORD);
      add(fw, platform, entry, false);
      pos += RECORD;
      ++records;
      bool more = entry.u8(1) & HAS_EXTENSION;
      while (more && cat.has(pos, RECORD) && cat.u8(pos) == EXTENSION && records < ELTORITO_MAX_RECORDS) {
        more = cat.u8(pos + 1) & MORE_EXTENSIONS;
        pos += RECORD;
        ++records;
      }
    }
    if (header == LAST_HEADER) break;
  }
  return fw;
}

std::optional<BootFirmware> boot_firmware(const File& f) {
  const auto record = boot_record(f);
  if (!record) return std::nullopt;
  const uint64_t off = uint64_t(record->catalog) * SECTOR_BYTES;
  const std::string cat = f.pread(off, ELTORITO_MAX_CATALOG_BYTES);
  BootFirmware fw;
  try {
    fw = _parse_catalog(ByteView(cat));
  } catch (const MalformedError&) {
    return std::nullopt;
  }
  if (record->sector != BOOT_RECORD_SECTOR) fw.bios = false;
  if (!fw.uefi && mbr_names_esp(f)) fw.uefi = true;
  return fw;
}

}  // namespace vardeen
