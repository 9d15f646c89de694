// The desktop window on Linux: loads the WebKitGTK module and hands it the
// window. The module lies beside the executable in the build tree and under
// lib/vardeen of the install prefix once installed; a build without
// WebKitGTK has none, and the desktop mode opens the browser instead.
#include "platform/webview.h"

#include <dlfcn.h>

#include <system_error>

#include "errors.h"
#include "platform/fs.h"

namespace vardeen {

namespace {

constexpr const char* MODULE_NAME = "vardeen-webview.so";
constexpr const char* ENTRY = "vardeen_webview_show";
// The longest reason the module hands back.
constexpr size_t ERROR_TEXT_LIMIT = 512;

using Entry = int (*)(const WebViewWindow*, char*, size_t);

std::filesystem::path module_path() {
  // Code is loaded only from beside the executable itself, never from a
  // directory such as the working one that someone else may have chosen.
  auto exe = executable_dir();
  if (exe.empty() || !exe.is_absolute()) return {};
  std::error_code ec;
  for (auto p : {exe / MODULE_NAME, exe.parent_path() / "lib" / "vardeen" / MODULE_NAME})
    if (std::filesystem::is_regular_file(p, ec)) return p;
  return {};
}

}  // namespace

void show_webview(const WebViewWindow& window) {
  auto path = module_path();
  if (path.empty()) throw Error("ingen webvisning i denne udgave");
  // Loaded for good: GTK and WebKit cannot be unloaded safely.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw Error(std::string("webvisningen kan ikke indlæses: ") + ::dlerror());
  auto entry = reinterpret_cast<Entry>(::dlsym(module, ENTRY));
  if (!entry) throw Error(std::string("webvisningen kan ikke indlæses: ") + ::dlerror());
  char error[ERROR_TEXT_LIMIT] = {};
  if (entry(&window, error, sizeof error) != 0) throw Error(error);
}

}  // namespace vardeen
