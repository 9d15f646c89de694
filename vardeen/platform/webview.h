// A window of its own that shows one web page: the desktop mode's view of
// the web interface. Each platform has its own implementation (WebKitGTK on
// Linux); a build without one has a stand-in that always fails, so the
// caller falls back to the system's browser.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vardeen {

// Asked before the window closes; "Cancel" keeps it open.
struct CloseConfirmation {
  std::string text;
  std::string ok;
  std::string cancel;
};

struct WebViewWindow {
  // The window's title and the caption of its dialogs.
  std::string title;
  std::string url;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  // Absent: the window closes without asking.
  std::optional<CloseConfirmation> confirm_close;
  // Polled on the window's thread about every 200 ms; the window closes
  // without asking once it answers true (the program was told to quit).
  std::function<bool()> close_now;
};

// Opens the window and runs its event loop on the calling thread, which
// must be the process's main thread, until the window is closed. Throws
// Error with a short Danish reason when no window can be shown (no display,
// no web view in this build); nothing is left open then. Called at most
// once per process.
void show_webview(const WebViewWindow& window);

}  // namespace vardeen
