// File-system facilities that differ between platforms.
#pragma once

#include <filesystem>
#include <string_view>

namespace vardeen {

// Writes `bytes` to `tmp` (replacing it), flushes it to disk and renames it
// over `target` in one step. With `owner_only` the temporary file is created
// readable and writable by its owner only (it holds secrets). Throws
// IoError; `target` keeps its old content on any failure.
void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       std::string_view bytes, bool owner_only);

// The line end of the platform's text files.
#ifdef _WIN32
inline constexpr std::string_view TEXT_EOL = "\r\n";
#else
inline constexpr std::string_view TEXT_EOL = "\n";
#endif

// The directory that holds the running executable.
std::filesystem::path executable_dir();

}  // namespace vardeen
