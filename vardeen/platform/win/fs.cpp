#include "platform/fs.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <iterator>
#include <memory>
#include <system_error>

#include "errors.h"
#include "platform/win/wide.h"

namespace vardeen {

namespace {
[[noreturn]] void fail(const std::filesystem::path& p, DWORD err) {
  throw IoError("kan ikke gemme " + p.string() + ": " + system_message(err));
}

// The user of the running process's token (SYSTEM for the service), as a
// string SID; empty when the token cannot be read.
std::wstring process_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buf(new BYTE[size ? size : 1]);
  bool ok = size && ::GetTokenInformation(token, TokenUser, buf.get(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// A security descriptor of private_sddl for the running user, for
// SECURITY_ATTRIBUTES.
class PrivateDescriptor {
 public:
  // Answers 0 and holds a descriptor, or the system's error code.
  DWORD build(bool container) {
    std::wstring user = process_user_sid();
    if (user.empty()) return ::GetLastError() ? ::GetLastError() : ERROR_NO_TOKEN;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(private_sddl(user, container).c_str(),
                                                                SDDL_REVISION_1, &sd_, nullptr))
      return ::GetLastError();
    attrs_ = {sizeof(attrs_), sd_, FALSE};
    return 0;
  }
  ~PrivateDescriptor() {
    if (sd_) ::LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

}  // namespace

std::wstring private_sddl(const std::wstring& user_sid, bool container) {
  const std::wstring inherit = container ? L"OICI" : L"";
  std::wstring out = L"D:P";
  auto allow = [&](const std::wstring& sid) { out += L"(A;" + inherit + L";FA;;;" + sid + L")"; };
  allow(L"SY");
  allow(L"BA");
  // The service runs as SYSTEM itself: one entry is enough.
  if (!user_sid.empty() && user_sid != L"S-1-5-18") allow(user_sid);
  return out;
}

bool open_to_others(const void* dacl, const std::wstring& user_sid) {
  if (!dacl) return true;
  auto* acl = static_cast<ACL*>(const_cast<void*>(dacl));
  // Rights that change the folder, its entries or its list, as they are
  // given to an entry (the generic ones included: an inherit-only entry
  // keeps them unmapped).
  constexpr ACCESS_MASK CHANGE = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                 FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                 GENERIC_ALL;
  const std::wstring trusted[] = {L"S-1-5-18", L"S-1-5-32-544", user_sid,
                                  // TrustedInstaller
                                  L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                  // CREATOR OWNER: whoever creates an entry, who could already
                                  L"S-1-3-0"};
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) return true;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !(ace->Mask & CHANGE)) continue;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(&ace->SidStart, &text)) return true;
    std::wstring sid(text);
    ::LocalFree(text);
    if (std::find(std::begin(trusted), std::end(trusted), sid) == std::end(trusted)) return true;
  }
  return false;
}

std::string data_directory_warning(const std::filesystem::path& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return {};
  bool open = open_to_others(dacl, process_user_sid());
  ::LocalFree(sd);
  if (!open) return {};
  return "advarsel: andre brugere end administratorerne kan ændre data-mappen " + narrow(dir.wstring()) +
         " (bootfilerne, som alle maskiner henter, og config.json); begræns adgangen til den";
}

bool create_data_directory(const std::filesystem::path& given) {
  auto fail_dir = [&given](const std::string& why) {
    throw IoError("kan ikke oprette data-mappen " + narrow(given.wstring()) + ": " + why);
  };
  std::error_code ec;
  auto dir = std::filesystem::absolute(given, ec).lexically_normal();
  if (ec) fail_dir(ec.message());
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  if (std::filesystem::is_directory(dir, ec)) return false;
  // Missing parents are ordinary folders; only the data directory itself is
  // closed to others.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) fail_dir(ec.message());
  }
  PrivateDescriptor sd;
  if (DWORD e = sd.build(true)) fail_dir(system_message(e));
  // Created with its list in one step: there is no moment in which it has
  // the parent's.
  if (!::CreateDirectoryW(dir.c_str(), sd.attributes())) {
    DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(dir, ec)) return false;
    fail_dir(system_message(e));
  }
  return true;
}

void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       std::string_view bytes, bool owner_only) {
  PrivateDescriptor sd;
  SECURITY_ATTRIBUTES* attrs = nullptr;
  DWORD disposition = CREATE_ALWAYS;
  if (owner_only) {
    if (DWORD e = sd.build(false)) fail(tmp, e);
    attrs = sd.attributes();
    // An existing file keeps its own list through CREATE_ALWAYS: a leftover
    // goes first, and one that appears again in between is not written to.
    if (!::DeleteFileW(tmp.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) fail(tmp, ::GetLastError());
    disposition = CREATE_NEW;
  }
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, attrs, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
    return std::make_error_code(std::errc::file_exists);
  return {int(e), std::system_category()};
}

std::unique_ptr<FileLock> FileLock::take(const std::filesystem::path& dir) {
  const auto file = dir / DIRECTORY_LOCK_FILE;
  // Others may read the file (the lock is the byte range, not the handle),
  // but not delete or rename it while it is held: a new file in its place
  // would let a second holder in. A reparse point planted under the name is
  // opened as itself, never followed elsewhere. The handle is not inherited
  // by the processes this one starts.
  HANDLE h =
      ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw IoError("kan ikke åbne " + narrow(file.wstring()) + ": " + system_message(::GetLastError()));
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return nullptr;
    throw IoError("kan ikke låse " + narrow(file.wstring()) + ": " + system_message(e));
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<intptr_t>(h)));
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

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
