// The desktop mode: the web interface in a window of its own, the server
// living as long as the window.
#pragma once

#include <cstdint>
#include <string>

namespace vardeen {

class App;

inline constexpr const char* TITLE = "Vardeen";
// The window's size at start and the least it can be made, in pixels.
inline constexpr int WINDOW_WIDTH = 1180;
inline constexpr int WINDOW_HEIGHT = 840;
inline constexpr int WINDOW_MIN_WIDTH = 760;
inline constexpr int WINDOW_MIN_HEIGHT = 560;

enum class PortState { vardeen, other, nothing };

// Who answers HTTP on 127.0.0.1:port: a Vardeen server, another program,
// or nobody (refused, time-out, any other failure). Waits at most 2 s.
PortState running(int64_t port);

// Shows a message to the user (standard output where there is no message
// box).
void message(const std::string& text, bool error = false);

// The whole desktop mode, on the main thread: starts the server on a thread
// of its own unless one answers on the port already, shows the web
// interface in a window (in the system's browser when no window can be
// shown) and, when it started the server, stops it once the window is
// closed. Returns the process's exit status.
int run(App& app);

// The desktop mode when another process holds the data directory: opens the
// window on the Vardeen server that answers on `port` (that process's,
// typically the service) and answers 0 once it is closed; when none answers
// there, shows `refusal` as an error message and answers 1. Starts no
// server.
int attach(int64_t port, const std::string& refusal);

}  // namespace vardeen
