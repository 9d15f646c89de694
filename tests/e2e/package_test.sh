#!/usr/bin/env bash
# The Debian packages from the outside: made by CPack from this build (vardeen,
# the headless server, and vardeen-desktop, its window), their file lists and
# control fields, the systemd unit as systemd reads it, and the extracted
# packages' server serving its web interface and attach tools from the
# installed location.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/out/vardeen_*_*.deb)
desktop_deb=$(ls "$work"/out/vardeen-desktop_*_*.deb)
echo "packages: $(basename "$deb") $(basename "$desktop_deb")"
check "two packages and no more" test "$(ls "$work"/out/*.deb | wc -l)" = 2

# ---- contents
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/files"
dpkg-deb -c "$desktop_deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/desktop-files"
has() { grep -qx -- "$1" "$work/files"; }
desktop_has() { grep -qx -- "$1" "$work/desktop-files"; }
for f in /usr/bin/vardeen /usr/bin/vardeen-inspect /usr/lib/systemd/system/vardeen.service \
  /usr/share/vardeen/winpe/discpin-x64.exe /usr/share/vardeen/winpe/discpin-x86.exe; do
  check "vardeen holds $f" has "$f"
done
# Every file of the web interface.
for f in $(cd "$src/vardeen/web" && find . -type f | sed 's#^\./##'); do
  check "vardeen holds the web file $f" has "/usr/share/vardeen/web/$f"
done
# The desktop package holds the window's module where the program looks for
# it, the menu entry and the icon; the server package none of them, and the
# program itself links no GUI library (the headless server never loads one).
for f in /usr/share/applications/vardeen.desktop /usr/share/icons/hicolor/scalable/apps/vardeen.svg; do
  check "vardeen-desktop holds $f" desktop_has "$f"
done
if [ -e "$build/vardeen-webview.so" ]; then
  check "vardeen-desktop holds the window module" desktop_has /usr/lib/vardeen/vardeen-webview.so
fi
no_desktop_files() { ! grep -e '^/usr/lib/vardeen/.' -e '^/usr/share/applications/.' -e '^/usr/share/icons/.' "$work/files"; }
check "vardeen holds nothing of the desktop" no_desktop_files
no_server_files() { ! grep -e '^/usr/bin/.' -e '^/usr/share/vardeen/.' -e '^/usr/lib/systemd/.' "$work/desktop-files"; }
check "vardeen-desktop holds nothing of the server" no_server_files
no_gui_libraries() { ! readelf -d "$build/vardeen" | grep NEEDED | grep -e gtk -e webkit; }
check "vardeen links no GUI library" no_gui_libraries
outside() { ! cat "$work/files" "$work/desktop-files" | grep -v -e '^/usr/' -e '^/$'; }
check "nothing outside /usr" outside
not_local() { ! cat "$work/files" "$work/desktop-files" | grep -q '^/usr/local'; }
check "nothing under /usr/local" not_local

field() { dpkg-deb -f "$deb" "$1"; }
desktop_field() { dpkg-deb -f "$desktop_deb" "$1"; }
check "package name" test "$(field Package)" = vardeen
check "desktop package name" test "$(desktop_field Package)" = vardeen-desktop
version=$(sed -n 's/^project(vardeen VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
check "version $version" test "$(field Version)" = "$version"
check "desktop version $version" test "$(desktop_field Version)" = "$version"
listed() { tr ',' '\n' | grep -q "^ *$1\( \|$\)"; }
depends_on() { field Depends | listed "$1"; }
recommends() { field Recommends | listed "$1"; }
check "depends on libcurl" depends_on libcurl4
check "depends on libarchive" depends_on libarchive13
no_gui_depends() { ! field Depends | grep -e libwebkit -e libgtk -e libjavascriptcore; }
check "the server depends on no GUI library" no_gui_depends
check "recommends xdg-utils (the browser fallback)" recommends xdg-utils
check "recommends ipxe" recommends ipxe
desktop_depends_on_exactly() { desktop_field Depends | tr ',' '\n' | grep -qx " *vardeen (= $version)"; }
check "vardeen-desktop depends on this very vardeen" desktop_depends_on_exactly
if [ -e "$build/vardeen-webview.so" ]; then
  desktop_depends_on() { desktop_field Depends | listed "$1"; }
  check "vardeen-desktop depends on WebKitGTK" desktop_depends_on libwebkit2gtk-4.1-0
  check "vardeen-desktop depends on GTK" desktop_depends_on libgtk-3-0
fi
script_runs() { dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx "./$1"; }
for s in postinst prerm postrm; do check "control holds $s" script_runs "$s"; done

# ---- extracted
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$desktop_deb" "$root"
for f in discpin-x64.exe discpin-x86.exe; do
  check "the installed $f is the build's" cmp -s "$root/usr/share/vardeen/winpe/$f" "$build/winpe/$f"
done
# The desktop mode below opens the browser: a stand-in takes its place.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"
unit=$root/usr/lib/systemd/system/vardeen.service

check "the unit starts /usr/bin/vardeen headless on /var/lib/vardeen" \
  grep -qx 'ExecStart=/usr/bin/vardeen --no-gui --data /var/lib/vardeen' "$unit"
# systemd-analyze checks that the program exists: the unit is verified with
# the extracted program in the place of /usr/bin/vardeen. Any complaint
# (unknown key, bad value) fails.
mkdir -p "$work/unit"
sed "s#^ExecStart=/usr/bin/vardeen #ExecStart=$root/usr/bin/vardeen #" "$unit" >"$work/unit/vardeen.service"
verify_quiet() {
  local out
  out=$(systemd-analyze verify "$work/unit/vardeen.service" 2>&1) || {
    echo "$out"
    return 1
  }
  [ -z "$out" ] || {
    echo "$out"
    return 1
  }
}
check "systemd-analyze verify" verify_quiet
# Restart=on-failure ends for a fault that stays: the start limit is
# reached by restarts RestartSec= apart (plain seconds).
unit_value() { sed -n "s/^$1=\([0-9]*\)$/\1/p" "$unit"; }
restarts_end() {
  local burst interval every
  burst=$(unit_value StartLimitBurst) interval=$(unit_value StartLimitIntervalSec) every=$(unit_value RestartSec)
  [ -n "$burst" ] && [ -n "$interval" ] && [ -n "$every" ] && [ $((burst * every)) -lt "$interval" ] || {
    echo "  StartLimitBurst=$burst StartLimitIntervalSec=$interval RestartSec=$every"
    return 1
  }
}
check "the start limit ends the restarts" restarts_end

# The maintainer scripts as dpkg runs them, in a root of the test's own
# (DPKG_ROOT: deb-systemd-helper works there, nothing talks to systemd). The
# service is not enabled on installation; one the administrator enabled is
# masked on removal, enabled again on reinstallation and forgotten on purge.
droot=$work/droot
mkdir -p "$droot/usr/lib/systemd/system" "$droot/etc/systemd/system" "$droot/var/lib/systemd" "$work/ctrl"
dpkg-deb -e "$deb" "$work/ctrl"
maint() { DPKG_ROOT=$droot DPKG_MAINTSCRIPT_PACKAGE=vardeen DPKG_MAINTSCRIPT_NAME=$1 sh "$work/ctrl/$1" "${@:2}"; }
wants=$droot/etc/systemd/system/multi-user.target.wants/vardeen.service
mask=$droot/etc/systemd/system/vardeen.service
install_unit() { cp "$unit" "$droot/usr/lib/systemd/system/vardeen.service"; }
remove_package() {  # dpkg's order: prerm, the files go, postrm
  maint prerm remove
  rm -f "$droot/usr/lib/systemd/system/vardeen.service"
  maint postrm remove
}
enabled() { [ -L "$wants" ]; }
masked() { [ "$(readlink "$mask")" = /dev/null ]; }
install_unit
maint postinst configure ""
check "installation enables nothing" test ! -e "$wants"
mkdir -p "$(dirname "$wants")"
ln -s /usr/lib/systemd/system/vardeen.service "$wants"  # systemctl enable
remove_package
check "removal masks the unit" masked
check "removal keeps the administrator's enable" enabled
install_unit
maint postinst configure ""
check "reinstallation unmasks" test ! -e "$mask"
check "reinstallation keeps the service enabled" enabled
remove_package
maint postrm purge
check "purge leaves no links" test -z "$(find "$droot/etc/systemd" -type l)"
check "purge leaves no record" test -z "$(find "$droot/var/lib/systemd" -type f)"

# The hardening stays: systemd's own exposure score (0 best, 10 worst).
hardened() {
  systemd-analyze security --offline=yes --threshold=25 "$work/unit/vardeen.service" >"$work/security.txt" 2>&1 || {
    tail -3 "$work/security.txt"
    return 1
  }
}
check "systemd exposure level at most 2.5" hardened
if command -v desktop-file-validate >/dev/null; then
  check "desktop entry" desktop-file-validate "$root/usr/share/applications/vardeen.desktop"
fi

# The extracted server finds its web interface under ../share/vardeen: a
# mark added to the extracted index.html comes back over HTTP.
echo "<!-- extracted package -->" >>"$root/usr/share/vardeen/web/index.html"
# A Windows installation medium in the library: its attach tools come from
# the installed share/vardeen/winpe.
mkdir -p "$work/win/sources" "$work/win/boot" "$work/data/images"
for f in sources/boot.wim sources/install.wim boot/bcd boot/boot.sdi; do echo "$f" >"$work/win/$f"; done
xorriso -as mkisofs -quiet -R -J -o "$work/data/images/win.iso" "$work/win"
port=$(free_port)
nbd_port=$(free_port)
env -u DISPLAY -u WAYLAND_DISPLAY VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 \
  VARDEEN_BUSYBOX_HOST=127.0.0.1:9 \
  "$root/usr/bin/vardeen" --no-gui --data "$work/data" --port "$port" --nbd-port "$nbd_port" \
  --dhcp off --ip 127.0.0.1 </dev/null >"$work/server.log" 2>&1 &
server=$!
up=
for _ in $(seq 1 300); do
  if grep -q "webgrænseflade: " "$work/server.log"; then
    up=1
    break
  fi
  sleep 0.1
done
check "the extracted server starts" test -n "$up"
curl -s --max-time 5 "http://127.0.0.1:$port/" >"$work/index.html" || true
check "/ is the installed index.html" cmp -s "$work/index.html" "$root/usr/share/vardeen/web/index.html"
curl -s --max-time 5 "http://127.0.0.1:$port/static/style.css" >"$work/style.css" || true
check "/static/style.css is the installed one" cmp -s "$work/style.css" "$root/usr/share/vardeen/web/style.css"
for f in discpin-x64.exe discpin-x86.exe; do
  curl -s --max-time 5 "http://127.0.0.1:$port/win/win.iso/$f" >"$work/$f" || true
  check "/win/win.iso/$f is the installed one" cmp -s "$work/$f" "$root/usr/share/vardeen/winpe/$f"
done
# SIGTERM, as systemd stops the service: a clean stop with status 0.
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
check "SIGTERM stops the server with status 0" test "$status" = 0
check "the stop is logged" grep -q "APP   stopper" "$work/server.log"
if [ "$failures" -ne 0 ]; then
  echo "--- server log"
  cat "$work/server.log"
fi

# The desktop mode of the extracted program loads its window module from
# ../lib/vardeen: without a display it is the module that says so.
if [ -e "$build/vardeen-webview.so" ]; then
  port=$(free_port)
  env -u DISPLAY -u WAYLAND_DISPLAY VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 \
    VARDEEN_BUSYBOX_HOST=127.0.0.1:9 PATH="$work/bin:$PATH" \
    "$root/usr/bin/vardeen" --data "$work/desktop" --port "$port" --nbd-port "$(free_port)" \
    --dhcp off --ip 127.0.0.1 </dev/null >"$work/desktop.log" 2>&1 &
  server=$!
  for _ in $(seq 1 300); do
    grep -q "Tryk OK for at stoppe Vardeen." "$work/desktop.log" && break
    sleep 0.1
  done
  kill -TERM "$server"
  wait "$server" || true
  server=
  check "the installed window module is loaded" \
    grep -q "programvinduet kunne ikke åbnes (ingen skærm at vise vinduet på) – åbner browseren" "$work/desktop.log"
fi

# As the service runs it: a user of its own (as DynamicUser= makes one) with
# only the unit's ambient capabilities and no way to gain more, on the
# default ports, in a network namespace of its own (198.18.0.1 on a veth
# pair). DHCP (67, 4011) and TFTP (69) bind with the unit's capabilities;
# without them they cannot, which shows that the check can tell.
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ \+/,/g')
uid=61234
chmod 755 "$work"
as_service() {  # as_service CAPS STATE_FILE
  rm -rf "$work/svc"
  mkdir "$work/svc"
  chown "$uid:$uid" "$work/svc"
  unshare -n sh -e -c '
    ip link set lo up
    ip link add v0 type veth peer name v1
    ip addr add 198.18.0.1/24 dev v0
    ip link set v1 up
    ip link set v0 up
    setpriv --reuid='"$uid"' --regid='"$uid"' --clear-groups --inh-caps="$1" --ambient-caps="$1" \
      --no-new-privs env VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 \
      VARDEEN_BUSYBOX_HOST=127.0.0.1:9 "$2/usr/bin/vardeen" --no-gui --data "$3/svc" --ip 198.18.0.1 \
      --dhcp proxy </dev/null >"$3/svc.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
      grep -q "webgrænseflade: " "$3/svc.log" && break
      sleep 0.1
    done
    curl -s --max-time 5 http://127.0.0.1:8080/api/state >"$4" || true
    kill -TERM $pid
    wait $pid
  ' sh "$1" "$root" "$work" "$2"
}
service_text() {  # service_text STATE_FILE NAME
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["services"][sys.argv[2]])' "$1" "$2" 2>/dev/null
}
has_text() { case $1 in *"$2"*) return 0 ;; *) echo "  got: $1"; return 1 ;; esac; }
check "the unit grants CAP_NET_BIND_SERVICE" has_text "$caps" "+net_bind_service"
as_service "$caps" "$work/with.json" || true
check "as the service: ProxyDHCP binds" has_text "$(service_text "$work/with.json" dhcp)" "ProxyDHCP aktiv"
check "as the service: TFTP binds port 69" has_text "$(service_text "$work/with.json" tftp)" "aktiv på 198.18.0.1:69"
check "as the service: NBD on 10809" has_text "$(service_text "$work/with.json" nbd)" "aktiv på port 10809"
as_service "-all" "$work/without.json" || true
check "without the capabilities DHCP cannot bind" has_text "$(service_text "$work/without.json" dhcp)" \
  "Permission denied"
check "without the capabilities TFTP cannot bind" has_text "$(service_text "$work/without.json" tftp)" \
  "Permission denied"

[ "$failures" -eq 0 ]
