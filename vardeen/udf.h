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

// The root of the image's UDF tree, or nullptr when the image holds no UDF
// or anything in its UDF structures is malformed: a bad file entry anywhere
// discards the whole tree, never a partial one is handed out. Read failures
// of the file itself (IoError) reach the caller. `f` is only used during
// the call; the tree refers to the image by byte offsets, not to `f`.
std::unique_ptr<Entry> _parse_udf(const File& f);

// The 16-bit tag identifier at `off` of `d`, or -1 when `d` is too short.
int _tag(std::string_view d, size_t off = 0);

// The UTF-8 text of an OSTA compressed-unicode file identifier: "" when
// empty; compression identifier 16 means UTF-16 big-endian, anything else
// 8-bit (Latin-1). Undecodable sequences become U+FFFD.
std::string _dstring(std::string_view raw);

}  // namespace vardeen
