#include "platform/file.h"

#include <windows.h>

#include <algorithm>

#include "errors.h"
#include "platform/win/wide.h"

namespace vardeen {

namespace {

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t stored(HANDLE h) { return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h); }

std::string last_error() { return system_message(::GetLastError()); }

// The most one ReadFile or WriteFile call moves (its count is 32 bits).
constexpr size_t MAX_IO = 1 << 30;

// 100-ns ticks from 1601 to 1970.
constexpr int64_t EPOCH_TICKS = 116444736000000000LL;

}  // namespace

File::File(const std::filesystem::path& path) {
  // Shared for writing and deletion as POSIX files are: an image being read
  // can still be replaced or deleted by the library.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw IoError("kan ikke åbne " + path.string() + ": " + last_error());
  // Only plain files: a device (a name the system keeps for one) or a
  // pipe is no image.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    throw IoError("kan ikke åbne " + path.string() + ": ikke en almindelig fil");
  }
  handle_ = stored(h);
}

File::File(File&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(handle_of(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

size_t File::pread_into(uint64_t off, void* buf, size_t n) const {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    // The offset travels with each read, so readers on other threads never
    // meet a shared file position.
    OVERLAPPED at{};
    uint64_t pos = off + got;
    at.Offset = DWORD(pos & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(pos >> 32);
    DWORD want = DWORD(std::min(n - got, MAX_IO));
    DWORD r = 0;
    if (!::ReadFile(handle_of(handle_), p + got, want, &r, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      throw IoError("kan ikke læse fra filen: " + last_error());
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

uint64_t File::size() const {
  LARGE_INTEGER s;
  if (!::GetFileSizeEx(handle_of(handle_), &s))
    throw IoError("kan ikke se filens størrelse: " + last_error());
  return uint64_t(s.QuadPart);
}

FileIdentity File::identity() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle_of(handle_), &info))
    throw IoError("kan ikke se filens størrelse: " + last_error());
  int64_t ticks =
      int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
  return {uint64_t(info.dwVolumeSerialNumber), (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
          (ticks - EPOCH_TICKS) * 100, (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

OutputFile::OutputFile(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw IoError("kan ikke oprette " + path.string() + ": " + last_error());
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    throw IoError("kan ikke oprette " + path.string() + ": ikke en almindelig fil");
  }
  handle_ = stored(h);
}

OutputFile::~OutputFile() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

void OutputFile::write(const char* data, size_t n) {
  while (n > 0) {
    DWORD w = 0;
    if (!::WriteFile(handle_of(handle_), data, DWORD(std::min(n, MAX_IO)), &w, nullptr))
      throw IoError("kan ikke skrive filen: " + last_error());
    data += w;
    n -= w;
  }
}

// The system writes behind on its own; there is no call to ask it earlier.
void OutputFile::start_writeback(uint64_t, uint64_t) noexcept {}

void OutputFile::sync() {
  if (!::FlushFileBuffers(handle_of(handle_)))
    throw IoError("kan ikke skrive filen til disken: " + last_error());
}

void OutputFile::close() {
  HANDLE h = handle_of(handle_);
  handle_ = -1;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && !::CloseHandle(h))
    throw IoError("kan ikke lukke filen: " + last_error());
}

}  // namespace vardeen
