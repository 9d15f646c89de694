// Text between the program's UTF-8 and the wide characters of the Win32
// calls, and the system's descriptions of its error codes.
#pragma once

#include <string>
#include <string_view>

namespace vardeen::win {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// The system's description of a Win32 or Winsock error code, without the
// line end it comes with ("fejl 1234" when the system has none).
std::string error_text(unsigned long code);

}  // namespace vardeen::win
