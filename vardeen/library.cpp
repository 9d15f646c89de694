#include "library.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "detect.h"
#include "errors.h"
#include "image.h"
#include "log.h"
#include "platform/fs.h"
#include "text.h"

namespace vardeen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_SOURCE = "BILL";
constexpr std::string_view END_TRIM = "._-";

bool allowed_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool allowed_extension(std::string_view ext) {
  std::string lowered = ascii_lower(ext);
  return std::find(ALLOWED.begin(), ALLOWED.end(), lowered) != ALLOWED.end();
}

void trim_end(std::string& s) {
  size_t last = s.find_last_not_of(END_TRIM);
  s.erase(last == std::string::npos ? 0 : last + 1);
}

// A directory entry's name as the program's texts hold names: UTF-8 on
// Windows (where string() would convert to the ANSI code page and may
// fail), the file system's own bytes elsewhere.
std::string file_name_text(const fs::path& p) {
#ifdef _WIN32
  auto u8 = p.filename().u8string();
  return std::string(u8.begin(), u8.end());
#else
  return p.filename().string();
#endif
}

struct Stamp {
  fs::file_time_type time;
  int64_t mtime_ns;
  uint64_t size;
};

Stamp stamp(const fs::path& p) {
  std::error_code ec;
  auto time = fs::last_write_time(p, ec);
  if (ec) throw IoError("kan ikke se ændringstiden for " + p.string() + ": " + ec.message());
  uint64_t size = fs::file_size(p, ec);
  if (ec) throw IoError("kan ikke se størrelsen på " + p.string() + ": " + ec.message());
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return {time, ns, size};
}

// Seconds since the Unix epoch. The file clock's own epoch is not the Unix
// one (libstdc++ counts from 2174), so the time goes through the system
// clock; whole seconds and the fraction apart keep the nanoseconds.
double epoch_seconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  auto whole = std::chrono::floor<std::chrono::seconds>(sys);
  return double(whole.time_since_epoch().count()) + std::chrono::duration<double>(sys - whole).count();
}

Json error_profile(std::string_view failure) {
  return {{"os", "error"},
          {"label", "Kunne ikke læses"},
          {"support", "fallback"},
          {"note", utf8_replace(failure)}};
}

// What the menu and the state poll show for an image whose tree another
// caller is building right now, or that would have to queue for a detection
// place: they answer at once instead of waiting for that one image, and
// until it is detected it starts whole, as any image of unknown kind does.
Json examining_profile() {
  return {{"os", "fallback"},
          {"label", "Undersøges"},
          {"support", "fallback"},
          {"note", "Billedet undersøges stadig; indtil da startes det som et helt billede."}};
}

bool enabled(const Json& settings) {
  auto it = settings.find(image_key::ENABLED);
  Json value = it == settings.end() ? IMAGE_DEFAULTS[image_key::ENABLED] : *it;
  return convert_setting(image_key::ENABLED, IMAGE_DEFAULTS[image_key::ENABLED], value).get<bool>();
}

#ifdef _WIN32
// Windows opens a device, not a file, for these names, also with an
// extension after them ("CON.iso", "nul.x.iso"): the part before the first
// dot decides, in any case.
bool reserved_device(std::string_view stem) {
  static constexpr std::string_view DEVICES[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  std::string first = ascii_lower(stem.substr(0, stem.find('.')));
  for (auto d : DEVICES)
    if (first == d) return true;
  // COM1 to COM9 and LPT1 to LPT9 (COM0 and LPT0 too, on newer systems).
  return first.size() == 4 && (first.starts_with("com") || first.starts_with("lpt")) && first[3] >= '0' &&
         first[3] <= '9';
}
#endif

}  // namespace

std::string_view _extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos || first >= dot) return {};
  return name.substr(dot);
}

std::optional<std::string> safe_name(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
#ifdef _WIN32
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (base.size() >= 2 && letter(base[0]) && base[1] == ':') base.remove_prefix(2);
#endif
  base = strip_space(base);
  std::string_view ext = _extension(base);
  if (!allowed_extension(ext)) return std::nullopt;
  std::string_view raw_stem = base.substr(0, base.size() - ext.size());

  // Bytes, not code points: a run of non-ASCII characters is a run of bytes
  // at or above 0x80, and becomes one "_" either way.
  std::string stem;
  bool in_run = false;
  for (char c : raw_stem) {
    if (allowed_char(c)) {
      stem += c;
      in_run = false;
    } else if (!in_run) {
      stem += '_';
      in_run = true;
    }
  }
  trim_end(stem);
  stem.erase(0, std::min(stem.find_first_not_of(END_TRIM), stem.size()));
  if (stem.size() > MAX_STEM) {
    stem.resize(MAX_STEM);
    // The cut may leave a trimmed character at the end; without this the
    // safe form of a safe form would differ.
    trim_end(stem);
  }
  if (stem.empty()) return std::nullopt;
#ifdef _WIN32
  if (reserved_device(stem)) return std::nullopt;
#endif
  return stem + ascii_lower(ext);
}

Library::Library(Config& cfg) : cfg_(cfg) {}

Library::~Library() {
  stopping_ = true;
  std::lock_guard lock(warm_mu_);
  for (auto& t : warm_threads_)
    if (t.joinable()) t.join();
}

std::optional<fs::path> Library::path(std::string_view name) const {
  if (name.empty() || name.size() > MAX_NAME) return std::nullopt;
  auto safe = safe_name(name);
  if (!safe || *safe != name) return std::nullopt;
  fs::path p = cfg_.images_dir / *safe;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::vector<std::string> Library::names() {
  std::vector<std::pair<fs::path, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(cfg_.images_dir, ec);
  size_t read = 0;
  // Read to the end before renaming anything: an entry renamed during the
  // walk could otherwise come up again under its new name.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (++read > MAX_LISTING) break;
    std::string n = file_name_text(it->path());
    if (n.starts_with(".") || !allowed_extension(_extension(n))) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    found.emplace_back(it->path(), std::move(n));
  }
  if (ec) throw IoError("kan ikke læse mappen " + cfg_.images_dir.string() + ": " + ec.message());

  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& [entry, n] : found)
    if (auto settled = _settle_name(entry, n); settled && seen.insert(*settled).second)
      out.push_back(std::move(*settled));
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return ascii_lower(a) < ascii_lower(b);
  });
  return out;
}

std::optional<std::string> Library::_settle_name(const fs::path& entry, const std::string& name) {
  auto safe = safe_name(name);
  if (safe && *safe == name) return name;
  if (!safe) return std::nullopt;

  const fs::path target = cfg_.images_dir / *safe;
  std::lock_guard lock(rename_mu_);
  std::error_code ec;
  const fs::file_type source = fs::symlink_status(entry, ec).type();
  if (source == fs::file_type::not_found) {
    // Another listing renamed it since this one read the directory.
    return fs::is_regular_file(target, ec) ? safe : std::nullopt;
  }
  if (source == fs::file_type::none) return std::nullopt;  // cannot be examined now
  // Only "not found" frees the name; a target that cannot be examined
  // counts as taken.
  bool same_file = false;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    // On a file system that ignores letter case, "X.ISO" finds itself under
    // "X.iso"; that is no collision, the rename only changes the case.
    std::error_code same_ec;
    if (ascii_lower(name) != ascii_lower(*safe) || !fs::equivalent(entry, target, same_ec))
      return std::nullopt;
    same_file = true;
  }
  if (_before_rename_hook) _before_rename_hook(target);
  std::error_code rename_ec;
  if (same_file)
    fs::rename(entry, target, rename_ec);
  else
    rename_ec = rename_no_replace(entry, target);
  // An upload (or any other writer) may have stored the name since the look
  // above; its file wins and the hand-placed one stays unlisted.
  if (rename_ec == std::errc::file_exists) return std::nullopt;
  if (rename_ec)
    throw IoError("kan ikke omdøbe '" + utf8_replace(name) + "' til '" + *safe + "': " + rename_ec.message());
  log(LOG_SOURCE, "omdøbte '" + utf8_replace(name) + "' til '" + *safe + "'");
  // Settings that named the file by its old name (the default image above
  // all) follow it, or the menu would silently lose it.
  cfg_.rename_image(name, *safe);
  return safe;
}

std::optional<Json> Library::profile(std::string_view name) {
  auto p = path(name);
  if (!p) return std::nullopt;
  const Stamp s = stamp(*p);
  std::promise<Json> promise;
  std::shared_future<Json> running;
  bool registered = false;
  {
    std::lock_guard lock(profile_mu_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second.mtime_ns == s.mtime_ns && it->second.size == s.size)
      return it->second.profile;
    auto d = detecting_.find(name);
    if (d != detecting_.end() && d->second.mtime_ns == s.mtime_ns && d->second.size == s.size) {
      running = d->second.result;
    } else if (d == detecting_.end()) {
      // A detection of another version of the file (one is registered
      // already) runs unregistered: it is rare and its callers wait for
      // nothing.
      detecting_.emplace(std::string(name), Detecting{s.mtime_ns, s.size, promise.get_future().share()});
      registered = true;
    }
  }
  if (running.valid()) return running.get();
  if (registered) detected_.notify_all();

  // Detection runs without the lock: a large image takes a while, and every
  // other image must stay answerable meanwhile.
  Json result;
  try {
    struct Slot {
      std::counting_semaphore<MAX_CONCURRENT_DETECTIONS>& slots;
      Slot(std::counting_semaphore<MAX_CONCURRENT_DETECTIONS>& s, bool taken) : slots(s) {
        if (!taken) slots.acquire();
      }
      ~Slot() { slots.release(); }
    } slot(detect_slots_, false);
    ++detections_;
    try {
      result = detect(p->string());
    } catch (const Json::exception& e) {
      result = error_profile(json_error_text(e));
    } catch (const std::exception& e) {
      result = error_profile(e.what());
    }
  } catch (...) {
    // Not even the error profile could be made (no memory): the callers
    // waiting for this detection get the same failure.
    if (registered) {
      std::lock_guard lock(profile_mu_);
      detecting_.erase(detecting_.find(name));
      promise.set_exception(std::current_exception());
    }
    throw;
  }
  {
    std::lock_guard lock(profile_mu_);
    cache_.insert_or_assign(std::string(name), Cached{s.mtime_ns, s.size, result});
    if (registered) {
      detecting_.erase(detecting_.find(name));
      promise.set_value(result);
    }
  }
  detected_.notify_all();
  return result;
}

void Library::_warm_unknown(const std::vector<std::string>& names) {
  bool unknown = false;
  for (const auto& n : names) {
    auto p = path(n);
    std::error_code ec;
    auto size = p ? fs::file_size(*p, ec) : 0;
    if (!p || ec) continue;
    std::lock_guard lock(profile_mu_);
    auto it = cache_.find(n);
    if ((it == cache_.end() || it->second.size != size) && !detecting_.contains(n)) {
      unknown = true;
      break;
    }
  }
  if (unknown) _start_warm();
}

std::optional<Json> Library::_listed_profile(std::string_view name, Clock::time_point until) {
  auto p = path(name);
  if (!p) return std::nullopt;
  const Stamp s = stamp(*p);
  bool asked = false;
  std::unique_lock lock(profile_mu_);
  for (;;) {
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second.mtime_ns == s.mtime_ns && it->second.size == s.size)
      return it->second.profile;
    auto d = detecting_.find(name);
    if (d != detecting_.end() && d->second.mtime_ns == s.mtime_ns && d->second.size == s.size) {
      std::shared_future<Json> running = d->second.result;
      lock.unlock();
      if (running.wait_until(until) != std::future_status::ready) return examining_profile();
      return running.get();
    }
    if (!asked) {
      // The warm-up detects what is not known yet, on a thread of its own:
      // a list never builds a tree on the thread of the request that asked
      // for it, so one slow image holds the list up only until `until`.
      asked = true;
      lock.unlock();
      _start_warm();
      lock.lock();
      continue;
    }
    if (detected_.wait_until(lock, until) == std::cv_status::timeout) return examining_profile();
  }
}

std::optional<Json> Library::_info(std::string_view name, std::optional<Clock::time_point> until) {
  auto p = path(name);
  if (!p) return std::nullopt;
  const Stamp s = stamp(*p);
  auto prof = until ? _listed_profile(name, *until) : profile(name);
  if (!prof) return std::nullopt;
  const bool nbd = can_nbd(*prof);
  return Json{{"name", std::string(name)},
              {"size", s.size},
              {"mtime", epoch_seconds(s.time)},
              {"profile", std::move(*prof)},
              {"settings", cfg_.image(std::string(name))},
              {"nbd", nbd}};
}

Json Library::info(std::string_view name) {
  if (auto i = _info(name, std::nullopt)) return std::move(*i);
  throw Error("intet billede ved navn '" + utf8_replace(name.substr(0, MAX_NAME)) + "'");
}

std::vector<Json> Library::list() {
  std::vector<Json> out;
  const auto until = Clock::now() + LIST_DETECTION_WAIT;
  const auto all = names();
  _warm_unknown(all);
  for (const auto& n : all) {
    try {
      if (auto i = _info(n, until)) out.push_back(std::move(*i));
    } catch (const IoError&) {
      // Deleted between the listing and the look at its file: left out.
      if (path(n)) throw;
    }
  }
  return out;
}

std::vector<BootEntry> Library::boot_entries() {
  std::vector<BootEntry> out;
  const auto until = Clock::now() + LIST_DETECTION_WAIT;
  const auto all = names();
  _warm_unknown(all);
  for (const auto& n : all) {
    Json settings = cfg_.image(n);
    if (!enabled(settings)) continue;
    std::optional<Json> prof;
    try {
      prof = _listed_profile(n, until);
    } catch (const IoError&) {
      // Deleted between the listing and the look at its file: left out.
      if (path(n)) throw;
    }
    if (!prof) continue;  // deleted since the listing
    settings["nbd"] = can_nbd(*prof);
    out.push_back(BootEntry{n, std::move(*prof), std::move(settings)});
  }
  return out;
}

std::optional<fs::path> Library::busybox() const {
  fs::path p = cfg_.bin_dir / BUSYBOX;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  uint64_t size = fs::file_size(p, ec);
  if (ec || size == 0) return std::nullopt;
  return p;
}

bool Library::can_nbd(const Json& profile) const {
  if (!profile.is_object() || profile.empty()) return false;
  auto os = profile.find("os");
  if (os == profile.end() || !os->is_string() || os->get_ref<const std::string&>() != "casper") return false;
  auto order = profile.find("premount_order");
  if (order == profile.end() || order->is_null()) return false;
  return busybox().has_value();
}

bool Library::set_settings(std::string_view name, const Json& changes, std::optional<bool> make_default) {
  std::lock_guard lock(settings_mu_);
  if (!path(name)) return false;
  cfg_.set_image(std::string(name), changes, make_default);
  return true;
}

bool Library::delete_image(std::string_view name) {
  std::lock_guard lock(settings_mu_);
  auto p = path(name);
  if (!p) return false;
  // Settings first: when they cannot be saved the image stays as it was,
  // settings and all, and a failure answered is a failure that happened.
  const Json dropped = cfg_.drop_image(std::string(name));
  forget(p->string());
  std::error_code ec;
  const bool removed = fs::remove(*p, ec);
  if (ec) {
    try {
      cfg_.restore_image(std::string(name), dropped);
    } catch (const Error& e) {
      log(LOG_SOURCE, "kunne ikke gendanne indstillingerne for " + std::string(name) + ": " + e.what());
    }
    throw IoError("kan ikke slette " + std::string(name) + ": " + ec.message());
  }
  {
    std::lock_guard cache_lock(profile_mu_);
    if (auto it = cache_.find(name); it != cache_.end()) cache_.erase(it);
  }
  if (!removed) return false;  // removed by hand since the look
  log(LOG_SOURCE, "slettede " + std::string(name));
  return true;
}

void Library::warm() {
  {
    std::lock_guard lock(hook_mu_);
    hook_due_ = true;
  }
  _start_warm();
}

void Library::_start_warm() {
  std::lock_guard lock(warm_mu_);
  if (warming_) return;
  for (auto& t : warm_threads_)
    if (t.joinable()) t.join();  // ended already
  auto todo = std::make_shared<WarmList>();
  try {
    todo->names = names();
  } catch (...) {
    // No listing to be had: every image is profiled on first use instead.
    return;
  }
  warming_ = true;
  warm_running_ = int(warm_threads_.size());
  for (auto& t : warm_threads_) {
    try {
      t = std::thread([this, todo] { _warm_run(*todo); });
    } catch (...) {
      // No thread to be had: the others, or first use, profile the images.
      _warm_thread_done();
    }
  }
}

bool Library::warming() const { return warming_; }

void Library::_warm_run(WarmList& todo) {
  try {
    for (size_t i; !stopping_ && (i = todo.next++) < todo.names.size();) profile(todo.names[i]);
  } catch (...) {
    // An exception must not leave this thread (the process would end). The
    // warm-up is only a head start: whatever it did not reach is profiled
    // on first use, so its end needs no log line.
    todo.next = todo.names.size();
  }
  _warm_thread_done();
}

void Library::_warm_thread_done() {
  if (--warm_running_ > 0) return;
  bool run_hook = false;
  {
    std::lock_guard lock(hook_mu_);
    std::swap(run_hook, hook_due_);
  }
  try {
    if (run_hook && !stopping_ && after_warm_hook) after_warm_hook();
  } catch (...) {
    // As above: the hook's failure ends the warm-up quietly.
  }
  warming_ = false;
}

void Library::fetch_binaries() {
  if (fetch_binaries_hook) fetch_binaries_hook();
}

}  // namespace vardeen
