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

// Which names a walk gives its nodes.
enum class WalkMode {
  rr,      // Rock Ridge NM names of the primary tree, ISO 9660 names where absent
  joliet,  // UTF-16 names of the Joliet tree
  plain,   // ISO 9660 names of the primary tree
};

// The root of the image's ISO 9660 tree, or nullptr when the image holds no
// usable primary volume descriptor. Throws MalformedError for a malformed
// Rock Ridge NM entry and IoError when the image cannot be read. `f` is only
// used during the call.
std::unique_ptr<Entry> _parse_iso9660(const File& f);

// Walks the tree below a root directory record (at least 34 bytes; the
// record of a volume descriptor's bytes 156-189) and returns its root.
// Depth-first with an explicit stack; each directory extent is listed once;
// ends after MAX_ENTRIES + 1 entries.
std::unique_ptr<Entry> _walk_iso(const File& f, ByteView root_rec, WalkMode mode);

// Calls `fn` for each directory record of the directory at block `lba`
// with data length `size`, in order. The directory is read in one piece;
// the views passed to `fn` are valid only during its call. Records are at
// least 34 bytes long.
void _iso_records(const File& f, uint32_t lba, uint32_t size, const std::function<void(ByteView)>& fn);

// The Rock Ridge name (joined NM pieces, decoded as UTF-8) of a directory
// record whose identifier is `nl` bytes long, or nothing. With `f`, SUSP
// continuation areas (CE) are followed inside the image, a bounded number
// of them; without it only the record itself is read. Throws MalformedError
// when an NM entry's flags byte lies outside its record or area.
std::optional<std::string> _rr_name(ByteView rec, size_t nl, const File* f = nullptr);

}  // namespace vardeen
