// The process-wide request to quit: set by a console interrupt (Ctrl+C,
// SIGTERM) or by the user, awaited by whichever mode drives the program.
#pragma once

#include <functional>

namespace vardeen {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards) and starts a thread that turns them into
// request_quit(). On Windows the console's control events (Ctrl+C,
// Ctrl+Break, the console window closing, log-off, shut-down) do the same.
// Call once, first thing in main.
void install_quit_signals();

// Sets the quit request and calls the quit handler, if one is set.
void request_quit();
// The handler request_quit() calls (from the signal thread, or whichever
// thread asked). Replaces any earlier one, waiting until a call of the old
// one has finished; the handler must not call on_quit itself. When quit was
// requested already, the new handler is called at once, on this thread.
void on_quit(std::function<void()> handler);
// Waits until quit is requested or `also` answers true (checked every
// 200 ms).
void wait_for_quit(const std::function<bool()>& also);

}  // namespace vardeen
