// PLACEHOLDER, not the Windows implementation: the service host and the
// firewall rule come with their own unit (winservice). Declared here only
// so the Windows build links until then; this file goes when that unit
// arrives.
#pragma once

#include <functional>
#include <string>

namespace vardeen {

// Hosts the server as the Windows service `name`. Placeholder: throws.
void run_service(const std::wstring& name, const std::function<void()>& start,
                 const std::function<void()>& stop);
// Placeholder: false.
bool is_admin();
// Placeholder: does nothing.
void ensure_firewall(const std::function<void(const std::string&, const std::string&)>& log);

}  // namespace vardeen
