#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // A file system without the flag: a hard link fails on an existing name
  // just the same, and the unlink then drops the old name.
  if (err == EINVAL || err == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    if (::unlink(from.c_str()) != 0) {
      int e = errno;
      ::unlink(to.c_str());
      return {e, std::generic_category()};
    }
    return {};
  }
  return {err, std::generic_category()};
}

std::unique_ptr<FileLock> FileLock::take(const std::filesystem::path& dir) {
  // The directory's own descriptor: a lock file inside could be deleted
  // under a running holder, and the next start would lock a new one.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw IoError("kan ikke åbne " + dir.string() + ": " + std::generic_category().message(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return nullptr;
    throw IoError("kan ikke låse " + dir.string() + ": " + std::generic_category().message(e));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(int(handle_)); }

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
