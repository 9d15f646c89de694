#!/usr/bin/env bash
# Serving and receiving images over HTTP, raced against nginx on loopback.
#
#   bench/http.sh [SCRATCH_PARENT]     (default /tmp)
#
# One 1 GiB file of random bytes is put in an ISO image (one extent). Vardeen
# serves the file out of the image and the whole image; nginx serves the same
# file extracted as a plain file, and the same image file. Both servers run
# side by side on 127.0.0.1 and are measured alternately, ROUNDS times (the
# medians are reported):
#   (a) one client downloading the file             wrk -t1 -c1
#   (b) 32 clients downloading the file             wrk -t2 -c32
#   (c) 32 clients asking random 1 MiB ranges of it wrk -t2 -c32, Range per request
#   (d) one client downloading the whole image      wrk -t1 -c1
# each for DURATION seconds, with the servers' CPU time per GB served in (b)
# and (c), vardeen's peak RSS in (b), and its RSS while 50 clients that asked
# for the file never read. Then a 2 GiB upload (PUT) against dd writing as
# much to the same disk, into the page cache and to the disk (see the notes
# above run_upload), with vardeen's peak RSS during the uploads.
#
# Targets: (a)-(d) at least as fast as nginx; CPU per GB in (b), (c) no more
# than nginx's; peak RSS under 64 MiB in (b), with stalled readers and during
# the uploads; the upload to the disk at least 0.8x dd's.
#
# Environment: ROUNDS (3), DURATION (10 s per measurement), UPLOAD_MIB (2048),
# STALLED (50 connections), STALL_SECONDS (5).
#
# Needs about 6 GiB free where the scratch directory goes, and about 4 GiB of
# free memory so that the served files stay in the page cache. Exits 0 when
# the run completed (targets missed or not); non-zero only when something
# broke. Servers and scratch files are removed on every exit, Ctrl+C too.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
parent=${1:-/tmp}
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
upload_mib=${UPLOAD_MIB:-2048}
stalled=${STALLED:-50}
stall_seconds=${STALL_SECONDS:-5}
file_mib=1024
need_gib=6

die() {
  echo "http.sh: $*" >&2
  exit 1
}

# ---- tools

missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
command -v xorriso >/dev/null || missing+=(xorriso)
command -v curl >/dev/null || missing+=(curl)
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}..."
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || die "nginx not found"

echo "building the release build..."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release -j 2 vardeen >/dev/null
VARDEEN=$repo/build/release/vardeen

# ---- scratch

mkdir -p "$parent"
free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
echo "scratch under $parent: $((free_kib / 1048576)) GiB free, $need_gib GiB needed"
[ "$free_kib" -ge $((need_gib * 1048576)) ] || die "not enough free disk under $parent (need $need_gib GiB)"
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [ "$avail_kib" -lt $((4 * 1048576)) ]; then
  echo "warning: only $((avail_kib / 1024)) MiB of memory available; the served files may not stay cached"
fi

scratch=
vardeen_pid=
nginx_pid=
helper_pids=()  # clients and writers running now
stop_pid() {  # pid: TERM, then KILL after 5 s
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  trap - EXIT INT TERM
  for pid in "${helper_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$vardeen_pid" ] && stop_pid "$vardeen_pid"
  [ -n "$nginx_pid" ] && stop_pid "$nginx_pid"
  wait 2>/dev/null || true
  [ -n "$scratch" ] && rm -rf "$scratch"
}
trap cleanup EXIT
# Clients and writers run in the background and are waited for, so that a
# Ctrl+C ends the run at once (the wait returns and the trap cleans up); the
# servers run in sessions of their own, so the terminal's Ctrl+C reaches
# them only through the cleanup.
run() {
  "$@" &
  helper_pids=($!)
  wait "${helper_pids[0]}"
}
# The script's own stderr, for a trap that runs while a client's output is
# redirected.
exec 3>&2
trap 'echo "interrupted" >&3; cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

scratch=$(mktemp -d "$parent/vardeen-http.XXXXXX")
chmod 755 "$scratch"
mkdir -p "$scratch"/{src,www,data/images,nginx/tmp,helpers}
iso_name=bench.iso
iso=$scratch/data/images/$iso_name

echo "making a $file_mib MiB random file and an image holding it..."
head -c $((file_mib * 1048576)) /dev/urandom >"$scratch/src/big.bin"
xorriso -as mkisofs -quiet -R -J -V VARDEEN_BENCH -o "$iso" "$scratch/src/big.bin" 2>/dev/null
xorriso -osirrox on -indev "$iso" -extract /big.bin "$scratch/www/big.bin" >/dev/null 2>&1
cmp -s "$scratch/src/big.bin" "$scratch/www/big.bin" || die "the file extracted from the image differs"
rm -f "$scratch/src/big.bin"
# The same image file for both servers, so (d) reads the same cached pages.
ln "$iso" "$scratch/www/$iso_name"
chmod 644 "$iso" "$scratch/www/big.bin"
file_size=$(stat -c %s "$scratch/www/big.bin")
iso_size=$(stat -c %s "$iso")

# ---- helpers

cat >"$scratch/helpers/free_port.py" <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
# wrk: prints the run's totals as "@key value" lines; with a size argument,
# asks a random 1 MiB range of a resource of that size in every request.
cat >"$scratch/helpers/report.lua" <<'LUA'
local size, span = nil, 1048576
local count = 0
function setup(thread)
  count = count + 1
  thread:set("seed", count)
end
function init(args)
  if args[1] then size = tonumber(args[1]) end
  math.randomseed(1000 + (seed or 0) * 7919)
  for _ = 1, 10 do math.random() end
end
function request()
  if not size then return wrk.format() end
  local off = math.random(0, size - span)
  return wrk.format(nil, nil, {["Range"] = "bytes=" .. off .. "-" .. (off + span - 1)})
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("@bytes %d\n@us %d\n@requests %d\n@errors %d\n@status_errors %d\n",
    summary.bytes, summary.duration, summary.requests,
    e.connect + e.read + e.write, e.status))
end
LUA
# Clients that ask for a resource and never read the answer.
cat >"$scratch/helpers/stalled.py" <<'PY'
import socket, sys, time
port, path, n, hold, ready = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
socks = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    socks.append(s)
open(ready, "w").close()
time.sleep(hold)
for s in socks:
    s.close()
PY
# One PUT of `size` zero bytes sent from memory; prints the status and the
# seconds from the first byte sent to the end of the answer, or, given the
# stored file's path, to the end of an fdatasync of it.
cat >"$scratch/helpers/upload.py" <<'PY'
import os, socket, sys, time
port, name, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
stored = sys.argv[4] if len(sys.argv) > 4 else None
buf = memoryview(bytearray(1 << 20))
s = socket.create_connection(("127.0.0.1", port))
t0 = time.monotonic()
s.sendall(("PUT /api/upload?name=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n"
           "Connection: close\r\n\r\n" % (name, size)).encode())
left = size
while left:
    k = min(left, len(buf))
    s.sendall(buf[:k])
    left -= k
answer = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    answer += d
if stored and os.path.exists(stored):
    fd = os.open(stored, os.O_RDONLY)
    os.fdatasync(fd)
    os.close(fd)
t1 = time.monotonic()
status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "none"
print("status %s\nseconds %.6f" % (status, t1 - t0))
PY

free_port() { python3 "$scratch/helpers/free_port.py"; }

# ---- servers

nginx_port=$(free_port)
vardeen_port=$(free_port)
nbd_port=$(free_port)
while [ "$vardeen_port" = "$nginx_port" ]; do vardeen_port=$(free_port); done
nginx_user=
[ "$(id -u)" -eq 0 ] && nginx_user="user root;"
cat >"$scratch/nginx/nginx.conf" <<EOF
$nginx_user
worker_processes 2;
daemon off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  default_type application/octet-stream;
  client_body_temp_path $scratch/nginx/tmp/body;
  proxy_temp_path $scratch/nginx/tmp/proxy;
  fastcgi_temp_path $scratch/nginx/tmp/fastcgi;
  uwsgi_temp_path $scratch/nginx/tmp/uwsgi;
  scgi_temp_path $scratch/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $scratch/www;
  }
}
EOF
setsid "$NGINX" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -e "$scratch/nginx/error.log" &
nginx_pid=$!

VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 VARDEEN_BUSYBOX_HOST=127.0.0.1:9 \
  setsid "$VARDEEN" --data "$scratch/data" --port "$vardeen_port" --nbd-port "$nbd_port" --dhcp off --no-gui \
  >"$scratch/vardeen.out" 2>&1 &
vardeen_pid=$!

vardeen_file=http://127.0.0.1:$vardeen_port/iso/$iso_name/big.bin
vardeen_image=http://127.0.0.1:$vardeen_port/iso/$iso_name
nginx_file=http://127.0.0.1:$nginx_port/big.bin
nginx_image=http://127.0.0.1:$nginx_port/$iso_name

wait_up() {  # url pid name
  local i
  for i in $(seq 100); do
    kill -0 "$2" 2>/dev/null || die "$3 did not start"
    curl -sf -o /dev/null -r 0-0 "$1" && return 0
    sleep 0.1
  done
  die "$3 does not answer on $1"
}
wait_up "$nginx_file" "$nginx_pid" nginx
wait_up "$vardeen_file" "$vardeen_pid" vardeen
[ "$(cat "/proc/$nginx_pid/comm")" = nginx ] && [ "$(cat "/proc/$vardeen_pid/comm")" = vardeen ] ||
  die "the server processes are not the ones measured"

# Both answer the same bytes.
for range in 0-65535 $((file_size - 65536))-$((file_size - 1)); do
  a=$(curl -sf -r "$range" "$vardeen_file" | md5sum)
  b=$(curl -sf -r "$range" "$nginx_file" | md5sum)
  [ "$a" = "$b" ] || die "vardeen and nginx answer different bytes for $range"
done

# Warm the page cache, so every measurement reads from memory, and alike for
# both servers: how a file's pages are held in the cache (large or small
# blocks, as its writer left them) changes the cost of sending them by a
# third, so both files are dropped from the cache and read back the same way.
for f in "$scratch/www/big.bin" "$iso"; do dd if="$f" iflag=nocache count=0 status=none; done
cat "$scratch/www/big.bin" "$iso" >/dev/null

# ---- measuring

alive() {
  kill -0 "$vardeen_pid" 2>/dev/null || die "vardeen died (see its output above)"
  kill -0 "$nginx_pid" 2>/dev/null || die "nginx died"
}
# CPU ticks (user + system) of processes, all their threads included.
ticks() {
  local pid sum=0 t
  for pid in "$@"; do
    t=$(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')
    sum=$((sum + t))
  done
  echo "$sum"
}
server_pids() {  # vardeen | nginx
  if [ "$1" = vardeen ]; then echo "$vardeen_pid"; else echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; fi
}
hz=$(getconf CLK_TCK)
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$vardeen_pid/status"; }
# Sets vardeen's peak RSS back to its current RSS.
reset_peak() { echo 5 >"/proc/$vardeen_pid/clear_refs"; }

declare -A results  # "key round" -> value
# run_wrk SERVER KEY ROUND THREADS CONNS URL [RANGE_SIZE]
run_wrk() {
  local server=$1 key=$2 round=$3 threads=$4 conns=$5 url=$6 size=${7:-}
  local out=$scratch/wrk.out pids t0 t1 bytes us req err serr
  pids=$(server_pids "$server")
  t0=$(ticks $pids)
  # shellcheck disable=SC2086
  run wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 120s -s "$scratch/helpers/report.lua" "$url" \
    ${size:+-- $size} >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed against $server"; }
  t1=$(ticks $pids)
  alive
  bytes=$(awk '$1 == "@bytes" { print $2 }' "$out")
  us=$(awk '$1 == "@us" { print $2 }' "$out")
  req=$(awk '$1 == "@requests" { print $2 }' "$out")
  err=$(awk '$1 == "@errors" { print $2 }' "$out")
  serr=$(awk '$1 == "@status_errors" { print $2 }' "$out")
  [ -n "$bytes" ] && [ "$bytes" -gt 0 ] || { cat "$out" >&2; die "$server served nothing in $key"; }
  [ "$serr" -eq 0 ] || { cat "$out" >&2; die "$server answered $serr requests with an error status in $key"; }
  if [ -n "$size" ]; then
    # Every answer must be the 1 MiB range, not the whole file.
    [ "$req" -gt 0 ] && [ $((bytes / req)) -lt $((2 * 1048576)) ] ||
      die "$server does not answer ranges in $key ($bytes bytes for $req requests)"
  fi
  results["$key.mbs.$server $round"]=$(echo "$bytes / $us" | bc -l)
  results["$key.cpu.$server $round"]=$(echo "($t1 - $t0) / $hz / ($bytes / 1000000000)" | bc -l)
  printf '  %-8s %-3s %9.0f MB/s  %6.3f CPU s/GB  %6d requests  %d socket errors\n' "$server" "$key" \
    "${results["$key.mbs.$server $round"]}" "${results["$key.cpu.$server $round"]}" "$req" "$err"
}

# The upload against dd, twice: once into the page cache on both sides (dd
# without fdatasync; vardeen closes an uploaded image without fsync), which
# compares the server's receiving path with the plainest writer, and once
# durable on both sides (dd conv=fdatasync; the upload timed to the end of an
# fdatasync of the stored image), the time until the bytes are on the disk.
# A loopback upload copies every byte twice more than dd does (into the
# sender's socket, out of the server's), with the sender on the same CPUs,
# so in the page cache it cannot come near dd; the target applies to the
# durable comparison, the time until an image is safely stored. Each side
# runs twice per round, in the order upload, dd, dd, upload. A sync before
# each run keeps any of them from inheriting another's dirty pages.
upload_bytes=$((upload_mib * 1048576))
# run_upload ROUND cache|durable: one upload through vardeen, then removed.
run_upload() {
  local round=$1 mode=$2 name=up-$1-$2.iso out secs status stored= t0 t1
  sync
  [ "$mode" = durable ] && stored=$scratch/data/images/$name
  reset_peak
  t0=$(ticks "$vardeen_pid")
  run python3 "$scratch/helpers/upload.py" "$vardeen_port" "$name" "$upload_bytes" $stored >"$scratch/upload.out"
  t1=$(ticks "$vardeen_pid")
  out=$(cat "$scratch/upload.out")
  alive
  status=$(echo "$out" | awk '$1 == "status" { print $2 }')
  secs=$(echo "$out" | awk '$1 == "seconds" { print $2 }')
  [ "$status" = 200 ] || die "the upload was answered with status $status"
  [ "$(stat -c %s "$scratch/data/images/$name")" -eq "$upload_bytes" ] || die "the upload is incomplete"
  results["up-$mode.mbs.vardeen $round"]=$(echo "$upload_bytes / $secs / 1000000" | bc -l)
  results["up-$mode.rss $round"]=$(echo "$(status_kib VmHWM) / 1024" | bc -l)
  results["up-$mode.cpu.vardeen $round"]=$(echo "($t1 - $t0) / $hz / ($upload_bytes / 1000000000)" | bc -l)
  rm -f "$scratch/data/images/$name"
  printf '  %-8s %-3s %9.0f MB/s  %-7s  %6.3f CPU s/GB  peak RSS %.1f MiB\n' vardeen up \
    "${results["up-$mode.mbs.vardeen $round"]}" "$mode" "${results["up-$mode.cpu.vardeen $round"]}" \
    "${results["up-$mode.rss $round"]}"
}
# run_dd ROUND cache|durable: dd writing as much to the same disk.
run_dd() {
  local round=$1 mode=$2 target=$scratch/dd.out t0 t1 flags= TIMEFORMAT='%U %S'
  [ "$mode" = durable ] && flags=conv=fdatasync
  sync
  t0=$(date +%s.%N)
  { time run dd if=/dev/zero of="$target" bs=1M count="$upload_mib" $flags status=none; } 2>"$scratch/dd.time"
  t1=$(date +%s.%N)
  results["up-$mode.mbs.dd $round"]=$(echo "$upload_bytes / ($t1 - $t0) / 1000000" | bc -l)
  results["up-$mode.cpu.dd $round"]=$(awk -v b="$upload_bytes" '{ print ($1 + $2) / (b / 1e9) }' "$scratch/dd.time")
  rm -f "$target"
  printf '  %-8s %-3s %9.0f MB/s  %-7s  %6.3f CPU s/GB\n' dd up "${results["up-$mode.mbs.dd $round"]}" "$mode" \
    "${results["up-$mode.cpu.dd $round"]}"
}
# The first write of fresh memory into the page cache is several times
# slower on a virtual machine than a write into pages used before: one
# untimed write of the same size first, so neither side pays for that.
warm_writes() {
  run dd if=/dev/zero of="$scratch/warm.out" bs=1M count="$upload_mib" status=none
  rm -f "$scratch/warm.out"
}

echo
echo "vardeen on 127.0.0.1:$vardeen_port (pid $vardeen_pid), nginx on 127.0.0.1:$nginx_port (pid $nginx_pid)"
echo "file $file_size bytes, image $iso_size bytes; $rounds rounds of ${duration}s per measurement"
for round in $(seq "$rounds"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then order="vardeen nginx"; else order="nginx vardeen"; fi
  for server in $order; do
    if [ "$server" = vardeen ]; then u=$vardeen_file; else u=$nginx_file; fi
    run_wrk "$server" a "$round" 1 1 "$u"
  done
  for server in $order; do
    if [ "$server" = vardeen ]; then
      reset_peak
      run_wrk vardeen b "$round" 2 32 "$vardeen_file"
      results["b.rss $round"]=$(echo "$(status_kib VmHWM) / 1024" | bc -l)
      printf '  vardeen  b   peak RSS %.1f MiB\n' "${results["b.rss $round"]}"
    else
      run_wrk nginx b "$round" 2 32 "$nginx_file"
    fi
  done
  for server in $order; do
    if [ "$server" = vardeen ]; then u=$vardeen_file; else u=$nginx_file; fi
    run_wrk "$server" c "$round" 2 32 "$u" "$file_size"
  done
  for server in $order; do
    if [ "$server" = vardeen ]; then u=$vardeen_image; else u=$nginx_image; fi
    run_wrk "$server" d "$round" 1 1 "$u"
  done
  warm_writes
  # Each side twice, first and second alike (vardeen, dd, dd, vardeen), as
  # the disk's state after one large write weighs on the next.
  for mode in cache durable; do
    for sample in a:vardeen a:dd b:dd b:vardeen; do
      if [ "${sample#*:}" = vardeen ]; then
        run_upload "$round${sample%:*}" "$mode"
      else
        run_dd "$round${sample%:*}" "$mode"
      fi
    done
  done
done

echo "stalled readers: $stalled connections ask for the file and never read, ${stall_seconds}s"
idle_rss=$(status_kib VmRSS)
reset_peak
ready=$scratch/stalled.ready
python3 "$scratch/helpers/stalled.py" "$vardeen_port" "/iso/$iso_name/big.bin" "$stalled" "$stall_seconds" "$ready" &
helper_pids+=($!)
stall_pid=$!
for _ in $(seq 100); do [ -e "$ready" ] && break; sleep 0.1; done
[ -e "$ready" ] || die "the stalled clients did not connect"
sleep 1
stall_threads=$(status_kib Threads)
stall_rss_max=0
while kill -0 "$stall_pid" 2>/dev/null; do
  r=$(status_kib VmRSS)
  [ "$r" -gt "$stall_rss_max" ] && stall_rss_max=$r
  sleep 0.2
done
wait "$stall_pid" || die "the stalled clients failed"
stall_hwm=$(status_kib VmHWM)
alive
# The server still answers after its stalled clients went away.
curl -sf -o /dev/null -r 0-1023 "$vardeen_file" || die "vardeen no longer answers after the stalled clients"
printf '  vardeen  idle RSS %.1f MiB; with the stalled clients: %s threads, RSS up to %.1f MiB, peak %.1f MiB\n' \
  "$(echo "$idle_rss / 1024" | bc -l)" "$stall_threads" "$(echo "$stall_rss_max / 1024" | bc -l)" \
  "$(echo "$stall_hwm / 1024" | bc -l)"

# ---- summary

median() {  # key: median over the rounds (and samples)
  local k
  for k in "${!results[@]}"; do if [[ $k == "$1 "* ]]; then echo "${results[$k]}"; fi; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
verdict() {  # value op target
  if [ "$(echo "$1 $2 $3" | bc -l)" -eq 1 ]; then echo met; else echo MISSED; fi
}
line() { printf '%-44s %11s %11s %8s   %-9s %s\n' "$@"; }

echo
echo "Summary: medians of $rounds rounds, ${duration}s each (MB = 10^6 bytes, GB = 10^9 bytes)"
line "measure" "vardeen" "peer" "ratio" "target" ""
line "-------" "-------" "----" "-----" "------" ""
for k in a b c d; do
  case $k in
    a) label="(a) 1 client, 1 GiB file in image, MB/s" ;;
    b) label="(b) 32 clients, 1 GiB file, MB/s" ;;
    c) label="(c) 32 clients, random 1 MiB ranges, MB/s" ;;
    d) label="(d) 1 client, whole image, MB/s" ;;
  esac
  v=$(median "$k.mbs.vardeen")
  n=$(median "$k.mbs.nginx")
  r=$(echo "$v / $n" | bc -l)
  line "$label" "$(printf %.0f "$v")" "$(printf %.0f "$n")" "$(printf %.2fx "$r")" ">= 1.0x" "$(verdict "$r" '>=' 1.0)"
done
for k in b c; do
  v=$(median "$k.cpu.vardeen")
  n=$(median "$k.cpu.nginx")
  r=$(echo "$v / $n" | bc -l)
  line "($k) server CPU seconds per GB" "$(printf %.3f "$v")" "$(printf %.3f "$n")" "$(printf %.2fx "$r")" \
    "<= 1.0x" "$(verdict "$r" '<=' 1.0)"
done
v=$(median b.rss)
line "(b) vardeen peak RSS, MiB" "$(printf %.1f "$v")" "" "" "< 64" "$(verdict "$v" '<' 64)"
v=$(echo "$stall_hwm / 1024" | bc -l)
line "$stalled stalled readers, vardeen peak RSS, MiB" "$(printf %.1f "$v")" "" "" "< 64" "$(verdict "$v" '<' 64)"
v=$(median up-durable.mbs.vardeen)
n=$(median up-durable.mbs.dd)
r=$(echo "$v / $n" | bc -l)
line "upload $upload_mib MiB to disk (peer: dd), MB/s" "$(printf %.0f "$v")" "$(printf %.0f "$n")" \
  "$(printf %.2fx "$r")" ">= 0.8x" "$(verdict "$r" '>=' 0.8)"
v=$(median up-cache.mbs.vardeen)
n=$(median up-cache.mbs.dd)
r=$(echo "$v / $n" | bc -l)
line "upload $upload_mib MiB to page cache, MB/s" "$(printf %.0f "$v")" "$(printf %.0f "$n")" \
  "$(printf %.2fx "$r")" "(none)" ""
v=$(median up-cache.cpu.vardeen)
n=$(median up-cache.cpu.dd)
r=$(echo "$v / $n" | bc -l)
line "upload to page cache, CPU seconds per GB" "$(printf %.3f "$v")" "$(printf %.3f "$n")" \
  "$(printf %.2fx "$r")" "(none)" ""
v=$(for k in "${!results[@]}"; do if [[ $k == up-*.rss* ]]; then echo "${results[$k]}"; fi; done | sort -g | tail -1)
line "upload, vardeen peak RSS, MiB (highest)" "$(printf %.1f "$v")" "" "" "< 64" "$(verdict "$v" '<' 64)"
echo "peer: nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///'), worker_processes 2, sendfile + tcp_nopush; $(nproc) CPUs"
