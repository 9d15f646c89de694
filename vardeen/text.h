// Text conversions shared by the readers, the HTTP layer and the script
// generators. Every function takes bytes and returns valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardeen {

// Appends the UTF-8 form of one code point (surrogates and values past
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with
// U+FFFD (the same rule as Python's errors="replace").
std::string utf8_replace(std::string_view bytes);

// True when the bytes are valid UTF-8 (no overlongs, no surrogates).
bool utf8_valid(std::string_view bytes);

// Latin-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// UTF-16 big-endian bytes to UTF-8; unpaired surrogates and an odd trailing
// byte become U+FFFD.
std::string utf16be_to_utf8(std::string_view bytes);

// UTF-16 little-endian bytes to UTF-8, with the same replacement rules.
std::string utf16le_to_utf8(std::string_view bytes);

// Unicode lower-case mapping of UTF-8 text (full Unicode, not ASCII only).
// Invalid bytes are replaced first. U+0130 becomes "i" + U+0307 as in the
// Unicode special casing table.
std::string lower(std::string_view utf8);

// ASCII-only lower-casing, for protocol tokens.
std::string ascii_lower(std::string_view s);

// The code point at byte `i` of `s`, advancing `i` past it. An invalid
// sequence gives U+FFFD and advances past its maximal invalid subpart (the
// rule of utf8_replace). `i` must be less than s.size().
char32_t next_code_point(std::string_view s, size_t& i);

// Unicode white space as Python's str.split() counts it: the ASCII blanks
// and controls 0x09-0x0D and 0x1C-0x1F, the space, U+0085, U+00A0 and the
// Unicode space separators, line and paragraph separators.
bool is_space(char32_t c);

// The length in bytes of the white-space code point at byte `i` of `s`, or
// 0 when there is none there.
size_t space_at(std::string_view s, size_t i);

// `s` without Unicode white space (is_space) at either end.
std::string_view strip_space(std::string_view s);

// Longest path from inside an image that a boot script may name. Real ones
// ("casper/vmlinuz", "arch/boot/x86_64/initramfs-linux.img") stay under 64
// bytes, and the x86 kernel command line, 2,048 bytes in all, carries them
// beside the arguments.
inline constexpr size_t MAX_SCRIPT_PATH = 255;

// True when `path`, a path or name taken from inside an image, can stand in
// a boot script (an iPXE line, a kernel command line, an ESXi boot.cfg) as
// it is: 1 to MAX_SCRIPT_PATH bytes of ASCII letters, digits and "-._~+=,",
// in components between single "/" that are neither "." nor "..". iPXE has
// no quoting or escape, so the set holds only what none of these readers
// treats specially; such a path needs no escaping in a URL either and
// cannot climb out of the image's own route.
bool script_safe_path(std::string_view path);

// A whole decimal number as the settings store converts it: an optional
// sign, surrounding ASCII white space allowed, nothing else; empty when the
// text is anything else or the number does not fit in 64 bits.
std::optional<int64_t> parse_whole(std::string_view s);

}  // namespace vardeen
