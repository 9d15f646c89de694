/*
 * Converts text between UTF-8, UTF-16 and code pages, and builds on that for command lines, system
 * error texts and system directory paths. The conversions ask Windows for the needed length first,
 * then fill a string of that size. Code page bytes reach UTF-8 by way of UTF-16.
 */
#include "platform/win/wide.h"

#include <windows.h>

namespace vardeen {

std::wstring widen(std::string_view utf8) {
  // The API rejects a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string decode_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  int n = MultiByteToWideChar(code_page, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  // When the conversion fails, as for a code page that is not installed, the bytes come back
  // unchanged.
  if (n <= 0) return std::string(bytes);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), int(bytes.size()), wide.data(), n);
  return narrow(wide);
}

std::wstring quote_argument(std::wstring_view arg) {
  // An empty argument must be written as "" or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\r\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  // A run of backslashes is held back until the next character: before a quote 1 becomes 3, before
  // a letter it stays 1.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a double quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring out = L"\"" + std::wstring(program) + L"\"";
  for (const auto& a : args) out += L" " + quote_argument(a);
  return out;
}

std::string system_message(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in `text`, hence the cast;
  // LocalFree releases it after the copy.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring msg = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  return msg.empty() ? "fejl " + std::to_string(code) : narrow(msg);
}

std::string system_program(std::string_view name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // A buffer that is too small yields the needed size, not 0.
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring path(dir, n);
  if (path.back() != L'\\') path += L'\\';
  return narrow(path) + std::string(name);
}

}  // namespace vardeen
