#include "platform/desktop.h"

// The Windows headers need their base header first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <thread>

#include "platform/win/wide.h"

namespace vardeen {

void show_message(const std::string& text, bool error) {
  ::MessageBoxW(nullptr, widen(text).c_str(), L"Vardeen",
                (error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK | MB_SETFOREGROUND);
}

void show_message_async(const std::string& text, std::function<void()> on_ok) {
  std::thread([text, on_ok = std::move(on_ok)] {
    show_message(text, false);
    if (on_ok) on_ok();
  }).detach();
}

bool open_browser(const std::string& url) {
  auto r = reinterpret_cast<intptr_t>(
      ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success as a value above 32.
  return r > 32;
}

}  // namespace vardeen
