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
#include "text.h"

namespace vardeen {

namespace {

constexpr size_t RING_CAPACITY = 400;
// Longest message kept; what a client sends (a query value, a file name)
// must not fill the disk through the log one request at a time.
constexpr size_t MAX_MESSAGE_BYTES = 1024;

std::mutex _events_lock;
std::deque<Event> _events;
int64_t _seq = 0;
std::FILE* _logfile = nullptr;
std::filesystem::path _logpath;
uint64_t _log_max = 0;
uint64_t _log_size = 0;

// Moves a log file grown past its limit aside as "{name}.1" (replacing the
// one before) and starts a fresh one. Lock held by the caller.
void rotate_locked() {
  std::fclose(_logfile);
  _logfile = nullptr;
  std::error_code ec;
  std::filesystem::path old = _logpath;
  old += ".1";
  std::filesystem::rename(_logpath, old, ec);
  _logfile = fopen_path(_logpath, ec ? "ab" : "wb");
  _log_size = 0;
}

// The message as one line of bounded length: control characters (a line
// break sent by a client would forge a line of its own) become "?".
std::string one_line(std::string_view msg) {
  // Cut between characters: half a character at the end would leave the
  // log file and the events with invalid UTF-8.
  size_t cut = 0;
  while (cut < msg.size()) {
    size_t next = cut;
    next_code_point(msg, next);
    if (next > MAX_MESSAGE_BYTES) break;
    cut = next;
  }
  std::string out(msg.substr(0, cut));
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (msg.size() > MAX_MESSAGE_BYTES) out += "…";
  return out;
}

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
  std::FILE* f = fopen_path(p, "ab");
  if (!f) throw Error("kan ikke åbne " + p.string() + ": " + std::generic_category().message(errno));
  std::error_code size_ec;
  auto size = std::filesystem::file_size(p, size_ec);
  std::lock_guard lock(_events_lock);
  if (_logfile) std::fclose(_logfile);
  _logfile = f;
  _logpath = p;
  _log_max = max_bytes;
  _log_size = size_ec ? 0 : size;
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

void log(std::string_view source, std::string_view raw) {
  std::string msg = one_line(raw);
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
    _events.push_back(Event{_seq, t, std::string(source), msg});
    if (_logfile) {
      // Rotated while running too, as at the start: a file grown larger
      // than its limit is moved aside before the next line, so a server
      // that runs for months keeps about twice the limit on the disk.
      if (_log_max > 0 && _log_size > _log_max) rotate_locked();
    }
    if (_logfile) {
      char date[48];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      std::string fline = date + line;
      fline += TEXT_EOL;
      // A full disk must not take a service down with it: the event ring and
      // the console still get the line.
      std::fwrite(fline.data(), 1, fline.size(), _logfile);
      std::fflush(_logfile);
      _log_size += fline.size();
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
