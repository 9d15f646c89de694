// Helpers shared by the unit tests: scratch directories, files and child
// processes. Uses nothing of the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temp directory, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with the arguments (no shell), feeding `input` to its
// standard input, and waits for it.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "");

// Runs a shell command line through /bin/sh -c.
RunResult sh(const std::string& command);

// A TCP port that was free on every address a moment ago, outside the
// range the system picks source ports from where it can tell.
uint16_t free_tcp_port();

// True when `name` is found on PATH.
bool have_tool(const std::string& name);

// Polls `cond` every few milliseconds until it holds (true) or `limit` has
// passed (false). The limit is generous: it only ends a test that would
// otherwise hang.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// The bytes of a real x86 Linux kernel (the one in /boot, which the
// linux-image package of scripts/deps puts there), for detection fixtures.
std::string real_kernel();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace testing_support
