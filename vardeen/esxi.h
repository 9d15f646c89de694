// The ESXi loader's boot.cfg, rewritten so that the loader fetches the
// kernel and every module over HTTP straight out of the stored image.
#pragma once

#include <string>
#include <string_view>

namespace vardeen {

// Rewrites `text` (the image's boot.cfg, UTF-8): every `prefix` line is
// dropped, the paths of the `kernel` and `modules` lines are made relative
// (leading "/" removed, pieces joined by " --- "), all other lines are kept,
// and `prefix={prefix}` is appended. Any line break of the input (LF, CR LF,
// CR, VT, FF, 0x1C-0x1E, U+0085, U+2028, U+2029) ends a line; the answer has
// LF line ends and ends with an LF. Throws MalformedError for a `kernel` or
// `modules` line without "=".
std::string esxi_boot_cfg(std::string_view text, std::string_view prefix);

}  // namespace vardeen
