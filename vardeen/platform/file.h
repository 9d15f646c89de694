// Positional reads of a file opened read-only. Each IsoImage call opens its
// own handle, so concurrent readers never share a file position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace vardeen {

// Which file an open handle reads, as far as the system tells: the same
// path renamed over by another file gives another identity.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

class File {
 public:
  // Opens `path` for reading; throws IoError with the system's description.
  explicit File(const std::filesystem::path& path);
  // Same, for a path given as UTF-8 text (the image layer's paths).
  explicit File(const std::string& utf8_path) : File(path_from_utf8(utf8_path)) {}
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
  // Throws IoError when the system cannot tell.
  FileIdentity identity() const;
  // The system's handle (a descriptor on POSIX, a HANDLE on Windows), for
  // zero-copy sends; owned by this File.
  intptr_t native_handle() const { return handle_; }

 private:
  intptr_t handle_ = -1;
};

// A file written from its start, for long streams (an upload): created, or
// emptied when it exists. Used by one thread at a time.
class OutputFile {
 public:
  // Throws IoError with the system's description.
  explicit OutputFile(const std::filesystem::path& path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes the file if still open, without waiting for the disk.
  ~OutputFile();

  // Appends all n bytes; throws IoError.
  void write(const char* data, size_t n);
  // Asks the system to start writing [offset, offset + n) to the disk and
  // returns without waiting for it, so that the final sync() finds little
  // left to do. Only a hint: nothing where the platform has no such call.
  void start_writeback(uint64_t offset, uint64_t n) noexcept;
  // Returns once every byte written is on the disk; throws IoError.
  void sync();
  // Closes the file; throws IoError when the system reports a failure.
  void close();

 private:
  intptr_t handle_ = -1;
};

// Built on size() and pread_into, the same on every system. Never allocates
// more than the file can deliver: a hostile length field must not turn into
// a huge allocation.
inline std::string File::pread(uint64_t off, size_t n) const {
  uint64_t sz = size();
  if (off >= sz) return {};
  if (n > sz - off) n = size_t(sz - off);
  std::string out(n, '\0');
  out.resize(pread_into(off, out.data(), n));
  return out;
}

}  // namespace vardeen
