#include "log_throttle.h"

#include <algorithm>
#include <utility>

namespace vardeen {

namespace {

// The key of lines whose own key found the table full; no client address
// is empty.
const std::string SHARED_KEY = "*";

}  // namespace

LogThrottle::LogThrottle(LogBudget budget)
    : budget_{std::max(budget.interval, std::chrono::seconds(1)), std::max<size_t>(budget.burst, 1)} {}

std::optional<uint64_t> LogThrottle::note(TimePoint now, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= LOG_THROTTLE_KEYS_MAX) {
      // Keys whose interval is over and that owe no count are forgotten
      // without loss: they would start afresh anyway.
      std::erase_if(windows_, [&](const auto& kv) {
        const Window& w = kv.second;
        return w.held == 0 && (now < w.start || now - w.start >= budget_.interval);
      });
    }
    if (windows_.size() >= LOG_THROTTLE_KEYS_MAX) it = windows_.find(SHARED_KEY);
    if (it == windows_.end())
      it = windows_
               .emplace(windows_.size() >= LOG_THROTTLE_KEYS_MAX ? SHARED_KEY : key,
                        Window{now, 0, budget_.burst, false, 0})
               .first;
  }
  Window& w = it->second;
  const bool back = now < w.start;
  if (back || now - w.start >= budget_.interval) {
    const bool calm = back || !w.flood || now - w.start >= 2 * budget_.interval;
    w = Window{now, 0, calm ? budget_.burst : 1, false, w.held};
  }
  if (w.passed >= w.allowed) {
    w.flood = true;
    ++w.held;
    return std::nullopt;
  }
  ++w.passed;
  return std::exchange(w.held, 0);
}

std::optional<std::string> LogThrottle::line(TimePoint now, const std::string& text, const std::string& key) {
  if (auto held = note(now, key)) return with_count(text, *held);
  return std::nullopt;
}

std::string LogThrottle::with_count(const std::string& line, uint64_t held) {
  return held > 0 ? line + " (og " + std::to_string(held) + " lignende siden sidste linje)" : line;
}

}  // namespace vardeen
