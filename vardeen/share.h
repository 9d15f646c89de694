// The Windows installation share: the read-only SMB share of the images
// directory that WinPE's start script maps. On a Windows server it is made
// without any typing: a hidden local account with a generated password,
// read rights on the images directory, the share itself and the firewall
// opened for SMB, all by one PowerShell script. With an external share host
// it only reports that host; elsewhere it tells how to make the share by
// hand. It also answers which account the start script logs on with.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "config.h"
#include "library.h"
#include "platform/process.h"
#include "share_command.h"

namespace vardeen {

// The profile kinds (`os`) whose images need the share.
inline constexpr std::array<std::string_view, 1> SMB_KINDS = {"windows"};
// The automatic share account.
inline constexpr const char* AUTO_USER = "VardeenPXE";
// The share name when the setting `smb_share` is empty.
inline constexpr const char* DEFAULT_SHARE = "Vardeen";
// The share status before any preparation.
inline constexpr const char* SHARE_STATUS_INITIAL =
    "ikke oprettet endnu (sker automatisk ved første Windows-billede)";
// Random bytes in a generated password, and the fixed ending that gives
// every password the upper-case letter, lower-case letter, digit and other
// sign that Windows' complexity rule asks for. 18 bytes give 24 Base64
// characters without padding.
inline constexpr size_t PASSWORD_RANDOM_BYTES = 18;
inline constexpr std::string_view PASSWORD_SUFFIX = "Vk7-";

// The password for PASSWORD_RANDOM_BYTES bytes: their URL-safe Base64 form
// ("-" and "_" for "+" and "/"), then PASSWORD_SUFFIX. Throws
// std::invalid_argument for any other number of bytes.
std::string share_password(std::string_view random);
// A new password from the system's secure random source. Throws Error when
// the system has no random bytes to give.
std::string new_share_password();

// The user name and password the start script logs on to the share with.
struct Credentials {
  std::string user;
  std::string password;
};

// What ensure_share answers: whether the share can be used, and the new
// share status.
struct ShareResult {
  bool ok = false;
  std::string status;
};

// What the share preparation asks of the machine it runs on; the real
// machine unless a test says otherwise.
struct ShareSystem {
#ifdef _WIN32
  bool windows = true;
#else
  bool windows = false;
#endif
  // Starts the preparation script.
  std::function<ProcessResult(const Command&)> run = run_process;
  // The computer's name, the domain part of the automatic account.
  std::function<std::string()> host_name = computer_name;

  static std::string computer_name();
};

// The share of one Library. `cfg` and `lib` must outlive it. Every member is
// safe to call from any thread at once. No member throws except
// std::bad_alloc: failures become the status.
class WindowsShare {
 public:
  WindowsShare(Config& cfg, Library& lib, ShareSystem system = {});
  WindowsShare(const WindowsShare&) = delete;
  WindowsShare& operator=(const WindowsShare&) = delete;

  // The configured pair (`smb_user`, `smb_password`) when `smb_host` or
  // `smb_user` is set; the automatic pair (`smb_auto_user`,
  // `smb_auto_password`) otherwise.
  Credentials smb_credentials() const;

  // Makes the share usable and answers the result and the new status, one
  // call at a time (a second caller waits for the first, and then answers
  // at once when the first succeeded and it is not forced):
  // - after a successful preparation in this process, unless `force`: the
  //   current status, ok;
  // - `smb_host` set: "bruger ekstern deling \\{host}\{share}", ok;
  // - not on Windows: the text that tells how to make the share in Samba,
  //   not ok;
  // - `smb_user` set: the preparation script gives that account (which
  //   must exist) the read rights, without touching its password or
  //   anything else of it; on success the status "klar: \\{computer}\{share}
  //   (bruger {smb_user} har læseadgang; kontoen og dens adgangskode styrer
  //   du selv)" with " – {output}" when the script printed anything;
  // - otherwise the preparation script runs for the automatic account (a
  //   password is generated and stored in `smb_auto_password` first when
  //   that is empty): on success `smb_auto_user` becomes
  //   "{computer}\VardeenPXE" and the status "klar: \\{computer}\{share}
  //   (automatisk bruger VardeenPXE)" with " – {output}" when the script
  //   printed anything.
  // On failure the status is "kunne ikke oprette delingen – kør Vardeen som
  // administrator. " and the last line of the script's output. Both are
  // logged under "SMB".
  ShareResult ensure_share(bool force = false);

  // Calls ensure_share() once when an image of names() has a profile whose
  // `os` is one of SMB_KINDS (the first such image ends the search).
  // Profiling may take long; an image that cannot be read counts as none,
  // and a listing that fails ends the search quietly.
  void prepare_windows();

  // The status of the last preparation (SHARE_STATUS_INITIAL before any).
  // Never waits for a running preparation.
  std::string share_status() const;
  // True once the automatic share was prepared successfully.
  bool share_ok() const { return ok_; }
  // Forgets that the share was prepared, so that the next unforced call
  // prepares it again (after a change of the share's settings). A
  // preparation running meanwhile read the settings before the change: its
  // success leaves share_ok false.
  void clear_share_ok() {
    ++cleared_;
    ok_ = false;
  }

 private:
  ShareResult _ensure(bool force);
  ShareResult _prepare(const std::string& share, uint64_t cleared);
  void _set_status(const std::string& status);

  Config& cfg_;
  Library& lib_;
  const ShareSystem system_;

  std::mutex share_mu_;  // one preparation at a time, held for all of it
  std::atomic<bool> ok_{false};
  std::atomic<uint64_t> cleared_{0};  // calls of clear_share_ok so far
  mutable std::mutex status_mu_;      // guards status_ only, never held for long
  std::string status_ = SHARE_STATUS_INITIAL;
};

}  // namespace vardeen
