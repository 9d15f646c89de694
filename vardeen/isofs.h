// The ISO 9660 reader: turns the directory tree of a disc image (with Rock
// Ridge or Joliet names where present) into an Entry tree whose files are
// lists of extents inside the image file. No file data is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "entry.h"
#include "platform/file.h"

namespace vardeen {

// Limits on what one image can make a tree walk cost. Each lies far above
// anything a real disc needs; going past one is malformed data
// (MalformedError), never a silently cut tree.

// One directory's data, held whole while it is listed: MAX_ENTRIES records
// of the largest size (255 bytes) fit in it. What counts is what the image
// holds; a directory whose length runs past the end of the image reads short.
inline constexpr uint64_t ISO_MAX_DIR_BYTES = uint64_t(128) << 20;
// All directory data of one walk together: directories whose extents
// overlap one huge (or sparse) region must not each cost ISO_MAX_DIR_BYTES
// again. Four times one directory's bound, because every directory takes
// whole sectors and a tree of many small ones pays a sector for each.
inline constexpr uint64_t ISO_MAX_WALK_DIR_BYTES = uint64_t(512) << 20;
// Extents that continuation records (multi-extent files) add over one walk:
// one per 4 GiB of a file, so a few per large file on a real disc; records
// sharing one region must not pile up extents without end.
inline constexpr size_t ISO_MAX_EXTRA_EXTENTS = 65536;
// SUSP continuation areas (CE) followed for one record. Writers use one,
// rarely two; the bound keeps a hostile chain short.
inline constexpr int ISO_MAX_CE_AREAS = 8;
// Longest continuation area read; a longer one is passed over. Long names
// and ACLs take a few KiB at most.
inline constexpr uint32_t ISO_MAX_CE_LENGTH = 64 * 1024;
// Continuation bytes read in one walk, all records together: records that
// share one long chain must not multiply its reads.
inline constexpr uint64_t ISO_MAX_WALK_CE_BYTES = uint64_t(128) << 20;
// Longest Rock Ridge name (its NM pieces joined): a real name is at most 255
// bytes (NAME_MAX), so anything past this is malformed.
inline constexpr size_t ISO_MAX_NAME_BYTES = 4096;

// Longest symbolic link target kept (SL components joined): PATH_MAX of
// Linux. A longer one is a link that does not resolve.
inline constexpr size_t ISO_MAX_LINK_BYTES = 4096;

// What one tree walk has spent so far, against the ISO_MAX_WALK_* bounds.
// Each walk starts a fresh one.
struct IsoBudget {
  uint64_t dir_bytes = 0;    // directory data read
  uint64_t ce_bytes = 0;     // continuation areas read
  size_t extra_extents = 0;  // extents added by continuation records
};

// Which names a walk gives its nodes.
enum class WalkMode {
  rr,      // Rock Ridge NM names of the primary tree, ISO 9660 names where absent
  joliet,  // UTF-16 names of the Joliet tree
  plain,   // ISO 9660 names of the primary tree
};

// The root of the image's ISO 9660 tree, or nullptr when the image holds no
// usable primary volume descriptor. Throws MalformedError (with a Danish
// text) for a malformed Rock Ridge NM entry and for an image past one of the
// limits above, and IoError when the image cannot be read. `f` is only used
// during the call. Throws TreeTimeError once `deadline` has passed, and
// TreeSizeError once the nodes charged to `bytes` (a fresh budget when none
// is given) pass its budget.
std::unique_ptr<Entry> _parse_iso9660(const File& f, const TreeDeadline& deadline = TreeDeadline(),
                                      TreeBytes* bytes = nullptr);

// Walks the tree below a root directory record (at least 34 bytes; the
// record of a volume descriptor's bytes 156-189) and returns its root.
// Depth-first with an explicit stack; each directory extent is listed once;
// ends after MAX_ENTRIES + 1 entries. Throws as _parse_iso9660 does.
std::unique_ptr<Entry> _walk_iso(const File& f, ByteView root_rec, WalkMode mode,
                                 const TreeDeadline& deadline = TreeDeadline(), TreeBytes* bytes = nullptr);

// Calls `fn` for each directory record of the directory at block `lba`
// with data length `size`, in order. The directory is read in one piece;
// the views passed to `fn` are valid only during its call. Records are at
// least 34 bytes long. Throws MalformedError when the image holds more than
// ISO_MAX_DIR_BYTES of the directory, or when `budget` (if given) would pass
// ISO_MAX_WALK_DIR_BYTES; the bytes read are charged to it.
void _iso_records(const File& f, uint32_t lba, uint32_t size, const std::function<void(ByteView)>& fn,
                  IsoBudget* budget = nullptr);

// The Rock Ridge name (joined NM pieces, decoded as UTF-8) of a directory
// record whose identifier is `nl` bytes long, or nothing. With `f`, SUSP
// continuation areas (CE) are followed inside the image, at most
// ISO_MAX_CE_AREAS of them, and charged to `budget` (a fresh one when none is
// given); without `f` only the record itself is read. Throws MalformedError
// when an NM entry's flags byte lies outside its record or area, when the
// name passes ISO_MAX_NAME_BYTES and when the budget passes
// ISO_MAX_WALK_CE_BYTES.
std::optional<std::string> _rr_name(ByteView rec, size_t nl, const File* f = nullptr,
                                    IsoBudget* budget = nullptr);

// The Rock Ridge symbolic link target (SL entries) of a directory record,
// as Entry::link spells it, or nothing when the record has no SL entry.
// Continuation areas are followed as for _rr_name. A link that cannot be
// spelt (volume-root or host components, a component cut off by its entry,
// a target past ISO_MAX_LINK_BYTES) gives the empty target, never a
// failure of its own.
std::optional<std::string> _rr_link(ByteView rec, size_t nl, const File* f = nullptr,
                                    IsoBudget* budget = nullptr);

}  // namespace vardeen
