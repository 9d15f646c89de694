// The settings store: the data directory layout, the settings with their
// defaults and conversions, per-image settings, and the server's address
// as handed to clients.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace vardeen {

// The names of the settings (keys of DEFAULTS) and of the per-image
// settings (keys of IMAGE_DEFAULTS), for call sites.
namespace key {
inline constexpr const char* SERVER_IP = "server_ip";
inline constexpr const char* HTTP_PORT = "http_port";
inline constexpr const char* NBD_PORT = "nbd_port";
inline constexpr const char* DHCP_MODE = "dhcp_mode";
inline constexpr const char* POOL_START = "pool_start";
inline constexpr const char* POOL_END = "pool_end";
inline constexpr const char* NETMASK = "netmask";
inline constexpr const char* ROUTER = "router";
inline constexpr const char* DNS = "dns";
inline constexpr const char* LEASE_TIME = "lease_time";
inline constexpr const char* MENU_TITLE = "menu_title";
inline constexpr const char* MENU_TIMEOUT = "menu_timeout";
inline constexpr const char* DEFAULT_IMAGE = "default_image";
inline constexpr const char* EFI_BINARY = "efi_binary";
inline constexpr const char* SECURE_BOOT = "secure_boot";
inline constexpr const char* WEB_REMOTE = "web_remote";
inline constexpr const char* ADMIN_PASSWORD = "admin_password";
inline constexpr const char* SMB_HOST = "smb_host";
inline constexpr const char* SMB_SHARE = "smb_share";
inline constexpr const char* SMB_USER = "smb_user";
inline constexpr const char* SMB_PASSWORD = "smb_password";
inline constexpr const char* SMB_AUTO_USER = "smb_auto_user";
inline constexpr const char* SMB_AUTO_PASSWORD = "smb_auto_password";
inline constexpr const char* IMAGES = "images";
}  // namespace key
namespace image_key {
inline constexpr const char* TITLE = "title";
inline constexpr const char* ENABLED = "enabled";
inline constexpr const char* METHOD = "method";
inline constexpr const char* ARGS = "args";
}  // namespace image_key

// Built-in settings, in the order in which they are kept and saved.
extern const Json DEFAULTS;
// Per-image settings (ImageSettings) and their defaults, in order.
extern const Json IMAGE_DEFAULTS;
// The settings that hold secrets: never logged, protected at rest.
extern const std::vector<std::string> PASSWORD_KEYS;

// The settings store. One per process, shared by every service; all members
// are safe to call from any thread. Readers get deep copies, never
// references into the store.
class Config {
 public:
  // Builds the store on `data_dir` (made absolute), creating the images and
  // bin directories, and lays config.json over DEFAULTS when it exists.
  // Throws Error when a directory cannot be created or config.json cannot
  // be read, is not JSON or is not an object; the file is left untouched.
  explicit Config(const std::filesystem::path& data_dir);

  const std::filesystem::path data_dir;
  const std::filesystem::path images_dir;
  const std::filesystem::path bin_dir;
  const std::filesystem::path path;  // config.json

  // A deep copy of one setting. Throws Error for a key that is neither a
  // default nor in the file.
  Json get(const std::string& key) const;
  // Typed reads of a setting whose stored value may be of another JSON type
  // (config.json values are taken unconverted): a text setting gives its
  // text, a number its decimal form; an integer setting its whole value.
  std::string get_text(const std::string& key) const;
  int64_t get_int(const std::string& key) const;
  bool get_bool(const std::string& key) const;

  // A deep copy of the whole map, `images` included, passwords in plain text.
  Json all() const;

  // Applies the keys of DEFAULTS (not `images`) converted to their default's
  // type, then saves (always). Throws Error on a value that cannot be
  // converted; nothing is saved by that call.
  void update(const Json& changes);

  // ImageSettings of one image: IMAGE_DEFAULTS overlaid by what is stored.
  Json image(const std::string& name) const;
  // Applies the keys of IMAGE_DEFAULTS, converted, to the image's stored map
  // and saves (always).
  void set_image(const std::string& name, const Json& changes);
  // Forgets the image's settings (and the default image when it was this
  // one) and saves (always).
  void drop_image(const std::string& name);
  // Moves what is stored under the image name `from` to `to`: its
  // per-image settings (unless `to` has settings of its own) and the default
  // image when it was `from`. Saves when anything changed.
  void rename_image(const std::string& from, const std::string& to);

  // The `server_ip` setting, or the guessed address when it is empty.
  std::string server_ip() const;
  // "http://" + server_ip() [+ ":" + port unless the port is 80], no "/".
  std::string base_url() const;

 private:
  void _save();  // lock held by the caller

  mutable std::recursive_mutex mu_;
  Json settings_;
};

// Converts `value` to the type of `def` (text, integer or boolean) as
// settings changes are converted. Throws Error naming `key` when an integer
// cannot be made of it (the value itself is left out for password keys).
Json convert_setting(const std::string& key, const Json& def, const Json& value);

// Turns the password settings of a map about to be written into what is
// stored, with `protect` (protect_secret in the program): every value that
// is present becomes text, a number or boolean its own text and anything
// else that is no text the empty text, and each non-empty one is
// protected.
void protect_passwords(Json& settings, const std::function<std::string(std::string_view)>& protect);

// Turns the stored password settings of a freshly loaded map back into plain
// text with `unprotect` (unprotect_secret in the program). A value that
// cannot be turned back (one protected on another machine) becomes the
// empty text, with one log line under "APP" that names the setting and
// never the value; the next save stores it empty.
void unprotect_passwords(Json& settings, const std::function<std::string(std::string_view)>& unprotect);

}  // namespace vardeen
