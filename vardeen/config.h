// The settings store: the data directory layout, the settings with their
// defaults and conversions, per-image settings, and the server's address
// as handed to clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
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
inline constexpr const char* WEB_NAMES = "web_names";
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

// Longest wait of the boot menu for its default entry, in seconds: an hour
// is already more than anyone waits at a client, and iPXE counts the wait
// in milliseconds in 32 bits (at most about 49 days).
inline constexpr int64_t MENU_TIMEOUT_MAX = 3600;
// Longest lease: DHCP carries the lease time in 32 bits, and the largest
// value means "for ever".
inline constexpr int64_t LEASE_TIME_MAX = 4294967295;
// Longest name of the EFI boot program: its Secure Boot twin ("sb/" and
// "-shim" added) must still fit the 127 bytes a PXE ROM reads from the
// reply's file field.
inline constexpr size_t EFI_BINARY_NAME_MAX = 64;

// The range an integer setting must lie in to be stored; nothing for the
// settings without one. Ports: a TCP port the listeners can bind and the
// URLs can name (1 to 65535); menu_timeout: at most MENU_TIMEOUT_MAX (0 or
// less stays "no time-out"); lease_time: 0 to LEASE_TIME_MAX.
struct SettingRange {
  int64_t min;
  int64_t max;
};
std::optional<SettingRange> setting_range(std::string_view key);

// A settings value that is refused: it cannot be converted to its
// setting's type, lies outside its range, or is a text its service cannot
// use (see convert_setting). The message names the key and never the
// value.
class SettingError : public Error {
 public:
  explicit SettingError(const std::string& msg) : Error(msg) {}
};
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
  // A stored value that its setting would refuse (a port of 70000, a text
  // that is no boolean) is replaced by the default, with a log line under
  // "APP" that names the key: one bad value must not stop every start.
  // Every other value of a known setting (per-image ones too) is kept
  // converted to its setting's type: the text "false" becomes false.
  explicit Config(const std::filesystem::path& data_dir);

  const std::filesystem::path data_dir;
  const std::filesystem::path images_dir;
  const std::filesystem::path bin_dir;
  const std::filesystem::path path;  // config.json

  // A deep copy of one setting. Throws Error for a key that is neither a
  // default nor in the file.
  Json get(const std::string& key) const;
  // Typed reads of a setting (config.json values are converted at load; a
  // key outside DEFAULTS is kept as the file has it): a text setting gives its
  // text, a number its decimal form; an integer setting its whole value.
  std::string get_text(const std::string& key) const;
  int64_t get_int(const std::string& key) const;
  bool get_bool(const std::string& key) const;

  // A deep copy of the whole map, `images` included, passwords in plain text.
  Json all() const;

  // Applies the keys of DEFAULTS (not `images`) converted to their default's
  // type, then saves (always). Throws SettingError on a value that cannot
  // be converted or lies outside its range, or when a port changed to the
  // other port (HTTP and NBD must differ), and IoError when the file
  // cannot be saved; either way nothing changes, in memory or on disk.
  void update(const Json& changes);

  // ImageSettings of one image: IMAGE_DEFAULTS overlaid by what is stored.
  Json image(const std::string& name) const;
  // Applies the keys of IMAGE_DEFAULTS, converted, to the image's stored map
  // and, when `make_default` is given, makes the image the default image
  // (true) or clears the default image (false); one save (always) for all
  // of it. Fails as update does, changing nothing.
  void set_image(const std::string& name, const Json& changes,
                 std::optional<bool> make_default = std::nullopt);
  // Forgets the image's settings (and the default image when it was this
  // one) and saves (always). Changes nothing when the save fails. Answers
  // what it dropped, for restore_image.
  Json drop_image(const std::string& name);
  // Puts back what drop_image answered for `name` and saves (always).
  // Changes nothing when the save fails.
  void restore_image(const std::string& name, const Json& dropped);
  // Moves what is stored under the image name `from` to `to`: its
  // per-image settings (unless `to` has settings of its own) and the default
  // image when it was `from`. Saves when anything changed.
  void rename_image(const std::string& from, const std::string& to);

  // The `server_ip` setting, or the guessed address when it is empty. The
  // guess is taken at the first call and kept until renew_guess(), so DHCP,
  // TFTP and every URL handed out name one address between two (re)starts
  // of DHCP and TFTP.
  std::string server_ip() const;
  // Guesses the address afresh and keeps that guess from now on.
  void renew_guess();
  // A fresh guess, not kept: what renew_guess() would keep now. The route's
  // local address (guess_ip) unless that is a loopback address (no default
  // route); then the kept guess while it is still one of the machine's own
  // addresses (local_ips), else the machine's one address when it has
  // exactly one, else the loopback address.
  std::string fresh_guess() const;
  // Why DHCP and TFTP must not serve on server_ip(): the setting is empty and
  // the kept guess is a loopback address (no route to a network, and no one
  // address of the machine to take instead), which no client can reach. The
  // Danish reason, or nothing.
  std::optional<std::string> server_ip_problem() const;
  // Where guesses come from: guess_ip() and local_ips() unless set; tests
  // hand in their own. `local` empty with a `guess` given: the machine's
  // only address is the guess itself when that is no loopback address. The
  // next server_ip() without a kept guess, or renew_guess(), uses them.
  void set_guess(std::function<std::string()> guess, std::function<std::vector<std::string>()> local = {});
  // Stores `value` under `key` as it is, unconverted, unchecked and not
  // saved: what a file written by hand could hold before the checks at
  // load. Only for tests of what a service does with a value it cannot use.
  void _set_unchecked(const std::string& key, Json value);
  // "http://" + server_ip() [+ ":" + port unless the port is 80], no "/".
  std::string base_url() const;
  // The address and base URL to name in what is handed to a client whose
  // request came in on the local address `arrived_on`: server_ip() and
  // base_url(), unless server_ip() is a guessed loopback address, which the
  // client may not be able to reach; then `arrived_on`, the address it did
  // reach. Throws Error with server_ip_problem() when `arrived_on` is empty
  // then.
  std::string server_ip_for(const std::string& arrived_on) const;
  std::string base_url_for(const std::string& arrived_on) const;

 private:
  // Writes `settings` to config.json (lock held by the caller). The caller
  // makes them the store's only after this returned: a change that could
  // not be saved must not be in effect either.
  void _save(const Json& settings);
  // Throws SettingError when `changes` name a port and the ports of `next`
  // are one and the same.
  void _check_ports(const Json& changes, const Json& next) const;
  // The machine's own addresses without loopback ones, from the source
  // set_guess names.
  std::vector<std::string> _own_addresses() const;

  mutable std::recursive_mutex mu_;
  Json settings_;
  std::function<std::string()> guess_;               // under mu_; empty: guess_ip()
  std::function<std::vector<std::string>()> local_;  // under mu_; see set_guess
  mutable std::optional<std::string> guessed_;       // under mu_: the kept guess
};

// Converts `value` to the type of `def` (text, integer or boolean) as
// settings changes are converted, and checks it against the range of `key`
// (setting_range). Booleans: true and false, numbers (0 is false), and the
// texts "false", "0", "nej", "no", "off" and "" (false) or "true", "1",
// "ja", "yes", "on" (true), letter case and surrounding white space
// ignored. Throws SettingError naming `key`, never the value, for anything
// else: an integer that cannot be made of the value, a boolean of another
// text, null, a list or a map, a number outside the range, and a text its
// service cannot use: dhcp_mode other than "off", "proxy" or "full";
// server_ip, pool_start, pool_end and router neither empty nor an IPv4
// address in dotted form; netmask neither empty nor a mask (ones, then
// zeros); dns not a list of such addresses split at "," (blanks around
// them and empty pieces allowed); efi_binary not a plain ".efi" file name
// of at most EFI_BINARY_NAME_MAX bytes of letters, digits, ".", "-", "_".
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
