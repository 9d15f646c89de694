// What the desktop mode shows the user besides its window (platform/
// webview.h): message boxes and the system's default browser.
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

}  // namespace vardeen
