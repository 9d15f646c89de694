// The El Torito boot catalogue: which firmware can start a disc image that
// is booted whole, over hand-built catalogues and their mutations.
#include "eltorito.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "iso_fixtures.h"
#include "support.h"

using namespace iso_builder;
using testing_support::TempDir;
using testing_support::write_file;
using vardeen::_parse_catalog;
using vardeen::BootFirmware;
using vardeen::ByteView;

namespace {

// X86 and EFI are platform IDs for the validation entry and the section headers; BOOTABLE is the
// indicator in byte 0 of a boot entry.
constexpr uint8_t X86 = 0x00, EFI = 0xEF, BOOTABLE = 0x88;
// Media types for byte 1 of an entry. In the cases below an x86 initial entry counts for BIOS only
// with NO_EMULATION.
constexpr uint8_t NO_EMULATION = 0, FLOPPY_144 = 2, HARD_DISK = 4;

// Stores the low byte first and overwrites in place, so `s` must already reach past `off` + 1: the
// value 4 at offset 6 becomes the bytes 04 00.
void put_le16(std::string& s, size_t off, uint16_t v) {
  s[off] = char(v);
  s[off + 1] = char(v >> 8);
}

// A validation entry for `platform` with its key bytes and checksum.
std::string validation(uint8_t platform) {
  std::string v(32, '\0');
  v[0] = 1;
  v[1] = char(platform);
  // Six characters replace six, so the record stays 32 bytes long and the key bytes keep their
  // offsets.
  v.replace(4, 6, "VARDEE");
  v[30] = char(0x55);
  v[31] = char(0xAA);
  uint16_t sum = 0;
  // Sums the sixteen little-endian words while the checksum field at 28 is still zero. The uint8_t
  // casts keep a byte of 0x80 or more from sign-extending over the high half of its word.
  for (size_t i = 0; i < 32; i += 2) sum = uint16_t(sum + (uint8_t(v[i]) | uint8_t(v[i + 1]) << 8));
  // The negated sum makes all the words add up to 0 modulo 65536. For X86 the words 0001, 4156,
  // 4452, 4545 and AA55 add up to 7543 (hex), so 8ABD is stored.
  put_le16(v, 28, uint16_t(-sum));
  return v;
}
// The same layout serves as the initial entry and as a section entry; only its place in the
// catalogue tells them apart. The sector count is 4 and the load block stays zero throughout.
std::string entry(uint8_t indicator, uint8_t media) {
  std::string e(32, '\0');
  e[0] = char(indicator);
  e[1] = char(media);
  put_le16(e, 6, 4);
  return e;
}
// Indicator 0x91 marks the last section and 0x90 one that others follow. `entries` is only a claim
// and isn't tied to what a case appends, so a header can promise more entries than there are.
std::string header(uint8_t indicator, uint8_t platform, uint16_t entries) {
  std::string h(32, '\0');
  h[0] = char(indicator);
  h[1] = char(platform);
  put_le16(h, 2, entries);
  return h;
}
// Bit 0x20 of byte 1 says that another extension record follows, as it does in the entry that
// starts the run.
std::string extension(bool more) {
  std::string x(32, '\0');
  x[0] = 0x44;
  x[1] = char(more ? 0x20 : 0);
  return x;
}

// The catalogue xorriso writes for a BIOS + UEFI image.
std::string both() {
  // The initial entry belongs to the platform of the validation entry, the section entry to that
  // of the header before it. Hence X86 comes first and EFI second, in four records of 32 bytes.
  return validation(X86) + entry(BOOTABLE, NO_EMULATION) + header(0x91, EFI, 1) +
         entry(BOOTABLE, NO_EMULATION);
}

// Folds the answer and the refusal into one string, so a single table can expect either. An
// exception other than MalformedError gets through and fails the test.
std::string outcome(const std::string& catalog) {
  try {
    BootFirmware fw = _parse_catalog(ByteView(catalog));
    return std::string(fw.bios ? "bios" : "-") + "," + (fw.uefi ? "uefi" : "-");
  } catch (const vardeen::MalformedError&) {
    return "malformed";
  }
}

TEST(ElTorito, CatalogueShapesAndMutations) {
  std::string bad_checksum = both();
  // Turns 'V' (0x56) into 'W' (0x57) and leaves the stored checksum alone, so the words add up to
  // 1 instead of 0.
  bad_checksum[4] ^= 1;
  std::string bad_key = both();
  bad_key[31] = 0;
  std::string bad_header_id = both();
  bad_header_id[0] = 2;
  // `want` has the form that outcome() returns. In the extension case the header claims two
  // entries, and the EFI one is found only if the two 0x44 records between them aren't counted. In
  // the case of 200 entries the header claims 6400 bytes where 32 follow.
  struct Case {
    const char* what;
    std::string catalog;
    const char* want;
  } cases[] = {
      {"BIOS no-emulation initial entry and an EFI section", both(), "bios,uefi"},
      {"BIOS only, rest of the sector zero",
       validation(X86) + entry(BOOTABLE, NO_EMULATION) + std::string(64, '\0'), "bios,-"},
      {"floppy-emulation BIOS entry: sanboot cannot start it",
       validation(X86) + entry(BOOTABLE, FLOPPY_144) + header(0x91, EFI, 1) + entry(BOOTABLE, NO_EMULATION),
       "-,uefi"},
      {"hard-disk emulation BIOS entry", validation(X86) + entry(BOOTABLE, HARD_DISK), "-,-"},
      {"initial entry not bootable", validation(X86) + entry(0, NO_EMULATION), "-,-"},
      {"EFI validation entry: the initial entry is EFI's", validation(EFI) + entry(BOOTABLE, NO_EMULATION),
       "-,uefi"},
      {"a no-emulation x86 entry only in a section: not what BIOS sanboot starts",
       validation(X86) + entry(0, NO_EMULATION) + header(0x91, X86, 1) + entry(BOOTABLE, NO_EMULATION),
       "-,-"},
      {"EFI section entry not bootable",
       validation(X86) + entry(BOOTABLE, NO_EMULATION) + header(0x91, EFI, 1) + entry(0, NO_EMULATION),
       "bios,-"},
      {"EFI in the second of two sections",
       validation(X86) + entry(BOOTABLE, NO_EMULATION) + header(0x90, X86, 1) +
           entry(BOOTABLE, NO_EMULATION) + header(0x91, EFI, 1) + entry(BOOTABLE, NO_EMULATION),
       "bios,uefi"},
      {"extension records are passed over",
       validation(X86) + entry(BOOTABLE, NO_EMULATION) + header(0x91, EFI, 2) + entry(0, 0x20) +
           extension(true) + extension(false) + entry(BOOTABLE, NO_EMULATION),
       "bios,uefi"},
      {"nothing is read after the last header",
       validation(X86) + entry(0, NO_EMULATION) + header(0x91, X86, 0) + header(0x91, EFI, 1) +
           entry(BOOTABLE, NO_EMULATION),
       "-,-"},
      {"an unknown header byte ends the walk",
       validation(X86) + entry(BOOTABLE, NO_EMULATION) + header(0x42, EFI, 1) + entry(BOOTABLE, NO_EMULATION),
       "bios,-"},
      {"a section that ends with the bytes read",
       validation(X86) + entry(BOOTABLE, NO_EMULATION) + header(0x91, EFI, 0), "bios,-"},
      {"validation header ID not 1", bad_header_id, "malformed"},
      {"key bytes missing", bad_key, "malformed"},
      {"checksum wrong", bad_checksum, "malformed"},
      {"cut off after the validation entry", validation(X86), "malformed"},
      {"empty", "", "malformed"},
      {"section entries past the bytes read",
       validation(X86) + entry(BOOTABLE, NO_EMULATION) + header(0x91, EFI, 200) +
           entry(BOOTABLE, NO_EMULATION),
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.catalog), c.want);
  }
}

// A 40-sector image: the boot record (or another descriptor) at sector 17,
// or after the descriptors `before` it, the catalogue at sector 30, and
// sector 0 as `mbr` gives it.
std::optional<BootFirmware> firmware_of(const TempDir& dir, const std::string& record,
                                        const std::string& catalog, const std::string& mbr = "",
                                        const std::vector<std::string>& before = {}) {
  Image img;
  img.put(0, mbr);
  std::vector<std::string> vds = {vd(1, dir_rec(std::string(1, '\0'), 20))};
  // The primary descriptor takes sector 16, so each descriptor in `before` moves the boot record
  // one sector on: none leaves it at 17, one puts it at 18.
  vds.insert(vds.end(), before.begin(), before.end());
  vds.push_back(record);
  vds.push_back(terminator());
  img.descriptors(vds);
  img.dir(20, {dots(20, 20)});
  img.put(30 * SECTOR, catalog);
  // Writing the last byte of sector 39 fills the image up to 40 whole sectors, as the catalogue
  // itself covers only the start of sector 30.
  img.put(40 * SECTOR - 1, std::string(1, '\0'));
  // Counts across all calls, so the images that one test builds in the same directory get
  // different names.
  static int n = 0;
  std::string p = (dir / ("boot" + std::to_string(++n) + ".iso")).string();
  write_file(p, img.bytes);
  return vardeen::boot_firmware(vardeen::File(p));
}

std::string boot_record(uint32_t catalog_block, std::string_view id = "EL TORITO SPECIFICATION") {
  std::string d = vd(0, "");
  // Replaces as many bytes as it writes, so the descriptor keeps its size and the catalogue
  // pointer its offset. The default identifier has 23 characters; the case with one more letter
  // begins with the same text, so comparing only a prefix would wrongly accept it.
  d.replace(7, id.size(), id);
  put_le32(d, 71, catalog_block);
  return d;
}

// Fills only the type byte of the first partition entry (446 + 4) and the signature. The start and
// size stay zero, so the type alone must lead to the answers expected below.
std::string mbr_with(uint8_t type) {
  std::string m(512, '\0');
  m[446 + 4] = char(type);
  m[510] = char(0x55);
  m[511] = char(0xAA);
  return m;
}

TEST(ElTorito, BootRecordFindsTheCatalogue) {
  TempDir dir;
  // Has no EFI section, so where a case with this catalogue expects UEFI, the answer can only come
  // from the partition table.
  const std::string bios = validation(X86) + entry(BOOTABLE, NO_EMULATION);
  // Empty means that no catalogue could be read. That differs from BootFirmware{false, false},
  // where one was read but starts neither firmware.
  const std::optional<BootFirmware> unknown;
  struct Case {
    const char* what;
    std::optional<BootFirmware> got, want;
  } cases[] = {
      {"the catalogue the boot record names", firmware_of(dir, boot_record(30), both()),
       BootFirmware{true, true}},
      {"no boot record", firmware_of(dir, vd(2, ""), both()), unknown},
      {"a boot record of another boot system",
       firmware_of(dir, boot_record(30, "EL TORITO SPECIFICATIONS"), both()), unknown},
      {"a catalogue block past the image", firmware_of(dir, boot_record(0xFFFFFFF0), both()), unknown},
      {"a malformed catalogue", firmware_of(dir, boot_record(30), "\x02" + bios.substr(1)), unknown},
      {"a catalogue read that offers neither firmware a start",
       firmware_of(dir, boot_record(30), validation(X86) + entry(BOOTABLE, FLOPPY_144)),
       BootFirmware{false, false}},
      {"a hybrid image's EFI system partition", firmware_of(dir, boot_record(30), bios, mbr_with(0xEF)),
       BootFirmware{true, true}},
      {"a hybrid image's GPT", firmware_of(dir, boot_record(30), bios, mbr_with(0xEE)),
       BootFirmware{true, true}},
      {"an MBR without an EFI partition", firmware_of(dir, boot_record(30), bios, mbr_with(0xCD)),
       BootFirmware{true, false}},
      // iPXE's BIOS sanboot reads the boot record from sector 17 only; UEFI
      // firmware scans the descriptor set.
      {"a boot record at sector 18: not for BIOS",
       firmware_of(dir, boot_record(30), both(), "", {vd(2, dir_rec(std::string(1, '\0'), 20))}),
       BootFirmware{false, true}},
      {"a BIOS-only catalogue behind a boot record at sector 18",
       firmware_of(dir, boot_record(30), bios, "", {vd(2, dir_rec(std::string(1, '\0'), 20))}),
       BootFirmware{false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the comparison below, since dereferencing an empty `got` is undefined.
    // ASSERT leaves the test here, so later cases aren't compared after a mismatch.
    ASSERT_EQ(c.got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*c.got, *c.want);
    }
  }
}

}  // namespace
