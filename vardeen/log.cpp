#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include "errors.h"
#include "platform/fs.h"

namespace vardeen {

namespace {

constexpr size_t RING_CAPACITY = 400;

std::mutex _events_lock;
std::deque<Event> _events;
int64_t _seq = 0;
std::FILE* _logfile = nullptr;

}  // namespace

Json to_json(const Event& e) { return Json{{"id", e.id}, {"t", e.t}, {"src", e.src}, {"msg", e.msg}}; }

void set_logfile(const std::filesystem::path& p, uint64_t max_bytes) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) {
    auto size = std::filesystem::file_size(p, ec);
    if (!ec && size > max_bytes) {
      std::filesystem::path old = p;
      old += ".1";
      std::filesystem::rename(p, old, ec);
      if (ec) throw Error("kan ikke rotere " + p.string() + ": " + ec.message());
    }
  }
  std::FILE* f = std::fopen(p.c_str(), "ab");
  if (!f) throw Error("kan ikke åbne " + p.string() + ": " + std::generic_category().message(errno));
  std::lock_guard lock(_events_lock);
  if (_logfile) std::fclose(_logfile);
  _logfile = f;
}

void close_logfile() {
  std::lock_guard lock(_events_lock);
  if (_logfile) std::fclose(_logfile);
  _logfile = nullptr;
}

std::string format_log_line(const std::tm& tm, std::string_view source, std::string_view msg) {
  char clock[48];
  std::snprintf(clock, sizeof clock, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = clock;
  line += source;
  if (source.size() < 5) line.append(5 - source.size(), ' ');
  line += ' ';
  line += msg;
  return line;
}

void log(std::string_view source, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = format_log_line(tm, source, msg);
  double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  {
    std::lock_guard lock(_events_lock);
    ++_seq;
    if (_events.size() >= RING_CAPACITY) _events.pop_front();
    _events.push_back(Event{_seq, t, std::string(source), std::string(msg)});
    if (_logfile) {
      char date[48];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      std::string fline = date + line;
      fline += TEXT_EOL;
      // A full disk must not take a service down with it: the event ring and
      // the console still get the line.
      std::fwrite(fline.data(), 1, fline.size(), _logfile);
      std::fflush(_logfile);
    }
  }
  std::string cline = line + "\n";
  std::fwrite(cline.data(), 1, cline.size(), stdout);
  std::fflush(stdout);
}

std::vector<Event> events_since(int64_t last_id) {
  std::lock_guard lock(_events_lock);
  std::vector<Event> out;
  for (const auto& e : _events)
    if (e.id > last_id) out.push_back(e);
  return out;
}

}  // namespace vardeen
