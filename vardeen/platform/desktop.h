// What the desktop mode shows the user: message boxes, the system's default
// browser and the window with a web view.
#pragma once

#include <functional>
#include <string>

namespace vardeen {

// Shows `text` and returns once the user has seen it: a modal message box
// without an owner window on Windows (caption "Vardeen", the error icon when
// `error`, else the information icon); standard output elsewhere.
void show_message(const std::string& text, bool error);

// Shows `text` like show_message and calls `on_ok` on a thread of its own
// once the user confirms it (the message box's OK, or Enter on a terminal).
// Returns at once. Where standard input is no terminal (and no message box
// exists), `on_ok` is never called.
void show_message_async(const std::string& text, std::function<void()> on_ok);

// Opens `url` in the system's default browser; returns without waiting for
// it. False when no browser could be started.
bool open_browser(const std::string& url);

// A window with a web view showing one address.
struct WebWindow {
  std::string title;
  std::string url;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  // Asked before the window closes; empty: it closes without asking.
  std::string close_question;
  std::string ok_text, cancel_text;
};

// Shows the window and runs its event loop on the calling thread until the
// user closes it. Throws Error (with the reason as its text) when there is
// no web view in this build or on this machine, or the window cannot be
// made.
void run_web_window(const WebWindow& window);

}  // namespace vardeen
