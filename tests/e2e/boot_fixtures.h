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
#include <cstring>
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

// A raw BIOS disk of 1 MiB whose boot sector writes "\r\n{marker}\r\n" to
// the first serial port and powers the machine off (QEMU's ACPI port).
// `marker` is printable ASCII of at most 400 characters.
inline void bios_marker_disk(const fs::path& out, const std::string& marker) {
  // 16-bit code, loaded at 0x7C00; the marker follows it at MSG.
  const unsigned char code[] = {
      0xFA,              // cli
      0x31, 0xC0,        // xor ax, ax
      0x8E, 0xD8,        // mov ds, ax
      0xBE, 0x00, 0x00,  // mov si, MSG (filled in below)
      0xBA, 0xF8, 0x03,  // mov dx, 0x3F8 (COM1)
      0xAC,              // next: lodsb
      0x84, 0xC0,        // test al, al
      0x74, 0x03,        // jz done
      0xEE,              // out dx, al
      0xEB, 0xF8,        // jmp next
      0xB8, 0x00, 0x20,  // done: mov ax, 0x2000 (sleep type 5: off)
      0xBA, 0x04, 0x06,  // mov dx, 0x604 (PM1a control)
      0xEF,              // out dx, ax
      0xF4,              // halt: hlt
      0xEB, 0xFD,        // jmp halt
  };
  const std::string text = "\r\n" + marker + "\r\n";
  if (sizeof code + text.size() + 1 > 510) throw std::runtime_error("marker too long for a boot sector");
  std::string disk(1 << 20, '\0');
  std::memcpy(disk.data(), code, sizeof code);
  const unsigned msg = 0x7C00 + unsigned(sizeof code);
  disk[6] = char(msg & 0xFF);
  disk[7] = char(msg >> 8);
  std::memcpy(disk.data() + sizeof code, text.data(), text.size());
  disk[510] = char(0x55);
  disk[511] = char(0xAA);
  testing_support::write_file(out, disk);
}

// A UEFI disk: a FAT file system whose EFI/BOOT/BOOTX64.EFI, a small
// program built here with mingw-w64, writes "\r\n{marker}\r\n" on the
// console and shuts the machine down. `marker` is printable ASCII without
// '"' or '\\'. Needs x86_64-w64-mingw32-gcc and mtools; `work` takes the
// build files.
inline void uefi_marker_disk(const fs::path& out, const std::string& marker, const fs::path& work) {
  for (char c : marker)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') throw std::runtime_error("marker not plain");
  // Only what the program touches of the system table, the text output and
  // the runtime services, laid out as the UEFI specification has them.
  const std::string source =
      "typedef unsigned long long u64;\n"
      "struct out { void* reset; u64 (*output_string)(struct out*, const unsigned short*); };\n"
      "struct rt { char hdr[24]; void* before_reset[10]; void (*reset_system)(int, u64, u64, void*); };\n"
      "struct st { char hdr[24]; void* vendor; unsigned revision; void* in_handle; void* in;\n"
      "  void* out_handle; struct out* out; void* err_handle; void* err; struct rt* rt; };\n"
      "u64 efi_main(void* image, struct st* st) {\n"
      "  (void)image;\n"
      "  st->out->output_string(st->out, u\"\\r\\n" +
      marker +
      "\\r\\n\");\n"
      "  st->rt->reset_system(2 /* shutdown */, 0, 0, 0);\n"
      "  return 0;\n"
      "}\n";
  fs::create_directories(work);
  testing_support::write_file(work / "marker.c", source);
  const fs::path efi = work / "BOOTX64.EFI";
  auto r = testing_support::run({"x86_64-w64-mingw32-gcc", "-std=c11", "-Os", "-ffreestanding", "-nostdlib",
                                 "-fno-stack-protector", "-mno-red-zone", "-Wl,--subsystem,10", "-e",
                                 "efi_main", "-o", efi.string(), (work / "marker.c").string()});
  if (r.status != 0) throw std::runtime_error("x86_64-w64-mingw32-gcc failed: " + r.err);
  fs::remove(out);
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"mformat", "-i", out.string(), "-C", "-f", "1440", "::"},
        {"mmd", "-i", out.string(), "::/EFI", "::/EFI/BOOT"},
        {"mcopy", "-i", out.string(), efi.string(), "::/EFI/BOOT/BOOTX64.EFI"}}) {
    r = testing_support::run(cmd);
    if (r.status != 0) throw std::runtime_error(cmd[0] + " failed (mtools): " + r.err);
  }
}

}  // namespace boot_fixtures
