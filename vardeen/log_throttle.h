// Holds back log lines that anyone on the network can cause at will (one
// per packet or per connection), so that a flood of them cannot push every
// other event out of the ring the web interface shows; what was held back is
// counted on the next line that gets through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vardeen {

// How many lines of one kind get through in what time.
struct LogBudget {
  std::chrono::seconds interval;
  size_t burst;  // lines let through per interval
};

// Machines of one room switched on together (a class of some 30 to 60).
inline constexpr size_t ROOM_MACHINES = 64;
// Lines every machine of a booting room causes: each sends its requests
// twice, once from the boot ROM and once from iPXE, and each must keep its
// line, so a room fits in one interval.
inline constexpr LogBudget ROOM_LOG_BUDGET{std::chrono::seconds(60), 2 * ROOM_MACHINES};

// Most keys (client addresses) one throttle tells apart: past this, keys it
// has not seen share one budget, so memory stays bounded whatever the
// clients.
inline constexpr size_t LOG_THROTTLE_KEYS_MAX = 1024;

// One kind of log line, optionally told apart by a key such as the client's
// address. In each interval the first `burst` lines of a key get through and
// the rest are counted; the first line after the interval gets through with
// that count. An interval that had to hold lines back was a flood: until an
// interval passes without one, only one line per interval gets through, so
// a flood that goes on costs one line a minute, not a burst a minute. Safe
// to call from any thread.
class LogThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LogThrottle(LogBudget budget);

  // Counts one line of `key` at `now`. When it gets through: the number of
  // lines of `key` held back since the last one that got through. Nothing
  // when it is held back. A clock set back starts a fresh interval.
  std::optional<uint64_t> note(TimePoint now, const std::string& key = {});
  // `text` as it is to be logged at `now` (with_count), or nothing.
  std::optional<std::string> line(TimePoint now, const std::string& text, const std::string& key = {});
  // `line`, followed by " (og {held} lignende siden sidste linje)" when
  // lines were held back: the line names one client, the count all the
  // others.
  static std::string with_count(const std::string& line, uint64_t held);

 private:
  struct Window {
    TimePoint start;
    size_t passed = 0;   // lines let through since start
    size_t allowed = 0;  // lines this interval lets through
    bool flood = false;  // a line was held back since start
    uint64_t held = 0;   // held back since the last line let through
  };

  const LogBudget budget_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;  // under mu_
};

}  // namespace vardeen
