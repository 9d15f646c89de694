// What the end-to-end boot tests boot: initrds built from the machine's
// own static BusyBox, kernel modules and programs, and ISO images holding
// the machine's real kernel beside such an initrd. Everything is made with
// the ordinary tools (cpio, gzip, xorriso), none of it with the server's
// own code, so a fault in the server cannot hide in a fixture.
//
// Needs busybox-static, cpio, gzip, xorriso and linux-image-cloud-amd64
// (scripts/deps); a missing piece throws std::runtime_error naming it.
#pragma once

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"

namespace boot_fixtures {

namespace fs = std::filesystem;

// Debian's static BusyBox (busybox-static); the dynamic one would need its
// libraries in the initrd.
inline const fs::path STATIC_BUSYBOX = "/usr/bin/busybox";

// A directory tree that becomes an initrd or an ISO image.
class Tree {
 public:
  explicit Tree(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

  const fs::path& root() const { return root_; }

  // Writes `data` to `path` (relative) with the permission bits `mode`.
  void put(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
    fs::path p = root_ / path;
    fs::create_directories(p.parent_path());
    testing_support::write_file(p, data);
    fs::permissions(p, mode);
  }

  // Copies the file `from` (links followed) to `path`, keeping its mode.
  void copy(const fs::path& from, const std::string& path) {
    fs::path p = root_ / path;
    fs::create_directories(p.parent_path());
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
  }

  void mkdir(const std::string& path) { fs::create_directories(root_ / path); }

 private:
  fs::path root_;
};

// The newc archive of the tree, directories before what they hold, gzip
// compressed as the kernel takes it.
inline std::string gzip_initrd(const Tree& tree) {
  auto r = testing_support::sh("cd '" + tree.root().string() +
                               "' && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc | gzip -1");
  if (r.status != 0) throw std::runtime_error("cpio/gzip failed: " + r.err);
  return r.out;
}

// An ISO 9660 image with Rock Ridge and Joliet of the tree, at `out`.
inline void make_iso(const Tree& tree, const fs::path& out) {
  auto r = testing_support::run(
      {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", out.string(), tree.root().string()});
  if (r.status != 0) throw std::runtime_error("xorriso failed: " + r.err);
}

// The machine's cloud kernel (linux-image-cloud-amd64) and its modules.
struct Kernel {
  fs::path image;    // /boot/vmlinuz-{release}
  fs::path modules;  // /lib/modules/{release}
};

inline Kernel cloud_kernel() {
  glob_t g{};
  std::string path;
  if (glob("/boot/vmlinuz-*-cloud-amd64", 0, nullptr, &g) == 0 && g.gl_pathc > 0) path = g.gl_pathv[0];
  globfree(&g);
  if (path.empty()) throw std::runtime_error("no /boot/vmlinuz-*-cloud-amd64 (linux-image-cloud-amd64)");
  std::string release = fs::path(path).filename().string().substr(std::string("vmlinuz-").size());
  fs::path modules = fs::path("/lib/modules") / release;
  if (!fs::exists(modules / "modules.dep"))
    throw std::runtime_error("no " + (modules / "modules.dep").string());
  return {path, modules};
}

// The files of the kernel modules `names` ("nbd", "virtio_net") and of all
// they depend on (modules.dep), in an order that loads each module after
// those it needs: paths relative to the modules directory, as modules.dep
// writes them. Throws when a module is not there.
inline std::vector<std::string> module_load_order(const Kernel& k, const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::string>> deps;  // module file → what it needs
  std::map<std::string, std::string> by_name;            // "virtio_net" → its file
  std::ifstream in(k.modules / "modules.dep");
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string file = line.substr(0, colon);
    std::istringstream rest(line.substr(colon + 1));
    std::vector<std::string> needs;
    for (std::string d; rest >> d;) needs.push_back(d);
    deps[file] = needs;
    std::string base = fs::path(file).filename().string();
    by_name[base.substr(0, base.find(".ko"))] = file;
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  // modules.dep lists what a module needs with the one to load last first;
  // depth is bounded by the module count, the set stops repeats.
  auto place = [&](auto& self, const std::string& file, size_t depth) -> void {
    if (placed.count(file)) return;
    if (depth > deps.size()) throw std::runtime_error("modules.dep has a cycle at " + file);
    auto it = deps.find(file);
    if (it == deps.end()) throw std::runtime_error("modules.dep does not list " + file);
    for (auto d = it->second.rbegin(); d != it->second.rend(); ++d) self(self, *d, depth + 1);
    placed.insert(file);
    order.push_back(file);
  };
  for (const auto& n : names) {
    auto it = by_name.find(n);
    if (it == by_name.end()) throw std::runtime_error("the kernel has no module " + n);
    place(place, it->second, 0);
  }
  return order;
}

// Puts a module file of the kernel into the tree at `path`, decompressed
// when the kernel package ships it compressed (.ko.xz, .ko.zst, .ko.gz), so
// BusyBox insmod loads it whatever it was built with.
inline void add_module(Tree& tree, const Kernel& k, const std::string& file, const std::string& path) {
  const fs::path src = k.modules / file;
  const std::string ext = src.extension().string();
  if (ext == ".ko") return tree.copy(src, path);
  const char* tool = ext == ".xz" ? "xz" : ext == ".zst" ? "zstd" : ext == ".gz" ? "gzip" : nullptr;
  if (!tool) throw std::runtime_error("unknown module compression: " + src.string());
  auto r = testing_support::run({tool, "-dc", src.string()});
  if (r.status != 0)
    throw std::runtime_error(std::string(tool) + " failed on " + src.string() + ": " + r.err);
  tree.put(path, r.out);
}

// The module's file name once in the tree: "nbd.ko".
inline std::string module_file_name(const std::string& file) {
  std::string base = fs::path(file).filename().string();
  return base.substr(0, base.find(".ko")) + ".ko";
}

// Puts the dynamic program `program` into the tree at its own path, with
// every library ldd names for it (and the loader) at theirs.
inline void add_program(Tree& tree, const fs::path& program) {
  auto r = testing_support::run({"ldd", program.string()});
  if (r.status != 0) throw std::runtime_error("ldd " + program.string() + " failed: " + r.err + r.out);
  tree.copy(program, program.relative_path().string());
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or
    // "/lib64/ld-linux-x86-64.so.2 (0x...)"; vdso has no file.
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    std::string lib;
    if (w.size() >= 3 && w[1] == "=>") lib = w[2];
    if (w.size() == 2 && w[0].starts_with("/")) lib = w[0];
    if (lib.empty() || !lib.starts_with("/")) continue;
    tree.copy(fs::canonical(lib), fs::path(lib).relative_path().string());
  }
}

// An initrd tree with the static BusyBox as /bin/busybox and `init` as
// /init (a script for it: "#!/bin/busybox sh").
inline void add_busybox_init(Tree& tree, const std::string& init) {
  if (!fs::exists(STATIC_BUSYBOX))
    throw std::runtime_error("no " + STATIC_BUSYBOX.string() + " (busybox-static)");
  tree.copy(STATIC_BUSYBOX, "bin/busybox");
  tree.put("init", init, fs::perms(0755));
  for (const char* d : {"dev", "proc", "sys", "mnt", "tmp", "conf"}) tree.mkdir(d);
}

}  // namespace boot_fixtures
