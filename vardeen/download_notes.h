// The download notes of the image route: when each client last asked for a
// piece of each image, so that a download made of many range requests is
// logged once. The same notes keep a client that asks again and again for
// an image that is gone from filling the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vardeen {

// A client whose requests for an image come at most this far apart is taken
// to be in one download, logged once.
inline constexpr int64_t NOTE_WINDOW_SECONDS = 120;
// Most (client, image) pairs the notes hold. A room of clients times the
// stored images stays far below it; when it is reached, notes older than
// the window are dropped first (they would log again anyway), and if all
// are recent the notes start afresh (a download in progress may then be
// logged once more).
inline constexpr size_t MAX_DOWNLOAD_NOTES = 65536;

// Most (client, name) pairs remembered for requests of images that are not
// stored: a room of clients whose menus outlived a few deleted images stays
// far below it, and a client that makes up names logs one line per name
// either way, so these notes cost at most this many short names.
inline constexpr size_t MAX_GONE_IMAGE_NOTES = 4096;

// The wall-clock time in whole seconds since the Unix epoch.
inline int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Safe to call from any thread.
class DownloadNotes {
 public:
  // Holds at most `budget` (client, name) pairs.
  explicit DownloadNotes(size_t budget = MAX_DOWNLOAD_NOTES) : budget_(budget) {}

  // Stores `now` as the time of (client, name); true when the client's
  // previous request for the image lies more than the window before it (or
  // there was none), so a new download is to be logged.
  bool note(const std::string& client, const std::string& name, int64_t now) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(client, name);
    auto it = seen_.find(key);
    int64_t last = it == seen_.end() ? 0 : it->second;
    if (it == seen_.end() && seen_.size() >= budget_) make_room(now);
    seen_[key] = now;
    return now - last > NOTE_WINDOW_SECONDS;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  void make_room(int64_t now) {
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > NOTE_WINDOW_SECONDS; });
    if (seen_.size() >= budget_) seen_.clear();
  }

  const size_t budget_;
  mutable std::mutex mu_;  // held for one test and store, nothing else
  std::map<std::pair<std::string, std::string>, int64_t> seen_;
};

}  // namespace vardeen
