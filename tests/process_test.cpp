// Child processes: captured output and exit status, environment and
// standard input handed over as data, input the child never reads, the cap
// on captured output, refused commands, and the time limit ending a child that
// hangs (also one whose own child keeps the output open).
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support.h"

using vardeen::Command;
using vardeen::MAX_CAPTURE;
using vardeen::ProcessResult;
using vardeen::run_process;
using namespace std::chrono_literals;

namespace {

using End = ProcessResult::End;

Command sh(const std::string& script) {
  Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", script};
  cmd.limit = 60s;  // only ends a test that would otherwise hang
  return cmd;
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  struct Row {
    std::string script;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"printf 'ud\\n'; printf 'fejl\\n' >&2; exit 3", 3, "ud\n", "fejl\n"},
      {"exit 0", 0, "", ""},
      {"printf 'æøå –'", 0, "æøå –", ""},
      {"printf '\\377\\000x'", 0, std::string("\xff\0x", 3), ""},
      {"kill -TERM $$", 128 + 15, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    ProcessResult r = run_process(sh(row.script));
    EXPECT_EQ(r.end, End::exited);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST(Process, EnvironmentIsLaidOverOursAndInputIsFed) {
  setenv("VARDEEN_PROCESS_TEST_KEEP", "arvet", 1);
  setenv("VARDEEN_PROCESS_TEST_OVER", "gammel", 1);
  Command cmd = sh(
      "printf '%s|%s|%s|' \"$VARDEEN_PROCESS_TEST_KEEP\" \"$VARDEEN_PROCESS_TEST_OVER\" \"$NEW_ONE\"; cat");
  cmd.env = {{"VARDEEN_PROCESS_TEST_OVER", "ny"}, {"NEW_ONE", "a b'\"$(false);c"}};
  cmd.input = "første linje\nanden\n";
  ProcessResult r = run_process(cmd);
  unsetenv("VARDEEN_PROCESS_TEST_KEEP");
  unsetenv("VARDEEN_PROCESS_TEST_OVER");
  EXPECT_EQ(r.end, End::exited);
  EXPECT_EQ(r.out, "arvet|ny|a b'\"$(false);c|første linje\nanden\n");
}

TEST(Process, LargeInputAndOutputFlowWithoutDeadlock) {
  // More than any pipe buffer in both directions at once.
  std::string input;
  for (int i = 0; input.size() < 600000; ++i) input += std::to_string(i) + "\n";
  Command cmd = sh("cat");
  cmd.input = input;
  ProcessResult r = run_process(cmd);
  EXPECT_EQ(r.end, End::exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, input);
}

TEST(Process, InputTheChildNeverReadsDoesNotEndUs) {
  // The child is gone before the input is written: the write meets a pipe
  // without a reader, which must not raise SIGPIPE in this process.
  Command cmd = sh("exec 0<&-; exit 4");
  cmd.input = std::string(1 << 20, 'x');
  // As a program that never touched SIGPIPE has it, whatever this test
  // inherited.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  ProcessResult r = run_process(cmd);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.end, End::exited);
  EXPECT_EQ(r.status, 4);
}

TEST(Process, OutputIsCappedWhileTheChildRunsToItsEnd) {
  ProcessResult r = run_process(sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 5"));
  EXPECT_EQ(r.end, End::exited);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out.size(), MAX_CAPTURE);
  EXPECT_EQ(r.err.size(), MAX_CAPTURE);
}

TEST(Process, CommandsThatCannotStart) {
  struct Row {
    const char* what;
    Command cmd;
  };
  std::vector<Row> rows = {
      {"missing program", {"/nonexistent/vardeen-no-such-program", {}, {}, "", 5s}},
      {"missing on the search path", {"vardeen-no-such-program", {}, {}, "", 5s}},
      {"empty program", {"", {}, {}, "", 5s}},
      {"NUL in an argument", {"true", {std::string("a\0b", 3)}, {}, "", 5s}},
      {"NUL in a value", {"true", {}, {{"X", std::string("a\0b", 3)}}, "", 5s}},
      {"= in a name", {"true", {}, {{"X=Y", "1"}}, "", 5s}},
      {"empty name", {"true", {}, {{"", "1"}}, "", 5s}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ProcessResult r = run_process(row.cmd);
    EXPECT_EQ(r.end, End::not_started);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(Process, TimeLimitKillsAHangingChild) {
  struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::string out;  // what it wrote before it was ended
  };
  const std::vector<Row> rows = {
      {"the child itself", "sleep", {"60"}, ""},
      // The shell's own child holds the output pipes open after the shell
      // is gone.
      {"a grandchild holding the output", "sh", {"-c", "printf vorher; sleep 60; echo"}, "vorher"},
      // Nothing left to read, the child still runs.
      {"outputs closed early", "sh", {"-c", "exec >/dev/null 2>&1 </dev/null; sleep 60"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Command cmd;
    cmd.program = row.program;
    cmd.args = row.args;
    cmd.limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_process(cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.end, End::timed_out);
    // A bound far above the limit, far below the child's own 60 s.
    EXPECT_LT(took, 30s);
    EXPECT_EQ(r.out, row.out);
  }
}

TEST(Process, TimeLimitEndsWhatTheChildStarted) {
  Command cmd = sh("sleep 600 & echo $!; wait");
  cmd.limit = 1s;
  ProcessResult r = run_process(cmd);
  EXPECT_EQ(r.end, End::timed_out);
  const pid_t grandchild = std::stoi(r.out);
  // Killed with its parent's process group: gone once reaped, a zombie
  // until then.
  auto ended = [&] {
    if (::kill(grandchild, 0) != 0 && errno == ESRCH) return true;
    std::string stat = testing_support::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
  };
  EXPECT_TRUE(testing_support::eventually(ended));
}

}  // namespace
