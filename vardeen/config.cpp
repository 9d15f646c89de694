#include "config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>

#include "errors.h"
#include "platform/fs.h"
#include "platform/secret.h"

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

const std::vector<std::string> PASSWORD_KEYS = {key::ADMIN_PASSWORD, key::SMB_PASSWORD, key::SMB_AUTO_PASSWORD};

namespace {

bool is_password(const std::string& key) {
  for (const auto& k : PASSWORD_KEYS)
    if (k == key) return true;
  return false;
}

// The decimal form of a number as a JSON writer gives it ("2.5", "8080").
std::string number_text(const Json& v) { return v.dump(); }

// A whole decimal number with an optional sign and surrounding white space.
bool parse_whole(const std::string& s, int64_t& out) {
  size_t i = 0, n = s.size();
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < n && space(s[i])) ++i;
  while (n > i && space(s[n - 1])) --n;
  if (i == n) return false;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  if (i == n) return false;
  uint64_t v = 0;
  const uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = unsigned(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

}  // namespace

Json convert_setting(const std::string& key, const Json& def, const Json& value) {
  if (def.is_string()) {
    if (value.is_string()) return value;
    if (value.is_number()) return number_text(value);
    return value.dump();
  }
  if (def.is_boolean()) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    // Json::empty() is false for every text, so texts are checked apart.
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
  }
  if (def.is_number_integer()) {
    auto bad = [&]() -> Error {
      std::string shown = is_password(key) ? "" : ": " + value.dump();
      return Error("ugyldig værdi for " + key + shown);
    };
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) throw bad();
      return int64_t(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
      double d = std::trunc(value.get<double>());
      if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) throw bad();
      return int64_t(d);
    }
    if (value.is_string()) {
      int64_t v;
      if (parse_whole(value.get<std::string>(), v)) return v;
    }
    throw bad();
  }
  return value;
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
    throw Error(path.string() + " er ikke gyldig JSON: " + e.what());
  }
  if (!file.is_object()) throw Error(path.string() + " indeholder ikke et JSON-objekt");
  for (auto& [k, v] : file.items()) settings_[k] = v;
  for (const auto& k : PASSWORD_KEYS) {
    auto it = settings_.find(k);
    if (it != settings_.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      *it = unprotect_secret(it->get<std::string>());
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
  settings_ = std::move(next);
  _save();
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

void Config::set_image(const std::string& name, const Json& changes) {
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
  if (!settings_["images"].is_object()) settings_["images"] = Json::object();
  settings_["images"][name] = std::move(stored);
  _save();
}

void Config::drop_image(const std::string& name) {
  std::lock_guard lock(mu_);
  auto images = settings_.find("images");
  if (images != settings_.end() && images->is_object()) images->erase(name);
  auto def = settings_.find("default_image");
  if (def != settings_.end() && def->is_string() && def->get_ref<const std::string&>() == name) *def = "";
  _save();
}

void Config::_save() {
  Json out = settings_;
  for (const auto& k : PASSWORD_KEYS) {
    auto it = out.find(k);
    if (it != out.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      *it = protect_secret(it->get<std::string>());
  }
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
  std::string ip = get_text("server_ip");
  return ip.empty() ? guess_ip() : ip;
}

std::string Config::base_url() const {
  int64_t port = get_int("http_port");
  std::string url = "http://" + server_ip();
  if (port != 80) url += ":" + std::to_string(port);
  return url;
}

std::string guess_ip() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  // A UDP connect sends nothing: it only makes the system pick the route,
  // and with it the local address.
  inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
        inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
      out = buf;
  }
  ::close(s);
  return out;
}

std::vector<std::string> local_ips() {
  std::set<std::string> found;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found.insert(buf);
      }
      ::freeaddrinfo(res);
    }
  }
  found.insert(guess_ip());
  std::vector<std::string> out;
  for (const auto& ip : found)
    if (ip.rfind("127.", 0) != 0) out.push_back(ip);
  return out;  // std::set already orders texts character by character
}

// ---- the log ----

namespace {

constexpr size_t RING_CAPACITY = 400;

std::mutex _events_lock;
std::deque<Event> _events;
int64_t _seq = 0;
std::FILE* _logfile = nullptr;

}  // namespace

Json to_json(const Event& e) { return Json{{"id", e.id}, {"t", e.t}, {"src", e.src}, {"msg", e.msg}}; }

void set_logfile(const std::filesystem::path& p, uint64_t max_bytes) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) {
    auto size = std::filesystem::file_size(p, ec);
    if (!ec && size > max_bytes) {
      std::filesystem::path old = p;
      old += ".1";
      std::filesystem::rename(p, old, ec);
      if (ec) throw Error("kan ikke rotere " + p.string() + ": " + ec.message());
    }
  }
  std::FILE* f = std::fopen(p.c_str(), "ab");
  if (!f) throw Error("kan ikke åbne " + p.string() + ": " + std::strerror(errno));
  std::lock_guard lock(_events_lock);
  if (_logfile) std::fclose(_logfile);
  _logfile = f;
}

void close_logfile() {
  std::lock_guard lock(_events_lock);
  if (_logfile) std::fclose(_logfile);
  _logfile = nullptr;
}

std::string format_log_line(const std::tm& tm, std::string_view source, std::string_view msg) {
  char clock[48];
  std::snprintf(clock, sizeof clock, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = clock;
  line += source;
  if (source.size() < 5) line.append(5 - source.size(), ' ');
  line += ' ';
  line += msg;
  return line;
}

void log(std::string_view source, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = format_log_line(tm, source, msg);
  double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  {
    std::lock_guard lock(_events_lock);
    ++_seq;
    if (_events.size() >= RING_CAPACITY) _events.pop_front();
    _events.push_back(Event{_seq, t, std::string(source), std::string(msg)});
    if (_logfile) {
      char date[48];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      std::string fline = date + line;
      fline += TEXT_EOL;
      // A full disk must not take a service down with it: the event ring and
      // the console still get the line.
      std::fwrite(fline.data(), 1, fline.size(), _logfile);
      std::fflush(_logfile);
    }
  }
  std::string cline = line + "\n";
  std::fwrite(cline.data(), 1, cline.size(), stdout);
  std::fflush(stdout);
}

std::vector<Event> events_since(int64_t last_id) {
  std::lock_guard lock(_events_lock);
  std::vector<Event> out;
  for (const auto& e : _events)
    if (e.id > last_id) out.push_back(e);
  return out;
}

}  // namespace vardeen
