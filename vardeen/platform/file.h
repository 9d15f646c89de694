// Positional reads of a file opened read-only. Each IsoImage call opens its
// own handle, so concurrent readers never share a file position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vardeen {

class File {
 public:
  // Opens `path` for reading; throws IoError with the system's description.
  explicit File(const std::filesystem::path& path);
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to n bytes at byte offset off. Fewer come back only at the end
  // of the file, none beyond it. Throws IoError on a read failure.
  std::string pread(uint64_t off, size_t n) const;
  // Same, into a caller's buffer; returns the count read.
  size_t pread_into(uint64_t off, void* buf, size_t n) const;
  uint64_t size() const;
  // The system's handle (a descriptor on POSIX, a HANDLE on Windows), for
  // zero-copy sends; owned by this File.
  intptr_t native_handle() const { return handle_; }

 private:
  intptr_t handle_ = -1;
};

}  // namespace vardeen
