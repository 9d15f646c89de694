// The image library: the stored disc images in the images directory, the
// image-name rule by which every image is named everywhere (upload, URLs,
// per-image settings, NBD export names, share paths), the cache of what each
// image is, and the warm-up that fills that cache at start.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "ipxe.h"  // BootEntry
#include "service.h"

namespace vardeen {

// The image file-name extensions, lower case, in this order.
inline constexpr std::array<std::string_view, 3> ALLOWED = {".iso", ".img", ".efi"};

// Longest stem of an image name. Long enough for any distribution's own file
// names, short enough that a name fits every file system, URL and share path.
inline constexpr size_t MAX_STEM = 120;
// Longest image name: the stem and its extension. Anything longer cannot be
// an image name and is refused before any other work.
inline constexpr size_t MAX_NAME = MAX_STEM + 4;

// Most entries of the images directory that one listing reads, hidden and
// foreign files included. A real library holds a few dozen images of
// gigabytes each; a directory flooded by hand still lists in bounded time
// and memory, and entries past the limit are left out without a word.
inline constexpr size_t MAX_LISTING = 65536;

// The BusyBox build in the bin directory that the NBD hook needs.
inline constexpr const char* BUSYBOX = "busybox-x86_64";

// The image-name rule: the safe form of a file name as an upload, a browser
// or a file manager hands it over, or nothing when it has none. Keeps the
// base name after the last "/" or "\" (and on Windows drops a drive prefix),
// trims white space, turns every run of characters other than A-Z, a-z, 0-9,
// ".", "_" and "-" in the stem (every non-ASCII byte among them) into one
// "_", strips ".", "_" and "-" from both ends of the stem, cuts it to
// MAX_STEM characters and lower-cases the extension, which must be one of
// ALLOWED. On Windows a stem that names a device of the system ("CON",
// "NUL", "COM1", also before a further dot) has no safe form. The safe form
// of a safe form is the same text. An image name is a
// name that is its own safe form. Never throws except std::bad_alloc.
std::optional<std::string> safe_name(std::string_view name);

// The extension of a file name: from its last "." to the end, when some
// character other than "." stands before that dot; "" otherwise (".iso",
// "..iso" and "foo" have none). Case kept.
std::string_view _extension(std::string_view name);

// The stored images. One per process, built on the process's Config, which
// must outlive it. Every member is safe to call from any thread at once
// (HTTP connections, NBD clients, the warm-up, share preparation), except
// where a member says otherwise.
//
// Profiles are cached by image name together with the modification time (in
// nanoseconds) and the size of the file they were made from; a file whose
// time or size changes is detected afresh. The cache lock is held only for
// the look-up and the store, never during detection. Callers of profile()
// that ask for the same file (name, time and size) while it is being
// detected wait for that one detection instead of running their own (list()
// and boot_entries() do not wait while its tree is being built, they answer
// for the time being), and at most
// MAX_CONCURRENT_DETECTIONS detections run at once in all: a room of
// machines asking for the menu right after a start, before the warm-up is
// through, costs what one request costs. Callers get copies.
//
// File-system failures outside detection (listing, renaming, reading a
// file's size and time, removing a file) are thrown as IoError with a Danish
// text and the system's reason after a colon; a failing detection never is
// (it becomes the error profile).
// Detections running at once. Each streams a casper initrd and holds at
// most the reader's decoder memory (MAX_DECODER_MEMORY, initrd.h) and a few
// small buffers.
inline constexpr std::ptrdiff_t MAX_CONCURRENT_DETECTIONS = 2;
// How long one menu or state list waits in all for detections of images
// that are not known yet: ordinary images are done well within it, so a
// client booting right after a start gets its recipe, and a crafted or
// queued image holds the list up no longer.
inline constexpr std::chrono::seconds LIST_DETECTION_WAIT{5};

class Library : public BackgroundWork {
 public:
  // Does no file work. `cfg` must outlive this Library.
  explicit Library(Config& cfg);
  // Asks a running warm-up to stop after the image in hand and waits for
  // it, so that no thread of this Library outlives it.
  ~Library() override;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The full path of the stored image `name`: images_dir / name, or nothing
  // when `name` is not an image name (not its own safe form: separators,
  // drive prefixes, "..", NUL, control characters, white space, non-ASCII,
  // more than MAX_NAME characters, an upper-case extension) or no regular
  // file of that name lies in the images directory (a sub-directory named
  // like an image is refused). This is the only way outside input becomes a
  // file path. A symbolic link that the administrator placed there is
  // followed. Never throws except std::bad_alloc.
  std::optional<std::filesystem::path> path(std::string_view name) const;

  // The image names of all stored images, sorted by their lower-cased form
  // (names equal without regard to case keep the file system's order).
  // Hidden entries (leading "."), entries without an ALLOWED extension and
  // entries that are not regular files are skipped. An entry whose name is
  // not its own safe form is renamed to it, with the log line "omdøbte
  // '{old}' til '{new}'", when that name is free (one lock covers the check
  // and the rename, so two listings never rename the same file, and the
  // rename itself never replaces a file that appeared meanwhile); otherwise
  // it is left alone and not listed. After a rename, the default image and
  // per-image settings kept under the old name follow the file
  // (Config::rename_image). Reads at most MAX_LISTING entries. Throws
  // IoError when the directory cannot be read or a rename fails, and what
  // Config throws when the settings cannot be saved.
  std::vector<std::string> names();

  // What the stored image `name` is (detect.h), from the cache while the
  // file's time and size are those it was made from; the error profile
  // (`os` "error", `label` "Kunne ikke læses", `support` "fallback", `note`
  // the failure's text) when detection fails, cached like any other until
  // the file changes. Nothing when path(name) gives nothing. Throws IoError
  // when the file's time or size cannot be read.
  std::optional<Json> profile(std::string_view name);

  // How many detections this Library has run (cache misses that were not
  // answered by a detection already running).
  uint64_t detections() const { return detections_; }

  // The ImageInfo of the stored image `name`: `name`, `size` (bytes),
  // `mtime` (seconds since the Unix epoch, with fraction), `profile`,
  // `settings` (image(name) of Config) and `nbd` (can_nbd of the profile),
  // in that order. Throws Error when `name` is not a stored image, IoError
  // when the file's time or size cannot be read.
  Json info(std::string_view name);

  // info() of every name of names(), in that order; an image removed while
  // the list is made is left out. The list waits at most LIST_DETECTION_WAIT
  // in all for detections: an image whose tree another caller is still
  // building then, or that still has to queue for a detection place, gets a profile of its own for
  // the time being (os "fallback", label "Undersøges"), not cached, so that
  // slow images never hold up the state of all the others. Throws what
  // names() and info() throw.
  std::vector<Json> list();

  // The enabled images (image setting `enabled`, converted as settings
  // booleans are) in the order of names(), each with its profile and a copy
  // of its ImageSettings to which `nbd` (can_nbd of the profile) is added;
  // the stored settings are not changed. Disabled images are not profiled.
  // Like list(), it waits at most LIST_DETECTION_WAIT for detections.
  // Throws what names() and profile() throw.
  std::vector<BootEntry> boot_entries();

  // The BusyBox file (BUSYBOX in bin_dir) when it is a regular file larger
  // than 0 bytes; nothing otherwise. Never throws except std::bad_alloc.
  std::optional<std::filesystem::path> busybox() const;

  // Whether an image of this profile can boot from the network block
  // device: the profile is a non-empty map, its `os` is "casper", it has a
  // `premount_order` that is not null (an empty text counts), and busybox()
  // gives a path. A null profile (none) gives false.
  bool can_nbd(const Json& profile) const;

  // Deletes the stored image `name`: drops its per-image settings (which
  // clears `default_image` when it named this image), its opened image from
  // the image cache, the file and its cached profile, and logs "slettede
  // {name}". False, with nothing changed or logged, when `name` is not a
  // stored image (also when another deletion came first). Throws what
  // Config throws when the settings cannot be saved (the file stays), and
  // IoError when the file cannot be removed (its settings are put back).
  // Runs under the lock that set_settings takes, so that no settings are
  // left behind for a deleted image.
  bool delete_image(std::string_view name);
  // Config::set_image for the stored image `name`, while no deletion runs:
  // false, with nothing changed, when there is no such image (deleted
  // before this call), so that settings never outlive their image and are
  // never inherited by a later upload of that name. Throws what
  // Config::set_image throws.
  bool set_settings(std::string_view name, const Json& changes, std::optional<bool> make_default);

  // Starts the background warm-up and returns at once: threads, one per
  // detection place, profile every name of names() in order, each taking
  // the next (so one slow image holds up none of the others), then the
  // last to end calls after_warm_hook. A failure
  // on that thread (a listing or a file that cannot be read, a throwing
  // hook) ends the warm-up quietly; the images left are profiled on first
  // use. A call while a warm-up runs starts nothing. Never throws: when no
  // thread can be started there is simply no warm-up.
  void warm() override;
  // True from warm() until its threads have ended.
  bool warming() const;

  // Starts the fetch of missing boot binaries by calling
  // fetch_binaries_hook, which is expected to start its own thread and
  // return at once; nothing when the hook is empty. Throws what the hook
  // throws.
  void fetch_binaries() override;

  // Hooks through which the owner joins the library's start-up work to the
  // units that do it: the boot binaries fetcher (fetch_binaries) and the
  // Windows share preparation (after the warm-up, on the warm-up's thread).
  // Empty means nothing to do. Set them before fetch_binaries() or warm()
  // is first called and leave them unchanged afterwards.
  std::function<void()> fetch_binaries_hook;
  std::function<void()> after_warm_hook;
  // Test seam: called by a listing's rename of a hand-placed file after it
  // found the new name free, just before the rename, with the new path.
  std::function<void(const std::filesystem::path&)> _before_rename_hook;

 private:
  struct Cached {
    int64_t mtime_ns;
    uint64_t size;
    Json profile;
  };

  // The stored name `name` (already the entry's safe form) or, for an
  // unsafe one, its new name after a rename; nothing when it stays unlisted.
  std::optional<std::string> _settle_name(const std::filesystem::path& entry, const std::string& name);
  using Clock = std::chrono::steady_clock;
  // What a list shows of `name`: its profile when it is known by `until`,
  // else the examining profile (os "fallback", label "Undersøges"). An
  // image no detection runs for yet is handed to the warm-up, never
  // detected on the caller's thread.
  std::optional<Json> _listed_profile(std::string_view name, Clock::time_point until);
  // Starts the warm-up when one of `names` is neither profiled (by its
  // size; _listed_profile checks the whole stamp) nor being detected, so
  // that a list's wait serves all of them at once.
  void _warm_unknown(const std::vector<std::string>& names);
  // info(), with the profile as _listed_profile gives it when `until` is set.
  std::optional<Json> _info(std::string_view name, std::optional<Clock::time_point> until);
  // The names a warm-up profiles, shared by its threads.
  struct WarmList {
    std::vector<std::string> names;
    std::atomic<size_t> next{0};
  };
  void _warm_run(WarmList& todo);
  // A warm-up for the images not known yet, also when a list asks for one;
  // after_warm_hook runs at its end only when warm() asked for it.
  void _start_warm();
  void _warm_thread_done();

  Config& cfg_;

  // A detection under way, for the callers that wait for it.
  struct Detecting {
    int64_t mtime_ns;
    uint64_t size;
    std::shared_future<Json> result;
  };

  std::mutex profile_mu_;  // guards cache_ and detecting_
  // Told when a detection is registered or its result cached.
  std::condition_variable detected_;
  std::map<std::string, Cached, std::less<>> cache_;
  std::map<std::string, Detecting, std::less<>> detecting_;
  std::counting_semaphore<MAX_CONCURRENT_DETECTIONS> detect_slots_{MAX_CONCURRENT_DETECTIONS};
  std::atomic<uint64_t> detections_{0};

  // Held across the existence check and the settings change of
  // set_settings, and across all of delete_image.
  std::mutex settings_mu_;
  std::mutex rename_mu_;  // held across a rename's existence check and the rename

  std::mutex warm_mu_;  // guards warm_threads_ against concurrent warm() calls
  std::array<std::thread, MAX_CONCURRENT_DETECTIONS> warm_threads_;
  std::atomic<int> warm_running_{0};  // warm-up threads not ended yet
  std::mutex hook_mu_;                // guards hook_due_
  bool hook_due_ = false;             // warm() asked for after_warm_hook
  std::atomic<bool> warming_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace vardeen
