#include "log.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <thread>

#include "log_throttle.h"
#include "support.h"
#include "text.h"

using namespace vardeen;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Log, LineFormat) {
  std::tm tm{};
  tm.tm_hour = 9;
  tm.tm_min = 15;
  tm.tm_sec = 2;
  // The tag is padded to five characters and followed by one space, so APP gets three spaces and
  // TFTP two; a longer tag is kept whole.
  EXPECT_EQ(format_log_line(tm, "APP", "genstarter DHCP og TFTP"),
            "[09:15:02] APP   genstarter DHCP og TFTP");
  EXPECT_EQ(format_log_line(tm, "TFTP", "x"), "[09:15:02] TFTP  x");
  EXPECT_EQ(format_log_line(tm, "LONGTAG", "x"), "[09:15:02] LONGTAG x");
}

TEST(Log, RingKeepsTheLast400) {
  auto before = events_since(0);
  int64_t base = before.empty() ? 0 : before.back().id;
  // One event more than the ring holds, so exactly the oldest of these must fall out.
  for (int i = 0; i < 401; ++i) log("APP", "event " + std::to_string(i));
  auto all = events_since(0);
  ASSERT_EQ(all.size(), 400u);
  // The loop's ids run from base + 1 to base + 401; with 400 places, base + 1 is gone.
  EXPECT_EQ(all.front().id, base + 2);
  EXPECT_EQ(all.back().id, base + 401);
  EXPECT_EQ(all.back().msg, "event 400");
  EXPECT_TRUE(events_since(all.back().id).empty());
  // The bound is exclusive: base + 399 leaves 400 and 401, and since event i has id base + 1 + i,
  // the first is "event 399".
  auto tail = events_since(base + 399);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(to_json(tail[0]).dump(),
            Json({{"id", base + 400}, {"t", tail[0].t}, {"src", "APP"}, {"msg", "event 399"}}).dump());
}

TEST(Log, FileLinesAndRotationBoundary) {
  // A file of exactly 2 MiB is kept and appended to; one byte more moves it to .1.
  for (uint64_t size : {2097152ull, 2097153ull}) {
    SCOPED_TRACE(size);
    TempDir d;
    auto path = d / "vardeen.log";
    write_file(path, std::string(size, 'x'));
    set_logfile(path);
    log("APP", "æ første linje");
    close_logfile();
    bool rotated = size > 2097152;
    EXPECT_EQ(std::filesystem::exists(d / "vardeen.log.1"), rotated);
    std::string text = read_file(path);
    if (rotated) {
      EXPECT_EQ(std::filesystem::file_size(d / "vardeen.log.1"), size);
    } else {
      ASSERT_GT(text.size(), size);
      text = text.substr(size);
    }
    // "YYYY-MM-DD [HH:MM:SS] APP   æ første linje\n"
    ASSERT_EQ(text.size(), 11 + 11 + 6 + std::string("æ første linje").size() + 1) << text;
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text.substr(10, 2), " [");
    EXPECT_EQ(text.substr(20, 2), "] ");
    EXPECT_EQ(text.substr(22), "APP   æ første linje\n");
  }
}

// A client's text becomes part of messages: it can neither break a line
// nor make one line as long as it likes.
TEST(Log, MessagesStayOneBoundedLine) {
  // Newline, carriage return, escape and DEL each become one question mark.
  const std::string forged = "x\n2026-01-01 [13:00:00] APP   falsk\r\x1b[2J\x7f";
  log("HTTP", forged);
  EXPECT_EQ(events_since(0).back().msg, "x?2026-01-01 [13:00:00] APP   falsk??[2J?");
  log("HTTP", std::string(5000, 'a'));
  EXPECT_EQ(events_since(0).back().msg, std::string(1024, 'a') + "…");
  log("HTTP", "æ – →");
  EXPECT_EQ(events_since(0).back().msg, "æ – →") << "text beyond ASCII is no control character";
}

// The cut of a long message falls between characters, whatever their width
// and wherever the limit lands inside one.
TEST(Log, LongMessageIsCutBetweenCharacters) {
  struct Row {
    std::string head;      // bytes before the character at the limit
    std::string wide;      // the character that straddles (or ends at) the limit
    std::string expected;  // what is kept before "…"
  };
  const std::string a1023(1023, 'a'), a1022(1022, 'a'), a1021(1021, 'a');
  const Row rows[] = {
      {a1023, "æ", a1023},                 // 2 bytes, 1 inside
      {a1022, "æ", a1022 + "æ"},           // 2 bytes, ends on the limit
      {a1023, "–", a1023},                 // 3 bytes, 1 inside
      {a1022, "–", a1022},                 // 3 bytes, 2 inside
      {a1021, "–", a1021 + "–"},           // 3 bytes, ends on the limit
      {a1021, "\xF0\x9F\x92\xBE", a1021},  // 4 bytes, 3 inside
      {a1023, "\xF0\x9F\x92\xBE", a1023},  // 4 bytes, 1 inside
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.head.size());
    SCOPED_TRACE(row.wide.size());
    log("HTTP", row.head + row.wide + std::string(100, 'z'));
    const std::string msg = events_since(0).back().msg;
    EXPECT_EQ(msg, row.expected + "…");
    EXPECT_TRUE(utf8_valid(msg));
  }
}

// A file that grows past its limit while the program runs is moved aside
// before its next line.
TEST(Log, FileIsRotatedWhileRunning) {
  TempDir d;
  auto path = d / "vardeen.log";
  set_logfile(path, 100);
  log("APP", "første");              // 39 bytes
  log("APP", std::string(70, 'b'));  // past 100 after this one
  // The second line itself crosses 100 bytes, yet the move waits for the next log().
  EXPECT_FALSE(std::filesystem::exists(d / "vardeen.log.1"));
  log("APP", "tredje");
  close_logfile();
  ASSERT_TRUE(std::filesystem::exists(d / "vardeen.log.1"));
  EXPECT_NE(read_file(d / "vardeen.log.1").find(std::string(70, 'b')), std::string::npos);
  std::string fresh = read_file(path);
  EXPECT_NE(fresh.find("tredje"), std::string::npos);
  EXPECT_EQ(fresh.find("første"), std::string::npos);
}

TEST(Log, ConcurrentLoggingKeepsIdsUniqueAndFileInOrder) {
  TempDir d;
  set_logfile(d / "vardeen.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log("T" + std::to_string(t), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  close_logfile();
  auto events = events_since(0);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].id, events[i - 1].id + 1);
  // The file holds the same lines as the ring, in the order of their ids.
  std::vector<std::string> expected;
  for (const auto& e : events)
    if (e.src.size() == 2 && e.src[0] == 'T')
      expected.push_back(e.src + "    " + e.msg);  // tag padded to 5, then a space
  // All 4 × 50 events fit among the ring's 400, so none was dropped.
  ASSERT_EQ(expected.size(), 200u);
  std::istringstream lines(read_file(d / "vardeen.log"));
  std::vector<std::string> written;
  // Cuts the 22 bytes of date and time, which the ring's side of the comparison lacks.
  for (std::string line; std::getline(lines, line);) written.push_back(line.substr(22));
  EXPECT_EQ(written, expected);
}

namespace {

using Seconds = std::chrono::seconds;
const LogThrottle::TimePoint T0{Seconds(1'000'000)};
constexpr std::optional<uint64_t> HELD = std::nullopt;

struct Note {
  int at;  // seconds after T0
  std::string key;
};

}  // namespace

// Each row: lines noted in order, and for each whether it got through (with
// the count of those held back before it) or was held back.
TEST(LogThrottle, LinesPerIntervalAndCounts) {
  struct Row {
    const char* what;
    LogBudget budget;
    std::vector<Note> notes;
    std::vector<std::optional<uint64_t>> want;
  };
  const LogBudget two{Seconds(60), 2};
  const LogBudget one{Seconds(60), 1};
  const Row rows[] = {
      {"the burst gets through, the rest is counted on the next line after the interval",
       two,
       {{0, ""}, {1, ""}, {2, ""}, {59, ""}, {60, ""}},
       {0, 0, HELD, HELD, 2}},
      {"a flood that goes on gets one line an interval, the burst comes back after a calm interval",
       two,
       {{0, ""}, {0, ""}, {0, ""}, {60, ""}, {61, ""}, {120, ""}, {240, ""}, {240, ""}, {240, ""}},
       {0, 0, HELD, 1, HELD, 1, 0, 0, HELD}},
      {"a burst of lines that were not held back leaves the next interval its burst",
       two,
       {{0, ""}, {0, ""}, {60, ""}, {60, ""}},
       {0, 0, 0, 0}},
      {"keys have budgets of their own",
       one,
       {{0, "a"}, {0, "a"}, {0, "b"}, {60, "a"}, {60, "b"}},
       {0, HELD, 0, 1, 0}},
      {"a clock set back starts afresh, the count kept",
       one,
       {{100, ""}, {100, ""}, {40, ""}, {40, ""}},
       {0, HELD, 1, HELD}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogThrottle t(row.budget);
    std::vector<std::optional<uint64_t>> got;
    for (const Note& n : row.notes) got.push_back(t.note(T0 + Seconds(n.at), n.key));
    EXPECT_EQ(got, row.want);
  }
}

TEST(LogThrottle, LineSaysHowManyOthersWereHeldBack) {
  LogThrottle t({Seconds(60), 1});
  EXPECT_EQ(t.line(T0, "02:00:00:00:00:01 (BIOS) → undionly.kpxe"),
            "02:00:00:00:00:01 (BIOS) → undionly.kpxe");
  EXPECT_EQ(t.line(T0, "02:00:00:00:00:02 (BIOS) → undionly.kpxe"), std::nullopt);
  EXPECT_EQ(t.line(T0, "02:00:00:00:00:03 (BIOS) → undionly.kpxe"), std::nullopt);
  EXPECT_EQ(t.line(T0 + Seconds(60), "02:00:00:00:00:04 (BIOS) → undionly.kpxe"),
            "02:00:00:00:00:04 (BIOS) → undionly.kpxe (og 2 lignende siden sidste linje)");
}

// Made-up keys, more than the throttle tells apart: past the bound they
// share one budget instead of growing the table, and keys whose interval
// is over and that owe no count make room again.
TEST(LogThrottle, KeysBeyondTheBoundShareOneBudget) {
  LogThrottle t({Seconds(60), 1});
  size_t passed = 0;
  for (size_t i = 0; i < LOG_THROTTLE_KEYS_MAX + 50; ++i)
    passed += t.note(T0, "10.0." + std::to_string(i)).has_value();
  EXPECT_EQ(passed, LOG_THROTTLE_KEYS_MAX + 1);
  EXPECT_EQ(t.note(T0 + Seconds(60), "10.1.0.1"), std::optional<uint64_t>(0));
  EXPECT_EQ(t.note(T0 + Seconds(60), "10.1.0.1"), HELD);
}
