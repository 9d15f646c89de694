// The two start files that wimboot places in WinPE's System32 for a Windows
// installation image: winpeshl.ini, which initialises WinPE and runs the
// start script, and vardeen.cmd, which maps the installation share,
// attaches the image with discpin and starts Setup from it.
//
// Both texts use CR LF line ends and are built afresh on every request.
#pragma once

#include <string>

#include "config.h"

namespace vardeen {

// The fixed winpeshl.ini: three lines, each ended by CR LF.
std::string winpeshl_ini();

// The start script for the image `name`: 57 lines, each ended by CR LF.
// Reads `smb_host` (falls back to `server_address` when empty) and
// `smb_share` (falls back to "Vardeen") from `settings`. A non-empty `user`
// adds ` /user:{user} "{password}"` to the `net use` line, with every "%"
// doubled and every double quote dropped from the password, so that
// neither can end the quoting or expand a variable. The password stands in
// the script in plain text. Never throws for text settings.
std::string vardeen_cmd(const std::string& name, const Config& settings, const std::string& server_address,
                        const std::string& user = "", const std::string& password = "");

}  // namespace vardeen
