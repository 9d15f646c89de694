// PLACEHOLDER, not the Windows implementation: child processes, secrets at
// rest and the service host are written in their own units, which replace
// this file. Until then the Windows build links against these stand-ins,
// each of which refuses or does nothing.
#include "platform/win/pending_23.h"

#include <stdexcept>

#include "errors.h"
#include "platform/process.h"
#include "platform/secret.h"

namespace vardeen {

ProcessResult run_process(const Command&) {
  ProcessResult r;
  r.end = ProcessResult::End::not_started;
  r.error = "underprocesser er endnu ikke bygget til Windows";
  return r;
}

void raise_open_file_limit() noexcept {}

std::string protect_secret(std::string_view plain) { return std::string(plain); }
std::string unprotect_secret(std::string_view stored) { return std::string(stored); }

void run_service(const std::wstring&, const std::function<void()>&, const std::function<void()>&) {
  throw Error("tjenesten er endnu ikke bygget til Windows");
}

bool is_admin() { return false; }

void ensure_firewall(const std::function<void(const std::string&, const std::string&)>&) {}

}  // namespace vardeen
