#include "upload.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app.h"
#include "errors.h"
#include "http_server.h"
#include "image.h"
#include "library_services.h"
#include "log.h"
#include "text.h"

namespace vardeen {

namespace {

constexpr uint64_t MB = 1048576;

std::mutex free_space_mu;
std::function<uint64_t(const std::filesystem::path&)> free_space_hook;

// The image names being uploaded right now. A second upload of a name that
// is in progress is refused, so two uploads never write one part file.
class UploadsInProgress {
 public:
  bool claim(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.insert(name).second;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.erase(name);
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

UploadsInProgress in_progress;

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

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Copies `length` body bytes into `part` in pieces of at most CHUNK bytes.
// False when fewer arrived (the client went away) or the file could not be
// written; the part file may then hold a piece of the body.
bool receive(Handler& h, const std::filesystem::path& part, uint64_t length) {
  std::unique_ptr<std::FILE, CloseFile> out(std::fopen(part.string().c_str(), "wb"));
  if (!out) return false;
  // The pieces are large already: a stdio buffer would only copy them once
  // more.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  auto buf = std::make_unique<char[]>(CHUNK);
  for (uint64_t left = length; left > 0;) {
    size_t want = size_t(std::min<uint64_t>(CHUNK, left));
    size_t got = 0;
    // Fill the piece before writing it: the network hands over a few
    // kilobytes at a time, the disk wants large writes.
    while (got < want) {
      size_t n = h.read_body(buf.get() + got, want - got);
      if (n == 0) break;
      got += n;
    }
    if (got > 0 && std::fwrite(buf.get(), 1, got, out.get()) != got) return false;
    left -= got;
    if (got < want) return false;
  }
  return std::fclose(out.release()) == 0;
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
  uint64_t free = free_space(app.cfg.images_dir);
  if (free < DISK_RESERVE || uint64_t(length) > free - DISK_RESERVE)
    return refuse(507, "Der er ikke plads nok på disken");
  if (!in_progress.claim(*name)) return refuse(409, *name + " uploades allerede");
  Claim claim{*name};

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
    complete = receive(h, part, uint64_t(length));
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

  Json info = lib.info(*name);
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
