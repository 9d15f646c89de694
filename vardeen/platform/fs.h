// File-system facilities that differ between platforms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vardeen {

// Writes `bytes` to `tmp` (replacing it), flushes it to disk and renames it
// over `target` in one step. With `owner_only` the temporary file is created
// readable and writable by its owner only (it holds secrets): mode 0600, or
// on Windows a protected access list of the running user, SYSTEM and the
// Administrators (a leftover temporary file is removed first, since an
// existing file keeps its own list). Throws IoError; `target` keeps its old
// content on any failure.
void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       std::string_view bytes, bool owner_only);

// Creates the data directory `dir` and its missing parents. On Windows a
// data directory the program creates itself gets a protected access list
// (nothing inherited from its parent, whose list may let every local user
// change what is created under it): full control for SYSTEM, the
// Administrators and the running user, inherited by everything created in
// it, and nobody else. A directory that already exists keeps its
// permissions (the administrator's own choice). Elsewhere the directory is
// created as the umask has it. Answers whether it was created. Throws
// IoError.
bool create_data_directory(const std::filesystem::path& dir);

// A warning for the log when others than SYSTEM, the Administrators and the
// running user may change the directory `dir` (on Windows; empty elsewhere,
// and when its permissions cannot be read).
std::string data_directory_warning(const std::filesystem::path& dir);

#ifdef _WIN32
// The access list (SDDL) of what only SYSTEM, the Administrators and the
// user `user_sid` (a SID in its string form) may use: protected, full
// control each, inherited by files and folders when `container`.
std::wstring private_sddl(const std::wstring& user_sid, bool container);

// Whether the access list `dacl` (an ACL, or null for none: everyone may do
// anything) lets anyone but SYSTEM, the Administrators, TrustedInstaller and
// `user_sid` change what it guards or what will be created in it.
bool open_to_others(const void* dacl, const std::wstring& user_sid);
#endif

// Renames `from` to `to` in one step unless something named `to` exists
// already, which it then leaves alone: renameat2 with RENAME_NOREPLACE on
// Linux (a link and an unlink where the file system has no such rename),
// MoveFileExW without MOVEFILE_REPLACE_EXISTING on Windows. Answers
// std::errc::file_exists when `to` was there, another error for any other
// failure (nothing renamed), or no error.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive lock on a directory, held for as long as the object lives.
// The system lets go of it however the process ends, so a crash leaves no
// stale lock. Child processes do not inherit it. Nothing another process
// can delete or replace holds the lock:
// - Linux: flock on the directory itself, which cannot be removed while it
//   holds files.
// - Windows (no locks on directories): LockFileEx on the file
//   DIRECTORY_LOCK_FILE inside it, created when missing, kept open without
//   FILE_SHARE_DELETE so that it can be neither deleted nor renamed while
//   held, and never opened through a reparse point planted in its place.
class FileLock {
 public:
  // Locks `dir` (which exists). Answers nullptr when another holder has the
  // lock: another process, or another FileLock of this one. Throws IoError
  // when the directory (or its lock file) cannot be opened or locked.
  static std::unique_ptr<FileLock> take(const std::filesystem::path& dir);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;  // a file descriptor, or a Windows HANDLE
};
#ifdef _WIN32
inline constexpr const wchar_t* DIRECTORY_LOCK_FILE = L"vardeen.lock";
#endif

// The line end of the platform's text files.
#ifdef _WIN32
inline constexpr std::string_view TEXT_EOL = "\r\n";
#else
inline constexpr std::string_view TEXT_EOL = "\n";
#endif

// std::fopen for a path, whatever characters it holds (Windows opens it by
// its wide-character name).
inline std::FILE* fopen_path(const std::filesystem::path& p, const char* mode) {
#ifdef _WIN32
  std::wstring m(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(p.c_str(), m.c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

// The path a UTF-8 text names. (A std::string converts to a path in the
// system's narrow encoding, which on Windows is not UTF-8.)
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The directory that holds the running executable; empty when the system
// cannot tell.
std::filesystem::path executable_dir();

// True when the running executable is the packaged Windows program (the
// portable folder or the installed one: the web interface beside it, and
// no build tree around it). Always false elsewhere.
bool packaged_executable();

}  // namespace vardeen
