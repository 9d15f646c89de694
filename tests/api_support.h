// Helpers of the management API and upload tests: JSON calls over the raw
// loopback client, and small disc images that detection recognises, built
// in memory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_text.h"
#include "iso_fixtures.h"
#include "json.h"
#include "upload.h"

namespace testing_support {

// An answer of the API with its body parsed as JSON (null when the body is
// not JSON).
struct JsonAnswer {
  int status = 0;
  vardeen::Json json;
  Client::Answer raw;
};

inline JsonAnswer as_json(Client::Answer a) {
  JsonAnswer out;
  out.status = a.status;
  try {
    out.json = vardeen::parse_json(a.body);
  } catch (const std::exception&) {
    out.json = nullptr;
  }
  out.raw = std::move(a);
  return out;
}

// One request on a connection of its own, from `source` when given.
inline JsonAnswer call(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const char* source = nullptr) {
  Client c(port, source);
  std::string extra = body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return as_json(c.request(method, target, extra, body));
}

// The error answer {"error": text}.
inline vardeen::Json error_json(const std::string& text) { return vardeen::Json{{"error", text}}; }

// The keys of a JSON map in their order.
inline std::vector<std::string> keys_of(const vardeen::Json& map) {
  std::vector<std::string> out;
  if (map.is_object())
    for (auto& [k, v] : map.items()) out.push_back(k);
  return out;
}

// A plain ISO 9660 image of one level of directories under the root, each
// with its files; every file holds the one byte "x". Names are ISO 9660
// identifiers ("BOOT.WIM;1"); the reader finds them by their lower-case
// names.
inline std::string tiny_iso(const std::vector<std::pair<std::string, std::vector<std::string>>>& dirs) {
  using namespace iso_builder;
  Image img;
  const uint32_t root = 18, first_dir = 19;
  const uint32_t data = first_dir + uint32_t(dirs.size());
  img.descriptors({vd(1, dir_rec(std::string(1, '\0'), root)), terminator()});
  std::vector<std::string> root_recs = {dots(root, root)};
  for (size_t i = 0; i < dirs.size(); ++i) {
    const uint32_t at = first_dir + uint32_t(i);
    root_recs.push_back(dir_rec(dirs[i].first, at));
    std::vector<std::string> recs = {dots(at, root)};
    for (const auto& f : dirs[i].second) recs.push_back(rec(f, data, 1));
    img.dir(at, recs);
  }
  img.dir(root, root_recs);
  img.put(uint64_t(data) * SECTOR, std::string(SECTOR, 'x'));
  return img.bytes;
}

// A Windows installation medium: boot.wim and install.wim, BCD and SDI.
inline std::string windows_iso() {
  return tiny_iso({{"BOOT", {"BCD;1", "BOOT.SDI;1"}}, {"SOURCES", {"BOOT.WIM;1", "INSTALL.WIM;1"}}});
}

// An Ubuntu live image: casper with a kernel and an initrd.
inline std::string ubuntu_iso() { return tiny_iso({{"CASPER", {"INITRD;1", "VMLINUZ;1"}}}); }

inline const char* const WINDOWS_LABEL = "Windows-installation";
inline const char* const UBUNTU_LABEL = "Ubuntu / Mint (casper)";

// The share status on a server that is not Windows, for `share` over
// `images`.
inline std::string samba_status(const std::string& share, const std::filesystem::path& images) {
  return "opret delingen manuelt i Samba: [" + share + "] path = " + images.string() +
         ", read only = yes, og angiv bruger/adgangskode under Avanceret";
}

// Fakes the free space for as long as it lives.
class FreeSpace {
 public:
  explicit FreeSpace(uint64_t bytes) { set(bytes); }
  ~FreeSpace() { vardeen::_set_free_space_hook({}); }
  FreeSpace(const FreeSpace&) = delete;
  FreeSpace& operator=(const FreeSpace&) = delete;
  void set(uint64_t bytes) {
    vardeen::_set_free_space_hook([bytes](const std::filesystem::path&) { return bytes; });
  }
};

}  // namespace testing_support
