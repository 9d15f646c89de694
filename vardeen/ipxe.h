// The iPXE side of booting: the recipe lines of one image and the boot menu
// that lists every enabled image.
//
// Everything here is computed afresh from the values passed in and keeps no
// state; any thread may call it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace vardeen {

// One enabled image of the boot menu: its name, its profile (detect.h) and a
// copy of its ImageSettings with the run-time flag `nbd` added.
struct BootEntry {
  std::string name;
  Json profile;
  Json settings;
};

// File names of the two builds of the ISO attach tool, in the order the
// Windows recipe loads them; the WinPE start script picks one.
inline constexpr std::array<std::string_view, 2> DISCPIN = {"discpin-x64.exe", "discpin-x86.exe"};

// The recipe of one image: iPXE lines (no line ends) that load what the
// image boots from `base` (the base URL, no trailing "/"), and, for a Linux
// kind whose image has its own shim, the shim line. The lines never boot by
// themselves except `chain` and `sanboot`; the menu follows them with
// `boot`. A profile with a path that cannot stand in a script
// (unsafe_script_path of detect.h) gets the `sanboot` line, which names
// nothing from inside the image. Throws Error when a profile lacks a key
// its kind's recipe needs (profiles made by detection always have them).
std::vector<std::string> boot_lines(const std::string& name, const Json& profile, const Json& settings,
                                    const std::string& base);

// The recipe by kind, without the shim line.
std::vector<std::string> _boot_lines(const std::string& name, const Json& profile, const Json& settings,
                                     const std::string& base);

// The kernel line and one `initrd -n initrdN` line per initrd URL.
std::vector<std::string> _linux(const std::string& kernel_url, const std::vector<std::string>& initrd_urls,
                                const std::string& args);

// The image setting `args` as it is appended to a kernel or chain line: one
// blank in front, trailing white space removed ("" for empty or blank args).
std::string _extra_args(const Json& settings);

// The whole boot menu script (LF line ends, ending in an empty line) for
// `entries` in their order. Reads `menu_title`, `menu_timeout` and
// `default_image` from `settings`; `server_address` is shown in the title.
// Admin and profile texts go in through `_menu_text`. A recipe line without a
// branch of its own fails to the failure label, which returns to the menu;
// the local disk ends iPXE with a failure, so the firmware goes on to its
// next boot option.
// Throws Error when `menu_timeout` holds no number.
std::string menu_script(const std::vector<BootEntry>& entries, const Config& settings,
                        const std::string& base, const std::string& server_address);

// The menu's own texts are plain ASCII: Danish letters are spelt out
// (æ -> ae, ø -> oe, å -> aa), every other character above U+007F and every
// "?" becomes "_". Invalid UTF-8 counts as U+FFFD.
std::string _ascii(std::string_view text);

// A text from the administrator or a profile as the menu writes it into a
// script line: `_ascii` of it, made so that iPXE shows it and runs nothing.
// iPXE has no quoting or escape: it splits a line at white space, takes a
// word "&&", "||" or ";" as a command separator and a word that begins with
// "#" as a comment, expands "${...}" inside any word, takes a first argument
// that begins with "-" as an option, and joins the next line to one that
// ends in "\". So blank runs become one blank (iPXE shows them so anyway),
// such a word and a first word beginning with "-" get "_" in front ("Rescue
// _; echo x", "Windows _#2"), "${" becomes "$_{", and a trailing "\" gets
// "_" behind it. Empty when the text has nothing to show.
std::string _menu_text(std::string_view text);

}  // namespace vardeen
