#include "winpe.h"

#include <vector>

#include "ipxe.h"

namespace vardeen {

namespace {

std::string crlf_join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// cmd.exe reads "%%" in a batch file as one literal "%", so doubling keeps a
// name or password from being taken as a variable reference.
std::string double_percent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Settings go into single lines of the script: a line break in one would
// start a command of its own.
std::string one_line(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

}  // namespace

std::string winpeshl_ini() {
  return crlf_join({"[LaunchApps]", "%SYSTEMROOT%\\System32\\wpeinit.exe",
                    "%SYSTEMROOT%\\System32\\cmd.exe, \"/c %SYSTEMROOT%\\System32\\vardeen.cmd\""});
}

std::string vardeen_cmd(const std::string& name, const Config& settings, const std::string& server_address,
                        const std::string& user, const std::string& password) {
  std::string host = one_line(settings.get_text("smb_host"));
  if (host.empty()) host = one_line(server_address);
  std::string share = one_line(settings.get_text("smb_share"));
  if (share.empty()) share = "Vardeen";
  std::string credentials;
  if (!user.empty()) {
    // Inside the double quotes a quote of its own would end the password
    // early and let the rest run as further arguments.
    std::string pw;
    for (char c : one_line(password))
      if (c != '"') pw += c;
    credentials = " /user:" + double_percent(one_line(user)) + " \"" + double_percent(pw) + "\"";
  }
  const std::string unc = "\\\\" + host + "\\" + share;
  const std::string image = unc + "\\" + name;
  return crlf_join({
      "@echo off",
      "title Vardeen - Windows-installation",
      "echo.",
      "echo   Vardeen: monterer " + image,
      "echo.",
      "set TRIES=0",
      ":wait",
      "ping -n 1 " + host + " >nul 2>&1 && goto map",
      "set /a TRIES+=1",
      "if %TRIES% GEQ 30 goto fail",
      "ping -n 2 127.0.0.1 >nul",
      "goto wait",
      ":map",
      "set TRIES=0",
      ":mapretry",
      "net use N: " + unc + credentials + " >X:\\vardeen-net.log 2>&1",
      "if exist \"N:\\" + name + "\" goto mount",
      "set /a TRIES+=1",
      "if %TRIES% GEQ 10 goto fail",
      "ping -n 3 127.0.0.1 >nul",
      "goto mapretry",
      ":mount",
      "set DISCPIN=" + std::string(DISCPIN[0]),
      "if /i \"%PROCESSOR_ARCHITECTURE%\"==\"x86\" set DISCPIN=" + std::string(DISCPIN[1]),
      "%DISCPIN% \"N:\\" + name + "\" >X:\\vardeen-mount.log 2>&1",
      "set SRC=",
      "set TRIES=0",
      ":find",
      "for %%d in (C D E F G H I J K L M O P Q R S T U V W Y Z) do if exist %%d:\\sources\\setup.exe set "
      "SRC=%%d:",
      "if defined SRC goto run",
      "set /a TRIES+=1",
      "if %TRIES% GEQ 15 goto nomount",
      "ping -n 2 127.0.0.1 >nul",
      "goto find",
      ":run",
      "echo   ISO'en er monteret som %SRC% - starter Windows Setup ...",
      "%SRC%\\setup.exe",
      "goto end",
      ":nomount",
      "echo.",
      "echo   ISO'en kunne ikke monteres fra " + image,
      "echo.",
      "type X:\\vardeen-mount.log",
      "goto shell",
      ":fail",
      "echo.",
      "echo   Kunne ikke finde " + image,
      "echo   Se status under Indstillinger - Windows-installation i Vardeen.",
      "echo.",
      "echo   net use svarede:",
      "type X:\\vardeen-net.log",
      "net use",
      "ipconfig | find \"IPv4\"",
      ":shell",
      "echo   Skriv 'exit' for at genstarte.",
      "cmd.exe",
      ":end",
  });
}

}  // namespace vardeen
