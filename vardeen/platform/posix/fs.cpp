/*
 * Replaces files by way of a synced temporary one, creates the data directory and finds the
 * executable's directory through /proc. The permission warning and the packaged-program test have
 * fixed answers here.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "errors.h"

namespace vardeen {

namespace {
[[noreturn]] void fail(const std::filesystem::path& p, int err) {
  throw IoError("kan ikke gemme " + p.string() + ": " + std::generic_category().message(err));
}
}  // namespace

void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       std::string_view bytes, bool owner_only) {
  mode_t mode = owner_only ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(tmp, errno);
  // A leftover temporary file keeps its old mode through O_CREAT.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    // close() may overwrite errno, so the cause is kept first.
    int e = errno;
    ::close(fd);
    fail(tmp, e);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      fail(tmp, e);
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    fail(tmp, e);
  }
  if (::close(fd) != 0) fail(tmp, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(target, errno);
}

bool create_data_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // Gives false without an error when the directory already exists.
  bool created = std::filesystem::create_directories(dir, ec);
  if (ec) throw IoError("kan ikke oprette data-mappen " + dir.string() + ": " + ec.message());
  return created;
}

std::string data_directory_warning(const std::filesystem::path&) { return {}; }

std::filesystem::path executable_dir() {
  std::error_code ec;
  // The link names the executable itself, so /opt/a/prog gives /opt/a; where it cannot be read,
  // the answer is empty.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.parent_path();
}

bool packaged_executable() { return false; }

}  // namespace vardeen
