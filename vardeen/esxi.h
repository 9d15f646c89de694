// The ESXi loader's boot.cfg, rewritten so that the loader fetches the
// kernel and every module over HTTP straight out of the stored image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vardeen {

// Largest boot.cfg read out of an image: real ones are a few kilobytes.
inline constexpr uint64_t MAX_BOOT_CFG_BYTES = 1048576;

// Rewrites `text` (the image's boot.cfg, UTF-8): every `prefix` line is
// dropped, the paths of the `kernel` and `modules` lines are made relative
// (leading "/" removed, pieces joined by " --- "), all other lines are kept,
// and `prefix={prefix}` is appended. Any line break of the input (LF, CR LF,
// CR, VT, FF, 0x1C-0x1E, U+0085, U+2028, U+2029) ends a line; the answer has
// LF line ends and ends with an LF. Throws MalformedError for a `kernel` or
// `modules` line without "=", and for a path in them that cannot stand in
// the configuration (script_safe_path): the loader puts each one behind
// the prefix as it is.
std::string esxi_boot_cfg(std::string_view text, std::string_view prefix);

// The paths of the `kernel` and `modules` lines of `text` as the rewrite
// writes them (leading "/" removed, empty pieces left out), in order.
// Throws MalformedError for a `kernel` or `modules` line without "=".
std::vector<std::string> esxi_paths(std::string_view text);

}  // namespace vardeen
