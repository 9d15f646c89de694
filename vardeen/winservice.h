// The Windows service host, the administrator check and the firewall rule
// of the portable program. Windows builds only.
//
// The status record and the control handling live in ServiceHost and the
// firewall decisions in ensure_firewall with a FirewallSystem, so that
// tests drive them with a recording SetServiceStatus and a fake runner.
#pragma once

#ifndef _WIN32
#error "winservice is part of the Windows build only"
#endif

#include <windows.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace vardeen {

using LogFn = std::function<void(std::string_view source, std::string_view msg)>;

// The inbound rule that lets the portable program through the firewall.
inline constexpr const char* FIREWALL_RULE = "Vardeen (portabel)";
// The wait hint of every status report.
inline constexpr DWORD SERVICE_WAIT_HINT_MS = 5000;
// The service-specific exit code of a run that failed (the data directory
// in use, the HTTP port taken): the status the program started by hand
// ends with for the same reasons.
inline constexpr DWORD SERVICE_FAILED_CODE = 1;
// How long one netsh run may take.
inline constexpr std::chrono::seconds NETSH_TIME_LIMIT{30};

// The status record of one service run and the answers to its controls.
// `start` is the whole server run (blocks until it has stopped); `stop`
// makes it return and may be called from any thread. `report` hands each
// new record to the service control manager (SetServiceStatus).
class ServiceHost {
 public:
  using Report = std::function<void(const SERVICE_STATUS&)>;
  ServiceHost(std::function<void()> start, std::function<void()> stop, Report report);
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // The service main body once its handler is registered: running, the
  // server's run, then stopped, also when the run fails (by throwing); the
  // stopped record of a failed run carries ERROR_SERVICE_SPECIFIC_ERROR
  // with SERVICE_FAILED_CODE.
  void serve();
  // The control handler: a stop or shutdown control while running reports
  // stop pending and calls `stop` on a thread of its own (on the caller's
  // when no thread can be started), so the answer is at once; in any other
  // state it changes nothing. Every control, handled or not, is answered 0,
  // and nothing is thrown.
  DWORD control(DWORD code);
  // Writes the state into the record and reports it: stop and shutdown are
  // accepted while running, nothing in any other state.
  void set_state(DWORD state);
  // A copy of the record.
  SERVICE_STATUS status() const;

 private:
  void _set_state(DWORD state);  // with mu_ held
  const std::function<void()> start_;
  const std::function<void()> stop_;
  const Report report_;
  mutable std::mutex mu_;  // the record and its report, one writer at a time
  SERVICE_STATUS status_;
};

// What --service says, with exit status 2, when the program was not
// started by the service control manager (from a console, say).
inline constexpr const char* SERVICE_ONLY =
    "--service er kun til Windows' tjenestestyring; start programmet uden --service";

// Hosts the server as the service `name` through the service control
// dispatcher and returns true when it has stopped. Returns false, with
// nothing started, when the process was not started by the service control
// manager (a program started from a console); throws Error with the
// Windows error's text when the dispatcher fails otherwise. When the
// control handler cannot be registered the server is not started, `log`
// gets the reason under "APP" and the process ends with the Windows error
// as its exit code (the dispatcher would never return). One service per
// process.
bool run_service(const std::wstring& name, std::function<void()> start, std::function<void()> stop,
                 const LogFn& log);

// What the service registers its control handler with; the tests put a
// failing one here.
extern decltype(&RegisterServiceCtrlHandlerExW) register_service_handler;

// Whether the process runs with administrator rights (IsUserAnAdmin);
// false when the check itself fails.
bool is_admin();

// The full path of the running executable, UTF-8.
std::string executable_path();

// netsh output in the console's OEM code page, as UTF-8.
std::string oem_text(std::string_view bytes);

// Whether `path` occurs in `text`, letters compared without regard to case.
bool contains_path(std::string_view text, std::string_view path);

// What ensure_firewall asks of the machine; the real one unless a test says
// otherwise.
struct FirewallSystem {
  // Whether this is the portable packaged program (the installed service
  // gets its rule from the installer). Off unless the caller says so, so
  // that the service never makes a rule of its own by accident.
  bool packaged = false;
  std::function<bool()> admin = is_admin;
  std::function<std::string()> executable = executable_path;
  std::function<ProcessResult(const Command&)> run = run_process;
  std::function<std::string(std::string_view)> decode = oem_text;
};

// Lets the running executable through the firewall with the inbound rule
// FIREWALL_RULE, when it is the packaged program run by an administrator:
// nothing when the rule already names this executable's path; otherwise
// any rule of that name is deleted and a new one added, and the outcome is
// logged under "APP". netsh is started directly from the system directory
// (never found on the search path), every value one argument.
void ensure_firewall(const LogFn& log, const FirewallSystem& system = {});

}  // namespace vardeen
