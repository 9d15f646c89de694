// The boot routes: what network-booting clients fetch. Every row lies under
// a PUBLIC prefix, so the front door lets every client in without access
// control and answers POST, PUT and DELETE with 405 "Kun GET" before any of
// these rows is asked.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app.h"
#include "casper_hook.h"
#include "download_notes.h"
#include "errors.h"
#include "esxi.h"
#include "http_server.h"
#include "image.h"
#include "ipxe.h"
#include "library_services.h"
#include "log.h"
#include "platform/file.h"
#include "text.h"
#include "winpe.h"

namespace vardeen {

namespace {

// The rest of an image route split at its first "/" into the image name
// and what follows it ("" without a "/").
std::pair<std::string, std::string> split_image(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), {}};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string query_or(const Handler& h, const char* key, const char* absent) {
  auto it = h.query.find(key);
  return it == h.query.end() ? absent : it->second;
}

// The menu replaces this script: how the menu ends (the local disk ends it
// with a failure, so that UEFI firmware goes on to its next boot option
// instead of showing its own boot menu) is what iPXE hands to the firmware,
// and the shell opens only when the menu cannot be fetched. What a client
// is handed names the address it reached when the guess found none
// (base_url_for).
void first_script(Handler& h, App& app) {
  h._send(200, "#!ipxe\nchain --replace " + app.cfg.base_url_for(h.local_address) +
                   "/menu.ipxe?mac=${netX/mac}&platform=${platform}&arch=${buildarch} || shell\n");
}

void boot_menu(Handler& h, App& app) {
  log("HTTP", h.client_address + " (" + query_or(h, "mac", "?") + ", " + query_or(h, "platform", "?") + " " +
                  query_or(h, "arch", "") + ") hentede bootmenuen");
  auto& lib = app.library();
  h._send(200, menu_script(lib.boot_entries(), app.cfg, app.cfg.base_url_for(h.local_address),
                           app.cfg.server_ip_for(h.local_address)));
}

bool is_boot_binary(std::string_view name) {
  for (const auto& b : BINARIES)
    if (b.name == name) return true;
  return false;
}

// Only the last path component counts: "/bin/sb/ipxe.efi" is ipxe.efi of
// the bin directory itself, and the Secure Boot files are never served.
void boot_program(Handler& h, App& app) {
  std::string_view name = h.rest;
  auto cut = name.find_last_of(
#ifdef _WIN32
      "/\\"
#else
      "/"
#endif
  );
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (!is_boot_binary(name)) return h._send(404, "Ikke fundet");
  auto file = app.cfg.bin_dir / std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return h._send(404, "Ikke fundet");
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return h._send(404, "Ikke fundet");
  h._ranged(size, Handler::_file_reader(file), "application/octet-stream");
}

std::mutex image_route_hook_mu;
std::function<void(const std::string&)> image_route_hook;

// The notes of the image route: downloads, and requests of images that are
// gone.
struct ImageNotes {
  DownloadNotes downloads;
  DownloadNotes gone{MAX_GONE_IMAGE_NOTES};
};

// An image that is not (or no longer) stored. A name that is an image name
// was most likely deleted while its client sat in the menu: that is worth a
// line, once per client and name like a download (a client that asks in a
// loop would push every other event out of the log); any other text is a
// stray request and stays out of the log.
void unknown_image(Handler& h, const std::string& name, DownloadNotes& gone) {
  if (safe_name(name) == name && gone.note(h.client_address, name, wall_seconds()))
    log("HTTP", h.client_address + " bad om " + name + ", som ikke findes (længere)");
  h._send(404, "Ukendt billede");
}

void image_file(Handler& h, App& app, ImageNotes& notes) {
  auto [name, inner] = split_image(h.rest);
  auto& lib = app.library();
  auto path = lib.path(name);
  auto unknown = [&] { unknown_image(h, name, notes.gone); };
  if (!path) return unknown();
  if (notes.downloads.note(h.client_address, name, wall_seconds()))
    log("HTTP", h.client_address + " henter " + name);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(image_route_hook_mu);
    hook = image_route_hook;
  }
  if (hook) hook(name);
  // Opened before the answer begins, and held by the stream: a delete
  // meanwhile (the look above is no promise) is a 404, not a failure.
  auto gone = [&] { return !lib.path(name); };
  if (inner.empty()) {
    std::shared_ptr<const File> file;
    try {
      file = std::make_shared<const File>(*path);
    } catch (const std::exception&) {
      if (gone()) return unknown();
      throw;
    }
    return h._ranged(file->size(), Handler::_file_reader(file), "application/octet-stream");
  }
  std::shared_ptr<const IsoImage> iso;
  try {
    iso = open_iso(path->string());
  } catch (const std::exception&) {
    if (gone()) return unknown();
    throw;
  }
  const Entry* e = iso->lookup(inner);
  if (!e || e->is_dir) return h._send(404, "Ikke fundet i ISO");
  // The reader holds the image, so its tree lives as long as the stream even
  // when the cache drops it meanwhile.
  h._ranged(
      e->size,
      [iso, e](uint64_t start, uint64_t length, const PieceSink& sink) {
        iso->iter_range(*e, start, length, CHUNK).for_each(sink);
      },
      mime_type(std::filesystem::path(inner)));
}

// wimboot's extra files for a Windows installation image.
void windows_file(Handler& h, App& app) {
  auto [name, file] = split_image(h.rest);
  auto& lib = app.library();
  auto profile = lib.path(name) ? lib.profile(name) : std::nullopt;
  if (!profile || !profile->is_object() || profile->value("os", Json()) != "windows")
    return h._send(404, "Ikke et Windows-billede");
  if (file == "winpeshl.ini") return h._send(200, winpeshl_ini());
  for (std::string_view build : DISCPIN)
    if (file == build) {
      File f(winpe_dir() / std::string(build));
      return h._send(200, f.pread(0, size_t(f.size())), "application/octet-stream");
    }
  if (file == "vardeen.cmd") {
    Credentials c = lib.share->smb_credentials();
    return h._send(200,
                   vardeen_cmd(name, app.cfg, app.cfg.server_ip_for(h.local_address), c.user, c.password));
  }
  h._send(404, "Ikke fundet");
}

// The extra initrd that lets a casper live system read its image from the
// network block device.
void nbd_hook(Handler& h, App& app, CasperHooks& hooks) {
  auto [name, file] = split_image(h.rest);
  auto& lib = app.library();
  auto profile = lib.path(name) ? lib.profile(name) : std::nullopt;
  if (file != "vardeen.cpio" || !profile || !lib.can_nbd(*profile)) return h._send(404, "Ikke fundet");
  auto busybox = lib.busybox();
  if (!busybox) throw IoError(std::string(BUSYBOX) + " findes ikke længere");
  auto it = profile->find("premount_order");
  std::string order = it != profile->end() && it->is_string() ? it->get<std::string>() : std::string();
  // The port the NBD server listens on, not a setting saved since.
  auto archive = hooks.get(name, app.cfg.server_ip_for(h.local_address), app.nbd_port, order, *busybox);
  h._send(200, *archive, "application/octet-stream");
}

// Every character but letters, digits and "_.-~/" percent-encoded as UTF-8.
std::string url_path(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '.' || c == '-' || c == '~' || c == '/';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The ESXi loader's boot.cfg, rewritten to fetch every module over HTTP.
void esxi_config(Handler& h, App& app) {
  auto [name, file] = split_image(h.rest);
  auto path = app.library().path(name);
  if (!path || ascii_lower(file) != "boot.cfg") return h._send(404, "Ikke fundet");
  auto iso = open_iso(path->string());
  const Entry* e = iso->lookup("boot.cfg");
  if (!e || e->is_dir) e = iso->lookup("efi/boot/boot.cfg");
  if (!e || e->is_dir) return h._send(404, "Ikke fundet");
  if (e->size > MAX_BOOT_CFG_BYTES) throw Error("boot.cfg er for stor");
  std::string text = utf8_replace(iso->read(*e));
  h._send(200, esxi_boot_cfg(text, app.cfg.base_url_for(h.local_address) + "/iso/" + url_path(name) + "/"));
}

}  // namespace

void _set_image_route_hook(std::function<void(const std::string& name)> hook) {
  std::lock_guard lock(image_route_hook_mu);
  image_route_hook = std::move(hook);
}

RouteTable boot_routes() {
  auto notes = std::make_shared<ImageNotes>();
  auto hooks = std::make_shared<CasperHooks>();
  return {
      {"/boot.ipxe", Match::exact, method::GET_HEAD, first_script},
      {"/menu.ipxe", Match::exact, method::GET_HEAD, boot_menu},
      {"/bin/", Match::prefix, method::GET_HEAD, boot_program},
      {"/iso/", Match::prefix, method::GET_HEAD,
       [notes](Handler& h, App& app) { image_file(h, app, *notes); }},
      {"/win/", Match::prefix, method::GET_HEAD, windows_file},
      {"/nbd/", Match::prefix, method::GET_HEAD, [hooks](Handler& h, App& app) { nbd_hook(h, app, *hooks); }},
      {"/esxi/", Match::prefix, method::GET_HEAD, esxi_config},
  };
}

}  // namespace vardeen
