// The boot binaries fetcher: the programs of other projects that clients
// boot (iPXE, wimboot, BusyBox, the signed shim with iPXE for Secure Boot),
// fetched over HTTPS into the bin directory of the data directory, with
// each file's state for the web interface.
//
// Downloads verify the server's certificate, follow redirects (to https
// only) and send "User-Agent: Vardeen". A file is replaced only by renaming
// a complete copy over it, so TFTP and HTTP readers see the old or the new
// file, never a partial one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "json.h"

namespace vardeen {

// The servers the files come from. Each is a build setting (a CMake cache
// variable of the same name, see README.md) that an environment variable of
// that name overrides at run time.
enum class SourceHost {
  ipxe_boot,  // VARDEEN_IPXE_BOOT_HOST: the iPXE project's boot download server
  code,       // VARDEEN_CODE_HOST: the code-hosting site of iPXE and wimboot
  busybox,    // VARDEEN_BUSYBOX_HOST: the BusyBox project's download server
};

// A download source: "https://" + the host's value + path.
struct Download {
  SourceHost host;
  std::string_view path;
};

struct BootBinary {
  std::string_view name;  // file name in bin_dir
  Download source;
};

// The boot programs, in fetch order and state map order.
inline constexpr BootBinary BINARIES[] = {
    {"undionly.kpxe", {SourceHost::ipxe_boot, "/undionly.kpxe"}},
    {"snponly.efi", {SourceHost::ipxe_boot, "/x86_64-efi/snponly.efi"}},
    {"ipxe.efi", {SourceHost::ipxe_boot, "/x86_64-efi/ipxe.efi"}},
    {"snponly-arm64.efi", {SourceHost::ipxe_boot, "/arm64-efi/snponly.efi"}},
    {"wimboot", {SourceHost::code, "/ipxe/wimboot/releases/latest/download/wimboot"}},
    {"busybox-x86_64", {SourceHost::busybox, "/downloads/binaries/1.35.0-x86_64-linux-musl/busybox"}},
};

// The gzip-compressed tar archive of iPXE's signed release.
inline constexpr Download SB_ARCHIVE = {SourceHost::code,
                                        "/ipxe/ipxe/releases/download/v2.0.0/ipxeboot.tar.gz"};

struct SbFile {
  std::string_view name;    // path under bin_dir, inside "sb/"
  std::string_view member;  // the archive member it is written from
};

// The Secure Boot files, in table order. The shim is written under both
// shim names; the shim name of a build is its name with ".efi" replaced by
// "-shim.efi".
inline constexpr SbFile SB_FILES[] = {
    {"sb/snponly-shim.efi", "ipxeboot/x86_64-sb/shimx64.efi"},
    {"sb/ipxe-shim.efi", "ipxeboot/x86_64-sb/shimx64.efi"},
    {"sb/snponly.efi", "ipxeboot/x86_64-sb/snponly.efi"},
    {"sb/ipxe.efi", "ipxeboot/x86_64-sb/ipxe.efi"},
};

// Longest body of one file of BINARIES: a boot program is a few MiB at most
// (BusyBox about 1 MiB), so anything far past that is not one.
inline constexpr uint64_t MAX_BINARY_BYTES = uint64_t(32) << 20;
// Longest Secure Boot archive, which is held in memory whole: the release
// is a few tens of MiB.
inline constexpr uint64_t MAX_ARCHIVE_BYTES = uint64_t(128) << 20;
// Largest wanted archive member, also held in memory: a shim or an iPXE
// build is about 1 MiB.
inline constexpr uint64_t MAX_MEMBER_BYTES = uint64_t(32) << 20;
// Most bytes the archive may unpack to before the wanted members are found:
// the release unpacks to a fraction of this; a gzip bomb stops here after
// a few seconds of inflating, with memory bounded by the read buffer.
inline constexpr uint64_t MAX_UNPACKED_BYTES = uint64_t(1) << 30;

// The size caps of one fetcher (tests lower some of them).
struct FetchLimits {
  uint64_t binary = MAX_BINARY_BYTES;
  uint64_t archive = MAX_ARCHIVE_BYTES;
  uint64_t member = MAX_MEMBER_BYTES;
  uint64_t unpacked = MAX_UNPACKED_BYTES;
};

// A copy of a boot program that the operating system ships (on Debian the
// "ipxe" package), used when the download of `name` fails and no file of
// that name exists.
struct SystemCopy {
  std::string name;  // a name of BINARIES
  std::filesystem::path path;
};

// The system copies looked for on this platform, first existing one wins.
const std::vector<SystemCopy>& system_copies();

// The host of each source, as "host" or "host:port".
struct DownloadHosts {
  std::string ipxe_boot;
  std::string code;
  std::string busybox;

  // The hosts this program was built with.
  static DownloadHosts built_in();
  // The built-in hosts, each replaced by its environment variable when that
  // is set and not empty.
  static DownloadHosts from_environment();
  // "https://" + the source's host + its path.
  std::string url(const Download& d) const;
};

// Where a fetcher takes its files from and what it accepts.
struct FetchSetup {
  DownloadHosts hosts;
  // File of trusted root certificates; empty: libcurl's own set. When given
  // it is the whole set.
  std::string ca_file;
  std::vector<SystemCopy> copies;
  FetchLimits limits;

  // The hosts from the environment, ca_file from SSL_CERT_FILE, the
  // platform's system copies and the default limits.
  static FetchSetup from_environment();
};

// Fetches the boot binaries into cfg.bin_dir and keeps the job text of each
// file. All members are safe to call from any thread. The Config must
// outlive the fetcher.
class BinaryFetcher {
 public:
  // Throws Error when the HTTPS client cannot be initialised.
  explicit BinaryFetcher(Config& cfg, FetchSetup setup = FetchSetup::from_environment());
  // Stops a run in progress and waits for its thread: a download ends
  // within about a second, reading the archive within its unpacked budget.
  // Nothing more is logged by the run.
  ~BinaryFetcher();
  BinaryFetcher(const BinaryFetcher&) = delete;
  BinaryFetcher& operator=(const BinaryFetcher&) = delete;

  // Starts a fetch run on a background thread and returns at once; never
  // throws. Without `force` only missing files are fetched; with it every
  // file. Runs are serialised: one started while another is going waits
  // until that has finished; requests made while one is already waiting
  // join it (forced if any of them was).
  void fetch_binaries(bool force = false);

  // The state map: for each name of BINARIES, then of SB_FILES, a map of
  // "present" (a regular file of that name, not empty, exists in bin_dir;
  // an empty one counts as missing everywhere), "size" (its size, else 0), "job" (the job text, or null) and
  // "fallback" (the path of the system's copy when the file is a copy of it, which every later run tries to
  // replace by a download; else null).
  Json binaries() const;

  // Job texts by file name: "henter" while the file is fetched, nothing
  // after success, "fejl: {error}" after a failure. A name is absent until
  // its first fetch in this process.
  std::map<std::string, std::optional<std::string>> bin_jobs() const;

  // Waits until no run is going or waiting; false when `deadline` passed
  // first.
  bool wait_idle(std::chrono::milliseconds deadline) const;

  // The Secure Boot step of a run: downloads the archive once when a file
  // of SB_FILES is missing (or always with `force`), reads every wanted
  // member and only then writes them under their fixed names. Any failure
  // marks every wanted file and is logged once. Called on the run's thread.
  void _fetch_sb(bool force);

 private:
  void _work(bool force);
  void _run(bool force);
  void _fetch_one(const BootBinary& b, bool force);
  void _seed_from_system();
  // The system copy that the file `name` of bin_dir is a copy of, byte for
  // byte; nothing for a downloaded (or any other) file. The files are read
  // only when one of them has changed since the last comparison.
  std::optional<std::filesystem::path> _fallback_of(std::string_view name) const;
  void _set_job(std::string_view name, std::optional<std::string> text);

  // What tells a file's version apart without reading it.
  struct Stamp {
    uint64_t size = 0;
    std::filesystem::file_time_type mtime;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> _stamp(const std::filesystem::path& p);
  // A comparison of a bin_dir file with a system copy, and the versions of
  // both it was made on.
  struct Comparison {
    std::optional<Stamp> ours, theirs;
    bool same = false;
  };

  Config& cfg_;
  const FetchSetup setup_;

  // One entry per (file, system copy) pair of setup_.copies, so it never
  // grows past that table.
  mutable std::mutex compared_mu_;
  mutable std::map<std::pair<std::filesystem::path, std::filesystem::path>, Comparison> compared_;

  mutable std::mutex jobs_mu_;
  std::map<std::string, std::optional<std::string>> jobs_;

  // Guards the run state below; the worker is the one thread that runs.
  mutable std::mutex run_mu_;
  mutable std::condition_variable idle_cv_;
  bool running_ = false;
  bool pending_ = false;
  bool pending_force_ = false;
  std::thread worker_;
  std::atomic<bool> stopping_{false};
};

// The contents of the wanted members of a gzip-compressed tar archive held
// in `body`, by member name. Only regular files whose names equal a wanted
// name exactly count, the first of each name; reading stops once all are
// found. Throws Error when the archive cannot be read, a member is missing,
// a member is larger than limits.member, or more than limits.unpacked bytes
// are unpacked (inflated, or made up for the holes of sparse members) first.
std::map<std::string, std::string> _read_members(std::string_view body, const std::set<std::string>& wanted,
                                                 const FetchLimits& limits);

}  // namespace vardeen
