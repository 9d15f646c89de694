// Reads the UDF file system of a disc image in place into a tree of Entry
// nodes: names, sizes, and where each file's bytes lie in the image (or its
// content, when the file entry embeds it). Nothing of the files is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "entry.h"
#include "platform/file.h"

namespace vardeen {

// Limits on what a crafted image can make one reading cost. Each is far
// above anything a real disc needs; going past one is malformed data.

// Sectors of the main volume descriptor sequence looked at: writers record
// 16, and every sector past the limit would be one more read for nothing.
inline constexpr uint64_t UDF_MAX_VDS_SECTORS = 1024;
// Continuation extents in one file's chain of allocation descriptors: a
// file fragmented into a million pieces still fits.
inline constexpr size_t UDF_MAX_AD_CHAIN = 4096;
// Continuation extents read in one tree walk, all files together: files
// that share one long chain must not multiply its reads.
inline constexpr size_t UDF_MAX_AED_READS = 65536;
// One directory's data, held whole in memory while it is listed: room for
// about a million identifiers of ordinary length. Identifiers are packed
// without sector padding, so this is half the ISO 9660 bound.
inline constexpr uint64_t UDF_MAX_DIR_BYTES = uint64_t(64) << 20;
// All directory data of one walk together: directories whose entries share
// one huge (or sparse) extent must not each cost UDF_MAX_DIR_BYTES again.
inline constexpr uint64_t UDF_MAX_WALK_DIR_BYTES = uint64_t(256) << 20;
// Names, inline data and extents held by one tree, which stays cached for
// the life of the image: identifiers that all point at one file entry must
// not multiply its extents or inline data without end.
inline constexpr uint64_t UDF_MAX_TREE_BYTES = uint64_t(256) << 20;
// Directory nesting: real paths stay far below it, and the tree's own
// destruction recurses once per level.
inline constexpr size_t UDF_MAX_DEPTH = 1024;

// What the UDF reader made of an image.
struct UdfReading {
  std::unique_ptr<Entry> root;  // the tree, or nullptr when there is none
  bool recognised = false;      // the volume recognition sequence announces UDF
  std::string refusal;          // why there is no tree, in Danish; "" with a tree
};

// Reads the image's UDF tree. Without UDF, or when anything in its UDF
// structures is malformed, there is no tree but a refusal text: a bad file
// entry anywhere discards the whole tree, never a partial one is handed
// out. Read failures of the file itself (IoError) reach the caller. `f` is
// only used during the call; the tree refers to the image by byte offsets,
// not to `f`. A walk past `deadline` is no refusal: its TreeTimeError
// reaches the caller too, and so does the TreeSizeError of a tree whose
// nodes pass the budget of `bytes` (a fresh one when none is given), which
// the caller's other tree may share.
UdfReading _read_udf(const File& f, const TreeDeadline& deadline = TreeDeadline(),
                     TreeBytes* bytes = nullptr);

// The root of the image's UDF tree, or nullptr when _read_udf refuses it.
std::unique_ptr<Entry> _parse_udf(const File& f, const TreeDeadline& deadline = TreeDeadline(),
                                  TreeBytes* bytes = nullptr);

// The 16-bit tag identifier at `off` of `d`, or -1 when `d` is too short.
int _tag(std::string_view d, size_t off = 0);

// The UTF-8 text of an OSTA compressed-unicode file identifier: "" when
// empty; compression identifier 16 means UTF-16 big-endian, anything else
// 8-bit (Latin-1). Undecodable sequences become U+FFFD.
std::string _dstring(std::string_view raw);

}  // namespace vardeen
