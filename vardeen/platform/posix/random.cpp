/*
 * Fills a string from the kernel's random source, through getrandom or, where that call does not
 * exist, /dev/urandom. The string comes back completely filled, or an Error is thrown.
 */
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "errors.h"

namespace vardeen {

namespace {

[[noreturn]] void _fail(int err) {
  throw Error("kunne ikke hente tilfældige bytes: " + std::system_category().message(err));
}

// For kernels without getrandom: the same source through its device file.
void _fill_from_device(char* at, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) _fail(errno);
  while (n > 0) {
    ssize_t k = ::read(fd, at, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // Saved before close, which may change errno; end of file sets none, so it becomes EIO.
      int err = k < 0 ? errno : EIO;
      ::close(fd);
      _fail(err);
    }
    at += k;
    n -= size_t(k);
  }
  ::close(fd);
}

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // May give fewer bytes than asked: after 256 of 1000, the next call asks for 744 at offset
    // 256.
    ssize_t k = ::getrandom(out.data() + got, n - got, 0);
    if (k > 0) {
      got += size_t(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && errno == ENOSYS) {
      _fill_from_device(out.data() + got, n - got);
      break;
    } else {
      _fail(k < 0 ? errno : EIO);
    }
  }
  return out;
}

}  // namespace vardeen
