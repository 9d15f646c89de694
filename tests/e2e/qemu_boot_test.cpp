// Whole boots: QEMU machines boot from the network against the real program
// inside namespaces of the test's own (198.18.0.0/15, no default route),
// through a tap device. Each machine boots an ISO image holding the
// machine's real kernel and a small BusyBox initrd whose /init prints a
// marker with a nonce of this run to the serial console and powers off.
//
// BIOS machines boot from QEMU's iPXE option ROM, UEFI machines from OVMF's
// own PXE client, which fetches the EFI boot program over TFTP first. One
// machine takes its address from a plain DHCP server (dnsmasq) on a host of
// its own and its boot program from the program's ProxyDHCP; one reads its
// image from the network block device. Machines whose next boot option is a
// disk that prints a marker leave the menu for that disk, by its time-out
// and by keys typed on the serial console, after a failed download brought
// them back to the menu. Every machine has a hard time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "boot_fixtures.h"
#include "json.h"
#include "netns.h"
#include "qemu.h"
#include "support.h"

using namespace std::chrono_literals;
using boot_fixtures::Tree;
using testing_support::Machine;
using testing_support::NetnsError;
using testing_support::NsProcess;
using testing_support::Qemu;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string BIN = VARDEEN_BIN;
const std::string SERVER = "198.18.0.1";
const std::string HTTP_PORT = "8080";
// The first address of the full-mode pool (the settings below).
const std::string FIRST_LEASE = "198.18.0.100";
const fs::path IPXE_DIR = "/usr/lib/ipxe";
// Bound for a log line that follows at once on something already seen:
// only a fault reaches it.
constexpr std::chrono::milliseconds FOLLOWS = 10s;

// The image's own premount script and the casper script that carries
// "live-media=", as casper's initrd holds them.
const char* const PREMOUNT_ORDER =
    "/scripts/casper-premount/20e2e \"$@\"\n[ -e /conf/param.conf ] && . /conf/param.conf\n";
const char* const PREMOUNT_SCRIPT =
    "#!/bin/sh\nPREREQ=\"\"\ncase \"$1\" in prereqs) echo \"$PREREQ\"; exit 0 ;; esac\ntouch "
    "/tmp/e2e-premount\n";
const char* const CASPER_SCRIPT =
    "#!/bin/sh\nparse_cmdline() {\n  case \"$x\" in\n  live-media=*) LIVEMEDIA=\"${x#live-media=}\" ;;\n  "
    "esac\n}\n";

// Stand-in for the static BusyBox the hook carries as /vardeen/busybox:
// Debian's static BusyBox has no nbd-client applet, and Debian's nbd-client
// takes the applet's command line ("-block-size 512 -persist -N NAME IP
// PORT /dev/nbd0") as it is.
const char* const BUSYBOX_STAND_IN =
    "#!/bin/sh\n"
    "[ \"$1\" = nbd-client ] || { echo \"busybox stand-in: no applet $1\" >&2; exit 127; }\n"
    "shift\n"
    "exec /usr/sbin/nbd-client \"$@\"\n";

std::string nonce() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> d;
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(d(rd)));
  return buf;
}

// The /init of the plain images: the marker goes to the console, which is
// the serial port only when the image's `args` reached the kernel.
std::string marker_init(const std::string& marker) {
  return "#!/bin/busybox sh\n"
         "/bin/busybox mount -t devtmpfs devtmpfs /dev\n"
         "/bin/busybox dmesg -n 1\n"
         "echo \"" +
         marker +
         "\"\n"
         "/bin/busybox poweroff -f\n";
}

// The /init of the NBD image: loads the modules, takes the network from the
// kernel's ip= argument as casper would, runs the premount ORDER as casper's
// premount stage does (with the hook's lines, unpacked over this initrd),
// then mounts the ISO from /dev/nbd0 at the offset the hook noted and
// prints a file that exists only inside the ISO.
std::string nbd_init(const std::vector<std::string>& modules) {
  std::string load;
  for (const auto& m : modules) load += " " + m;
  return "#!/bin/busybox sh\n"
         "/bin/busybox --install -s /bin\n"
         "export PATH=/bin:/usr/sbin\n"
         "mount -t devtmpfs devtmpfs /dev\n"
         "mount -t proc proc /proc\n"
         "mount -t sysfs sysfs /sys\n"
         "dmesg -n 1\n"
         "fail() { echo \"E2E-FAIL $*\"; poweroff -f; }\n"
         // Booting from the network block device must not also have casper
         // fetch the whole image.
         "for x in $(cat /proc/cmdline); do case \"$x\" in url=*|netboot=*|fetch=*|toram*) "
         "fail \"the command line asks for the whole image: $x\" ;; esac; done\n"
         "for m in" +
         load +
         "; do insmod /lib/modules/e2e/$m || fail \"insmod $m\"; done\n"
         "ipconf=\n"
         "for x in $(cat /proc/cmdline); do case \"$x\" in ip=*) ipconf=\"${x#ip=}\" ;; esac; done\n"
         "[ -n \"$ipconf\" ] || fail \"no ip= on the command line\"\n"
         "client=$(echo \"$ipconf\" | cut -d: -f1)\n"
         "gw=$(echo \"$ipconf\" | cut -d: -f3)\n"
         "mask=$(echo \"$ipconf\" | cut -d: -f4)\n"
         "i=0\n"
         "while [ ! -e /sys/class/net/eth0 ] && [ $i -lt 100 ]; do usleep 100000; i=$((i + 1)); done\n"
         "ifconfig eth0 \"$client\" netmask \"$mask\" up || fail \"ifconfig eth0 $client $mask\"\n"
         "[ -z \"$gw\" ] || route add default gw \"$gw\" || fail \"route via $gw\"\n"
         "echo \"E2E-NET $client $mask\"\n"
         ". /scripts/casper-premount/ORDER\n"
         "[ -e /tmp/e2e-premount ] || fail \"the image's own premount script did not run\"\n"
         "[ -n \"$LIVEMEDIA_OFFSET\" ] || fail \"no LIVEMEDIA_OFFSET in /conf/param.conf\"\n"
         "losetup -r -o \"$LIVEMEDIA_OFFSET\" /dev/loop0 /dev/nbd0 || fail losetup\n"
         "mount -t iso9660 -o ro /dev/loop0 /mnt || fail \"mount of the ISO\"\n"
         "echo \"E2E-ISO $(cat /mnt/e2e/marker.txt)\"\n"
         "poweroff -f\n";
}

class QemuBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qemu-system-x86_64", "timeout", "xorriso", "cpio", "gzip", "curl"})
      ASSERT_TRUE(testing_support::have_tool(tool)) << tool << " is missing (scripts/deps)";
    for (const char* f : {"undionly.kpxe", "snponly.efi", "ipxe.efi"}) {
      ASSERT_TRUE(fs::exists(IPXE_DIR / f)) << IPXE_DIR / f << " is missing (ipxe, scripts/deps)";
      fs::create_directories(data / "bin");
      fs::copy_file(IPXE_DIR / f, data / "bin" / f);
    }
    fs::create_directories(data / "images");
    try {
      kernel = boot_fixtures::cloud_kernel();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    marker = "E2E-MARKER " + nonce();
  }

  // The namespace of the server and the machine: one tap device with the
  // server address, and the router answer on it.
  void make_network() {
    try {
      ns.emplace("boot");
      testing_support::add_tap(*ns, "tap0", SERVER + "/24");
      router.emplace(*ns, "tap0");
    } catch (const NetnsError& e) {
      FAIL() << e.what();
    }
  }

  // Stores the image `name` with the real kernel and `initrd` as
  // casper/vmlinuz and casper/initrd, and `extra` files beside.
  fs::path store_image(const std::string& name, const std::string& initrd,
                       const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    Tree iso(work / (name + ".tree"));
    iso.copy(kernel.image, "casper/vmlinuz");
    iso.put("casper/initrd", initrd);
    for (const auto& [path, data] : extra) iso.put(path, data);
    fs::path out = data / "images" / name;
    boot_fixtures::make_iso(iso, out);
    fs::remove_all(iso.root());
    return out;
  }

  // An image whose initrd only prints the marker.
  void store_marker_image(const std::string& name) {
    Tree initrd(work / "initrd.tree");
    boot_fixtures::add_busybox_init(initrd, marker_init(marker));
    store_image(name, boot_fixtures::gzip_initrd(initrd));
  }

  // Settings that make the menu boot `image` after a second, with the
  // serial console, and a full-mode pool.
  void write_settings(const std::string& image) {
    vardeen::Json s = {{"pool_start", FIRST_LEASE},
                       {"pool_end", "198.18.0.199"},
                       {"default_image", image},
                       {"menu_timeout", 1},
                       {"images", {{image, {{"args", "console=ttyS0"}}}}}};
    testing_support::write_file(data / "config.json", s.dump());
  }

  void start_server(const testing_support::Netns& where, const std::string& mode) {
    server.emplace(where,
                   std::vector<std::string>{BIN, "--data", data.string(), "--port", HTTP_PORT, "--ip", SERVER,
                                            "--dhcp", mode, "--no-gui"},
                   work / "vardeen.out");
    const std::string dhcp = mode == "proxy" ? "ProxyDHCP" : "DHCP-server";
    for (const std::string& line :
         {"DHCP  " + dhcp + " aktiv på " + SERVER, "TFTP  aktiv på " + SERVER + ":69",
          "APP   webgrænseflade: http://" + SERVER + ":" + HTTP_PORT + "/"})
      ASSERT_TRUE(server->wait_for_output(line, 60s)) << line << "\n" << server->output();
  }

  void boot(const testing_support::Netns& where, const Machine& m) {
    fs::path dir = work / "vm";
    fs::create_directories(dir);
    vm.emplace(where, m, dir);
  }

  // Waits for `text` on the serial console within the machine's limit, then
  // for the machine to power off.
  void expect_serial(const std::string& text, std::chrono::seconds limit) {
    ASSERT_TRUE(vm->wait_for(text, limit)) << "no \"" << text << "\" after " << vm->seconds() << " s\n"
                                           << report();
    std::cout << "[ boot     ] \"" << text << "\" after " << vm->seconds() << " s\n";
    auto status = vm->wait_exit(30s);
    ASSERT_TRUE(status) << "the machine did not power off\n" << report();
    EXPECT_EQ(*status, 0) << report();
  }

  // True when the server logged a line ending in `text` (it follows the
  // time stamp), within FOLLOWS.
  bool logged(const std::string& text) {
    return testing_support::eventually(
        [&] { return server->output().find(text + "\n") != std::string::npos; }, FOLLOWS);
  }

  std::string report() const {
    std::string out = "--- last serial lines ---\n" + (vm ? vm->last_lines(40) : std::string("(none)"));
    out += "\n--- server log ---\n" + (server ? server->output() : std::string("(not started)"));
    if (dnsmasq) out += "\n--- dnsmasq ---\n" + dnsmasq->output();
    if (router) out += "\n--- router solicitations answered: " + std::to_string(router->answered()) + "\n";
    return out;
  }

  TempDir scratch;
  const fs::path work = scratch.path();
  const fs::path data = scratch.path() / "data";
  boot_fixtures::Kernel kernel;
  std::string marker;
  // Declared before what runs inside them: processes end before their
  // namespaces go.
  std::optional<testing_support::Netns> ns;
  std::optional<testing_support::VethPair> link;
  std::optional<testing_support::RouterAnswer> router;
  std::optional<NsProcess> server;
  std::optional<NsProcess> dnsmasq;
  std::optional<Qemu> vm;
};

// DHCP from the program, the boot script, the menu, the kernel and the
// initrd streamed from inside the ISO: the initrd's marker on the console.
TEST_F(QemuBoot, BiosIpxeRomWithFullDhcp) {
  make_network();
  if (HasFatalFailure()) return;
  store_marker_image("boot.iso");
  write_settings("boot.iso");
  start_server(*ns, "full");
  if (HasFatalFailure()) return;
  Machine m{.mac = "52:54:00:18:00:01", .limit = 120s};
  boot(*ns, m);
  expect_serial(marker, 110s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logged("DHCP  tilbyder " + FIRST_LEASE + " til " + m.mac + " (PXE BIOS)")) << report();
  EXPECT_TRUE(logged("HTTP  " + FIRST_LEASE + " (" + m.mac + ", pcbios i386) hentede bootmenuen"))
      << report();
  EXPECT_TRUE(logged("HTTP  " + FIRST_LEASE + " henter boot.iso")) << report();
  const std::string iso = "http://" + SERVER + ":" + HTTP_PORT + "/iso/boot.iso/";
  for (const char* file : {"casper/vmlinuz", "casper/initrd"})
    EXPECT_NE(vm->serial().find(iso + file + "... ok"), std::string::npos) << file << "\n" << report();
}

// Debian's memtest86+ image starts on UEFI only (its BIOS entry is floppy
// emulation, which sanboot cannot start): a BIOS client that picks it gets
// the message and the menu instead of a sanboot that fails into the shell.
TEST_F(QemuBoot, BiosClientIsToldAUefiOnlyImageNeedsUefi) {
  const fs::path memtest = "/usr/lib/memtest86+/memtest86+x64.iso";
  ASSERT_TRUE(fs::exists(memtest)) << memtest << " is missing (memtest86+, scripts/deps)";
  make_network();
  if (HasFatalFailure()) return;
  fs::create_directories(data / "images");
  fs::copy_file(memtest, data / "images" / "memtest86_x64.iso");
  write_settings("memtest86_x64.iso");
  start_server(*ns, "full");
  if (HasFatalFailure()) return;
  Machine m{.mac = "52:54:00:18:00:04", .limit = 120s};
  boot(*ns, m);
  ASSERT_TRUE(vm->wait_for("Dette billede kraever UEFI-boot.", 110s)) << report();
  ASSERT_TRUE(vm->wait_for("Tryk en tast...", 10s)) << report();
  EXPECT_EQ(vm->serial().find("sanboot"), std::string::npos) << report();
  EXPECT_EQ(vm->serial().find("iPXE>"), std::string::npos) << report();
  EXPECT_EQ(server->output().find("henter memtest86_x64.iso"), std::string::npos) << report();
}

// OVMF's own PXE client, without an iPXE ROM: the offer names the EFI boot
// program, which comes over TFTP from bin/; iPXE then boots as above.
TEST_F(QemuBoot, UefiFirmwarePxeWithFullDhcp) {
  for (const char* f : {Qemu::OVMF_CODE, Qemu::OVMF_VARS})
    ASSERT_TRUE(fs::exists(f)) << f << " is missing (ovmf, scripts/deps)";
  make_network();
  if (HasFatalFailure()) return;
  store_marker_image("uefi.iso");
  write_settings("uefi.iso");
  start_server(*ns, "full");
  if (HasFatalFailure()) return;
  Machine m{.firmware = Machine::UEFI, .nic = "virtio-net-pci", .mac = "52:54:00:18:00:02", .limit = 200s};
  boot(*ns, m);
  expect_serial(marker, 190s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logged("DHCP  tilbyder " + FIRST_LEASE + " til " + m.mac + " (PXE UEFI x64)")) << report();
  const auto kb = std::to_string(fs::file_size(data / "bin" / "snponly.efi") / 1024);
  EXPECT_TRUE(logged("TFTP  sendte snponly.efi (" + kb + " KB) til " + FIRST_LEASE)) << report();
  EXPECT_TRUE(logged("HTTP  " + FIRST_LEASE + " (" + m.mac + ", efi x86_64) hentede bootmenuen")) << report();
  EXPECT_TRUE(logged("HTTP  " + FIRST_LEASE + " henter uefi.iso")) << report();
}

// ProxyDHCP beside a plain DHCP server that hands out addresses only
// (dnsmasq, no boot options, no DNS) on a host of its own: the server's
// namespace bridges the machine's tap with a veth to the DHCP host.
TEST_F(QemuBoot, BiosIpxeRomWithProxyDhcpBesideAPlainDhcpServer) {
  ASSERT_TRUE(testing_support::have_tool("dnsmasq")) << "dnsmasq is missing (dnsmasq-base, scripts/deps)";
  const std::string DHCP_HOST = "198.18.0.2";
  try {
    link.emplace("boot", "", "dhcp", DHCP_HOST + "/24");
    const std::string srv = link->a.name();
    testing_support::ip({"-n", srv, "link", "add", "br0", "type", "bridge"});
    testing_support::add_tap(link->a, "tap0", "");
    for (const char* port : {"tap0", testing_support::VethPair::A_IF})
      testing_support::ip({"-n", srv, "link", "set", port, "master", "br0"});
    testing_support::ip({"-n", srv, "addr", "add", SERVER + "/24", "dev", "br0"});
    testing_support::ip({"-n", srv, "link", "set", "br0", "up"});
    router.emplace(link->a, "br0");
  } catch (const NetnsError& e) {
    FAIL() << e.what();
  }
  dnsmasq.emplace(
      link->b,
      std::vector<std::string>{"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
                               "--interface=" + std::string(testing_support::VethPair::B_IF),
                               "--dhcp-range=198.18.0.150,198.18.0.159,255.255.255.0,10m", "--dhcp-option=3",
                               "--dhcp-option=6", "--dhcp-leasefile=" + (work / "dnsmasq.leases").string(),
                               "--pid-file=" + (work / "dnsmasq.pid").string(), "--log-facility=-"},
      work / "dnsmasq.out");
  ASSERT_TRUE(dnsmasq->wait_for_output("DHCP, IP range 198.18.0.150 -- 198.18.0.159", 30s))
      << dnsmasq->output();
  store_marker_image("proxy.iso");
  write_settings("proxy.iso");
  start_server(link->a, "proxy");
  if (HasFatalFailure()) return;
  Machine m{.mac = "52:54:00:18:00:03", .limit = 120s};
  boot(link->a, m);
  expect_serial(marker, 110s);
  if (HasFatalFailure()) return;
  // The address came from dnsmasq, the boot program from the program.
  std::smatch ack;
  const std::string dhcp_log = dnsmasq->output();
  ASSERT_TRUE(
      std::regex_search(dhcp_log, ack, std::regex("DHCPACK\\(vb0\\) (198\\.18\\.0\\.15[0-9]) " + m.mac)))
      << dhcp_log << report();
  const std::string address = ack[1];
  EXPECT_TRUE(logged("DHCP  " + m.mac + " (BIOS) → iPXE-menu")) << report();
  EXPECT_TRUE(logged("HTTP  " + address + " (" + m.mac + ", pcbios i386) hentede bootmenuen")) << report();
  EXPECT_TRUE(logged("HTTP  " + address + " henter proxy.iso")) << report();
  EXPECT_EQ(server->output().find("DHCP  tilbyder"), std::string::npos) << report();
  EXPECT_NE(vm->serial().find("net0: " + address + "/255.255.255.0"), std::string::npos) << report();
}

// A casper image with a premount ORDER boots from the network block
// device: the hook initrd connects /dev/nbd0, the image's initrd mounts the
// ISO from it and prints a file found only inside the ISO. The machine runs
// Linux on virtio-net (the cloud kernel has no e1000 driver) behind QEMU's
// iPXE ROM for that card.
TEST_F(QemuBoot, CasperImageReadsItsIsoFromTheNetworkBlockDevice) {
  const fs::path NBD_CLIENT = "/usr/sbin/nbd-client";
  ASSERT_TRUE(fs::exists(NBD_CLIENT)) << NBD_CLIENT << " is missing (nbd-client, scripts/deps)";
  make_network();
  if (HasFatalFailure()) return;
  Tree initrd(work / "nbd-initrd.tree");
  const std::string iso_marker = "E2E-ISO-MARKER " + nonce();
  std::string padding(24 << 20, '\0');
  try {
    std::vector<std::string> names;
    for (const auto& file :
         boot_fixtures::module_load_order(kernel, {"virtio_pci", "virtio_net", "nbd", "loop", "isofs"})) {
      names.push_back(boot_fixtures::module_file_name(file));
      boot_fixtures::add_module(initrd, kernel, file, "lib/modules/e2e/" + names.back());
    }
    boot_fixtures::add_busybox_init(initrd, nbd_init(names));
    boot_fixtures::add_program(initrd, NBD_CLIENT);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  initrd.put("scripts/casper", CASPER_SCRIPT);
  initrd.put("scripts/casper-premount/ORDER", PREMOUNT_ORDER);
  initrd.put("scripts/casper-premount/20e2e", PREMOUNT_SCRIPT, fs::perms(0755));
  // Bytes that a download of the whole image would carry across the tap.
  std::mt19937_64 random(std::random_device{}());
  for (size_t i = 0; i + 8 <= padding.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(&padding[i], &v, 8);
  }
  const fs::path iso = store_image("nbd.iso", boot_fixtures::gzip_initrd(initrd),
                                   {{"e2e/marker.txt", iso_marker + "\n"}, {"e2e/padding.bin", padding}});
  Tree(data / "bin").put("busybox-x86_64", BUSYBOX_STAND_IN, fs::perms(0755));
  write_settings("nbd.iso");
  start_server(*ns, "full");
  if (HasFatalFailure()) return;

  // The image is offered as a network drive.
  auto r = ns->exec({"curl", "-sS", "--max-time", "60", "http://127.0.0.1:" + HTTP_PORT + "/api/state"});
  ASSERT_EQ(r.status, 0) << r.err << report();
  vardeen::Json state = vardeen::Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(state.is_object() && state.contains("images") && state["images"].is_array()) << r.out;
  bool listed = false;
  for (const auto& image : state["images"]) {
    if (image.value("name", "") != "nbd.iso") continue;
    listed = true;
    EXPECT_EQ(image.value("nbd", false), true) << image.dump();
    EXPECT_EQ(image["profile"].value("note", ""),
              "Bootes som netværksdrev (NBD) – ISO'en hentes ikke ind i RAM.")
        << image.dump();
  }
  ASSERT_TRUE(listed) << r.out;

  Machine m{.nic = "virtio-net-pci", .mac = "52:54:00:18:00:04", .limit = 150s};
  boot(*ns, m);
  expect_serial("E2E-ISO " + iso_marker, 140s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logged("DHCP  tilbyder " + FIRST_LEASE + " til " + m.mac + " (PXE BIOS)")) << report();
  EXPECT_TRUE(logged("HTTP  " + FIRST_LEASE + " (" + m.mac + ", pcbios i386) hentede bootmenuen"))
      << report();
  EXPECT_TRUE(logged("NBD   " + FIRST_LEASE + " bruger nbd.iso som netværksdrev")) << report();
  const std::string serial = vm->serial();
  EXPECT_NE(serial.find("http://" + SERVER + ":" + HTTP_PORT + "/nbd/nbd.iso/vardeen.cpio... ok"),
            std::string::npos)
      << report();
  EXPECT_NE(serial.find("live-media=/dev/nbd0"), std::string::npos) << report();
  EXPECT_NE(serial.find("Vardeen: forbinder /dev/nbd0 til " + SERVER + ":10809 (nbd.iso)"), std::string::npos)
      << report();
  // The server does not log single requests, so what crossed the tap
  // tells: the kernel, the initrds and a few NBD reads, not the image.
  auto sent = ns->exec({"cat", "/sys/class/net/tap0/statistics/tx_bytes"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_LT(std::stoull(sent.out), fs::file_size(iso)) << "bytes sent to the machine\n" << report();
}

// Clients whose next boot option after the network is a disk that prints a
// marker: leaving the menu for the local disk must end iPXE so that the
// firmware goes on to that disk.
class QemuBootLocalDisk : public QemuBoot {
 protected:
  // A menu of images whose titles iPXE would act on, and a client on
  // `firmware` whose second boot option is the marker disk.
  void make_client(Machine::Firmware firmware) {
    if (firmware == Machine::UEFI) {
      for (const char* f : {Qemu::OVMF_CODE, Qemu::OVMF_VARS})
        ASSERT_TRUE(fs::exists(f)) << f << " is missing (ovmf, scripts/deps)";
    }
    for (const char* tool : {"x86_64-w64-mingw32-gcc", "mformat", "mmd", "mcopy"})
      ASSERT_TRUE(testing_support::have_tool(tool)) << tool << " is missing (scripts/deps)";
    disk_marker = "E2E-DISK " + nonce();
    const fs::path disk = work / "disk.img";
    try {
      if (firmware == Machine::BIOS)
        boot_fixtures::bios_marker_disk(disk, disk_marker);
      else
        boot_fixtures::uefi_marker_disk(disk, disk_marker, work / "efi");
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    machine = Machine{.firmware = firmware,
                      .nic = firmware == Machine::BIOS ? "e1000" : "virtio-net-pci",
                      .mac = firmware == Machine::BIOS ? "52:54:00:18:00:05" : "52:54:00:18:00:06",
                      .disk = disk,
                      .limit = 150s};
    make_network();
  }

  void write_config(vardeen::Json settings) {
    settings["pool_start"] = FIRST_LEASE;
    settings["pool_end"] = "198.18.0.199";
    testing_support::write_file(data / "config.json", settings.dump());
  }

  // Waits for `text` on the console after the position `from`; answers
  // where it begins.
  size_t wait_after(const std::string& text, size_t from, std::chrono::seconds limit) {
    size_t at = std::string::npos;
    bool seen = testing_support::eventually(
        [&] { return (at = vm->serial().find(text, from)) != std::string::npos || !vm->running(); }, limit);
    seen = seen && at != std::string::npos;
    EXPECT_TRUE(seen) << "no \"" << text << "\" after " << vm->seconds() << " s\n" << report();
    return seen ? at : std::string::npos;
  }

  // The disk's marker follows the local choice, and no iPXE prompt came.
  void expect_disk_after(size_t from) {
    size_t local = wait_after("Booter fra lokal disk...", from, 60s);
    if (local == std::string::npos) return;
    if (wait_after(disk_marker, local, 90s) == std::string::npos) return;
    std::cout << "[ boot     ] \"" << disk_marker << "\" after " << vm->seconds() << " s\n";
    EXPECT_EQ(vm->serial().find("iPXE>"), std::string::npos) << report();
    EXPECT_TRUE(vm->wait_exit(30s)) << "the disk did not power the machine off\n" << report();
  }

  // The menu of hostile titles is shown as text; nothing of it ran.
  void expect_hostile_menu_shown() {
    const std::string serial = vm->serial();
    for (const char* shown : {"_-- Skole _; reboot - 198.18.0.1", "Memtest _&& Tools",
                              "Rescue _; echo INJECTED", "Windows _#2 $_{net0/mac}"})
      EXPECT_NE(serial.find(shown), std::string::npos) << shown << "\n" << report();
    size_t injected = 0, as_text = 0;
    for (size_t at = 0; (at = serial.find("INJECTED", at)) != std::string::npos; ++at) ++injected;
    for (size_t at = 0; (at = serial.find("echo INJECTED", at)) != std::string::npos; ++at) ++as_text;
    EXPECT_EQ(injected, as_text) << "the title's echo ran\n" << report();
  }

  // No default image, a one-second time-out, titles that iPXE would act
  // on: the menu shows them and times out to the local disk.
  void time_out_to_the_disk(Machine::Firmware firmware) {
    make_client(firmware);
    if (HasFatalFailure()) return;
    vardeen::Json images = vardeen::Json::object();
    const std::pair<const char*, const char*> titled[] = {{"a.img", "Memtest && Tools"},
                                                          {"b.img", "Rescue ; echo INJECTED"},
                                                          {"c.img", "Windows #2 ${net0/mac}"}};
    for (const auto& [name, title] : titled) {
      testing_support::write_file(data / "images" / name, std::string(64 << 10, '\0'));
      images[name] = {{"title", title}};
    }
    write_config({{"menu_title", "-- Skole ; reboot"}, {"menu_timeout", 1}, {"images", images}});
    start_server(*ns, "full");
    if (HasFatalFailure()) return;
    boot(*ns, machine);
    size_t menu = wait_after("Genstart", 0, 100s);
    if (menu == std::string::npos) return;
    expect_disk_after(menu);
    expect_hostile_menu_shown();
  }

  // A WinPE image whose kernel (wimboot) the server does not have, chosen
  // with the up arrow on a menu whose default is the local disk: its boot
  // fails with the message, a key brings the menu back, and `leave` (keys on
  // that menu) leaves it for the local disk. Under UEFI the firmware's next
  // option is HTTP boot of the same card, whose menu times out to the disk.
  void failed_boot_back_to_the_menu(Machine::Firmware firmware, const std::vector<std::string>& leave) {
    make_client(firmware);
    if (HasFatalFailure()) return;
    Tree pe(work / "pe.tree");
    pe.put("sources/boot.wim", "not a wim");
    pe.put("boot/bcd", "not a bcd");
    pe.put("boot/boot.sdi", "not an sdi");
    boot_fixtures::make_iso(pe, data / "images" / "pe.iso");
    write_config({{"menu_timeout", 3}});
    start_server(*ns, "full");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(fs::exists(data / "bin" / "wimboot"));
    boot(*ns, machine);
    size_t menu = wait_after("Genstart", 0, 100s);
    if (menu == std::string::npos) return;
    for (const char* keys : {"\x1b[A", "\r"}) {
      vm->type(keys);
      std::this_thread::sleep_for(300ms);
    }
    size_t failed = wait_after("Boot fejlede - se loggen i Vardeen-webgraensefladen.", menu, 30s);
    if (failed == std::string::npos) return;
    const std::string serial = vm->serial();
    EXPECT_NE(serial.find("Starter pe.iso ...", menu), std::string::npos) << report();
    EXPECT_NE(serial.find("/bin/wimboot...", menu), std::string::npos) << report();
    if (wait_after("Tryk en tast for at vende tilbage til menuen...", failed, 10s) == std::string::npos)
      return;
    vm->type("\r");
    size_t again = wait_after("Boot fra lokal disk", failed, 20s);
    if (again == std::string::npos) return;
    for (const auto& keys : leave) {
      vm->type(keys);
      std::this_thread::sleep_for(300ms);
    }
    expect_disk_after(again);
  }

  std::string disk_marker;
  Machine machine;
};

TEST_F(QemuBootLocalDisk, BiosMenuTimesOutToTheNextBootOption) { time_out_to_the_disk(Machine::BIOS); }

TEST_F(QemuBootLocalDisk, UefiMenuTimesOutToTheNextBootOption) { time_out_to_the_disk(Machine::UEFI); }

// After the failure the menu comes back; Esc leaves it for the local disk.
TEST_F(QemuBootLocalDisk, BiosFailedDownloadReturnsToTheMenuThenEscLeavesForTheLocalDisk) {
  failed_boot_back_to_the_menu(Machine::BIOS, {"\x1b"});
}

// After the failure the menu comes back with "Boot fra lokal disk" chosen;
// Enter takes it.
TEST_F(QemuBootLocalDisk, UefiFailedDownloadReturnsToTheMenuThenTheLocalDiskIsChosen) {
  failed_boot_back_to_the_menu(Machine::UEFI, {"\r"});
}

}  // namespace
