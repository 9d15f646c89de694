#include "detect.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "eltorito.h"
#include "errors.h"
#include "esxi.h"
#include "image.h"
#include "initrd.h"
#include "platform/fs.h"
#include "text.h"

namespace vardeen {

namespace {

Json base(const char* os, const char* label, const char* support) {
  return Json{{"os", os}, {"label", label}, {"support", support}};
}

Json linux_profile(const char* os, const char* label, const std::string& kernel,
                   const std::vector<std::string>& initrds) {
  Json p = base(os, label, "full");
  p["kernel"] = kernel;
  p["initrds"] = initrds;
  return p;
}

// The extension of a file name, lower-cased, with its dot; dots that only
// lead the name (".efi", "..img") make no extension.
std::string extension(const std::string& path) {
  std::string name = path_from_utf8(path).filename().string();
  size_t lead = name.find_first_not_of('.');
  if (lead == std::string::npos) return "";
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < lead) return "";
  return ascii_lower(name.substr(dot));
}

// Code points of UTF-8 text (invalid bytes as U+FFFD).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

// One pattern item: a literal code point, any one code point, or any run.
struct Item {
  enum Kind { LIT, ANY, STAR } kind;
  char32_t c = 0;
};

// Expands the pattern syntax the rules use (literals, "\x" escapes, ".",
// ".*" and one level of "(a|b|...)?" groups of literals) into plain
// sequences of items, one per choice of the optional groups. Literals may be
// any UTF-8 text.
std::vector<std::vector<Item>> expand(std::string_view pattern) {
  std::vector<std::vector<Item>> alts{{}};
  auto items_of = [](std::string_view s) {
    std::vector<Item> items;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        items.push_back({Item::LIT, next_code_point(s, i)});
      } else if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '*') {
        items.push_back({Item::STAR});
        i += 2;
      } else if (s[i] == '.') {
        items.push_back({Item::ANY});
        ++i;
      } else {
        items.push_back({Item::LIT, next_code_point(s, i)});
      }
    }
    return items;
  };
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find('(', i);
    std::string_view lit =
        pattern.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
    for (auto& a : alts) {
      auto items = items_of(lit);
      a.insert(a.end(), items.begin(), items.end());
    }
    if (open == std::string_view::npos) break;
    size_t close = pattern.find(')', open);
    if (close == std::string_view::npos) throw Error("ugyldigt mønster");
    bool optional = close + 1 < pattern.size() && pattern[close + 1] == '?';
    std::vector<std::vector<Item>> next;
    if (optional) next = alts;
    std::string_view group = pattern.substr(open + 1, close - open - 1);
    size_t start = 0;
    for (;;) {
      size_t bar = group.find('|', start);
      auto items = items_of(group.substr(start, bar == std::string_view::npos ? bar : bar - start));
      for (auto a : alts) {
        a.insert(a.end(), items.begin(), items.end());
        next.push_back(std::move(a));
      }
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    alts = std::move(next);
    i = close + 1 + (optional ? 1 : 0);
  }
  return alts;
}

// Whole-text wildcard match without recursion: on a mismatch after a STAR,
// the star swallows one more code point and matching resumes there. Both
// sides come already lower-cased.
bool glob(const std::vector<Item>& p, const std::u32string& s) {
  size_t pi = 0, si = 0, star = SIZE_MAX, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi].kind == Item::STAR) {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && (p[pi].kind == Item::ANY || p[pi].c == s[si])) {
      ++pi;
      ++si;
    } else if (star != SIZE_MAX) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Item::STAR) ++pi;
  return pi == p.size();
}

// The firmware that can start the image whole, as the profile lists it
// ("bios", "uefi"), or nothing when the boot catalogue cannot tell. Nothing
// here fails detection: an unreadable catalogue only means that the menu
// offers the image to every client, as it would without one.
std::optional<Json> firmware_list(const std::string& path) {
  try {
    File f(path);
    auto fw = boot_firmware(f);
    if (!fw) return std::nullopt;
    Json list = Json::array();
    if (fw->bios) list.push_back("bios");
    if (fw->uefi) list.push_back("uefi");
    return list;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  // std::string compares bytes as unsigned, and UTF-8 byte order is code
  // point order.
  std::sort(names.begin(), names.end());
  return names;
}

// Longest part of a refused name that its note shows.
constexpr size_t NOTE_NAME_CHARS = 60;

// A name from inside an image as a note shows it: control characters
// spelt as escapes, cut after NOTE_NAME_CHARS characters.
std::string shown_name(std::string_view name) {
  const std::string text = utf8_replace(name);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    if (chars == NOTE_NAME_CHARS) return out + "…";
    const size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      static const char* hex = "0123456789abcdef";
      out += {'\\', 'x', hex[(c >> 4) & 15], hex[c & 15]};
    } else {
      out.append(text, at, i - at);
    }
  }
  return out;
}

// The first kernel or module path of an ESXi image's boot.cfg that cannot
// stand in it, or nothing. A boot.cfg that cannot be read or split is left
// to the configuration route, which refuses it the same way.
std::optional<std::string> unsafe_esxi_path(const IsoImage& image) {
  try {
    const Entry* cfg = image.lookup("boot.cfg");
    if (!cfg || cfg->is_dir || cfg->size > MAX_BOOT_CFG_BYTES) return std::nullopt;
    for (const auto& path : esxi_paths(utf8_replace(image.read(*cfg))))
      if (!script_safe_path(path)) return path;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// iPXE has no quoting: a name it cannot be given as it is takes the image
// off its recipe, so that no image can write lines of its own into the menu
// that every client runs.
Json refuse_unsafe_names(const IsoImage& image, Json p) {
  std::optional<std::string> bad = unsafe_script_path(p);
  if (!bad && p.value("os", "") == "esxi") bad = unsafe_esxi_path(image);
  if (!bad) return p;
  Json f = base("fallback", "Ukendt ISO", "fallback");
  f["note"] =
      "Navnet \"" + shown_name(*bad) +
      "\" i billedet kan ikke bruges sikkert i et bootscript – bootes med iPXE sanboot som ukendt ISO.";
  return f;
}

}  // namespace

std::optional<std::string> unsafe_script_path(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  for (const char* key : {"casper_dir", "kernel", "initrds", "squashfs", "bcd", "sdi", "shim"}) {
    auto it = profile.find(key);
    if (it == profile.end()) continue;
    for (const Json& v : it->is_array() ? *it : Json::array({*it})) {
      const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      if (!script_safe_path(text)) return text;
    }
  }
  return std::nullopt;
}

bool _name_matches(std::string_view name, std::string_view pattern) {
  // Letter case is ignored the way the tree's look-ups ignore it: both sides
  // go through the same Unicode lower-casing as the children's keys. The
  // pattern's own syntax is ASCII punctuation, which lower-casing keeps.
  const std::u32string s = code_points(lower(name));
  for (const auto& alt : expand(lower(pattern)))
    if (glob(alt, s)) return true;
  return false;
}

uint64_t _ram_need(uint64_t size) {
  // ceil(2 * size / 2^30) written as ceil(size / 2^29), which cannot overflow.
  const uint64_t half_gib = uint64_t(1) << 29;
  return size / half_gib + (size % half_gib != 0) + 1;
}

std::optional<std::string> _first(const IsoImage& image, std::initializer_list<std::string_view> paths) {
  for (auto p : paths)
    if (image.is_file(p)) return std::string(p);
  return std::nullopt;
}

std::optional<std::string> _match(const IsoImage& image, const std::string& folder,
                                  std::string_view pattern) {
  const Entry* dir = image.lookup(folder);
  if (!dir || !dir->is_dir) return std::nullopt;
  for (const auto& name : sorted(image.listdir(folder))) {
    if (!_name_matches(name, pattern)) continue;
    // The member itself decides (through any link it is), not a path
    // look-up of its name, which would read a "\" inside a name as a
    // separator.
    const Entry* e = image.member(folder, name);
    if (e && !e->is_dir) return folder + "/" + name;
  }
  return std::nullopt;
}

MemoryPool& _detect_memory() {
  static MemoryPool pool(DETECT_MEMORY_BUDGET);
  return pool;
}

std::optional<std::string> _casper_order(const IsoImage& image, const std::string& kernel,
                                         const std::string& initrd) {
  const Entry* k = image.lookup(kernel);
  if (!k || k->is_dir) return std::nullopt;
  if (image.read(*k, 514, 4) != "HdrS") return std::nullopt;

  std::map<std::string, std::string> found;
  try {
    const Entry* i = image.lookup(initrd);
    if (!i || i->is_dir || i->size > MAX_PROBE_INITRD) return std::nullopt;
    const InitrdSource source = [&](uint64_t offset, char* out, size_t n) {
      const std::string piece = image.read(*i, offset, n);
      std::memcpy(out, piece.data(), piece.size());
      return piece.size();
    };
    found = read_files(
        source,
        {{"scripts/casper", MAX_CASPER_SCRIPT}, {"scripts/casper-premount/ORDER", MAX_PREMOUNT_ORDER}},
        MAX_PROBE_OUTPUT, &_detect_memory());
  } catch (const std::exception&) {
    // Whatever is wrong with the initrd (unreadable, corrupt, unknown
    // compression, too large) only means that NBD cannot be offered.
    return std::nullopt;
  }
  auto casper = found.find("scripts/casper");
  if (casper == found.end() || casper->second.find("live-media=") == std::string::npos) return std::nullopt;
  auto order = found.find("scripts/casper-premount/ORDER");
  if (order == found.end()) return std::string();
  return utf8_replace(order->second);
}

Json _detect_iso(const IsoImage& image) {
  // 1. Windows installation media and WinPE.
  if (image.is_file("sources/boot.wim")) {
    auto bcd = _first(image, {"boot/bcd", "efi/microsoft/boot/bcd"});
    auto sdi = _first(image, {"boot/boot.sdi", "efi/microsoft/boot/boot.sdi"});
    if (bcd && sdi) {
      bool setup = image.is_file("sources/install.wim") || image.is_file("sources/install.esd") ||
                   image.is_file("sources/install.swm");
      Json p =
          setup ? base("windows", "Windows-installation", "partial") : base("winpe", "Windows PE", "full");
      p["bcd"] = *bcd;
      p["sdi"] = *sdi;
      p["setup"] = setup;
      p["note"] =
          setup ? "Setup henter install.wim fra en skrivebeskyttet deling, som Vardeen opretter automatisk."
                : "WinPE startes med wimboot.";
      return p;
    }
  }

  // 2. VMware ESXi.
  if (image.is_file("boot.cfg") && image.is_file("efi/boot/bootx64.efi") &&
      (image.is_file("b.b00") || image.is_file("s.v00"))) {
    Json p = base("esxi", "VMware ESXi", "full");
    p["efi_only"] = true;
    p["note"] = "Kun UEFI. boot.cfg omskrives automatisk til HTTP.";
    return p;
  }

  // 3. Proxmox.
  if (image.is_file("boot/linux26") && image.is_file("boot/initrd.img") &&
      (image.is_file(".pve-cd-id.txt") || image.exists("proxmox"))) {
    Json p = linux_profile("proxmox", "Proxmox", "boot/linux26", {"boot/initrd.img"});
    p["note"] = "Hele ISO'en lægges i RAM – klienten skal have mindst ISO-størrelse + 2 GB RAM.";
    return p;
  }

  // 4. casper, in any root directory whose name begins with "casper".
  for (const auto& dir : sorted(image.listdir(""))) {
    if (!lower(dir).starts_with("casper")) continue;
    const Entry* e = image.member("", dir);
    if (!e || !e->is_dir) continue;
    auto kernel = _match(image, dir, "vmlinuz(\\.efi)?");
    if (!kernel) kernel = _match(image, dir, "vmlinuz.*");
    auto initrd = _match(image, dir, "initrd(\\.lz|\\.gz|\\.img)?");
    if (!initrd) initrd = _match(image, dir, "initrd.*");
    if (!kernel || !initrd) continue;
    Json p = linux_profile("casper", "Ubuntu / Mint (casper)", *kernel, {*initrd});
    p["casper_dir"] = dir;
    auto order = _casper_order(image, *kernel, *initrd);
    p["premount_order"] = order ? Json(*order) : Json(nullptr);
    if (order) {
      p["note"] = "Bootes som netværksdrev (NBD) – ISO'en hentes ikke ind i RAM.";
    } else {
      std::error_code ec;
      uint64_t size = std::filesystem::file_size(path_from_utf8(image.path), ec);
      if (ec) throw IoError("kan ikke se størrelsen på " + image.path + ": " + ec.message());
      p["note"] =
          "Initrd'en kan ikke udvides med NBD, så ISO'en hentes ind i RAM – klienten skal have mindst " +
          std::to_string(_ram_need(size)) + " GB RAM.";
    }
    return p;
  }

  // 5. Debian live.
  if (image.exists("live")) {
    auto kernel = _match(image, "live", "vmlinuz.*");
    auto initrd = _match(image, "live", "initrd.*");
    auto squashfs = _match(image, "live", "filesystem\\.squashfs");
    if (kernel && initrd && squashfs) {
      Json p = linux_profile("debian-live", "Debian / Kali live", *kernel, {*initrd});
      p["squashfs"] = *squashfs;
      p["note"] = "filesystem.squashfs hentes over HTTP ved opstart.";
      return p;
    }
  }

  // 6. Arch, with its microcode images loaded first.
  {
    auto kernel = _match(image, "arch/boot/x86_64", "vmlinuz-linux.*");
    auto initrd = _match(image, "arch/boot/x86_64", "initramfs-linux.*\\.img");
    if (kernel && initrd) {
      std::vector<std::string> initrds;
      for (const char* ucode : {"arch/boot/intel-ucode.img", "arch/boot/amd-ucode.img"})
        if (image.is_file(ucode)) initrds.push_back(ucode);
      initrds.push_back(*initrd);
      Json p = linux_profile("arch", "Arch Linux (archiso)", *kernel, initrds);
      p["note"] = "airootfs hentes over HTTP.";
      return p;
    }
  }

  // 7. Red Hat family: installer or dracut live system.
  {
    auto kernel = _first(image, {"images/pxeboot/vmlinuz", "isolinux/vmlinuz"});
    auto initrd = _first(image, {"images/pxeboot/initrd.img", "isolinux/initrd.img"});
    if (kernel && initrd) {
      if (image.is_file("images/install.img") || image.is_file(".treeinfo")) {
        Json p = linux_profile("anaconda", "Fedora / RHEL-installer", *kernel, {*initrd});
        p["note"] = "Installeren bruger ISO'en som HTTP-repo.";
        return p;
      }
      if (image.exists("LiveOS")) {
        Json p = linux_profile("dracut-live", "Fedora live", *kernel, {*initrd});
        p["note"] = "ISO'en hentes ind i RAM – klienten skal have mindst ISO-størrelse + 1 GB RAM.";
        return p;
      }
    }
  }

  // 8. openSUSE installer and live system.
  if (image.is_file("boot/x86_64/loader/linux") && image.is_file("boot/x86_64/loader/initrd")) {
    bool live = image.exists("LiveOS");
    Json p = linux_profile(live ? "suse-live" : "suse", live ? "openSUSE live" : "openSUSE-installer",
                           "boot/x86_64/loader/linux", {"boot/x86_64/loader/initrd"});
    p["note"] = live ? "ISO'en hentes ind i RAM." : "Installeren bruger ISO'en som HTTP-kilde.";
    return p;
  }

  // 9. Debian's CD installer cannot fetch the image over the network.
  if (image.is_file("install.amd/vmlinuz")) {
    Json p = base("fallback", "Debian-installer", "fallback");
    p["note"] =
        "Debians cd-installer kan ikke læse ISO'en over netværket. Prøves med sanboot; brug hellere en "
        "Debian "
        "live-ISO.";
    return p;
  }

  // 10. Anything else.
  Json p = base("fallback", "Ukendt ISO", "fallback");
  p["note"] = "Ukendt indhold – bootes med iPXE sanboot. Virker for mange små værktøjs-ISO'er.";
  return p;
}

Json detect(const std::string& path) {
  const std::string ext = extension(path);
  if (ext == ".efi") {
    Json p = base("efi", "EFI-program", "full");
    p["efi_only"] = true;
    p["note"] = "Startes direkte med iPXE (kun UEFI).";
    return p;
  }
  if (ext == ".img") {
    Json p = base("disk", "Diskbillede", "fallback");
    p["note"] = "Bootes med iPXE sanboot. Virker for små værktøjer, ikke altid for hele styresystemer.";
    return p;
  }
  auto image = open_iso(path);
  Json p = refuse_unsafe_names(*image, _detect_iso(*image));
  p["fs"] = image->fs;
  if (auto fw = firmware_list(image->path)) p["boot_firmware"] = std::move(*fw);
  if (is_linux_kind(p["os"].get<std::string>()) && image->is_file(DISTRO_SHIM))
    p["shim"] = std::string(DISTRO_SHIM);
  return p;
}

}  // namespace vardeen
