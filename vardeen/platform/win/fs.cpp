#include "platform/fs.h"

#include <windows.h>

#include <system_error>

#include "errors.h"
#include "platform/win/wide.h"

namespace vardeen {

namespace {
[[noreturn]] void fail(const std::filesystem::path& p, DWORD err) {
  throw IoError("kan ikke gemme " + p.string() + ": " + system_message(err));
}
}  // namespace

void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       std::string_view bytes, bool /*owner_only*/) {
  HANDLE h =
      ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(tmp, ::GetLastError());
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(bytes.size() - done, 1 << 30));
    if (!::WriteFile(h, bytes.data() + done, want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h);
      fail(tmp, e);
    }
    done += n;
  }
  if (!::FlushFileBuffers(h)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    fail(tmp, e);
  }
  if (!::CloseHandle(h)) fail(tmp, ::GetLastError());
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail(target, ::GetLastError());
}

std::filesystem::path executable_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    // Cut short: a longer path than MAX_PATH.
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

bool packaged_executable() {
  auto dir = executable_dir();
  if (dir.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "web" / "index.html", ec) &&
         !std::filesystem::exists(dir / "CMakeCache.txt", ec);
}

}  // namespace vardeen
