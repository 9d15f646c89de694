#include "winservice.h"

#include <shlobj.h>

#include <system_error>
#include <thread>
#include <vector>

#include "errors.h"
#include "platform/win/wide.h"

namespace vardeen {

// ---- the service

ServiceHost::ServiceHost(std::function<void()> start, std::function<void()> stop, Report report)
    : start_(std::move(start)), stop_(std::move(stop)), report_(std::move(report)), status_{} {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_START_PENDING;
  status_.dwControlsAccepted = 0;
  status_.dwWin32ExitCode = 0;
  status_.dwServiceSpecificExitCode = 0;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = SERVICE_WAIT_HINT_MS;
}

void ServiceHost::set_state(DWORD state) {
  std::lock_guard lock(mu_);
  _set_state(state);
}

void ServiceHost::_set_state(DWORD state) {
  status_.dwCurrentState = state;
  status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  report_(status_);
}

SERVICE_STATUS ServiceHost::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ServiceHost::serve() {
  set_state(SERVICE_RUNNING);
  try {
    start_();
  } catch (...) {
    // The server's own failures are in its log, when it got as far as
    // opening one; the service manager learns that the run failed.
    std::lock_guard lock(mu_);
    status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = SERVICE_FAILED_CODE;
  }
  set_state(SERVICE_STOPPED);
}

DWORD ServiceHost::control(DWORD code) {
  if (code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_SHUTDOWN) return NO_ERROR;
  {
    // Only a running server is stopped: a second control, or one that
    // comes after the run has ended, changes nothing.
    std::lock_guard lock(mu_);
    if (status_.dwCurrentState != SERVICE_RUNNING) return NO_ERROR;
    _set_state(SERVICE_STOP_PENDING);
  }
  auto stop = [stop = stop_] {
    try {
      stop();
    } catch (...) {
    }
  };
  // The handler runs on the dispatcher's thread and must answer at once;
  // without a thread of its own the stop is made here.
  try {
    std::thread(stop).detach();
  } catch (...) {
    stop();
  }
  return NO_ERROR;
}

namespace {

// The dispatcher calls the service main function without any context: the
// one service of the process is found here.
std::wstring service_name;
ServiceHost* service_host = nullptr;
const LogFn* service_log = nullptr;
SERVICE_STATUS_HANDLE service_handle = nullptr;

DWORD WINAPI _handler(DWORD control, DWORD, LPVOID, LPVOID) { return service_host->control(control); }

void WINAPI _service_main(DWORD, LPWSTR*) {
  service_handle = register_service_handler(service_name.c_str(), _handler, nullptr);
  if (!service_handle) {
    // Nothing to report to, not even the end: the dispatcher would wait
    // for this service to stop for ever, so the process ends here, with
    // nothing of the server started.
    DWORD err = GetLastError();
    (*service_log)("APP", "kan ikke starte som tjeneste: RegisterServiceCtrlHandlerExW fejlede (kode " +
                              std::to_string(err) + "): " + system_message(err));
    ExitProcess(err);
  }
  service_host->serve();
}

}  // namespace

decltype(&RegisterServiceCtrlHandlerExW) register_service_handler = RegisterServiceCtrlHandlerExW;

bool run_service(const std::wstring& name, std::function<void()> start, std::function<void()> stop,
                 const LogFn& log) {
  ServiceHost host(std::move(start), std::move(stop), [](const SERVICE_STATUS& s) {
    SERVICE_STATUS copy = s;
    SetServiceStatus(service_handle, &copy);
  });
  service_name = name;
  service_host = &host;
  service_log = &log;
  SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), _service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD err = GetLastError();
    service_host = nullptr;
    service_log = nullptr;
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
    throw Error("kan ikke starte som tjeneste: StartServiceCtrlDispatcherW fejlede (kode " +
                std::to_string(err) + "): " + system_message(err));
  }
  service_host = nullptr;
  service_log = nullptr;
  return true;
}

// ---- administrator rights and the firewall rule

namespace {

std::string_view _trim(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

}  // namespace

bool is_admin() { return IsUserAnAdmin() != FALSE; }

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);  // cut short: try a larger buffer
  }
}

std::string oem_text(std::string_view bytes) { return decode_code_page(bytes, GetOEMCP()); }

bool contains_path(std::string_view text, std::string_view path) {
  if (path.empty()) return false;
  auto upper = [](std::string_view s) {
    std::wstring w = widen(s);
    CharUpperBuffW(w.data(), DWORD(w.size()));
    return w;
  };
  return upper(text).find(upper(path)) != std::wstring::npos;
}

void ensure_firewall(const LogFn& log, const FirewallSystem& system) {
  if (!system.packaged || !system.admin()) return;
  const std::string exe = system.executable();
  const std::string name = std::string("name=") + FIREWALL_RULE;
  const std::string program = system_program("netsh.exe");
  auto netsh = [&](std::vector<std::string> args) {
    Command cmd;
    cmd.program = program;
    cmd.args = {"advfirewall", "firewall"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.limit = NETSH_TIME_LIMIT;
    return system.run(cmd);
  };
  const ProcessResult shown = netsh({"show", "rule", name, "verbose"});
  if (!exe.empty() && contains_path(system.decode(shown.out), exe)) return;
  // A rule of this name for another path (the program was moved) goes.
  netsh({"delete", "rule", name});
  const ProcessResult added =
      netsh({"add", "rule", name, "dir=in", "action=allow", "program=" + exe, "enable=yes"});
  if (added.end == ProcessResult::End::exited && added.status == 0) {
    log("APP", "firewall-regel oprettet");
    return;
  }
  std::string output = added.end == ProcessResult::End::not_started ? added.error : system.decode(added.out);
  log("APP", "kunne ikke oprette firewall-regel: " + std::string(_trim(output)));
}

}  // namespace vardeen
