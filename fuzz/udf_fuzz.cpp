// Feeds bytes to the UDF reader as a disc image and walks whatever tree
// comes out.
//
// A UDF image needs its anchor at sector 256, half a megabyte in, so inputs
// that begin with "UDFZ" are read as a sparse image instead: records of
// (sector number, 16-bit LE; length, 16-bit LE, at most 2048; that many
// bytes), each written at sector x 2048. Other inputs are the image as is.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "memfd_image.h"
#include "platform/file.h"
#include "text.h"
#include "udf.h"

namespace {

void lay_out(int fd, const uint8_t* data, size_t size) {
  if (size < 4 || std::memcmp(data, "UDFZ", 4) != 0) {
    fuzzing::write_at(fd, 0, data, size);
    return;
  }
  size_t pos = 4;
  while (size - pos >= 4) {
    uint64_t sector = uint64_t(data[pos]) | uint64_t(data[pos + 1]) << 8;
    size_t len = size_t(data[pos + 2]) | size_t(data[pos + 3]) << 8;
    pos += 4;
    if (len > 2048) len = 2048;
    if (len > size - pos) len = size - pos;
    fuzzing::write_at(fd, sector * 2048, data + pos, len);
    pos += len;
  }
}

volatile uint64_t sink;  // keeps the walk from being optimised away

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("udf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  lay_out(fd, data, size);
  try {
    vardeen::File f(fuzzing::fd_path(fd));
    vardeen::UdfReading r = vardeen::_read_udf(f);
    // A refusal always says why, in text the web interface can show; a tree
    // never comes with one, and only from a disc that announces UDF.
    if ((r.root == nullptr) == r.refusal.empty() || !vardeen::utf8_valid(r.refusal)) abort();
    if (r.root && !r.recognised) abort();
    std::unique_ptr<vardeen::Entry> root = std::move(r.root);
    if (root) {
      // Touch every node the way the image layer does.
      std::vector<const vardeen::Entry*> stack{root.get()};
      uint64_t sum = 0;
      while (!stack.empty()) {
        const vardeen::Entry* e = stack.back();
        stack.pop_back();
        sum += e->size + e->dirsize + e->name.size();
        if (e->data) sum += e->data->size();
        for (const vardeen::Extent& x : e->extents) sum += x.length + (x.has_offset() ? x.offset : 0);
        for (size_t i = 0; i < e->child_count(); ++i) stack.push_back(&e->child_at(i));
      }
      sink = sum;
    }
  } catch (const vardeen::TreeSizeError& e) {
    // Past the build's memory budget the walk fails instead of refusing;
    // its text becomes the image's note as well.
    if (!vardeen::utf8_valid(e.what())) abort();
  } catch (const vardeen::IoError&) {
  }
  close(fd);
  return 0;
}
