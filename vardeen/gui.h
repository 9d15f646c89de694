// The desktop mode: the web interface in a window of its own, the server
// living as long as the window.
#pragma once

#include <string>

namespace vardeen {

class App;

inline constexpr const char* TITLE = "Vardeen";

enum class PortState { vardeen, other, nothing };

// Who answers HTTP on 127.0.0.1:port: a Vardeen server, another program,
// or nobody (refused, time-out, any other failure). Waits at most 2 s.
PortState running(int64_t port);

// Shows a message to the user (standard output where there is no message
// box).
void message(const std::string& text, bool error = false);

// The whole desktop mode; returns when the window is closed. Returns the
// process's exit status.
int run(App& app);

}  // namespace vardeen
