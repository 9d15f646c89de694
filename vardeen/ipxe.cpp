#include "ipxe.h"

#include "detect.h"
#include "errors.h"
#include "text.h"

namespace vardeen {

namespace {

// Works on whole characters, not bytes: next_code_point moves i past the character, so keep is the
// end of the last one that is not white space. Text of nothing but blanks leaves keep at 0 and
// gives "".
std::string rstrip(std::string_view s) {
  std::string text = utf8_replace(s);
  size_t keep = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (!is_space(c)) keep = i;
  }
  text.resize(keep);
  return text;
}

// A text the recipe cannot do without; a hand-edited or foreign profile
// without it fails the one request instead of producing a broken script.
std::string need_text(const Json& profile, const char* key) {
  auto it = profile.find(key);
  if (it == profile.end() || !it->is_string()) throw Error(std::string("profilen mangler '") + key + "'");
  return it->get<std::string>();
}

// Gives the fallback when map is no object or the key is absent or null. Any other value that is
// not a string comes back as its JSON text, so the number 5 gives "5". An empty string is returned
// as it is, which is why callers with a second choice test for it themselves.
std::string text_or(const Json& map, const char* key, const std::string& fallback) {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The order must be kept: a URL's position becomes the N of its initrdN in _linux. One element
// that is not a string fails the whole recipe, as an empty list does.
std::vector<std::string> initrd_urls(const Json& profile, const std::string& image_url) {
  auto it = profile.find("initrds");
  if (it == profile.end() || !it->is_array() || it->empty()) throw Error("profilen mangler 'initrds'");
  std::vector<std::string> urls;
  for (const auto& p : *it) {
    if (!p.is_string()) throw Error("profilen mangler 'initrds'");
    urls.push_back(image_url + "/" + p.get<std::string>());
  }
  return urls;
}

// The firmware checks of recipes that start on one firmware only, or on
// none.
const char* const NEED_EFI = "iseq ${platform} efi || goto need_efi";
const char* const NEED_BIOS = "iseq ${platform} pcbios || goto need_bios";
const char* const NO_FIRMWARE = "goto no_firmware";

// The check a whole-image recipe needs: sanboot can start the image only
// through what its boot catalogue offers the client's firmware. None when
// both firmwares can and when the catalogue could not be read (the attempt
// is left to the client); a catalogue that was read and offers neither
// firmware anything sends every client to the message.
const char* whole_image_check(const Json& profile) {
  if (!profile.is_object()) return nullptr;
  auto it = profile.find("boot_firmware");
  if (it == profile.end() || !it->is_array()) return nullptr;
  bool bios = false, uefi = false;
  for (const auto& v : *it) {
    bios = bios || v == "bios";
    uefi = uefi || v == "uefi";
  }
  if (!bios && !uefi) return NO_FIRMWARE;
  if (bios == uefi) return nullptr;
  return uefi ? NEED_EFI : NEED_BIOS;
}

// True when the line already says what happens when a command of it fails.
bool has_branch(const std::string& line) {
  for (const char* op : {" || ", " && "})
    if (line.find(op) != std::string::npos) return true;
  return line.ends_with(" ||") || line.ends_with(" &&");
}

// iPXE fills in the ${...} parts when a client runs the script, so the same text gives each client
// its own address, gateway and MAC.
const char* const CASPER_NET =
    "ip=${netX/ip}::${netX/gateway}:${netX/netmask}:::off:${netX/dns} BOOTIF=01-${netX/mac:hexhyp}";

}  // namespace

std::string _extra_args(const Json& settings) {
  std::string args = " " + text_or(settings, "args", "");
  // The arguments share one script line with the kernel: a line break would
  // turn the rest into script commands. Kernels take no line breaks anyway.
  for (char& c : args)
    if (c == '\n' || c == '\r') c = ' ';
  // For empty args only the leading blank is left and it goes here too, so callers can append the
  // result without a test or a separator.
  return rstrip(args);
}

// Each initrd is named in two places that must agree: as initrd=initrdN on the kernel line and as
// the -n name of its download. Two URLs give "kernel URL initrd=initrd0 initrd=initrd1 ARGS"
// followed by two initrd lines.
std::vector<std::string> _linux(const std::string& kernel_url, const std::vector<std::string>& initrd_urls,
                                const std::string& args) {
  std::string line = "kernel " + kernel_url + " ";
  for (size_t i = 0; i < initrd_urls.size(); ++i) {
    if (i) line += " ";
    line += "initrd=initrd" + std::to_string(i);
  }
  line += " " + args;
  std::vector<std::string> out{rstrip(line)};
  for (size_t i = 0; i < initrd_urls.size(); ++i)
    out.push_back("initrd -n initrd" + std::to_string(i) + " " + initrd_urls[i]);
  return out;
}

std::vector<std::string> _boot_lines(const std::string& name, const Json& profile, const Json& settings,
                                     const std::string& base) {
  const std::string image_url = base + "/iso/" + name;
  const std::string os = text_or(profile, "os", "");
  const bool has_os = profile.is_object() && profile.contains("os") && profile["os"].is_string();
  const std::string extra = _extra_args(settings);

  if (os == "efi") return {"iseq ${platform} efi || goto need_efi", "chain " + image_url + extra};

  const std::string sanboot = "sanboot --no-describe " + image_url;
  // Detection never makes a profile whose paths cannot stand in a script;
  // one from elsewhere gets the whole-image recipe, which names none of
  // them, rather than lines of its own in the menu.
  if (text_or(settings, "method", "auto") == "sanboot" || !has_os || os == "fallback" || os == "disk" ||
      os == "error" || unsafe_script_path(profile))
    return {sanboot};

  if (os == "windows" || os == "winpe") {
    std::vector<std::string> out{"kernel " + base + "/bin/wimboot gui"};
    if (os == "windows") {
      const std::string win = base + "/win/" + name + "/";
      out.push_back("initrd -n winpeshl.ini " + win + "winpeshl.ini winpeshl.ini");
      out.push_back("initrd -n vardeen.cmd " + win + "vardeen.cmd vardeen.cmd");
      for (auto file : DISCPIN) {
        std::string f(file);
        out.push_back("initrd -n " + f + " " + win + f + " " + f);
      }
    }
    out.push_back("initrd -n BCD " + image_url + "/" + need_text(profile, "bcd") + " BCD");
    out.push_back("initrd -n boot.sdi " + image_url + "/" + need_text(profile, "sdi") + " boot.sdi");
    out.push_back("initrd -n boot.wim " + image_url + "/sources/boot.wim boot.wim");
    return out;
  }

  if (os == "esxi")
    return {"iseq ${platform} efi || goto need_efi",
            "chain " + image_url + "/efi/boot/bootx64.efi -c " + base + "/esxi/" + name + "/boot.cfg"};

  if (!is_linux_kind(os)) return {sanboot};

  const std::string kernel = image_url + "/" + need_text(profile, "kernel");
  std::vector<std::string> initrds = initrd_urls(profile, image_url);

  if (os == "proxmox") {
    auto out = _linux(kernel, initrds, "ramdisk_size=16777216 rw quiet splash=silent" + extra);
    out.push_back("initrd -n proxmox.iso " + image_url + " proxmox.iso");
    return out;
  }

  std::string args;
  if (os == "casper") {
    const std::string dir = text_or(profile, "casper_dir", "casper");
    const bool nbd = settings.is_object() && settings.contains("nbd") && settings["nbd"].is_boolean() &&
                     settings["nbd"].get<bool>();
    if (nbd) {
      args = std::string("boot=casper live-media=/dev/nbd0 ") + CASPER_NET + " cloud-config-url=/dev/null";
      initrds.push_back(base + "/nbd/" + name + "/vardeen.cpio");
    } else {
      args = "boot=casper netboot=url url=" + image_url + " " + CASPER_NET + " cloud-config-url=/dev/null";
    }
    if (lower(dir) != "casper") args += " live-media-path=/" + dir;
  } else if (os == "debian-live") {
    args = "boot=live components fetch=" + image_url + "/" + need_text(profile, "squashfs") + " ip=dhcp";
  } else if (os == "arch") {
    args = "archisobasedir=arch archiso_http_srv=" + image_url + "/ ip=dhcp";
  } else if (os == "anaconda") {
    args = "inst.repo=" + image_url + "/ ip=dhcp";
  } else if (os == "dracut-live" || os == "suse-live") {
    args = "root=live:" + image_url + " rd.live.image ip=dhcp";
  } else {  // "suse"
    args = "install=" + image_url + "/ ip=dhcp";
  }
  return _linux(kernel, initrds, args + extra);
}

std::vector<std::string> boot_lines(const std::string& name, const Json& profile, const Json& settings,
                                    const std::string& base) {
  auto lines = _boot_lines(name, profile, settings, base);
  if (lines.size() == 1 && lines.front().starts_with("sanboot "))
    if (const char* check = whole_image_check(profile)) lines.insert(lines.begin(), check);
  const std::string shim = text_or(profile, "shim", "");
  if (!shim.empty() && is_linux_kind(text_or(profile, "os", "")) && !lines.empty() &&
      lines.front().starts_with("kernel "))
    lines.push_back("iseq ${platform} efi && shim " + base + "/iso/" + name + "/" + shim + " ||");
  return lines;
}

// Replaces by character, not by byte, so a three-byte character becomes a single "_". "Æble?"
// gives "Aeble_".
std::string _ascii(std::string_view text) {
  const std::string s = utf8_replace(text);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    switch (c) {
      case U'æ':
        out += "ae";
        break;
      case U'ø':
        out += "oe";
        break;
      case U'å':
        out += "aa";
        break;
      case U'Æ':
        out += "Ae";
        break;
      case U'Ø':
        out += "Oe";
        break;
      case U'Å':
        out += "Aa";
        break;
      default:
        // Control characters too: a line break in a title would end the menu
        // line and run the rest as a script command on every client.
        out += (c > 127 || c == '?' || c < 0x20 || c == 0x7F) ? '_' : char(c);
    }
  }
  return out;
}

std::string _menu_text(std::string_view text) {
  const std::string folded = _ascii(text);
  std::string out;
  for (size_t i = 0; i < folded.size();) {
    // After `_ascii` the blank is the only white space left.
    if (folded[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = std::min(folded.find(' ', i), folded.size());
    std::string word = folded.substr(i, end - i);
    i = end;
    // Words iPXE acts on rather than shows: a command separator, the start
    // of a comment, and (first word only) an option of the command.
    const bool acted_on = word == "&&" || word == "||" || word == ";" || word.front() == '#' ||
                          (out.empty() && word.front() == '-');
    if (!out.empty()) out += ' ';
    if (acted_on) out += '_';
    // iPXE expands "${name}" inside every word and again inside what it
    // expanded, and has no escape for it.
    for (size_t at = 0; (at = word.find("${", at)) != std::string::npos; at += 3) word.insert(at + 1, "_");
    out += word;
  }
  // A "\" that ends a script line joins the next line to it.
  if (!out.empty() && out.back() == '\\') out += '_';
  return out;
}

std::string menu_script(const std::vector<BootEntry>& entries, const Config& settings,
                        const std::string& base, const std::string& server_address) {
  std::string title = _menu_text(settings.get_text("menu_title"));
  if (title.empty()) title = "Vardeen";
  const int64_t seconds = settings.get_int("menu_timeout");
  const std::string default_image = settings.get_text("default_image");

  std::string def = "local";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == default_image) {
      def = "img" + std::to_string(i);
      break;
    }
  }

  std::vector<std::string> L{"#!ipxe", "", ":start", "menu " + title + " - " + server_address,
                             "item --gap -- ------------------------- Billeder -------------------------"};
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string label = _menu_text(text_or(e.settings, "title", ""));
    if (label.empty()) label = _menu_text(e.name.substr(0, std::min(e.name.rfind('.'), e.name.size())));
    const bool efi_only = e.profile.is_object() && e.profile.contains("efi_only") &&
                          e.profile["efi_only"].is_boolean() && e.profile["efi_only"].get<bool>();
    // A whole image that only one firmware, or none, can start is marked
    // as its recipe checks.
    std::string mark = efi_only ? " [UEFI]" : "";
    if (!efi_only) {
      const auto recipe = boot_lines(e.name, e.profile, e.settings, base);
      if (!recipe.empty() && recipe.front().starts_with(NEED_EFI)) mark = " [UEFI]";
      if (!recipe.empty() && recipe.front().starts_with(NEED_BIOS)) mark = " [BIOS]";
      if (!recipe.empty() && recipe.front().starts_with(NO_FIRMWARE)) mark = " [kan ikke startes]";
    }
    L.push_back("item img" + std::to_string(i) + " " + label + "  (" +
                _menu_text(text_or(e.profile, "label", "")) + ")" + mark);
  }
  if (entries.empty()) L.push_back("item --gap --   (ingen billeder - upload via webgraensefladen)");
  L.push_back("item --gap -- --------------------------------------------------------");
  L.push_back("item local  Boot fra lokal disk");
  L.push_back("item shell  iPXE-kommandolinje");
  L.push_back("item reboot Genstart");
  // A very large stored value must not wrap into a negative or tiny wait.
  const int64_t LIMIT = INT64_MAX / 1000;
  if (seconds > 0)
    L.push_back("choose --default " + def + " --timeout " + std::to_string(std::min(seconds, LIMIT) * 1000) +
                " target || goto local");
  else
    L.push_back("choose --default " + def + " target || goto local");
  // The local disk ends iPXE with a failure: UEFI firmware treats a boot
  // program that ends with success as booted and shows its own boot menu,
  // and goes on to its next boot option only after a failure. The first
  // script hands over to this script, so no shell follows.
  for (const char* line : {"goto ${target}",
                           "",
                           ":local",
                           "echo Booter fra lokal disk...",
                           "exit 1",
                           "",
                           ":shell",
                           "shell",
                           "goto start",
                           "",
                           ":reboot",
                           "reboot",
                           "",
                           ":need_efi",
                           "echo Dette billede kraever UEFI-boot.",
                           "prompt Tryk en tast...",
                           "goto start",
                           "",
                           ":need_bios",
                           "echo Dette billede kraever BIOS-boot.",
                           "prompt Tryk en tast...",
                           "goto start",
                           "",
                           ":no_firmware",
                           "echo Dette billede kan hverken startes med BIOS eller UEFI over netvaerket.",
                           "prompt Tryk en tast...",
                           "goto start",
                           "",
                           ":failed",
                           "echo",
                           "echo Boot fejlede - se loggen i Vardeen-webgraensefladen.",
                           "prompt Tryk en tast for at vende tilbage til menuen...",
                           "goto start",
                           ""})
    L.push_back(line);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string start = _menu_text(text_or(e.settings, "title", ""));
    if (start.empty()) start = _menu_text(e.name);
    L.push_back(":img" + std::to_string(i));
    L.push_back("echo Starter " + start + " ...");
    // A line that fails without a branch of its own would end the whole
    // script and leave the client at the iPXE prompt.
    for (auto& line : boot_lines(e.name, e.profile, e.settings, base))
      L.push_back(has_branch(line) ? std::move(line) : line + " || goto failed");
    L.push_back("boot || goto failed");
    L.push_back("");
  }
  std::string out;
  for (const auto& line : L) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace vardeen
