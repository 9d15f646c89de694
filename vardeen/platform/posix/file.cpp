/*
 * Wraps POSIX descriptors for positional reads and for writing from start to end, reporting
 * failures as IoError with the system's text where a method may throw. A File reads through pread,
 * which leaves the descriptor's own position alone, so concurrent reads do not disturb each other.
 * An OutputFile takes its writes in order, then sync and close. In both, a handle of -1 means
 * there is nothing to close.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "errors.h"

namespace vardeen {

namespace {

// The system's own description of `err`. strerror() may share one buffer
// between threads, and images are read from many at once; the category's
// text is built per call.
std::string system_text(int err) { return std::generic_category().message(err); }

}  // namespace

File::File(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError("kan ikke åbne " + path.string() + ": " + system_text(errno));
  handle_ = fd;
}

File::File(File&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &o) {
    if (handle_ >= 0) ::close(int(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(int(handle_));
}

// One pread may deliver less than asked, so the loop runs until n bytes are in or a read gives 0,
// the end of the file. With n = 10 and 4 bytes left, the first pass gets 4, the second 0, and 4 is
// returned.
size_t File::pread_into(uint64_t off, void* buf, size_t n) const {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::pread(int(handle_), p + got, n - got, off_t(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw IoError("kan ikke læse fra filen: " + system_text(errno));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

uint64_t File::size() const {
  struct stat st;
  if (::fstat(int(handle_), &st) != 0) throw IoError("kan ikke se filens størrelse: " + system_text(errno));
  return uint64_t(st.st_size);
}

FileIdentity File::identity() const {
  struct stat st;
  if (::fstat(int(handle_), &st) != 0) throw IoError("kan ikke se filens størrelse: " + system_text(errno));
  return {uint64_t(st.st_dev), uint64_t(st.st_ino),
          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, uint64_t(st.st_size)};
}

OutputFile::OutputFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError("kan ikke oprette " + path.string() + ": " + system_text(errno));
  handle_ = fd;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(int(handle_));
}

void OutputFile::write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(int(handle_), data, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw IoError("kan ikke skrive filen: " + system_text(errno));
    }
    // After a short write the next pass sends the rest.
    data += r;
    n -= size_t(r);
  }
}

void OutputFile::start_writeback(uint64_t offset, uint64_t n) noexcept {
#ifdef __linux__
  ::sync_file_range(int(handle_), off_t(offset), off_t(n), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)n;
#endif
}

void OutputFile::sync() {
#ifdef __APPLE__
  int r = ::fsync(int(handle_));
#else
  int r = ::fdatasync(int(handle_));
#endif
  if (r != 0) throw IoError("kan ikke skrive filen til disken: " + system_text(errno));
}

void OutputFile::close() {
  int fd = int(handle_);
  // Cleared before the call, so that the destructor cannot close the same number again, even when
  // this throws.
  handle_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    throw IoError("kan ikke lukke filen: " + system_text(errno));
}

}  // namespace vardeen
