// An in-memory image file for the fuzz targets: the readers take a path, so
// the input goes into a memfd opened through /proc/self/fd.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Writes n bytes at byte offset off; stops quietly on a write failure (the
// image then just reads short).
inline void write_at(int fd, uint64_t off, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = pwrite(fd, p, n, off_t(off));
    if (k <= 0) return;
    p += k;
    n -= size_t(k);
    off += uint64_t(k);
  }
}

inline std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace fuzzing
