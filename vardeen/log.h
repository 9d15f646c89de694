// The program's one logging function: each call writes a console line, a
// line of the log file and an event into the ring the web interface polls.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace vardeen {

// One event-log record.
struct Event {
  int64_t id;
  double t;  // seconds since the Unix epoch
  std::string src;
  std::string msg;
};
Json to_json(const Event& e);

// Opens the log file for appending, first renaming a file larger than
// max_bytes to path + ".1" (replacing an older one); a file that grows past
// max_bytes while the program runs is moved aside so before its next line.
// Throws Error when the file cannot be rotated or opened at the start.
void set_logfile(const std::filesystem::path& path, uint64_t max_bytes = 2097152);
// Closes the log file (tests, and the end of the process).
void close_logfile();
// The one logging function: a console line, a log file line and an event.
// The message is kept as one line of at most 1 KiB: control characters
// become "?" (a line break from a client's text would forge a line of its
// own) and a longer message is cut, ending in "…".
void log(std::string_view source, std::string_view msg);
// The events of the ring whose id is greater than last_id, oldest first.
std::vector<Event> events_since(int64_t last_id);

// The console line of a log call at the given local time (for tests):
// "[HH:MM:SS] SRC   message".
std::string format_log_line(const std::tm& local, std::string_view source, std::string_view msg);

}  // namespace vardeen
