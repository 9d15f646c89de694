#include "platform/startup.h"

// The Windows headers need their base header first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/process.h"
#include "platform/win/wide.h"

namespace vardeen {

void prepare_process() noexcept {
  // The program's texts are UTF-8; the console shows them as such.
  ::SetConsoleOutputCP(CP_UTF8);
  // No "program has stopped working" dialog for a service or a headless
  // server: a failure ends the process and shows in the log.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  raise_open_file_limit();
}

std::optional<std::string> environment_value(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // Set to an empty text, or not set at all.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::vector<std::string> command_line_words(int argc, char** argv) {
  int n = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!words) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(words[i]));
  ::LocalFree(words);
  return out;
}

}  // namespace vardeen
