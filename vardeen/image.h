// An opened disc image: the file tree of its ISO 9660 or UDF file system,
// case-insensitive look-ups and ranged reads of files straight out of the
// image file, and the process-wide cache of opened images.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry.h"
#include "piece.h"
#include "platform/file.h"

namespace vardeen {

// Default and usual piece size of ranged reads: bounds a stream's memory
// whatever the file's size.
constexpr size_t READ_CHUNK = 1 << 20;

// A byte range of one file, produced piece by piece as the caller pulls.
// The pieces name where the bytes are instead of copying them: stored bytes
// are file pieces of the image file (sent without copying where the
// platform allows), zero extents are zero pieces (no read at all), inline
// data is one bytes piece. It has its own handle on the image file (opened
// when the range needs one), so readers on other threads share no file
// position. The Entry it reads (and so the IsoImage that owns it) must
// outlive the reader; a piece stays valid until the next call of next() or
// the reader's end.
// Longest path walk() lists: the path limit of Linux and of long Windows
// paths is 4,096 characters or less.
constexpr size_t WALK_MAX_PATH_BYTES = 4096;

// Symbolic links one look-up follows, as Linux's own limit (MAXSYMLINKS):
// a loop of links, or a chain longer than any real image needs, ends there
// as "not found".
constexpr int LINK_MAX_HOPS = 40;

class RangeReader {
 public:
  // Puts the next piece into `piece` and returns true, or returns false when
  // the range is done or the image file ends before it. A file or zero
  // piece holds 1 to `chunk` bytes; a file piece is cut where the image file
  // ended when the reader was made (it may still deliver fewer bytes if the
  // file shrinks later). Inline data gives one bytes piece, which may be
  // empty. Reads nothing itself and never throws.
  bool next(Piece& piece);
  // Hands every remaining piece to `sink`, in order. Throws what `sink`
  // throws; the reader then stops where it was.
  void for_each(const PieceSink& sink);

 private:
  friend class IsoImage;
  RangeReader(const Entry& entry, const std::string& image_path, const std::optional<FileIdentity>& expected,
              uint64_t offset, uint64_t end, size_t chunk);

  const Entry* entry_;
  std::optional<File> file_;
  uint64_t file_size_ = 0;
  uint64_t pos_;  // next byte of the file to produce
  uint64_t end_;
  size_t chunk_;
  size_t ext_ = 0;          // current extent
  uint64_t ext_start_ = 0;  // position in the file where it starts
  bool done_ = false;
};

// One opened image. Read-only after construction and shared between threads
// without locking; it keeps no file open between calls.
class IsoImage {
 public:
  // Opens and reads the image at `path` with both readers and keeps the
  // larger tree (UDF on a tie). Throws MalformedError "ikke en ISO-fil
  // (hverken ISO9660 eller UDF)" when neither finds a file system, the ISO
  // 9660 reader's MalformedError for a malformed Rock Ridge name, the
  // TreeTimeError or TreeSizeError of a build past its time or memory
  // budget (entry.h; both trees count together), and IoError when the file
  // cannot be opened or read.
  explicit IsoImage(std::string path);
  // An image over a tree built elsewhere (tools and tests).
  IsoImage(std::string path, std::unique_ptr<Entry> root, std::string fs);

  std::string path;                   // the image file's path, as given
  std::unique_ptr<const Entry> root;  // the chosen tree; never null
  std::string fs;                     // "UDF" or "ISO9660"
  // The file the tree was read from, when built from a path. Reads open the
  // path anew and refuse another file found there (an image replaced since),
  // whose bytes would not match the tree.
  std::optional<FileIdentity> identity;

  // The node at `p` ("/" or "\" separators, any case, leading, trailing and
  // doubled separators ignored; "" is the root), or nullptr. The pointer
  // lives as long as this image. In `p` itself "." and ".." are ordinary
  // names (no tree holds them), so a request can never climb.
  //
  // Symbolic links (Entry::link) are followed wherever they stand in the
  // path, the last part included, so the answer is never a link node. A
  // target is read from the directory that holds the link; one that starts
  // with "/" from the image's root. In targets "." is the directory itself
  // and ".." its parent; a ".." above the root makes the look-up fail
  // rather than stay at the root as a mounted file system would: the link
  // was written for the disc's place in some other tree, so climbing out of
  // the image points at something the image does not hold. More than
  // LINK_MAX_HOPS links in one look-up (a loop among them) fail too.
  const Entry* lookup(std::string_view p) const;
  // The member called `name` (taken whole: a "\" in it is no separator) of
  // the directory at `folder`, with links followed as lookup() does, or
  // nullptr.
  const Entry* member(std::string_view folder, std::string_view name) const;
  bool exists(std::string_view p) const;
  bool is_file(std::string_view p) const;
  // Names (case kept) of the children of the directory at `p`, in tree
  // order; empty for a missing path or a file.
  std::vector<std::string> listdir(std::string_view p = "") const;
  // Every file (no directories, no symbolic links: a link is another name
  // of a node that is listed where it lies) as (path without leading "/",
  // node): each directory's files in order, then its subdirectories, last
  // one first.
  // A path longer than WALK_MAX_PATH_BYTES is left out with everything below
  // it: no system could name it, and a deep hostile tree would otherwise
  // cost memory by the square of its depth.
  std::vector<std::pair<std::string, const Entry*>> walk() const;

  // The bytes of [offset, offset + length) of `e`, cut at its size; without
  // a length, to its end. Fewer bytes when the image ends early. Copies
  // every byte: for small reads (files of a few megabytes at most), not for
  // streams. Throws IoError when the image file cannot be opened or read.
  std::string read(const Entry& e, uint64_t offset = 0, std::optional<uint64_t> length = std::nullopt) const;
  // The same range in pieces of at most `chunk` bytes (chunk > 0). Throws
  // IoError when the range needs the image file and it cannot be opened, or
  // when the file at the path is no longer the one the tree was read from.
  RangeReader iter_range(const Entry& e, uint64_t offset = 0, std::optional<uint64_t> length = std::nullopt,
                         size_t chunk = READ_CHUNK) const;

 private:
  // One step of a look-up: a name, and whether it comes from a link target
  // (where "." and ".." mean what they mean in a file system).
  struct Step {
    std::string_view name;
    bool from_link;
  };
  // Walks `todo` from the root, last element first.
  const Entry* _resolve(std::vector<Step> todo) const;
};

// Number of nodes below `node`, files and directories.
size_t _count(const Entry& node);

// Most bytes the trees held by the image cache may take together, as
// _tree_bytes estimates them. A real image's tree takes a few hundred KB,
// so dozens of images stay cached; a crafted one with hundreds of
// thousands of long names takes hundreds of MB and is not kept for the
// life of the process.
constexpr uint64_t TREE_CACHE_BYTES = uint64_t(128) << 20;

// Files whose failed build open_iso remembers: far more than a library
// holds images, each a path and an error text; past it the oldest failure
// is forgotten and its file built once more when asked for.
constexpr size_t TREE_FAILURES_KEPT = 1024;

// An estimate of the memory the tree below `root` takes: _node_bytes
// (entry.h) of every node, the root's included, walked without recursion.
uint64_t _tree_bytes(const Entry& root);

// The cached image of the file at `path`, built on first use and again once
// the file's modification time or size has changed. The cache keeps at most
// TREE_CACHE_BYTES of trees: storing one drops the least recently used
// others until the rest fit (the newest stays even alone over the bound),
// and a dropped image is built again when next asked for. Throws IoError
// when the file cannot be examined, and whatever IsoImage's constructor
// throws. A build that fails with a MalformedError (a malformed image, or
// one past its time or memory budget: the file's own fault) is remembered,
// and the same version of the file fails with the same error at once, up
// to TREE_FAILURES_KEPT files; any other failure (a read error that may
// pass) is not, and the next call builds again. Safe from any thread;
// callers that ask for one version of a file while its tree is being built
// wait for that build and share its result, or its failure.
std::shared_ptr<const IsoImage> open_iso(const std::string& path);

// Drops the cached image or remembered failure of `path`; holders of an
// image keep using theirs. A build of `path` that is running meanwhile
// still answers its callers but is not stored.
void forget(const std::string& path);

// Points of open_iso at which a test can hold a caller.
enum class OpenIsoStep {
  building,  // a caller is about to build a tree; a hook that throws here fails the build
  built,     // a caller has built a tree (or failed to) and is about to store it
  waiting,   // a caller is about to wait for the build another caller started
};
// Test seam: when set, open_iso calls `hook` at those points, without the
// cache lock held. Set or clear it only while no open_iso call runs.
void _set_open_iso_hook(std::function<void(OpenIsoStep)> hook);

// Test seams: the cache's bound from now on (TREE_CACHE_BYTES again when
// given nothing), and how many builds open_iso has started in all.
void _set_tree_cache_budget(std::optional<uint64_t> bytes);
uint64_t _tree_builds();

}  // namespace vardeen
