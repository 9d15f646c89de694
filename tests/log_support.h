// Reading the event ring in tests of units that log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace testing_support {

// The id of the newest event, 0 when there is none.
inline int64_t last_event_id() {
  auto all = vardeen::events_since(0);
  return all.empty() ? 0 : all.back().id;
}

// The messages logged under `source` after event `since`, in order.
inline std::vector<std::string> logged(std::string_view source, int64_t since) {
  std::vector<std::string> out;
  for (const auto& e : vardeen::events_since(since))
    if (e.src == source) out.push_back(e.msg);
  return out;
}

}  // namespace testing_support
