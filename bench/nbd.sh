#!/usr/bin/env bash
# The read-only NBD server of vardeen raced against nbdkit on loopback.
#
#   bench/nbd.sh [SCRATCH_PARENT]     (default /tmp)
#
# One file of FILE_MIB MiB of random bytes, named bench.iso, is exported by
# vardeen (release build, from its images directory): 1 MiB of zeros, then
# the file with its first 32 KiB served as zeros. nbdkit (its file plugin,
# read-only, default thread count, on a port of its own) serves a file laid
# out the same way (1 MiB + 32 KiB of zeros written out, then the rest of
# the image), so both serve the same bytes; a checksum of each whole export
# proves it before anything is timed. Both run side by side on 127.0.0.1 and
# are measured alternately, ROUNDS times (the medians are reported):
#   (a) sequential: nbdcopy of the whole export to null: (nbdcopy's own
#       defaults: several connections when the server allows multi-conn,
#       many requests in flight), COPIES times back to back, MB/s, with the
#       server's CPU seconds per GB read
#   (b) 4 KiB random reads: fio's nbd engine, 8 jobs (one connection each),
#       for each iodepth of IODEPTHS, RUNTIME seconds, reads per second,
#       with the server's CPU microseconds per read
# and vardeen's peak RSS (VmHWM) over the whole run, nbdkit's beside it.
# The page cache holds both files for every measurement.
#
# Targets: (a) at least as fast as nbdkit; (b) at least 1.2x nbdkit's reads
# per second.
#
# Environment: ROUNDS (3, at least 3), FILE_MIB (1024), COPIES (3),
# RUNTIME (10 s per fio run), IODEPTHS ("1 8").
#
# Installs nbdkit, libnbd-bin and fio when missing. Vardeen's NBD listener
# binds every interface (its design); only 127.0.0.1 is ever connected to.
# Exits 0 when the run completed (targets missed or not); non-zero only when
# something broke. Servers and scratch files are removed on every exit,
# Ctrl+C too.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
parent=${1:-/tmp}
rounds=${ROUNDS:-3}
file_mib=${FILE_MIB:-1024}
copies=${COPIES:-3}
runtime=${RUNTIME:-10}
iodepths=${IODEPTHS:-1 8}
jobs=8
[ "$rounds" -ge 3 ] || rounds=3
[ "$copies" -ge 1 ] || copies=1

die() {
  echo "nbd.sh: $*" >&2
  exit 1
}

# ---- tools

missing=()
command -v nbdkit >/dev/null || missing+=(nbdkit)
command -v nbdcopy >/dev/null && command -v nbdinfo >/dev/null || missing+=(libnbd-bin)
command -v fio >/dev/null || missing+=(fio)
command -v python3 >/dev/null || missing+=(python3)
command -v bc >/dev/null || missing+=(bc)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}..."
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    sudo apt-get update -qq &&
      sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi
for tool in nbdkit nbdcopy nbdinfo fio; do command -v "$tool" >/dev/null || die "$tool not found"; done
fio --enghelp=nbd >/dev/null 2>&1 || die "this fio has no nbd engine"

echo "building the release build..."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j 2 --target vardeen >/dev/null
VARDEEN=$repo/build/release/vardeen

# ---- scratch

scratch=
vardeen_pid=
nbdkit_pid=
helper_pids=()
stop_pid() {  # pid: TERM, then KILL after 5 s
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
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
  [ -n "$nbdkit_pid" ] && stop_pid "$nbdkit_pid"
  wait 2>/dev/null || true
  [ -n "$scratch" ] && rm -rf "$scratch"
}
trap cleanup EXIT
# Clients run in the background and are waited for, so that a Ctrl+C ends
# the run at once; the servers run in sessions of their own and are stopped
# by the cleanup.
run() {
  "$@" &
  helper_pids=($!)
  wait "${helper_pids[0]}"
}
exec 3>&2
trap 'echo "interrupted" >&3; cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

mkdir -p "$parent"
need_kib=$((2 * file_mib * 1024 + 65536))
free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
[ "$free_kib" -ge "$need_kib" ] || die "not enough free disk under $parent (need $((need_kib / 1024)) MiB)"
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [ "$avail_kib" -lt $((2 * file_mib * 1024 + 1048576)) ]; then
  echo "warning: only $((avail_kib / 1024)) MiB of memory available; the served files may not stay cached"
fi

scratch=$(mktemp -d "$parent/vardeen-nbd.XXXXXX")
chmod 755 "$scratch"
mkdir -p "$scratch"/{data/images,peer,out}
image=$scratch/data/images/bench.iso
peer=$scratch/peer/bench.img
echo "making a $file_mib MiB random file and nbdkit's copy of the export..."
head -c $((file_mib * 1048576)) /dev/urandom >"$image"
# The export's layout for a name ending in .iso: 1 MiB of zeros, the image's
# first 32 KiB as zeros, the rest of the image. Zeros written out, not a
# hole, so that nbdkit reads them as it reads the rest.
{
  head -c $((1048576 + 32768)) /dev/zero
  tail -c +32769 "$image"
} >"$peer"
chmod 644 "$image" "$peer"
export_size=$(stat -c %s "$peer")
[ "$export_size" -eq $(($(stat -c %s "$image") + 1048576)) ] || die "nbdkit's file has the wrong size"

free_port() {
  python3 -c '
import socket
t = socket.socket(); t.bind(("127.0.0.1", 0)); print(t.getsockname()[1]); t.close()'
}

# ---- servers

http_port=$(free_port)
nbd_port=$(free_port)
nbdkit_port=$(free_port)
while [ "$nbd_port" = "$http_port" ]; do nbd_port=$(free_port); done
while [ "$nbdkit_port" = "$http_port" ] || [ "$nbdkit_port" = "$nbd_port" ]; do nbdkit_port=$(free_port); done

# Boot binaries are fetched from a closed port: they fail at once, and the
# NBD server does not need them.
VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 VARDEEN_BUSYBOX_HOST=127.0.0.1:9 \
  setsid "$VARDEEN" --data "$scratch/data" --port "$http_port" --ip 127.0.0.1 --dhcp off \
  --nbd-port "$nbd_port" --no-gui >"$scratch/vardeen.out" 2>&1 &
vardeen_pid=$!
setsid nbdkit -f -r -i 127.0.0.1 -p "$nbdkit_port" file "$peer" >"$scratch/nbdkit.out" 2>&1 &
nbdkit_pid=$!

uri_of() {  # server
  if [ "$1" = vardeen ]; then echo "nbd://127.0.0.1:$nbd_port/bench.iso"; else echo "nbd://127.0.0.1:$nbdkit_port/bench.iso"; fi
}
server_pid() { if [ "$1" = vardeen ]; then echo "$vardeen_pid"; else echo "$nbdkit_pid"; fi; }
wait_up() {  # server
  local pid uri
  pid=$(server_pid "$1")
  uri=$(uri_of "$1")
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { cat "$scratch/$1.out" >&2; die "$1 did not start"; }
    nbdinfo --size "$uri" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$scratch/$1.out" >&2
  die "$1 does not answer on $uri"
}
wait_up vardeen
wait_up nbdkit
if [ "$(cat "/proc/$vardeen_pid/comm")" != vardeen ] || [ "$(cat "/proc/$nbdkit_pid/comm")" != nbdkit ]; then
  die "the server processes are not the ones measured"
fi
for server in vardeen nbdkit; do
  s=$(nbdinfo --size "$(uri_of $server)")
  [ "$s" -eq "$export_size" ] || die "$server's export has $s bytes, not $export_size"
done

# Both serve the same bytes, all of them.
echo "checking that both exports hold the same bytes..."
want=$(md5sum <"$peer" | cut -d' ' -f1)
for server in vardeen nbdkit; do
  got=$(nbdcopy "$(uri_of $server)" - | md5sum | cut -d' ' -f1)
  [ "$got" = "$want" ] || die "$server's export differs from the expected bytes"
done

# Warm the page cache alike for both: each file dropped from the cache and
# read back the same way (how its writer left its pages changes what reading
# them costs).
for f in "$image" "$peer"; do dd if="$f" iflag=nocache count=0 status=none; done
cat "$image" "$peer" >/dev/null

# ---- measuring

alive() {
  kill -0 "$vardeen_pid" 2>/dev/null || { cat "$scratch/vardeen.out" >&2; die "vardeen died"; }
  kill -0 "$nbdkit_pid" 2>/dev/null || { cat "$scratch/nbdkit.out" >&2; die "nbdkit died"; }
}
ticks() {  # pid: CPU ticks (user + system), all threads
  sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}
hz=$(getconf CLK_TCK)
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

declare -A results  # "key round" -> value
# copy_seq SERVER ROUND: nbdcopy of the whole export to null:, COPIES times.
copy_seq() {
  local server=$1 round=$2 pid uri t0 t1 c0 c1 bytes
  pid=$(server_pid "$server")
  uri=$(uri_of "$server")
  c0=$(ticks "$pid")
  t0=$(date +%s.%N)
  for _ in $(seq "$copies"); do
    run nbdcopy "$uri" null: 2>"$scratch/out/nbdcopy.err" || {
      cat "$scratch/out/nbdcopy.err" >&2
      die "nbdcopy from $server failed"
    }
  done
  t1=$(date +%s.%N)
  c1=$(ticks "$pid")
  alive
  bytes=$((export_size * copies))
  results["a.mbs.$server $round"]=$(echo "$bytes / ($t1 - $t0) / 1000000" | bc -l)
  results["a.cpu.$server $round"]=$(echo "($c1 - $c0) / $hz / ($bytes / 1000000000)" | bc -l)
  printf '  %-8s %-4s %9.0f MB/s  %6.3f CPU s/GB\n' "$server" a "${results["a.mbs.$server $round"]}" \
    "${results["a.cpu.$server $round"]}"
}
# fio_rand SERVER ROUND DEPTH: 4 KiB random reads, 8 connections.
fio_rand() {
  local server=$1 round=$2 depth=$3 key=b$3 pid uri c0 c1 out=$scratch/out/fio.json iops ios err
  pid=$(server_pid "$server")
  uri=$(uri_of "$server")
  c0=$(ticks "$pid")
  run fio --name=randread --ioengine=nbd --uri="$uri" --rw=randread --bs=4k --numjobs=$jobs \
    --iodepth="$depth" --time_based --runtime="$runtime" --group_reporting \
    --output-format=json --output="$out" >"$scratch/out/fio.err" 2>&1 || {
    cat "$scratch/out/fio.err" >&2
    die "fio against $server failed"
  }
  c1=$(ticks "$pid")
  alive
  read -r iops ios err < <(python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))["jobs"][0]
print(j["read"]["iops"], j["read"]["total_ios"], j["error"])' "$out")
  if [ "$err" -ne 0 ] || [ "$ios" -le 0 ]; then
    cat "$scratch/out/fio.err" >&2
    die "fio against $server: error $err, $ios reads"
  fi
  results["$key.iops.$server $round"]=$iops
  results["$key.cpu.$server $round"]=$(echo "($c1 - $c0) / $hz * 1000000 / $ios" | bc -l)
  printf '  %-8s %-4s %9.0f reads/s  %6.2f CPU us/read\n' "$server" "$key" "$iops" \
    "${results["$key.cpu.$server $round"]}"
}

echo
echo "vardeen (pid $vardeen_pid) on 127.0.0.1:$nbd_port, nbdkit (pid $nbdkit_pid) on 127.0.0.1:$nbdkit_port"
echo "export $export_size bytes; (a) $copies copies per sample; (b) $jobs jobs, iodepth $iodepths, ${runtime}s;" \
  "$rounds rounds"
for round in $(seq "$rounds"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then order="vardeen nbdkit"; else order="nbdkit vardeen"; fi
  for server in $order; do copy_seq "$server" "$round"; done
  for depth in $iodepths; do
    for server in $order; do fio_rand "$server" "$round" "$depth"; done
  done
done
vardeen_hwm=$(status_kib "$vardeen_pid" VmHWM)
nbdkit_hwm=$(status_kib "$nbdkit_pid" VmHWM)

# ---- summary

median() {  # key: median over the rounds
  local r
  for r in $(seq "$rounds"); do echo "${results["$1 $r"]}"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
verdict() {  # value op target
  if [ "$(echo "$1 $2 $3" | bc -l)" -eq 1 ]; then echo met; else echo MISSED; fi
}
line() { printf '%-46s %10s %10s %8s   %-8s %s\n' "$@"; }

echo
echo "Summary: medians of $rounds rounds (MB = 10^6 bytes, GB = 10^9 bytes)"
line "measure" "vardeen" "nbdkit" "ratio" "target" ""
line "-------" "-------" "------" "-----" "------" ""
v=$(median a.mbs.vardeen)
n=$(median a.mbs.nbdkit)
r=$(echo "$v / $n" | bc -l)
line "(a) nbdcopy whole export to null:, MB/s" "$(printf %.0f "$v")" "$(printf %.0f "$n")" "$(printf %.2fx "$r")" \
  ">= 1.0x" "$(verdict "$r" '>=' 1.0)"
for depth in $iodepths; do
  v=$(median "b$depth.iops.vardeen")
  n=$(median "b$depth.iops.nbdkit")
  r=$(echo "$v / $n" | bc -l)
  line "(b) 4 KiB random, $jobs conns, iodepth $depth, reads/s" "$(printf %.0f "$v")" "$(printf %.0f "$n")" \
    "$(printf %.2fx "$r")" ">= 1.2x" "$(verdict "$r" '>=' 1.2)"
done
v=$(median a.cpu.vardeen)
n=$(median a.cpu.nbdkit)
r=$(echo "if ($n > 0) $v / $n else 0" | bc -l)
line "(a) server CPU seconds per GB" "$(printf %.3f "$v")" "$(printf %.3f "$n")" "$(printf %.2fx "$r")" "" ""
for depth in $iodepths; do
  v=$(median "b$depth.cpu.vardeen")
  n=$(median "b$depth.cpu.nbdkit")
  r=$(echo "if ($n > 0) $v / $n else 0" | bc -l)
  line "(b) iodepth $depth, server CPU us per read" "$(printf %.2f "$v")" "$(printf %.2f "$n")" \
    "$(printf %.2fx "$r")" "" ""
done
line "peak RSS over the whole run, MiB" "$(printf %.1f "$(echo "$vardeen_hwm / 1024" | bc -l)")" \
  "$(printf %.1f "$(echo "$nbdkit_hwm / 1024" | bc -l)")" "" "" ""
echo "peer: nbdkit $(nbdkit --version | cut -d' ' -f2) file plugin, -r, default threads;" \
  "clients: nbdcopy $(nbdcopy --version | awk 'NR == 1 { print $2 }'), $(fio --version); $(nproc) CPUs"
