#include "esxi.h"

#include <vector>

#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

// Length of the line break that starts at `i`, 0 when none does. The set is
// the one of Unicode-aware line splitting, so a boot.cfg written with any
// of them splits as the loader's own tools would.
size_t break_at(std::string_view s, size_t i) {
  const auto c = uint8_t(s[i]);
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
  if (c == 0xC2 && i + 1 < s.size() && uint8_t(s[i + 1]) == 0x85) return 2;  // U+0085
  if (c == 0xE2 && i + 2 < s.size() && uint8_t(s[i + 1]) == 0x80 &&
      (uint8_t(s[i + 2]) == 0xA8 || uint8_t(s[i + 2]) == 0xA9))  // U+2028, U+2029
    return 3;
  return 0;
}

// Blank lines are kept, but a break at the very end adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = break_at(s, i)) {
      lines.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// The pieces of a `kernel` or `modules` value between "---", blanks around
// them and every leading "/" removed.
std::vector<std::string_view> pieces(std::string_view value) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t sep = value.find("---", pos);
    std::string_view piece = strip_space(value.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    while (!piece.empty() && piece.front() == '/') piece.remove_prefix(1);
    out.push_back(piece);
    if (sep == std::string_view::npos) break;
    pos = sep + 3;
  }
  return out;
}

std::string relative_paths(std::string_view value, const std::string& key) {
  std::string out;
  bool first = true;
  for (std::string_view piece : pieces(value)) {
    // The loader fetches prefix + piece: a piece that is no plain path would
    // reach its URL as it stands.
    if (!piece.empty() && !script_safe_path(piece))
      throw MalformedError("boot.cfg: en sti i linjen '" + key + "' kan ikke bruges sikkert");
    if (!first) out += " --- ";
    out += piece;
    first = false;
  }
  return out;
}

}  // namespace

std::string esxi_boot_cfg(std::string_view text, std::string_view prefix) {
  std::string out;
  for (std::string_view line : split_lines(text)) {
    const size_t eq = line.find('=');
    const std::string key = lower(strip_space(line.substr(0, eq)));
    if (key == "prefix") continue;
    if (key == "kernel" || key == "modules") {
      if (eq == std::string_view::npos) throw MalformedError("boot.cfg: linjen '" + key + "' mangler '='");
      out += line.substr(0, eq);
      out += '=';
      out += relative_paths(line.substr(eq + 1), key);
    } else {
      out += line;
    }
    out += '\n';
  }
  out += "prefix=";
  out += prefix;
  out += '\n';
  return out;
}

std::vector<std::string> esxi_paths(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    const size_t eq = line.find('=');
    const std::string key = lower(strip_space(line.substr(0, eq)));
    if (key != "kernel" && key != "modules") continue;
    if (eq == std::string_view::npos) throw MalformedError("boot.cfg: linjen '" + key + "' mangler '='");
    for (std::string_view piece : pieces(line.substr(eq + 1)))
      if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

}  // namespace vardeen
