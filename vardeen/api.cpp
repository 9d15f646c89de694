// The management API: the JSON interface behind the web interface. Every
// row lies under "/api/", which the front door opens only to clients that
// pass the web access rule and the password check.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app.h"
#include "errors.h"
#include "http_server.h"
#include "library_services.h"
#include "log.h"
#include "platform/net.h"
#include "text.h"
#include "upload.h"

namespace vardeen {

namespace {

// The text that stands for a password setting that is set.
constexpr std::string_view MASK = "********";
// The settings whose values the API never shows.
constexpr std::string_view MASKED[] = {key::ADMIN_PASSWORD, key::SMB_PASSWORD};
// The settings that name the Windows share: a change prepares it anew.
constexpr std::string_view SHARE_KEYS[] = {key::SMB_HOST, key::SMB_SHARE, key::SMB_USER, key::SMB_PASSWORD};

std::string service_status(const std::unique_ptr<Service>& s) {
  return s ? s->status() : std::string(STATUS_STOPPED);
}

// Free bytes for the state answer: a volume that cannot tell shows none
// rather than failing the whole answer.
uint64_t free_or_zero(const std::filesystem::path& dir) {
  try {
    return free_space(dir);
  } catch (const Error&) {
    return 0;
  }
}

void state(Handler& h, App& app) {
  auto& lib = app.library();
  Json settings = app.cfg.all();
  settings.erase(key::IMAGES);
  settings.erase(key::SMB_AUTO_PASSWORD);
  for (auto k : MASKED) {
    std::string name(k);
    if (settings.contains(name)) {
      bool set = !(settings[name].is_string() && settings[name].get<std::string>().empty()) &&
                 !settings[name].is_null();
      settings[name] = set ? std::string(MASK) : std::string();
    }
  }
  Json images = Json::array();
  for (auto& info : lib.list()) images.push_back(std::move(info));
  Json ips = Json::array();
  for (auto& ip : local_ips()) ips.push_back(ip);
  Json answer = Json::object();
  answer["images"] = std::move(images);
  answer["settings"] = std::move(settings);
  answer["binaries"] = lib.fetcher.binaries();
  answer["services"] = Json{{"dhcp", service_status(app.dhcp)},
                            {"tftp", service_status(app.tftp)},
                            {"nbd", service_status(app.nbd)},
                            {"http", "aktiv på port " + std::to_string(app.cfg.get_int(key::HTTP_PORT))}};
  answer["base_url"] = app.cfg.base_url();
  answer["server_ip"] = app.cfg.server_ip();
  answer["ips"] = std::move(ips);
  answer["free"] = free_or_zero(app.cfg.images_dir);
  answer["images_dir"] = std::filesystem::absolute(app.cfg.images_dir).string();
#ifdef _WIN32
  answer["platform"] = "nt";
#else
  answer["platform"] = "posix";
#endif
  answer["smb_status"] = lib.share->share_status();
  answer["local"] = h._local();
  h._json(answer);
}

void events(Handler& h, App&) {
  int64_t since = 0;
  if (auto it = h.query.find("since"); it != h.query.end()) {
    auto n = parse_whole(it->second);
    if (!n) throw Error("since skal være et helt tal");
    since = *n;
  }
  Json list = Json::array();
  for (const auto& e : events_since(since)) list.push_back(to_json(e));
  h._json(list);
}

void check(Handler& h, App& app) {
  auto it = h.query.find("name");
  auto name = safe_name(it == h.query.end() ? std::string_view() : std::string_view(it->second));
  if (!name) return h._json(Json{{"error", "Kun .iso, .img og .efi kan uploades"}}, 400);
  bool exists = app.library().path(*name).has_value();
  h._json(Json{{"name", *name}, {"exists", exists}});
}

// A value the settings store refused: the client's mistake, told as such.
void refused_setting(Handler& h, const SettingError& e) { h._json(Json{{"error", e.what()}}, 400); }

// The request body as a JSON map; anything else is a failure.
Json body_map(Handler& h) {
  Json body = h._body_json();
  if (!body.is_object()) throw Error("forventede et JSON-objekt");
  return body;
}

void settings(Handler& h, App& app) {
  Json body = body_map(h);
  for (auto k : MASKED) {
    std::string name(k);
    if (body.contains(name) && body[name].is_string() && body[name].get<std::string>() == MASK)
      body.erase(name);
  }
  std::string ip_before = app.cfg.get_text(key::SERVER_IP);
  std::string mode_before = app.cfg.get_text(key::DHCP_MODE);
  try {
    app.cfg.update(body);
  } catch (const SettingError& e) {
    return refused_setting(h, e);
  }
  if (app.cfg.get_text(key::SERVER_IP) != ip_before || app.cfg.get_text(key::DHCP_MODE) != mode_before)
    app.restart_services();
  if (std::any_of(std::begin(SHARE_KEYS), std::end(SHARE_KEYS),
                  [&](std::string_view k) { return body.contains(std::string(k)); })) {
    auto& lib = app.library();
    lib.share->clear_share_ok();
    lib.start_share_preparation();
  }
  log("WEB", "indstillinger gemt");
  // Both listeners bind their ports once, at start.
  bool restart_needed = (body.contains(key::HTTP_PORT) && app.cfg.get_int(key::HTTP_PORT) != app.http_port) ||
                        (body.contains(key::NBD_PORT) && app.cfg.get_int(key::NBD_PORT) != app.nbd_port);
  h._json(Json{{"ok", true}, {"restart_needed", restart_needed}});
}

void binaries(Handler& h, App& app) {
  app.library().fetcher.fetch_binaries(true);
  h._json(Json{{"ok", true}});
}

void smb_share(Handler& h, App& app) {
  auto& lib = app.library();
  ShareResult r = lib.share->ensure_share(true);
  if (r.ok) lib.start_share_preparation();
  h._json(Json{{"ok", r.ok}, {"msg", r.status}});
}

void unknown_call(Handler& h, App&) { h._json(Json{{"error", "Ukendt API-kald"}}, 404); }

// "images/{name}" and "images/{name}/{action}".
void image(Handler& h, App& app) {
  std::string_view rest = h.rest;
  auto slash = rest.find('/');
  std::string name(rest.substr(0, slash));
  std::string action(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  auto& lib = app.library();
  auto gone = [&] { h._json(Json{{"error", "Ukendt billede"}}, 404); };
  if (!lib.path(name)) return gone();
  if (!action.empty()) return unknown_call(h, app);
  if (h.command == "DELETE") {
    // Another DELETE may have come first: only the one that deleted says so.
    if (!lib.delete_image(name)) return gone();
    return h._json(Json{{"ok", true}});
  }
  if (h.command != "POST") return unknown_call(h, app);
  Json body = body_map(h);
  try {
    // The image's settings and the default image in one save: a refused
    // value or a failed save leaves both as they were.
    std::optional<bool> on;
    if (body.contains("default")) {
      on = convert_setting("default", Json(false), body["default"]).get<bool>();
      body.erase("default");
    }
    if (!lib.set_settings(name, body, on)) return gone();
  } catch (const SettingError& e) {
    return refused_setting(h, e);
  }
  Json info;
  try {
    info = lib.info(name);
  } catch (const std::exception&) {
    // Deleted since its settings were saved (which the deletion dropped).
    if (!lib.path(name)) return gone();
    throw;
  }
  h._json(info);
}

// Refuses what a browser may send on behalf of a page of another site: a
// state-changing call from a foreign Origin, and any call whose Host names
// a site that is not this machine (DNS rebinding, which makes a foreign
// page same-origin with this server). The web interface sends its own
// origin, and command-line clients send none.
bool forged(Handler& h) {
  if (!h._host_allowed()) return true;
  std::string host = h.header("Host");
  bool changes = h.command == "POST" || h.command == "PUT" || h.command == "DELETE";
  return changes && !origin_allowed(h.header("Origin"), h.has_header("Origin"), host);
}

RouteFn guarded(RouteFn fn) {
  return [fn = std::move(fn)](Handler& h, App& app) {
    if (forged(h)) {
      h.close_connection = h.content_length() > 0;
      return h._json(Json{{"error", std::string(FOREIGN_REQUEST)}}, 403);
    }
    fn(h, app);
  };
}

}  // namespace

RouteTable api_routes() {
  RouteTable rows = {
      {"/api/state", Match::exact, method::GET, state},
      {"/api/events", Match::exact, method::GET, events},
      {"/api/check", Match::exact, method::GET, check},
      {"/api/upload", Match::exact, method::PUT, upload},
      {"/api/settings", Match::exact, method::POST, settings},
      {"/api/binaries", Match::exact, method::POST, binaries},
      {"/api/smb/share", Match::exact, method::POST, smb_share},
      {"/api/images/", Match::prefix, method::ANY, image},
      // Every API path that no row above answers.
      {"/api/", Match::prefix, method::ANY, unknown_call},
  };
  for (auto& row : rows) row.handler = guarded(std::move(row.handler));
  return rows;
}

}  // namespace vardeen
