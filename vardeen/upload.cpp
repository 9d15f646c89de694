#include "upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "errors.h"
#include "http_server.h"
#include "image.h"
#include "library_services.h"
#include "log.h"
#include "platform/file.h"
#include "text.h"

namespace vardeen {

namespace {

constexpr uint64_t MB = 1048576;

std::mutex free_space_mu;
std::function<uint64_t(const std::filesystem::path&)> free_space_hook;
std::mutex after_store_mu;
std::function<void(const std::string&)> after_store_hook;

// The image names being uploaded right now. A second upload of a name that
// is in progress is refused, so two uploads never write one part file. Names
// are compared without regard to letter case: on a file system that ignores
// it (Windows), "A.iso" and "a.iso" share one part file and one image.
class UploadsInProgress {
 public:
  bool claim(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.insert(ascii_lower(name)).second;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.erase(ascii_lower(name));
  }
  bool held(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.contains(ascii_lower(name));
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

UploadsInProgress in_progress;

// The bytes still to come of the uploads in flight. Each upload checks the
// free space against what the others will still write, not against the
// disk alone: five uploads that each fit alone must not fill it together.
class DiskReservations {
 public:
  // Reserves `length` bytes when the free space of `dir`, less DISK_RESERVE
  // and the bytes still to come of the others, holds them. The test and the
  // reservation are one step, so two uploads never both take the same room;
  // the disk is asked before (a slow disk must not hold up the writers that
  // give their shares back). Throws what free_space throws.
  bool reserve(const std::filesystem::path& dir, uint64_t length) {
    uint64_t free = free_space(dir);
    std::lock_guard lock(mu_);
    if (free < DISK_RESERVE || free - DISK_RESERVE < pending_ || length > free - DISK_RESERVE - pending_)
      return false;
    pending_ += length;
    return true;
  }
  // `n` reserved bytes have reached the disk (or will never come).
  void release(uint64_t n) {
    std::lock_guard lock(mu_);
    pending_ -= std::min(n, pending_);
  }

 private:
  std::mutex mu_;
  uint64_t pending_ = 0;
};

DiskReservations reservations;

// One upload's reservation: what it has not written yet, given back as it
// is written and all of it when the upload ends, however it ends. written()
// is called by the part writer's thread only, which has ended before the
// reservation goes away.
class Reservation {
 public:
  explicit Reservation(uint64_t length) : left_(length) {}
  ~Reservation() { reservations.release(left_); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  void written(uint64_t n) {
    n = std::min(n, left_);
    left_ -= n;
    reservations.release(n);
  }

 private:
  uint64_t left_;
};

// Holds a name of UploadsInProgress until released, at the latest when it
// goes away.
struct Claim {
  const std::string& name;
  bool held = true;
  void release() {
    if (held) in_progress.release(name);
    held = false;
  }
  ~Claim() { release(); }
};

// Pieces of the body on their way from the connection to the disk. The
// connection thread fills one while the writer thread writes the others,
// so neither the network nor the disk waits for the other; the count
// bounds an upload's memory.
constexpr size_t PIECES_IN_FLIGHT = 4;
// Written bytes are handed to the disk in steps of this size while the
// upload goes on, so little is left to write when it ends.
constexpr uint64_t WRITEBACK_STEP = 8 * MB;

// Writes the pieces handed to it on a thread of its own, in order, and
// brings them to the disk at the end. A failure on that thread is kept and
// ends the stream; nothing leaves the thread.
class PartWriter {
 public:
  PartWriter(const std::filesystem::path& part, Reservation& reservation)
      : out_(part), reservation_(reservation) {
    for (size_t i = 0; i < PIECES_IN_FLIGHT; ++i) free_.push_back(std::make_unique<char[]>(CHUNK));
    thread_ = std::thread([this] { run(); });
  }
  // Stops the writer (what is queued may still be written) and waits for it.
  ~PartWriter() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // An empty piece of CHUNK bytes, once the writer has one free; nullptr
  // after a write failed.
  std::unique_ptr<char[]> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || failed_; });
    if (failed_) return nullptr;
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  // Queues the first n bytes of a piece from take().
  void put(std::unique_ptr<char[]> piece, size_t n) {
    {
      std::lock_guard lock(mu_);
      full_.push_back({std::move(piece), n});
    }
    cv_.notify_all();
  }
  // Waits until every queued piece is written and on the disk; false when
  // any write, the sync or the close failed.
  bool finish() {
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return !failed_;
  }

 private:
  struct Full {
    std::unique_ptr<char[]> data;
    size_t size;
  };

  void run() noexcept {
    uint64_t written = 0, handed = 0;
    try {
      for (;;) {
        Full piece;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !full_.empty() || finishing_ || closing_; });
          if (full_.empty() || closing_) break;
          piece = std::move(full_.front());
          full_.pop_front();
        }
        out_.write(piece.data.get(), piece.size);
        reservation_.written(piece.size);
        written += piece.size;
        if (written - handed >= WRITEBACK_STEP) {
          out_.start_writeback(handed, written - handed);
          handed = written;
        }
        {
          std::lock_guard lock(mu_);
          free_.push_back(std::move(piece.data));
        }
        cv_.notify_all();
      }
      bool finishing;
      {
        std::lock_guard lock(mu_);
        finishing = finishing_ && !closing_;
      }
      if (finishing) {
        out_.sync();
        out_.close();
      }
      return;
    } catch (...) {
    }
    std::lock_guard lock(mu_);
    failed_ = true;
    cv_.notify_all();
  }

  OutputFile out_;
  Reservation& reservation_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::deque<Full> full_;
  bool finishing_ = false;
  bool closing_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// Copies `length` body bytes into `part` in pieces of at most CHUNK bytes
// and brings them to the disk. False when fewer arrived (the client went
// away) or the file could not be written; the part file may then hold a
// piece of the body. Throws what reading the body throws (a broken
// connection).
bool receive(Handler& h, const std::filesystem::path& part, uint64_t length, Reservation& reservation) {
  std::optional<PartWriter> started;
  try {
    started.emplace(part, reservation);
  } catch (const std::exception&) {
    return false;  // the part file cannot be created, or no thread started
  }
  PartWriter& writer = *started;
  for (uint64_t left = length; left > 0;) {
    auto buf = writer.take();
    if (!buf) return false;
    size_t want = size_t(std::min<uint64_t>(CHUNK, left));
    size_t got = 0;
    // Fill the piece before writing it: the network hands over a few
    // kilobytes at a time, the disk wants large writes.
    while (got < want) {
      size_t n = h.read_body(buf.get() + got, want - got);
      if (n == 0) break;
      got += n;
    }
    if (got > 0) writer.put(std::move(buf), got);
    left -= got;
    if (got < want) return false;
  }
  return writer.finish();
}

}  // namespace

uint64_t free_space(const std::filesystem::path& dir) {
  {
    std::lock_guard lock(free_space_mu);
    if (free_space_hook) return free_space_hook(dir);
  }
  std::error_code ec;
  auto info = std::filesystem::space(dir, ec);
  if (ec) throw IoError("kan ikke læse den ledige plads: " + ec.message());
  return info.available;
}

void _set_free_space_hook(std::function<uint64_t(const std::filesystem::path&)> hook) {
  std::lock_guard lock(free_space_mu);
  free_space_hook = std::move(hook);
}

void _set_after_store_hook(std::function<void(const std::string& name)> hook) {
  std::lock_guard lock(after_store_mu);
  after_store_hook = std::move(hook);
}

void upload(Handler& h, App& app) {
  auto it = h.query.find("name");
  auto name = safe_name(it == h.query.end() ? std::string_view() : std::string_view(it->second));
  // The layer has refused every Content-Length that is not a whole number;
  // a body without one (chunked) has no length to check against the disk.
  int64_t length = h.content_length();
  auto refuse = [&h](int status, const std::string& error) {
    h.close_connection = true;
    h._json(Json{{"error", error}}, status);
  };
  if (!name || length < 0) return refuse(400, "Ugyldigt filnavn eller manglende længde");
  auto& lib = app.library();
  auto overwrite = h.query.find("overwrite");
  bool may_replace = overwrite != h.query.end() && overwrite->second == "1";
  if (lib.path(*name) && !may_replace) return refuse(409, *name + " findes allerede");
  if (!reservations.reserve(app.cfg.images_dir, uint64_t(length)))
    return refuse(507, "Der er ikke plads nok på disken");
  Reservation reservation{uint64_t(length)};
  if (!in_progress.claim(*name)) return refuse(409, *name + " uploades allerede");
  Claim claim{*name};
  // An upload of the name that ended after the look above has stored an
  // image meanwhile; only now, with the name held, is the look final.
  if (!may_replace && lib.path(*name)) return refuse(409, *name + " findes allerede");

  log("WEB",
      "modtager " + *name + " (" + std::to_string(uint64_t(length) / MB) + " MB) fra " + h.client_address);
  auto target = app.cfg.images_dir / *name;
  auto part = app.cfg.images_dir / ("." + *name + ".part");
  auto started = std::chrono::steady_clock::now();
  auto broken = [&] {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    h.close_connection = true;
    log("WEB", "upload af " + *name + " blev afbrudt");
  };
  bool complete;
  try {
    complete = receive(h, part, uint64_t(length), reservation);
  } catch (...) {
    // The connection broke under the copy (a reset, the idle time limit):
    // cut off like a body that ended early. The break goes on to the front
    // door, which ends the connection without an answer.
    broken();
    throw;
  }
  if (!complete) return broken();
  forget(target.string());
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec)
    throw IoError("kan ikke omdøbe " + part.filename().string() + " til " + *name + ": " + ec.message());
  // The part file is gone: the name is free for the next upload before this
  // one is answered, so a client may send it as soon as it has the answer.
  claim.release();
  double seconds =
      std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(after_store_mu);
    hook = after_store_hook;
  }
  if (hook) hook(*name);

  // The file is stored, but the name is free for others from here on: a
  // DELETE, or an upload that replaces it, may come first. The answer says
  // which, not a failure of the server.
  Json info;
  try {
    info = lib.info(*name);
  } catch (const std::exception&) {
    if (in_progress.held(*name)) {
      log("WEB", *name + " blev gemt, men erstattes allerede af en ny upload");
      return h._json(Json{{"error", *name + " blev gemt, men erstattes allerede af en ny upload"}}, 409);
    }
    if (!lib.path(*name)) {
      log("WEB", *name + " blev gemt, men er slettet igen");
      return h._json(Json{{"error", *name + " blev gemt, men er slettet igen"}}, 404);
    }
    throw;
  }
  const Json& profile = info["profile"];
  std::string label = profile.is_object() && profile.contains("label") && profile["label"].is_string()
                          ? profile["label"].get<std::string>()
                          : "?";
  auto speed = int64_t(std::llround(double(length) / seconds / double(MB)));
  log("WEB", *name + " uploadet (" + std::to_string(speed) + " MB/s) – genkendt som " + label);
  std::string os = profile.is_object() && profile.contains("os") && profile["os"].is_string()
                       ? profile["os"].get<std::string>()
                       : "";
  if (std::find(SMB_KINDS.begin(), SMB_KINDS.end(), os) != SMB_KINDS.end()) lib.start_share_preparation();
  h._json(info);
}

}  // namespace vardeen
