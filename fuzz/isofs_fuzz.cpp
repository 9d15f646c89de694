// Feeds bytes to the ISO 9660 reader, the El Torito boot catalogue reader and
// to IsoImage as a disc image, then walks the tree and reads from every file.
//
// The input is placed at sector 16, where the volume descriptors begin: the
// 32 KiB system area before it is never read, and leaving it out keeps the
// seeds small. Block numbers inside the input still count from the start of
// the image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eltorito.h"
#include "errors.h"
#include "image.h"
#include "isofs.h"
#include "memfd_image.h"
#include "platform/file.h"
#include "text.h"

namespace {

constexpr uint64_t SYSTEM_AREA = 16 * 2048;
// Bytes read per file: enough to cross a few extents, small enough that a
// file claiming gigabytes of zeros stays cheap.
constexpr uint64_t READ_LIMIT = 8192;

volatile uint64_t sink;  // keeps the work from being optimised away

uint64_t exercise(const vardeen::IsoImage& img) {
  uint64_t work = 0;
  for (const auto& [path, e] : img.walk()) {
    work += img.exists(path);
    work += img.read(*e, 0, READ_LIMIT).size();
    auto r = img.iter_range(*e, e->size / 2, READ_LIMIT, 1000);
    std::string bytes;
    for (vardeen::Piece piece; r.next(piece);) {
      // Inline data is one piece of any size; every other piece keeps to the chunk.
      if (piece.kind != vardeen::Piece::Kind::bytes && piece.size() > 1000) __builtin_trap();
      bytes.clear();
      work += vardeen::append_piece(bytes, piece);
    }
  }
  // walk() leaves symbolic links out; look-ups through the root's members
  // follow them, loops and climbs out of the image included.
  for (const auto& name : img.listdir("")) {
    work += img.member("", name) != nullptr;
    work += img.listdir(name).size();
  }
  return work + img.listdir("").size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("iso", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0) fuzzing::write_at(fd, SYSTEM_AREA, data, size);
  std::string path = fuzzing::fd_path(fd);
  try {
    vardeen::File f(path);
    if (auto root = vardeen::_parse_iso9660(f)) sink = vardeen::_count(*root);
    // A malformed boot catalogue is "unknown", never a failure.
    if (auto fw = vardeen::boot_firmware(f)) sink = sink + fw->bios + fw->uefi;
  } catch (const vardeen::MalformedError& e) {
    // The text becomes the image's note in the web interface.
    if (!*e.what() || !vardeen::utf8_valid(e.what())) abort();
  } catch (const vardeen::Error&) {
  }
  try {
    vardeen::IsoImage img(path);
    sink = exercise(img);
  } catch (const vardeen::Error&) {
  }
  close(fd);
  return 0;
}
