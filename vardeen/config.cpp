#include "config.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "errors.h"
#include "ipv4.h"
#include "log.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/secret.h"
#include "text.h"

namespace vardeen {

const Json DEFAULTS = {
    {key::SERVER_IP, ""},
    {key::HTTP_PORT, 8080},
    {key::NBD_PORT, 10809},
    {key::DHCP_MODE, "proxy"},
    {key::POOL_START, ""},
    {key::POOL_END, ""},
    {key::NETMASK, "255.255.255.0"},
    {key::ROUTER, ""},
    {key::DNS, ""},
    {key::LEASE_TIME, 3600},
    {key::MENU_TITLE, "Vardeen"},
    {key::MENU_TIMEOUT, 30},
    {key::DEFAULT_IMAGE, ""},
    {key::EFI_BINARY, "snponly.efi"},
    {key::SECURE_BOOT, true},
    {key::WEB_REMOTE, false},
    {key::ADMIN_PASSWORD, ""},
    {key::WEB_NAMES, ""},
    {key::SMB_HOST, ""},
    {key::SMB_SHARE, "Vardeen"},
    {key::SMB_USER, ""},
    {key::SMB_PASSWORD, ""},
    {key::SMB_AUTO_USER, ""},
    {key::SMB_AUTO_PASSWORD, ""},
    {key::IMAGES, Json::object()},
};

const Json IMAGE_DEFAULTS = {
    {image_key::TITLE, ""},
    {image_key::ENABLED, true},
    {image_key::METHOD, "auto"},
    {image_key::ARGS, ""},
};

const std::vector<std::string> PASSWORD_KEYS = {key::ADMIN_PASSWORD, key::SMB_PASSWORD,
                                                key::SMB_AUTO_PASSWORD};

namespace {

// The decimal form of a number as a JSON writer gives it ("2.5", "8080").
std::string number_text(const Json& v) { return v.dump(); }

// The texts a boolean setting takes, compared after lower-casing and
// trimming: what a form, a script or a hand-edited file is likely to hold.
constexpr std::string_view FALSE_TEXTS[] = {"false", "0", "nej", "no", "off", ""};
constexpr std::string_view TRUE_TEXTS[] = {"true", "1", "ja", "yes", "on"};

std::optional<bool> boolean_text(std::string_view text) {
  std::string t = ascii_lower(strip_space(text));
  for (auto f : FALSE_TEXTS)
    if (t == f) return false;
  for (auto w : TRUE_TEXTS)
    if (t == w) return true;
  return std::nullopt;
}

// A whole number that the setting cannot hold: its range where it has one,
// otherwise that it is too large (or too small) for any setting.
SettingError out_of_range(const std::string& key, bool negative) {
  std::string why;
  auto range = setting_range(key);
  if (range && range->min != std::numeric_limits<int64_t>::min())
    why = "skal være mellem " + std::to_string(range->min) + " og " + std::to_string(range->max);
  else if (range && !negative)
    why = "må højst være " + std::to_string(range->max);
  else
    why = negative ? "tallet er for lille" : "tallet er for stort";
  return SettingError("ugyldig værdi for " + key + ": " + why);
}

// Whether a text is a whole decimal number (white space around it, a sign)
// whatever its size, and whether it is negative.
std::optional<bool> whole_text_sign(std::string_view s) {
  std::string_view t = strip_space(s);
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return negative;
}

Json convert_unchecked(const std::string& key, const Json& def, const Json& value) {
  if (def.is_string()) {
    if (value.is_string()) return value;
    if (value.is_number()) return number_text(value);
    return value.dump();
  }
  if (def.is_boolean()) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string())
      if (auto b = boolean_text(value.get_ref<const std::string&>())) return *b;
    throw SettingError("ugyldig værdi for " + key + ": skal være true eller false");
  }
  if (def.is_number_integer()) {
    auto bad = [&]() { return SettingError("ugyldig værdi for " + key + ": ikke et helt tal"); };
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        throw out_of_range(key, false);
      return int64_t(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
      double d = std::trunc(value.get<double>());
      if (!std::isfinite(d)) throw bad();
      if (d < -9.2e18 || d > 9.2e18) throw out_of_range(key, d < 0);
      return int64_t(d);
    }
    if (value.is_string()) {
      if (auto n = parse_whole(value.get<std::string>())) return *n;
      if (auto negative = whole_text_sign(value.get_ref<const std::string&>()))
        throw out_of_range(key, *negative);
    }
    throw bad();
  }
  return value;
}

// The texts the services read as addresses, modes and names: a value
// they could not use would fail every datagram or boot at the time it is
// read, long after the save that let it in.
bool empty_or_address(std::string_view t) { return t.empty() || parse_ipv4(t).has_value(); }

bool empty_or_mask(std::string_view t) {
  if (t.empty()) return true;
  auto a = parse_ipv4(t);
  if (!a) return false;
  Ipv4 host = ~*a;
  return (host & (host + 1)) == 0;  // ones, then zeros
}

// As the DHCP service splits it: at ",", blanks around a piece and empty
// pieces dropped.
bool address_list(std::string_view t) {
  while (true) {
    size_t comma = std::min(t.find(','), t.size());
    std::string_view piece = strip_space(t.substr(0, comma));
    if (!piece.empty() && !parse_ipv4(piece)) return false;
    if (comma == t.size()) return true;
    t.remove_prefix(comma + 1);
  }
}

bool dhcp_mode(std::string_view t) { return t == "off" || t == "proxy" || t == "full"; }

// A name that TFTP serves from bin/ and a URL carries as it is.
bool efi_file_name(std::string_view t) {
  if (t.size() > EFI_BINARY_NAME_MAX || t.size() <= 4 || !t.ends_with(".efi") || t[0] == '.') return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

struct TextRule {
  const char* key;
  bool (*usable)(std::string_view);
  const char* why;
};
constexpr TextRule TEXT_RULES[] = {
    {key::SERVER_IP, empty_or_address,
     "skal være tom (find automatisk) eller en IPv4-adresse som 192.168.1.10"},
    {key::DHCP_MODE, dhcp_mode, "skal være off, proxy eller full"},
    {key::POOL_START, empty_or_address, "skal være tom eller en IPv4-adresse som 192.168.1.100"},
    {key::POOL_END, empty_or_address, "skal være tom eller en IPv4-adresse som 192.168.1.200"},
    {key::NETMASK, empty_or_mask, "skal være tom eller en netmaske som 255.255.255.0"},
    {key::ROUTER, empty_or_address, "skal være tom eller en IPv4-adresse som 192.168.1.1"},
    {key::DNS, address_list, "skal være tom eller IPv4-adresser adskilt af komma, som 192.168.1.1, 1.1.1.1"},
    {key::EFI_BINARY, efi_file_name, "skal være navnet på et EFI-bootprogram, som snponly.efi"},
};

}  // namespace

std::optional<SettingRange> setting_range(std::string_view key) {
  if (key == key::HTTP_PORT || key == key::NBD_PORT) return SettingRange{1, 65535};
  if (key == key::MENU_TIMEOUT) return SettingRange{std::numeric_limits<int64_t>::min(), MENU_TIMEOUT_MAX};
  if (key == key::LEASE_TIME) return SettingRange{0, LEASE_TIME_MAX};
  return std::nullopt;
}

Json convert_setting(const std::string& key, const Json& def, const Json& value) {
  Json out = convert_unchecked(key, def, value);
  if (auto range = setting_range(key); range && out.is_number_integer()) {
    int64_t n = out.get<int64_t>();
    if (n < range->min || n > range->max) throw out_of_range(key, n < range->min);
  }
  if (out.is_string())
    for (const auto& rule : TEXT_RULES)
      if (key == rule.key && !rule.usable(out.get_ref<const std::string&>()))
        throw SettingError("ugyldig værdi for " + key + ": " + rule.why);
  return out;
}

Config::Config(const std::filesystem::path& dir)
    : data_dir(std::filesystem::absolute(dir).lexically_normal()),
      images_dir(data_dir / "images"),
      bin_dir(data_dir / "bin"),
      path(data_dir / "config.json") {
  std::error_code ec;
  for (const auto& d : {images_dir, bin_dir}) {
    std::filesystem::create_directories(d, ec);
    if (ec || !std::filesystem::is_directory(d))
      throw Error("kan ikke oprette " + d.string() + ": " + (ec ? ec.message() : "ikke en mappe"));
  }
  settings_ = DEFAULTS;
  if (!std::filesystem::exists(path, ec)) return;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error("kan ikke læse " + path.string());
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw Error("kan ikke læse " + path.string());
  Json file;
  try {
    file = Json::parse(ss.str());
  } catch (const Json::exception& e) {
    // The parser's own text quotes the file, passwords and all.
    throw Error(path.string() + ": " + json_error_text(e));
  }
  if (!file.is_object()) throw Error(path.string() + " indeholder ikke et JSON-objekt");
  for (auto& [k, v] : file.items()) settings_[k] = v;
  unprotect_passwords(settings_, unprotect_secret);
  for (auto& [k, def] : DEFAULTS.items()) {
    if (k == key::IMAGES) continue;
    try {
      // Kept converted: every reader (the state answer, the web page) sees
      // the setting's own type, never the file's text "false".
      Json& v = settings_[k];
      v = def.is_string() && v.is_null() ? Json("") : convert_setting(k, def, v);
    } catch (const SettingError& e) {
      settings_[k] = def;
      log("APP", path.string() + ": " + e.what() + " – bruger standardværdien " + def.dump());
    }
  }
  // Per-image values too: a bad one would fail every menu that lists it.
  auto images = settings_.find(key::IMAGES);
  if (images == settings_.end() || !images->is_object()) return;
  for (auto& [name, stored] : images->items()) {
    if (!stored.is_object()) continue;
    for (auto& [k, def] : IMAGE_DEFAULTS.items()) {
      auto it = stored.find(k);
      if (it == stored.end()) continue;
      try {
        *it = convert_setting(k, def, *it);
      } catch (const SettingError& e) {
        stored.erase(it);
        log("APP", path.string() + ": " + name + ": " + e.what() + " – bruger standardværdien " + def.dump());
      }
    }
  }
}

void protect_passwords(Json& settings, const std::function<std::string(std::string_view)>& protect) {
  for (const auto& k : PASSWORD_KEYS) {
    // A missing password key is left missing, not added as empty text.
    auto it = settings.find(k);
    if (it == settings.end()) continue;
    // A hand-edited number or boolean counts as its text; anything else
    // that is no text as none.
    std::string plain;
    if (it->is_string())
      plain = it->get<std::string>();
    else if (it->is_number() || it->is_boolean())
      plain = it->dump();
    *it = plain.empty() ? "" : protect(plain);
  }
}

void unprotect_passwords(Json& settings, const std::function<std::string(std::string_view)>& unprotect) {
  for (const auto& k : PASSWORD_KEYS) {
    auto it = settings.find(k);
    // Numbers and booleans typed into the file by hand are left alone here; protect_passwords
    // turns them into text at the next save. Empty text means no password and has nothing to turn
    // back.
    if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    try {
      *it = unprotect(it->get_ref<const std::string&>());
    } catch (const Error&) {
      // The reason may quote the stored bytes: only the key is named.
      *it = "";
      log("APP", "kunne ikke læse den beskyttede værdi af " + k +
                     " (gemt på en anden computer?) – den er tom, indtil den angives igen");
    }
  }
}

Json Config::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = settings_.find(key);
  if (it == settings_.end()) throw Error("ukendt indstilling: " + key);
  return *it;
}

std::string Config::get_text(const std::string& key) const {
  Json v = get(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

int64_t Config::get_int(const std::string& key) const {
  // The 0 only selects integer conversion and is no fallback: a stored null, for example, makes
  // this throw.
  return convert_setting(key, Json(0), get(key)).get<int64_t>();
}

bool Config::get_bool(const std::string& key) const {
  return convert_setting(key, Json(false), get(key)).get<bool>();
}

Json Config::all() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Config::update(const Json& changes) {
  std::lock_guard lock(mu_);
  if (!changes.is_object()) throw Error("ændringer skal være et JSON-objekt");
  // Convert everything first so that a bad value changes nothing at all.
  Json next = settings_;
  for (auto& [k, v] : changes.items()) {
    if (k == "images" || !DEFAULTS.contains(k)) continue;
    next[k] = convert_setting(k, DEFAULTS[k], v);
  }
  _check_ports(changes, next);
  _save(next);
  settings_ = std::move(next);
}

void Config::_check_ports(const Json& changes, const Json& next) const {
  if (!changes.contains(key::HTTP_PORT) && !changes.contains(key::NBD_PORT)) return;
  // Both listeners bind every address: one port cannot serve both, and the
  // second would fail at the next start.
  if (convert_setting(key::HTTP_PORT, Json(0), next[key::HTTP_PORT]) ==
      convert_setting(key::NBD_PORT, Json(0), next[key::NBD_PORT]))
    throw SettingError(std::string("ugyldig værdi for ") +
                       (changes.contains(key::NBD_PORT) ? key::NBD_PORT : key::HTTP_PORT) +
                       ": HTTP-porten og NBD-porten skal være forskellige");
}

Json Config::image(const std::string& name) const {
  std::lock_guard lock(mu_);
  Json out = IMAGE_DEFAULTS;
  auto images = settings_.find("images");
  if (images != settings_.end() && images->is_object()) {
    auto it = images->find(name);
    if (it != images->end() && it->is_object())
      for (auto& [k, v] : it->items()) out[k] = v;
  }
  return out;
}

void Config::set_image(const std::string& name, const Json& changes, std::optional<bool> make_default) {
  std::lock_guard lock(mu_);
  if (!changes.is_object()) throw Error("ændringer skal være et JSON-objekt");
  Json stored = Json::object();
  auto images = settings_.find("images");
  if (images != settings_.end() && images->is_object() && images->contains(name) &&
      (*images)[name].is_object())
    stored = (*images)[name];
  for (auto& [k, v] : changes.items()) {
    if (!IMAGE_DEFAULTS.contains(k)) continue;
    stored[k] = convert_setting(k, IMAGE_DEFAULTS[k], v);
  }
  Json next = settings_;
  if (!next["images"].is_object()) next["images"] = Json::object();
  next["images"][name] = std::move(stored);
  if (make_default) next[key::DEFAULT_IMAGE] = *make_default ? name : std::string();
  _save(next);
  settings_ = std::move(next);
}

Json Config::drop_image(const std::string& name) {
  std::lock_guard lock(mu_);
  Json next = settings_;
  Json dropped = {{"default", false}};
  auto images = next.find("images");
  if (images != next.end() && images->is_object()) {
    if (auto it = images->find(name); it != images->end()) {
      dropped["stored"] = *it;
      images->erase(it);
    }
  }
  auto def = next.find("default_image");
  if (def != next.end() && def->is_string() && def->get_ref<const std::string&>() == name) {
    *def = "";
    dropped["default"] = true;
  }
  _save(next);
  settings_ = std::move(next);
  return dropped;
}

void Config::restore_image(const std::string& name, const Json& dropped) {
  std::lock_guard lock(mu_);
  Json next = settings_;
  if (auto it = dropped.find("stored"); it != dropped.end()) {
    if (!next["images"].is_object()) next["images"] = Json::object();
    next["images"][name] = *it;
  }
  if (dropped.value("default", false)) next[key::DEFAULT_IMAGE] = name;
  _save(next);
  settings_ = std::move(next);
}

void Config::rename_image(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  Json next = settings_;
  bool changed = false;
  auto images = next.find("images");
  if (images != next.end() && images->is_object() && images->contains(from)) {
    if (!images->contains(to)) (*images)[to] = (*images)[from];
    images->erase(from);
    changed = true;
  }
  auto def = next.find("default_image");
  if (def != next.end() && def->is_string() && def->get_ref<const std::string&>() == from) {
    *def = to;
    changed = true;
  }
  if (!changed) return;
  _save(next);
  settings_ = std::move(next);
}

void Config::_save(const Json& settings) {
  Json out = settings;
  protect_passwords(out, protect_secret);
  std::string text = out.dump(2, ' ', false, Json::error_handler_t::replace);
  if (TEXT_EOL != "\n") {
    std::string conv;
    for (char c : text) {
      if (c == '\n')
        conv += TEXT_EOL;
      else
        conv += c;
    }
    text = std::move(conv);
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  write_file_atomic(path, tmp, text, true);
}

std::string Config::server_ip() const {
  {
    std::lock_guard lock(mu_);
    std::string ip = get_text("server_ip");
    if (!ip.empty()) return ip;
    if (guessed_) return *guessed_;
  }
  // Guessed without the lock: without a route the guess asks for the
  // machine's addresses, a name look-up that must not hold up every reader.
  std::string fresh = fresh_guess();
  std::lock_guard lock(mu_);
  if (!guessed_) guessed_ = std::move(fresh);
  return *guessed_;
}

namespace {

bool is_loopback(const std::string& ip) {
  auto a = parse_ipv4(ip);
  return a && (*a >> 24) == (LOOPBACK >> 24);
}

}  // namespace

std::string Config::fresh_guess() const {
  std::function<std::string()> guess;
  std::optional<std::string> kept;
  {
    std::lock_guard lock(mu_);
    guess = guess_;
    kept = guessed_;
  }
  std::string route = guess ? guess() : guess_ip();
  if (!is_loopback(route)) return route;
  // No default route is no proof that the address went: a boot network
  // often has no router, and its clients still reach the interface.
  std::vector<std::string> own = _own_addresses();
  if (kept && !is_loopback(*kept) && std::find(own.begin(), own.end(), *kept) != own.end()) return *kept;
  if (own.size() == 1) return own.front();
  return route;
}

std::vector<std::string> Config::_own_addresses() const {
  std::function<std::string()> guess;
  std::function<std::vector<std::string>()> local;
  {
    std::lock_guard lock(mu_);
    guess = guess_;
    local = local_;
  }
  std::vector<std::string> own;
  if (local)
    own = local();
  else if (guess)
    own = {guess()};
  else
    own = local_ips();
  std::erase_if(own, is_loopback);
  return own;
}

void Config::renew_guess() {
  std::string fresh = fresh_guess();
  std::lock_guard lock(mu_);
  guessed_ = std::move(fresh);
}

std::optional<std::string> Config::server_ip_problem() const {
  if (!get_text("server_ip").empty()) return std::nullopt;
  std::string ip = server_ip();
  auto a = parse_ipv4(ip);
  if (a && (*a >> 24) != (LOOPBACK >> 24)) return std::nullopt;
  if (auto own = _own_addresses(); own.size() > 1)
    return "fandt ingen standardrute og kan ikke vælge mellem maskinens " + std::to_string(own.size()) +
           " adresser – vælg serverens adresse under Indstillinger → Netværk og DHCP";
  return "fandt ingen netværksadresse, kun " + ip +
         " – vælg serverens adresse under Indstillinger → Netværk og DHCP";
}

void Config::_set_unchecked(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  settings_[key] = std::move(value);
}

void Config::set_guess(std::function<std::string()> guess, std::function<std::vector<std::string>()> local) {
  std::lock_guard lock(mu_);
  guess_ = std::move(guess);
  local_ = std::move(local);
}

std::string Config::base_url() const {
  int64_t port = get_int("http_port");
  std::string url = "http://" + server_ip();
  if (port != 80) url += ":" + std::to_string(port);
  return url;
}

std::string Config::server_ip_for(const std::string& arrived_on) const {
  std::string ip = server_ip();
  if (!is_loopback(ip) || !get_text(key::SERVER_IP).empty()) return ip;
  if (arrived_on.empty()) throw Error(server_ip_problem().value_or("serverens adresse er ukendt"));
  return arrived_on;
}

std::string Config::base_url_for(const std::string& arrived_on) const {
  int64_t port = get_int("http_port");
  std::string url = "http://" + server_ip_for(arrived_on);
  if (port != 80) url += ":" + std::to_string(port);
  return url;
}

}  // namespace vardeen
