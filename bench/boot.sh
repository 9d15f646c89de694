#!/usr/bin/env bash
# Whole network boots of a QEMU machine (TCG, BIOS, QEMU's iPXE ROM on an
# e1000): the time from QEMU's start to the marker its initrd prints on the
# serial console, Vardeen against a reference stack built in the same run,
# alternating, with the median of the rounds; beside it the time to the end
# of the initrd's download, the part the boot server takes part in (the
# rest is the kernel booting under TCG, which other load on the machine
# stretches). The image is an ISO with the
# machine's real kernel (linux-image-cloud-amd64) and a small BusyBox initrd
# that prints the marker and powers off.
#
#   bench/boot.sh [ROUNDS]        (default 3, at least 3)
#
# Two set-ups, each in namespaces of its own on 198.18.0.0/15 with no
# default route, the machine on a tap device:
#   full   the boot server hands out the addresses too.
#          Vardeen: --dhcp full; the menu boots the image's kernel and
#          initrd from inside the ISO.
#          Reference: dnsmasq doing DHCP and TFTP (undionly.kpxe from
#          Debian's ipxe for clients without iPXE, the menu's URL and
#          "no ProxyDHCP wait" for iPXE),
#          busybox httpd serving the kernel and initrd taken out of the ISO
#          and a hand-written menu with the same one-second timeout.
#   proxy  a plain DHCP server (dnsmasq, addresses only) on a host of its
#          own, bridged to the machine's tap; the boot server answers as
#          ProxyDHCP. Vardeen: --dhcp proxy. Reference: dnsmasq in proxy mode
#          (with TFTP) and busybox httpd as above.
# The dnsmasq address servers skip their ping check (--no-ping), which
# would delay the first offer to a new machine by 2-3 s.
# Router solicitations are answered with a router advertisement of lifetime
# 0 in both stacks, so iPXE does not wait for an IPv6 router.
#
# KEEP=DIR keeps each boot's serial console and server output there.
#
# Target: Vardeen / reference <= 1.0 for both. Needs root; installs what is
# missing (qemu-system-x86, ipxe-qemu, ipxe, dnsmasq-base, busybox-static,
# xorriso, cpio). Every machine is killed after 120 s. Namespaces, servers
# and scratch files are removed on every exit, Ctrl+C too.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
[ "$rounds" -ge 3 ] || rounds=3
LIMIT=120
SERVER=198.18.0.1

die() {
  echo "boot.sh: $*" >&2
  exit 1
}

missing=()
command -v bc >/dev/null || missing+=(bc)
command -v file >/dev/null || missing+=(file)
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
[ -e /usr/lib/ipxe/qemu/efi-e1000.rom ] || missing+=(ipxe-qemu)
[ -e /usr/lib/ipxe/undionly.kpxe ] || missing+=(ipxe)
command -v dnsmasq >/dev/null || missing+=(dnsmasq-base)
[ -x /usr/bin/busybox ] && file -L /usr/bin/busybox | grep -q 'statically linked' || missing+=(busybox-static)
command -v xorriso >/dev/null || missing+=(xorriso)
command -v cpio >/dev/null || missing+=(cpio)
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installerer ${missing[*]}..."
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
kernel=$(ls /boot/vmlinuz-*-cloud-amd64 2>/dev/null | head -1)
[ -n "$kernel" ] || die "no /boot/vmlinuz-*-cloud-amd64 (linux-image-cloud-amd64)"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target vardeen -j 2 >/dev/null
vardeen=$PWD/build/release/vardeen

work=$(mktemp -d)
tag=vdboot$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in $(ip netns list | awk '{ print $1 }' | grep "^$tag-" || true); do
    for p in $(ip netns pids "$ns"); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns"
  done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the image, and the same kernel and initrd for the reference

marker="BOOT-BENCH-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
mkdir -p "$work/initrd/bin" "$work/iso/casper"
cp /usr/bin/busybox "$work/initrd/bin/busybox"
cat >"$work/initrd/init" <<EOF
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
echo "$marker"
/bin/busybox poweroff -f
EOF
chmod 755 "$work/initrd/init"
(cd "$work/initrd" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc | gzip -1) \
  >"$work/iso/casper/initrd"
cp "$kernel" "$work/iso/casper/vmlinuz"
mkdir -p "$work/data/images" "$work/data/bin"
xorriso -as mkisofs -quiet -R -J -o "$work/data/images/bench.iso" "$work/iso"
cp /usr/lib/ipxe/{undionly.kpxe,snponly.efi,ipxe.efi} "$work/data/bin/"
cat >"$work/data/config.json" <<EOF
{"pool_start": "198.18.0.100", "pool_end": "198.18.0.199", "default_image": "bench.iso", "menu_timeout": 1,
 "images": {"bench.iso": {"args": "console=ttyS0"}}}
EOF
cp "$work/data/config.json" "$work/config.json"

mkdir -p "$work/www" "$work/tftp"
cp "$work/iso/casper/vmlinuz" "$work/iso/casper/initrd" "$work/www/"
cp /usr/lib/ipxe/undionly.kpxe "$work/tftp/"
cat >"$work/www/menu.ipxe" <<EOF
#!ipxe
menu Reference - $SERVER
item img0 bench
choose --default img0 --timeout 1000 target || goto img0
:img0
kernel http://$SERVER:8080/vmlinuz initrd=initrd console=ttyS0
initrd -n initrd http://$SERVER:8080/initrd
boot
EOF

# Answers router solicitations on an interface with a router advertisement
# of lifetime 0 (no prefix, no flags), for at most 150 s.
cat >"$work/ra.py" <<'EOF'
import select, socket, struct, sys, time
ifname = sys.argv[1]
idx = socket.if_nametoindex(ifname)
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
             socket.inet_pton(socket.AF_INET6, "ff02::2") + struct.pack("@I", idx))
ra = bytes([134]) + bytes(15)
end = time.time() + 150
while time.time() < end:
    if select.select([s], [], [], 0.5)[0]:
        d = s.recv(2000)
        if d and d[0] == 133:
            try:
                s.sendto(ra, ("ff02::1", 0, 0, idx))
            except OSError:  # no link-local address yet: the next solicitation
                pass
EOF

# Writes each line of the serial console with the seconds since the start
# in front, so a kept console shows where the time went.
cat >"$work/stamp.py" <<'EOF'
import sys, time
t0 = time.time()
for line in sys.stdin.buffer:
    sys.stdout.buffer.write(b"%7.2f " % (time.time() - t0) + line)
    sys.stdout.buffer.flush()
EOF

# ---- namespaces

n=0
# Sets $srv (the boot server and the machine's tap, at $SERVER) and, for
# "proxy", $dhcp (the plain DHCP host, 198.18.0.2) bridged to it; $lan is
# the interface the boot server's address is on.
make_network() {
  n=$((n + 1))
  srv=$tag-$n-srv
  ip netns add "$srv"
  ip -n "$srv" link set lo up
  ip -n "$srv" tuntap add tap0 mode tap
  if [ "$1" = full ]; then
    lan=tap0
  else
    dhcp=$tag-$n-dhcp
    ip netns add "$dhcp"
    ip -n "$dhcp" link set lo up
    ip link add va0 netns "$srv" type veth peer name vb0 netns "$dhcp"
    ip -n "$dhcp" addr add 198.18.0.2/24 dev vb0
    ip -n "$dhcp" link set vb0 up
    ip -n "$srv" link add br0 type bridge
    ip -n "$srv" link set tap0 master br0
    ip -n "$srv" link set va0 master br0
    ip -n "$srv" link set va0 up
    lan=br0
  fi
  ip -n "$srv" link set tap0 up
  ip -n "$srv" addr add $SERVER/24 dev "$lan"
  ip -n "$srv" link set "$lan" up
}

drop_network() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  for ns in $(ip netns list | awk '{ print $1 }' | grep "^$tag-" || true); do
    for p in $(ip netns pids "$ns"); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns"
  done
}

# Runs "$@" in the background, its output in $work/$name.out.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
}

wait_for() { # FILE TEXT
  for _ in $(seq 1 600); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$1" >&2
  die "no \"$2\" in $1"
}

plain_dhcp() {
  start dhcp ip netns exec "$dhcp" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --user=root \
    --interface=vb0 --bind-interfaces --dhcp-range=198.18.0.150,198.18.0.159,255.255.255.0,10m \
    --dhcp-option=3 --dhcp-option=6 --no-ping --dhcp-leasefile="$work/plain.leases" --pid-file="$work/plain.pid" \
    --log-facility=-
  wait_for "$work/dhcp.out" "IP range"
}

start_vardeen() { # MODE
  rm -rf "$work/data/vardeen.log"*
  cp "$work/config.json" "$work/data/config.json"
  start vardeen env VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 \
    VARDEEN_BUSYBOX_HOST=127.0.0.1:9 ip netns exec "$srv" "$vardeen" --data "$work/data" --port 8080 \
    --ip $SERVER --dhcp "$1" --no-gui
  wait_for "$work/vardeen.out" "webgrænseflade"
  if [ "$1" = full ]; then
    wait_for "$work/vardeen.out" "DHCP-server aktiv"
  else
    wait_for "$work/vardeen.out" "ProxyDHCP aktiv"
  fi
}

start_reference() { # MODE
  # iPXE is told (175.176, no-pxedhcp) not to wait for ProxyDHCP offers,
  # which it would otherwise do for 2 s after an offer without "PXEClient".
  local dhcp_args=(--dhcp-range=198.18.0.100,198.18.0.199,255.255.255.0,10m --dhcp-option=3 --dhcp-option=6
    --no-ping --dhcp-boot=tag:!ipxe,undionly.kpxe --dhcp-boot=tag:ipxe,http://$SERVER:8080/menu.ipxe
    --dhcp-option=tag:ipxe,encap:175,176,1)
  if [ "$1" = proxy ]; then
    dhcp_args=(--dhcp-range=$SERVER,proxy,255.255.255.0 --pxe-prompt=Reference,0
      --pxe-service=tag:!ipxe,x86PC,Reference,undionly.kpxe
      --pxe-service=tag:ipxe,x86PC,Reference,http://$SERVER:8080/menu.ipxe)
  fi
  start reference ip netns exec "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --user=root \
    --interface="$lan" --bind-interfaces --dhcp-match=set:ipxe,175 "${dhcp_args[@]}" --enable-tftp \
    --tftp-root="$work/tftp" --dhcp-leasefile="$work/ref.leases" --pid-file="$work/ref.pid" --log-facility=-
  start httpd ip netns exec "$srv" busybox httpd -f -p $SERVER:8080 -h "$work/www"
  wait_for "$work/reference.out" "TFTP root"
}

# Boots the machine once and prints two times in seconds from QEMU's start:
# to the end of the initrd's download (the network part) and to the marker
# ("-" when it never came).
boot_once() {
  local serial=$work/serial.log
  : >"$serial"
  local t0
  t0=$(date +%s.%N)
  ip netns exec "$srv" timeout -s KILL $LIMIT qemu-system-x86_64 -accel tcg -m 512 -nographic -serial stdio \
    -monitor none -no-reboot -boot n -netdev tap,id=n0,ifname=tap0,script=no,downscript=no \
    -device e1000,netdev=n0,mac=52:54:00:18:00:09 2>&1 | python3 "$work/stamp.py" >"$serial" &
  local q=$!
  local t_net= t_end=
  while kill -0 $q 2>/dev/null; do
    if [ -z "$t_net" ] && grep -qaE 'initrd\.\.\..* ok' "$serial"; then t_net=$(date +%s.%N); fi
    if grep -qaF "$marker" "$serial"; then
      t_end=$(date +%s.%N)
      break
    fi
    sleep 0.02
  done
  [ -n "$t_end" ] || { grep -qaF "$marker" "$serial" && t_end=$(date +%s.%N); }
  wait $q 2>/dev/null || true
  if [ -z "$t_end" ] || [ -z "$t_net" ]; then
    tail -20 "$serial" >&2
    echo "- -"
  else
    echo "$(echo "$t_net - $t0" | bc -l) $(echo "$t_end - $t0" | bc -l)"
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

for mode in ${MODES:-full proxy}; do
  v_net=()
  v_end=()
  r_net=()
  r_end=()
  for r in $(seq 1 "$rounds"); do
    for stack in vardeen reference; do
      make_network "$mode"
      [ "$mode" = proxy ] && plain_dhcp
      "start_$stack" "$mode"
      start ra ip netns exec "$srv" python3 "$work/ra.py" "$lan"
      sleep 0.2
      read -r t_net t_end < <(boot_once)
      [ -z "${KEEP:-}" ] || cp "$work/serial.log" "$KEEP/$mode-$stack-$r.serial"
      [ -z "${KEEP:-}" ] || cat "$work"/{vardeen,reference,dhcp}.out >"$KEEP/$mode-$stack-$r.log" 2>/dev/null || true
      drop_network
      [ "$t_end" != "-" ] || die "$mode/$stack: no marker within $LIMIT s"
      if [ "$stack" = vardeen ]; then
        v_net+=("$t_net")
        v_end+=("$t_end")
      else
        r_net+=("$t_net")
        r_end+=("$t_end")
      fi
      printf '%-5s round %d  %-9s initrd loaded %6.2f s  marker %6.2f s\n' "$mode" "$r" "$stack" "$t_net" "$t_end"
    done
  done
  vn=$(median "${v_net[@]}")
  rn=$(median "${r_net[@]}")
  ve=$(median "${v_end[@]}")
  re=$(median "${r_end[@]}")
  printf '%-5s median to the initrd  vardeen %6.2f s  reference %6.2f s  ratio %.2f\n' "$mode" "$vn" "$rn" \
    "$(echo "$vn / $rn" | bc -l)"
  printf '%-5s median to the marker  vardeen %6.2f s  reference %6.2f s  ratio %.2f\n\n' "$mode" "$ve" "$re" \
    "$(echo "$ve / $re" | bc -l)"
done
