// The child that prepares the Windows installation share: PowerShell with
// a fixed script that receives every value as data. Apart from the share's
// bookkeeping (share.h) so that the Windows build's own tests can hand it to
// the real child-process runner.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace vardeen {

// How long the preparation script may run before it is ended.
inline constexpr std::chrono::seconds SHARE_TIME_LIMIT{120};

// PowerShell within the system directory, where the child is started from
// by its full path.
inline constexpr const char* SHARE_POWERSHELL = "WindowsPowerShell\\v1.0\\powershell.exe";

// The environment variables through which the preparation script receives
// the account name, the share name, the images directory and whose account
// it is ("1" for one the administrator set, "0" for the automatic one). The
// automatic account's password reaches it as the first line of its
// standard input.
inline constexpr const char* SHARE_ENV_USER = "VARDEEN_SHARE_USER";
inline constexpr const char* SHARE_ENV_NAME = "VARDEEN_SHARE_NAME";
inline constexpr const char* SHARE_ENV_DIR = "VARDEEN_SHARE_DIR";
inline constexpr const char* SHARE_ENV_OWN = "VARDEEN_SHARE_OWN";

// Whose account the share is prepared for.
enum class ShareAccount {
  // The automatic account: the script creates it or gives it the password,
  // and hides it from the logon screen.
  automatic,
  // An account the administrator set (`smb_user`): it must exist already,
  // on this computer or in its domain, and only gets the read rights; its
  // password and everything else about it stay the administrator's.
  configured,
};

// The status the preparation script ends with, silently, when the account
// the administrator set cannot be found: no administrator rights would
// help then, so the program says so in its own words.
inline constexpr int SHARE_NO_ACCOUNT_STATUS = 3;

// The PowerShell preparation script. It holds no value of its own: it reads
// the SHARE_ENV_* variables and its standard input as literal texts, prints
// nothing but the warning about a Public network, and ends with status 1
// and the failure's message as the last line of its error output at the
// first step that fails (SHARE_NO_ACCOUNT_STATUS for a missing account).
extern const std::string SHARE_SCRIPT;

// The child that prepares the share for `account` and `share` over
// `images_dir`: SHARE_POWERSHELL in the system directory (bare powershell
// outside Windows, where it is never started) with -NoProfile
// -NonInteractive -Command SHARE_SCRIPT, the three names and the kind of
// account in its environment, SHARE_TIME_LIMIT, and for the automatic
// account `password` on its standard input (nothing for a configured one).
Command share_invocation(const std::string& account, const std::string& share,
                         const std::filesystem::path& images_dir, const std::string& password,
                         ShareAccount kind = ShareAccount::automatic);

}  // namespace vardeen
