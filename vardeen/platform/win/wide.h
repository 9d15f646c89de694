// UTF-8 and the system's UTF-16 texts, and the command line rules of
// Windows programs. Windows builds only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vardeen {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Bytes in the given code page (an OEM or ANSI page, or CP_UTF8) as UTF-8;
// bytes the page has no character for become its default replacement.
std::string decode_code_page(std::string_view bytes, unsigned code_page);

// One argument quoted so that the Microsoft C runtime and
// CommandLineToArgvW hand it back unchanged: bare when it holds no space,
// tab, line end or double quote; otherwise in double quotes, with the
// backslashes before a quote (and before the closing quote) doubled and
// each double quote escaped.
std::wstring quote_argument(std::wstring_view arg);
// The command line of `program` (always in double quotes: the first word
// is read without escapes, so it must hold no double quote) and `args`.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// The full path (UTF-8) of `name` in the system directory (System32), such
// as "netsh.exe": a program given by its bare name would be looked for in
// this program's folder and the current directory first. Empty when the
// system directory cannot be found (which the runner refuses to start).
std::string system_program(std::string_view name);

// The system's message for a Windows error code, one line without its line
// end; "fejl {code}" when the system has none.
std::string system_message(unsigned long code);

}  // namespace vardeen
