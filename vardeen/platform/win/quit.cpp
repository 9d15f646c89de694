#include "platform/quit.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace vardeen {

namespace {

// How long a closing console, a log-off or a shut-down leaves the program
// to stop its services: the system ends the process once the handler has
// returned.
constexpr auto CLOSE_GRACE = std::chrono::seconds(4);

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request_quit();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_quit();
      std::this_thread::sleep_for(CLOSE_GRACE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void install_quit_signals() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

}  // namespace vardeen
