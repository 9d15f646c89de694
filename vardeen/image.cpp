#include "image.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "errors.h"
#include "isofs.h"
#include "platform/fs.h"
#include "text.h"
#include "udf.h"

namespace vardeen {

// ---------------------------------------------------------------- ranges

RangeReader::RangeReader(const Entry& entry, const std::string& image_path,
                         const std::optional<FileIdentity>& expected, uint64_t offset, uint64_t end,
                         size_t chunk)
    : entry_(&entry), pos_(offset), end_(end), chunk_(chunk) {
  // Open only when the range touches bytes stored in the image: zero
  // extents and inline data cost no file access, and a missing image file
  // shows up here, before the caller has sent anything.
  if (entry.data || offset >= end) return;
  bool stored = std::any_of(entry.extents.begin(), entry.extents.end(),
                            [](const Extent& x) { return x.has_offset() && x.length > 0; });
  if (!stored) return;
  file_.emplace(image_path);
  if (expected && file_->identity() != *expected)
    throw IoError("billedet er blevet udskiftet, mens det blev læst: " + image_path);
  file_size_ = file_->size();
}

bool RangeReader::next(Piece& piece) {
  if (done_) return false;
  if (entry_->data) {
    done_ = true;
    std::string_view d = *entry_->data;
    uint64_t lo = std::min<uint64_t>(pos_, d.size());
    uint64_t hi = std::max(lo, std::min<uint64_t>(end_, d.size()));
    piece = Piece::of_bytes(d.substr(size_t(lo), size_t(hi - lo)));
    return true;
  }
  const auto& extents = entry_->extents;
  while (ext_ < extents.size() && ext_start_ < end_) {
    const Extent& x = extents[ext_];
    uint64_t ext_end = x.length > UINT64_MAX - ext_start_ ? UINT64_MAX : ext_start_ + x.length;
    uint64_t lo = std::max(pos_, ext_start_);
    uint64_t hi = std::min(end_, ext_end);
    if (lo < hi) {
      uint64_t n = std::min<uint64_t>(chunk_, hi - lo);
      if (!x.has_offset()) {
        piece = Piece::of_zeros(n);
        pos_ = lo + n;
        return true;
      }
      uint64_t dist = lo - ext_start_;
      if (x.offset >= file_size_ || dist >= file_size_ - x.offset) break;  // the image ends here
      uint64_t at = x.offset + dist;
      n = std::min(n, file_size_ - at);
      piece = Piece::of_file(*file_, at, n);
      pos_ = lo + n;
      return true;
    }
    ext_start_ = ext_end;
    ++ext_;
  }
  done_ = true;
  return false;
}

void RangeReader::for_each(const PieceSink& sink) {
  for (Piece p; next(p);) sink(p);
}

// ---------------------------------------------------------------- image

namespace {

const char* const NOT_AN_IMAGE = "ikke en ISO-fil (hverken ISO9660 eller UDF)";

}  // namespace

IsoImage::IsoImage(std::string path_) : path(std::move(path_)) {
  std::unique_ptr<Entry> iso, udf;
  {
    // One budget of each kind for both readers: the time bounds what a
    // caller waits for, the bytes what the build holds with both trees.
    const TreeDeadline deadline;
    TreeBytes bytes;
    File f(path);
    identity = f.identity();
    iso = _parse_iso9660(f, deadline, &bytes);
    udf = _parse_udf(f, deadline, &bytes);
  }
  if (!iso && !udf) throw MalformedError(NOT_AN_IMAGE);
  if (udf && (!iso || _count(*udf) >= _count(*iso))) {
    root = std::move(udf);
    fs = "UDF";
  } else {
    root = std::move(iso);
    fs = "ISO9660";
  }
}

IsoImage::IsoImage(std::string path_, std::unique_ptr<Entry> root_, std::string fs_)
    : path(std::move(path_)), root(std::move(root_)), fs(std::move(fs_)) {
  if (!root) throw std::invalid_argument("IsoImage without a tree");
}

namespace {

// The parts of `p` between "/" or "\\" (empty ones left out), appended to
// `out` in reverse order, so that the first part ends up last.
void push_parts(std::string_view p, std::string_view seps, bool from_link, auto& out) {
  size_t end = p.size();
  while (end > 0) {
    size_t sep = p.find_last_of(seps, end - 1);
    size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    if (end > begin) out.push_back({p.substr(begin, end - begin), from_link});
    if (sep == std::string_view::npos) break;
    end = sep;
  }
}

}  // namespace

const Entry* IsoImage::_resolve(std::vector<Step> todo) const {
  // The directories from the root down to the node reached: a link's ".."
  // climbs back along them.
  std::vector<const Entry*> chain{root.get()};
  int hops = 0;
  while (!todo.empty()) {
    Step step = todo.back();
    todo.pop_back();
    if (!chain.back()->is_dir) return nullptr;
    if (step.from_link && step.name == ".") continue;
    if (step.from_link && step.name == "..") {
      if (chain.size() == 1) return nullptr;  // out of the image
      chain.pop_back();
      continue;
    }
    const Entry* e = chain.back()->child(lower(step.name));
    if (!e) return nullptr;
    if (!e->link) {
      chain.push_back(e);
      continue;
    }
    if (++hops > LINK_MAX_HOPS || e->link->empty()) return nullptr;
    std::string_view target = *e->link;
    if (target.front() == '/') chain.resize(1);
    push_parts(target, "/", true, todo);
  }
  return chain.back();
}

const Entry* IsoImage::lookup(std::string_view p) const {
  std::vector<Step> todo;
  push_parts(p, "/\\", false, todo);
  return _resolve(std::move(todo));
}

const Entry* IsoImage::member(std::string_view folder, std::string_view name) const {
  if (name.empty()) return nullptr;
  std::vector<Step> todo{{name, false}};
  push_parts(folder, "/\\", false, todo);
  return _resolve(std::move(todo));
}

bool IsoImage::exists(std::string_view p) const { return lookup(p) != nullptr; }

bool IsoImage::is_file(std::string_view p) const {
  const Entry* e = lookup(p);
  return e && !e->is_dir;
}

std::vector<std::string> IsoImage::listdir(std::string_view p) const {
  std::vector<std::string> names;
  const Entry* e = lookup(p);
  if (!e || !e->is_dir) return names;
  names.reserve(e->child_count());
  for (size_t i = 0; i < e->child_count(); ++i) names.push_back(e->child_at(i).name);
  return names;
}

std::vector<std::pair<std::string, const Entry*>> IsoImage::walk() const {
  std::vector<std::pair<std::string, const Entry*>> files;
  std::vector<std::pair<std::string, const Entry*>> dirs{{"", root.get()}};
  while (!dirs.empty()) {
    auto [prefix, dir] = std::move(dirs.back());
    dirs.pop_back();
    for (size_t i = 0; i < dir->child_count(); ++i) {
      const Entry& c = dir->child_at(i);
      if (c.link) continue;
      size_t len = prefix.empty() ? c.name.size() : prefix.size() + 1 + c.name.size();
      if (len > WALK_MAX_PATH_BYTES) continue;
      std::string p = prefix.empty() ? c.name : prefix + "/" + c.name;
      if (c.is_dir) {
        dirs.emplace_back(std::move(p), &c);
      } else {
        files.emplace_back(std::move(p), &c);
      }
    }
  }
  return files;
}

RangeReader IsoImage::iter_range(const Entry& e, uint64_t offset, std::optional<uint64_t> length,
                                 size_t chunk) const {
  if (chunk == 0) throw std::invalid_argument("iter_range with a chunk of 0 bytes");
  uint64_t end = e.size;
  if (length && offset < e.size && *length < e.size - offset) end = offset + *length;
  return RangeReader(e, path, identity, offset, end, chunk);
}

std::string IsoImage::read(const Entry& e, uint64_t offset, std::optional<uint64_t> length) const {
  std::string out;
  RangeReader r = iter_range(e, offset, length);
  for (Piece p; r.next(p);)
    if (append_piece(out, p) < p.size()) break;  // the image file shrank meanwhile
  return out;
}

size_t _count(const Entry& node) {
  size_t n = 0;
  std::vector<const Entry*> stack{&node};
  while (!stack.empty()) {
    const Entry* e = stack.back();
    stack.pop_back();
    n += e->child_count();
    for (size_t i = 0; i < e->child_count(); ++i) {
      const Entry& c = e->child_at(i);
      if (c.child_count()) stack.push_back(&c);
    }
  }
  return n;
}

uint64_t _tree_bytes(const Entry& root) {
  uint64_t bytes = _node_bytes(root);
  std::vector<const Entry*> stack{&root};
  while (!stack.empty()) {
    const Entry* e = stack.back();
    stack.pop_back();
    for (size_t i = 0; i < e->child_count(); ++i) {
      const Entry& c = e->child_at(i);
      bytes += _node_bytes(c);
      if (c.child_count()) stack.push_back(&c);
    }
  }
  return bytes;
}

// ---------------------------------------------------------------- cache

namespace {

struct Cached {
  int64_t mtime_ns;
  uint64_t size;
  std::shared_ptr<const IsoImage> image;
  uint64_t bytes;      // _tree_bytes of its tree
  uint64_t last_used;  // use_clock when last handed out
};

// A build that failed for a reason the file itself holds (MalformedError:
// a malformed image, or one past a time or memory budget), kept so that
// the next request for the same version fails at once instead of building
// again: a client must not keep a core busy by asking for a crafted image
// over and over.
struct Failed {
  int64_t mtime_ns;
  uint64_t size;
  std::exception_ptr error;
  uint64_t when;  // use_clock when it failed
};

// A tree being built for one version of a file; callers that ask for the
// same version meanwhile wait for it instead of building their own. `build`
// tells one build from another of the same version (after a forget()).
struct Pending {
  int64_t mtime_ns;
  uint64_t size;
  uint64_t build;
  std::shared_future<std::shared_ptr<const IsoImage>> result;
};

// Images the cache let go of under cache_lock, released after it: the last
// share of a large tree takes a while to free, and no other caller should
// wait for that.
using Released = std::vector<std::shared_ptr<const IsoImage>>;

std::mutex cache_lock;
uint64_t builds_started = 0;               // guarded by cache_lock
uint64_t use_clock = 0;                    // guarded by cache_lock
uint64_t cached_bytes = 0;                 // the trees of cache(); guarded by cache_lock
uint64_t cache_budget = TREE_CACHE_BYTES;  // guarded by cache_lock
std::function<void(OpenIsoStep)> open_iso_hook;
// One entry per absolute path: a newer version of a file replaces the old.
std::map<std::string, Cached>& cache() {
  static std::map<std::string, Cached> m;
  return m;
}
std::map<std::string, Failed>& failed() {
  static std::map<std::string, Failed> m;
  return m;
}
std::map<std::string, Pending>& pending() {
  static std::map<std::string, Pending> m;
  return m;
}

// The normalised absolute form of `path`; links are deliberately not
// resolved, so two names of one file are two cache entries.
std::string absolute_key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path_from_utf8(path), ec);
  if (ec) throw IoError(path + ": " + ec.message());
  return abs.lexically_normal().string();
}

// Drops the cached image of `it` into `released`, under cache_lock.
void drop(std::map<std::string, Cached>::iterator it, Released& released) {
  cached_bytes -= it->second.bytes;
  released.push_back(std::move(it->second.image));
  cache().erase(it);
}

// Stores `c` under `key` and drops the least recently used other images
// until the trees fit the budget again; under cache_lock. Holders of a
// dropped image keep theirs: the cache only lets go of its share.
void store(const std::string& key, Cached c, Released& released) {
  if (auto old = cache().find(key); old != cache().end()) drop(old, released);
  failed().erase(key);
  cached_bytes += c.bytes;
  cache().emplace(key, std::move(c));
  while (cached_bytes > cache_budget && cache().size() > 1) {
    auto oldest = cache().end();
    for (auto it = cache().begin(); it != cache().end(); ++it)
      if (it->first != key && (oldest == cache().end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    drop(oldest, released);
  }
}

// Keeps `f` as the outcome of `key`, in place of an image of an older
// version, and forgets the oldest failure past TREE_FAILURES_KEPT; under
// cache_lock.
void remember(const std::string& key, Failed f, Released& released) {
  if (auto old = cache().find(key); old != cache().end()) drop(old, released);
  failed().insert_or_assign(key, std::move(f));
  if (failed().size() <= TREE_FAILURES_KEPT) return;
  auto oldest = failed().begin();
  for (auto it = failed().begin(); it != failed().end(); ++it)
    if (it->second.when < oldest->second.when) oldest = it;
  failed().erase(oldest);
}

}  // namespace

std::shared_ptr<const IsoImage> open_iso(const std::string& path) {
  std::string key = absolute_key(path);
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path_from_utf8(path), ec);
  uint64_t size = ec ? 0 : std::filesystem::file_size(path_from_utf8(path), ec);
  if (ec) throw IoError(path + ": " + ec.message());
  int64_t mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  std::promise<std::shared_ptr<const IsoImage>> promise;
  uint64_t build;
  {
    std::unique_lock<std::mutex> g(cache_lock);
    auto it = cache().find(key);
    if (it != cache().end() && it->second.mtime_ns == mtime_ns && it->second.size == size) {
      it->second.last_used = ++use_clock;
      return it->second.image;
    }
    auto f = failed().find(key);
    if (f != failed().end() && f->second.mtime_ns == mtime_ns && f->second.size == size) {
      std::exception_ptr error = f->second.error;
      g.unlock();
      std::rethrow_exception(error);
    }
    auto p = pending().find(key);
    if (p != pending().end() && p->second.mtime_ns == mtime_ns && p->second.size == size) {
      // A whole room of clients asks for a fresh image at once: one build,
      // and its failure is every waiter's failure.
      auto result = p->second.result;
      g.unlock();
      if (open_iso_hook) open_iso_hook(OpenIsoStep::waiting);
      return result.get();
    }
    build = ++builds_started;
    pending()[key] = Pending{mtime_ns, size, build, promise.get_future().share()};
  }
  // Built outside the lock: a large image takes a while, and other images
  // must stay available meanwhile.
  std::shared_ptr<const IsoImage> image;
  uint64_t bytes = 0;
  std::exception_ptr failure;
  bool lasting = false;  // the failure is the file's own, not a passing read error
  try {
    if (open_iso_hook) open_iso_hook(OpenIsoStep::building);
    image = std::make_shared<const IsoImage>(path);
    bytes = _tree_bytes(*image->root);
  } catch (const MalformedError&) {
    failure = std::current_exception();
    lasting = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (open_iso_hook) open_iso_hook(OpenIsoStep::built);
  Released released;
  {
    std::lock_guard<std::mutex> g(cache_lock);
    // Only the build that is still pending for the path may store its
    // outcome: a forget() meanwhile removed it, and a build started after
    // that one may be running now for the very same version of the file.
    auto p = pending().find(key);
    if (p != pending().end() && p->second.build == build) {
      pending().erase(p);
      if (image) {
        store(key, Cached{mtime_ns, size, image, bytes, ++use_clock}, released);
      } else if (lasting) {
        remember(key, Failed{mtime_ns, size, failure, ++use_clock}, released);
      }
    }
  }
  if (failure) {
    promise.set_exception(failure);
    std::rethrow_exception(failure);
  }
  promise.set_value(image);
  return image;
}

void forget(const std::string& path) {
  std::string key = absolute_key(path);
  Released released;
  std::lock_guard<std::mutex> g(cache_lock);
  if (auto it = cache().find(key); it != cache().end()) drop(it, released);
  failed().erase(key);
  pending().erase(key);
}

void _set_open_iso_hook(std::function<void(OpenIsoStep)> hook) { open_iso_hook = std::move(hook); }

void _set_tree_cache_budget(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> g(cache_lock);
  cache_budget = bytes.value_or(TREE_CACHE_BYTES);
}

uint64_t _tree_builds() {
  std::lock_guard<std::mutex> g(cache_lock);
  return builds_started;
}

}  // namespace vardeen
