// Feeds bytes to the initrd reader as a whole initrd and to the entry walker
// as one archive. Whatever the reader finds is written again with the writer
// and read back, which must give the same files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "initrd.h"

namespace {

// Far below the production cap: enough for every seed and most mutations,
// small enough that thousands of runs per second stay within the fuzzer's
// memory limit.
constexpr uint64_t FUZZ_CAP = 64 << 20;

// The limit of every wanted file in the streamed walk: below what many
// seeds hold, so that both outcomes are reached.
constexpr uint64_t SMALL_FILE = 64;

const std::set<std::string> WANTED = {"scripts/casper", "scripts/casper-premount/ORDER", "a"};

volatile size_t sink;  // keeps the work from being optimised away

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  try {
    auto walk = vardeen::_entries(in, 0);
    while (auto e = walk.next()) {
      if (e->end > size + 3 || e->data.size() > size) abort();
      sink = sink + e->name.size() + e->data.size();
    }
  } catch (const vardeen::Error&) {
  }

  std::map<std::string, std::string> found;
  try {
    found = vardeen::read_files(in, WANTED, FUZZ_CAP);
  } catch (const vardeen::Error&) {
    return 0;
  }
  std::vector<vardeen::CpioFile> files;
  for (auto& [path, content] : found) {
    if (!WANTED.count(path)) abort();
    files.push_back({path, content, 0644});
  }
  if (vardeen::read_files(vardeen::build_cpio(files, 0), WANTED, FUZZ_CAP) != found) abort();

  // Fed in small pieces with small limits per file, the streamed walk must
  // find the same files where they fit and fail where one does not.
  vardeen::InitrdSource pieces = [&](uint64_t offset, char* out, size_t n) -> size_t {
    if (offset >= size) return 0;
    n = std::min<size_t>({n, size - size_t(offset), 7});
    std::memcpy(out, data + offset, n);
    return n;
  };
  std::map<std::string, uint64_t> limits;
  for (const auto& path : WANTED) limits[path] = SMALL_FILE;
  bool over = false;
  for (auto& [path, content] : found) over = over || content.size() > SMALL_FILE;
  try {
    if (vardeen::read_files(pieces, limits, FUZZ_CAP) != found || over) abort();
  } catch (const vardeen::Error&) {
    if (!over) abort();
  }
  return 0;
}
