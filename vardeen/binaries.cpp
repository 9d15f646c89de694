#include "binaries.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

#include "errors.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/https.h"

// The download hosts are build settings (CMakeLists.txt); there is no
// second copy of their defaults here.
#if !defined(VARDEEN_IPXE_BOOT_HOST) || !defined(VARDEEN_CODE_HOST) || !defined(VARDEEN_BUSYBOX_HOST)
#error "VARDEEN_IPXE_BOOT_HOST, VARDEEN_CODE_HOST and VARDEEN_BUSYBOX_HOST come from the build"
#endif

namespace vardeen {

namespace {

// Longest a single download may take in all: the 128 MiB archive at about
// 75 KB/s. Past it the download fails like a stalled one.
constexpr long MAX_DOWNLOAD_SECONDS = 1800;

namespace fs = std::filesystem;

// Time-outs for connecting and for each read: a boot program, then the
// larger Secure Boot archive.
constexpr long BINARY_TIMEOUT_S = 60;
constexpr long ARCHIVE_TIMEOUT_S = 120;

// Redirects followed per download: release downloads take one or two hops,
// more is a loop.
constexpr long MAX_REDIRECTS = 10;

// Bytes read from the archive per call, so memory beyond the wanted members
// stays at one buffer however large a member claims to be.
constexpr size_t READ_CHUNK = 64 * 1024;

const char* const USER_AGENT = "Vardeen";

// A job text or nothing.
using Job = std::optional<std::string>;
const Job FETCHING = "henter";

// A log line under "BIN". A log file that cannot be written must not end
// the run: the rest of the run still reports through the job texts.
void note(const std::string& msg) noexcept {
  try {
    log("BIN", msg);
  } catch (...) {
  }
}

std::string system_text(int err) { return std::generic_category().message(err); }

// Whether `p` is a boot file that can be served: a regular file with
// something in it. An empty one (what an empty download left in place) is
// as good as missing: it is fetched again, and a system copy takes its place.
bool is_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  uint64_t size = fs::file_size(p, ec);
  return !ec && size > 0;
}

fs::path with_part(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

// A path as the program's texts hold it (UTF-8 on every system).
std::string path_text(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void rename_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw IoError("kan ikke omdøbe " + from.string() + " til " + to.string() + ": " + ec.message());
}

// GETs `url` and hands the body to `put` as it arrives. Throws Error for a
// failed transfer, a final status other than 2xx or a body above `cap`
// bytes, and whatever `put` throws.
uint64_t download(const std::string& url, long timeout_s, uint64_t cap, const std::string& ca_file,
                  const std::atomic<bool>& stopping, const std::function<void(std::string_view)>& put) {
  HttpsGet req;
  req.url = url;
  req.user_agent = USER_AGENT;
  req.timeout = std::chrono::seconds(timeout_s);
  req.total = std::chrono::seconds(MAX_DOWNLOAD_SECONDS);
  req.cap = cap;
  req.max_redirects = int(MAX_REDIRECTS);
  req.ca_file = ca_file;
  return https_get(req, stopping, put);
}

// Copies the download into `part`, created or emptied first.
void download_to_file(const std::string& url, const fs::path& part, uint64_t cap, const std::string& ca_file,
                      const std::atomic<bool>& stopping) {
  auto failed = [&] {
    int err = errno;
    return IoError("kan ikke skrive " + part.string() + (err ? ": " + system_text(err) : std::string()));
  };
  errno = 0;
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) throw failed();
  uint64_t got = download(url, BINARY_TIMEOUT_S, cap, ca_file, stopping, [&](std::string_view bytes) {
    errno = 0;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw failed();
  });
  // No boot program is empty: an empty answer (a proxy's, a broken mirror's)
  // must not take the place of a working file and then count as fetched.
  if (got == 0) throw Error("serveren sendte en tom fil (" + url + ")");
  errno = 0;
  out.close();
  if (out.fail()) throw failed();
}

// Whether the files `a` and `b` hold the same bytes (either may be missing
// or unreadable: then not), reading at most `cap` bytes of each.
bool same_content(const fs::path& a, const fs::path& b, uint64_t cap) {
  std::error_code ec1, ec2;
  uint64_t sa = fs::file_size(a, ec1), sb = fs::file_size(b, ec2);
  if (ec1 || ec2 || sa != sb || sa > cap) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  auto ba = std::make_unique<char[]>(READ_CHUNK), bb = std::make_unique<char[]>(READ_CHUNK);
  for (uint64_t left = sa; left > 0;) {
    auto n = std::streamsize(std::min<uint64_t>(left, READ_CHUNK));
    if (!fa.read(ba.get(), n) || !fb.read(bb.get(), n)) return false;
    if (!std::equal(ba.get(), ba.get() + n, bb.get())) return false;
    left -= uint64_t(n);
  }
  return true;
}

[[noreturn]] void unreadable(archive* a) {
  const char* why = archive_error_string(a);
  throw Error(std::string("arkivet kan ikke læses: ") + (why ? why : "ukendt fejl"));
}

}  // namespace

const std::vector<SystemCopy>& system_copies() {
  // Debian and Ubuntu's "ipxe" package. No system ships the ARM64 build,
  // wimboot or a BusyBox with nbd-client at a path of its own.
  static const std::vector<SystemCopy> copies = {
#ifndef _WIN32
      {"undionly.kpxe", "/usr/lib/ipxe/undionly.kpxe"},
      {"snponly.efi", "/usr/lib/ipxe/snponly.efi"},
      {"ipxe.efi", "/usr/lib/ipxe/ipxe.efi"},
#endif
  };
  return copies;
}

DownloadHosts DownloadHosts::built_in() {
  return {VARDEEN_IPXE_BOOT_HOST, VARDEEN_CODE_HOST, VARDEEN_BUSYBOX_HOST};
}

DownloadHosts DownloadHosts::from_environment() {
  DownloadHosts h = built_in();
  auto over = [](std::string& host, const char* var) {
    const char* v = std::getenv(var);
    if (v && *v) host = v;
  };
  over(h.ipxe_boot, "VARDEEN_IPXE_BOOT_HOST");
  over(h.code, "VARDEEN_CODE_HOST");
  over(h.busybox, "VARDEEN_BUSYBOX_HOST");
  return h;
}

std::string DownloadHosts::url(const Download& d) const {
  const std::string* host = &ipxe_boot;
  if (d.host == SourceHost::code) host = &code;
  if (d.host == SourceHost::busybox) host = &busybox;
  return "https://" + *host + std::string(d.path);
}

FetchSetup FetchSetup::from_environment() {
  FetchSetup s;
  s.hosts = DownloadHosts::from_environment();
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) s.ca_file = ca;
  s.copies = system_copies();
  return s;
}

std::map<std::string, std::string> _read_members(std::string_view body, const std::set<std::string>& wanted,
                                                 const FetchLimits& limits) {
  std::unique_ptr<archive, int (*)(archive*)> guard(archive_read_new(), archive_read_free);
  archive* a = guard.get();
  if (!a) throw Error("arkivlæseren kunne ikke startes");
  // Only the built-in gzip decoder: an outside gzip program would not be
  // bounded by this process.
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK)
    throw Error("gzip- og tar-læsning er ikke tilgængelig");
  if (archive_read_open_memory(a, body.data(), body.size()) != ARCHIVE_OK) unreadable(a);

  // The zeros of a sparse member's holes never pass through the inflater:
  // the reader makes them up, so a few hundred bytes of archive can stand
  // for a petabyte. The bytes handed out are counted beside those inflated.
  uint64_t handed_out = 0;
  auto check_unpacked = [&] {
    if (std::max(uint64_t(archive_filter_bytes(a, 0)), handed_out) > limits.unpacked)
      throw Error("arkivet fylder udpakket mere end " + std::to_string(limits.unpacked) + " bytes");
  };
  std::map<std::string, std::string> found;
  auto buf = std::make_unique<char[]>(READ_CHUNK);
  while (found.size() < wanted.size()) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) unreadable(a);
    check_unpacked();
    // Names are only compared, never used as paths: whatever a member is
    // called, nothing but the wanted contents leaves this function.
    const char* name = archive_entry_pathname(e);
    std::string* into = nullptr;
    if (name && archive_entry_filetype(e) == AE_IFREG && wanted.contains(name) && !found.contains(name))
      into = &found[name];
    // Every member is read through here, not skipped by libarchive, so the
    // unpacked bytes are counted however large a member claims to be.
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.get(), READ_CHUNK);
      if (n == 0) break;
      if (n < 0) unreadable(a);
      handed_out += uint64_t(n);
      check_unpacked();
      if (!into) continue;
      if (uint64_t(n) > limits.member - into->size())
        throw Error("arkivets " + std::string(name) + " er større end " + std::to_string(limits.member) +
                    " bytes");
      into->append(buf.get(), size_t(n));
    }
  }
  for (const auto& w : wanted)
    if (!found.contains(w)) throw Error("arkivet mangler " + w);
  return found;
}

BinaryFetcher::BinaryFetcher(Config& cfg, FetchSetup setup) : cfg_(cfg), setup_(std::move(setup)) {
  init_https();
}

BinaryFetcher::~BinaryFetcher() {
  std::thread worker;
  {
    std::lock_guard lock(run_mu_);
    stopping_ = true;
    pending_ = false;
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void BinaryFetcher::fetch_binaries(bool force) {
  std::lock_guard lock(run_mu_);
  if (stopping_) return;
  if (running_) {
    // One waiting run stands for every request made during this one: it
    // starts after this one and fetches what is missing then (or all).
    pending_ = true;
    pending_force_ = pending_force_ || force;
    return;
  }
  // The last worker has left the loop (running_ is false); it is ending.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  try {
    worker_ = std::thread([this, force] { _work(force); });
  } catch (const std::exception& e) {
    running_ = false;
    idle_cv_.notify_all();
    note(std::string("kunne ikke starte hentningen: ") + e.what());
  }
}

void BinaryFetcher::_work(bool force) {
  for (;;) {
    try {
      _run(force);
    } catch (...) {
      // Every step reports its own failures; this only keeps anything else
      // (memory exhaustion) from ending the process with the thread.
    }
    std::lock_guard lock(run_mu_);
    if (!pending_ || stopping_) {
      running_ = false;
      pending_ = false;
      idle_cv_.notify_all();
      return;
    }
    force = pending_force_;
    pending_ = false;
    pending_force_ = false;
  }
}

void BinaryFetcher::_run(bool force) {
  for (const auto& b : BINARIES) {
    if (stopping_) return;
    _fetch_one(b, force);
  }
  if (stopping_) return;
  _fetch_sb(force);
  if (stopping_) return;
  _seed_from_system();
}

void BinaryFetcher::_fetch_one(const BootBinary& b, bool force) {
  const std::string name(b.name);
  const fs::path target = cfg_.bin_dir / name;
  // A copy of the system's own build stands in only until a download
  // succeeds: every run tries again.
  if (!force && is_file(target) && !_fallback_of(name)) return;
  _set_job(name, FETCHING);
  const fs::path part = with_part(target);
  try {
    download_to_file(setup_.hosts.url(b.source), part, setup_.limits.binary, setup_.ca_file, stopping_);
    rename_over(part, target);
  } catch (const std::exception& e) {
    // A partial download would otherwise lie in bin_dir, where TFTP serves
    // every regular file.
    remove_quietly(part);
    if (stopping_) return;
    _set_job(name, "fejl: " + std::string(e.what()));
    note("kunne ikke hente " + name + ": " + e.what());
    return;
  }
  _set_job(name, std::nullopt);
  note("hentede " + name);
}

void BinaryFetcher::_fetch_sb(bool force) {
  std::vector<const SbFile*> wanted;
  std::set<std::string> members;
  for (const auto& f : SB_FILES) {
    if (force || !is_file(cfg_.bin_dir / std::string(f.name))) {
      wanted.push_back(&f);
      members.insert(std::string(f.member));
    }
  }
  if (wanted.empty()) return;
  for (const SbFile* f : wanted) _set_job(f->name, FETCHING);
  try {
    std::string body;
    download(setup_.hosts.url(SB_ARCHIVE), ARCHIVE_TIMEOUT_S, setup_.limits.archive, setup_.ca_file,
             stopping_, [&](std::string_view bytes) { body.append(bytes); });
    // Every wanted member is read before any is written, so a broken
    // archive leaves the shim and the iPXE builds as they were, matching.
    auto contents = _read_members(body, members, setup_.limits);
    for (const auto& [member, bytes] : contents)
      if (bytes.empty()) throw Error("arkivets " + member + " er tom");
    std::string().swap(body);
    const fs::path sb = cfg_.bin_dir / "sb";
    std::error_code ec;
    fs::create_directories(sb, ec);
    if (ec) throw IoError("kan ikke oprette " + sb.string() + ": " + ec.message());
    for (const SbFile* f : wanted) {
      const fs::path target = cfg_.bin_dir / std::string(f->name);
      write_file_atomic(target, with_part(target), contents.at(std::string(f->member)), false);
      _set_job(f->name, std::nullopt);
    }
  } catch (const std::exception& e) {
    if (stopping_) return;
    for (const SbFile* f : wanted) _set_job(f->name, "fejl: " + std::string(e.what()));
    note("kunne ikke hente iPXE til Secure Boot: " + std::string(e.what()));
    return;
  }
  note("hentede signeret iPXE + shim til Secure Boot");
}

void BinaryFetcher::_seed_from_system() {
  // Without internet access the operating system's own iPXE still lets
  // clients boot. The job keeps the download's failure, so that stays
  // visible; a later successful fetch replaces the copy.
  for (const auto& b : BINARIES) {
    const std::string name(b.name);
    const fs::path target = cfg_.bin_dir / name;
    if (is_file(target)) continue;
    for (const auto& copy : setup_.copies) {
      if (copy.name != name || !is_file(copy.path)) continue;
      const fs::path part = with_part(target);
      std::error_code ec;
      fs::copy_file(copy.path, part, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(part, target, ec);
      if (ec) {
        remove_quietly(part);
        note("kunne ikke kopiere " + name + " fra " + copy.path.string() + ": " + ec.message());
      } else {
        note("bruger systemets kopi af " + name + ": " + copy.path.string());
      }
      break;
    }
  }
}

std::optional<BinaryFetcher::Stamp> BinaryFetcher::_stamp(const fs::path& p) {
  std::error_code ec;
  Stamp st;
  st.size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  st.mtime = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return st;
}

std::optional<fs::path> BinaryFetcher::_fallback_of(std::string_view name) const {
  // Told by the content, not by a note beside the file: a file the
  // administrator put there, or a download, is never taken for the copy.
  // Every poll of the state asks, so the comparison is kept for as long as
  // neither file has changed: a poll then costs a stat of each.
  const fs::path target = cfg_.bin_dir / std::string(name);
  for (const auto& copy : setup_.copies) {
    if (copy.name != name) continue;
    auto ours = _stamp(target), theirs = _stamp(copy.path);
    bool same = false;
    if (ours && theirs && ours->size == theirs->size) {
      std::lock_guard lock(compared_mu_);
      Comparison& c = compared_[{target, copy.path}];
      if (c.ours != ours || c.theirs != theirs) {
        // Read under the lock: two polls at once compare once.
        c.same = same_content(target, copy.path, setup_.limits.binary);
        c.ours = ours;
        c.theirs = theirs;
      }
      same = c.same;
    }
    if (same) return copy.path;
  }
  return std::nullopt;
}

void BinaryFetcher::_set_job(std::string_view name, std::optional<std::string> text) {
  std::lock_guard lock(jobs_mu_);
  jobs_[std::string(name)] = std::move(text);
}

std::map<std::string, std::optional<std::string>> BinaryFetcher::bin_jobs() const {
  std::lock_guard lock(jobs_mu_);
  return jobs_;
}

Json BinaryFetcher::binaries() const {
  auto jobs = bin_jobs();
  Json out = Json::object();
  auto add = [&](std::string_view n) {
    std::string name(n);
    fs::path p = cfg_.bin_dir / name;
    std::error_code ec;
    uint64_t size = 0;
    if (fs::is_regular_file(p, ec)) {
      auto s = fs::file_size(p, ec);
      if (!ec) size = s;
    }
    // An empty file serves nothing; it is fetched again like a missing one.
    bool present = size > 0;
    Json job = nullptr;
    if (auto it = jobs.find(name); it != jobs.end() && it->second) job = *it->second;
    Json fallback = nullptr;
    if (present)
      if (auto copy = _fallback_of(name)) fallback = path_text(*copy);
    Json entry = Json::object();
    entry["present"] = present;
    entry["size"] = size;
    entry["job"] = std::move(job);
    entry["fallback"] = std::move(fallback);
    out[name] = std::move(entry);
  };
  for (const auto& b : BINARIES) add(b.name);
  for (const auto& f : SB_FILES) add(f.name);
  return out;
}

bool BinaryFetcher::wait_idle(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(run_mu_);
  return idle_cv_.wait_for(lock, deadline, [&] { return !running_; });
}

}  // namespace vardeen
