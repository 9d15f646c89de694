// Opens one image the way the server does (both readers, the larger tree
// kept) and reports how long that took and what the tree costs in memory.
// Used by bench/open_image.sh; prints "key value" lines.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  size_t before = mallinfo2().uordblks;
  auto t0 = std::chrono::steady_clock::now();
  auto img = std::make_unique<vardeen::IsoImage>(argv[1]);
  auto t1 = std::chrono::steady_clock::now();
  size_t after = mallinfo2().uordblks;

  size_t entries = 0, name_bytes = 0;
  std::vector<const vardeen::Entry*> stack{img->root.get()};
  while (!stack.empty()) {
    const vardeen::Entry* e = stack.back();
    stack.pop_back();
    for (size_t i = 0; i < e->child_count(); ++i) {
      const vardeen::Entry& c = e->child_at(i);
      ++entries;
      name_bytes += c.name.size();
      stack.push_back(&c);
    }
  }
  double secs = std::chrono::duration<double>(t1 - t0).count();
  double heap = double(after - before);
  std::printf("fs %s\n", img->fs.c_str());
  std::printf("entries %zu\n", entries);
  std::printf("open_seconds %.4f\n", secs);
  std::printf("tree_bytes %.0f\n", heap);
  std::printf("name_bytes %zu\n", name_bytes);
  std::printf("bytes_per_entry_beyond_name %.1f\n", entries ? (heap - double(name_bytes)) / double(entries) : 0.0);
  return 0;
}
