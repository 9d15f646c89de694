// Image upload: one PUT of the whole file to the API route "upload",
// received into a hidden part file and renamed into place only once every
// byte has arrived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vardeen {

class App;
class Handler;

// Free bytes that must stay on the images volume beside an upload.
inline constexpr uint64_t DISK_RESERVE = 209715200;

// Answers PUT /api/upload?name=...[&overwrite=1].
void upload(Handler& h, App& app);

// Free bytes on the volume that holds `dir`, for the calling user. Throws
// IoError when the system cannot tell.
uint64_t free_space(const std::filesystem::path& dir);
// Test seam: when set, free_space answers what `hook` gives instead of
// asking the system. Set or clear it only while no request runs.
void _set_free_space_hook(std::function<uint64_t(const std::filesystem::path&)> hook);
// Test seam: when set, an upload calls it with the image name once the file
// is stored under it, before the image is recognised. Set or clear it only
// while no request runs.
void _set_after_store_hook(std::function<void(const std::string& name)> hook);

}  // namespace vardeen
