#!/usr/bin/env bash
# TFTP throughput of vardeen against tftpd-hpa on loopback.
#
#   bench/tftp.sh [SCRATCH_PARENT]     (default /tmp)
#
# One file of FILE_MIB MiB of random bytes is served by vardeen (from its
# bin directory, TFTP on 127.0.0.1:69, the release build) and by tftpd-hpa
# (in.tftpd in the foreground on a port of its own, serving its own copy of
# the file from a scratch directory; not the system's service). curl fetches
# it with blksize 1468, alternately from each server, ROUNDS times:
#   (a) one client
#   (b) PARALLEL clients at once
# and reports the medians (MB/s, and the server's CPU seconds per GB with
# tftpd-hpa's per-transfer children counted), and vardeen's peak RSS during
# the transfers.
#
# Target: (a) and (b) at least as fast as tftpd-hpa; vardeen's peak RSS
# under 64 MiB.
#
# Environment: ROUNDS (5, at least 3), FILE_MIB (32), PARALLEL (8).
#
# Needs root: port 69 for vardeen and the chroot of in.tftpd -s. Installs
# tftpd-hpa and curl when missing. Exits 0 when the run completed (targets
# missed or not); non-zero only when something broke. Servers and scratch
# files are removed on every exit, Ctrl+C too.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
parent=${1:-/tmp}
rounds=${ROUNDS:-5}
file_mib=${FILE_MIB:-32}
parallel=${PARALLEL:-8}
blksize=1468
[ "$rounds" -ge 3 ] || rounds=3

die() {
  echo "tftp.sh: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (port 69, and in.tftpd's chroot)"

# ---- tools

missing=()
command -v in.tftpd >/dev/null || [ -x /usr/sbin/in.tftpd ] || missing+=(tftpd-hpa)
command -v curl >/dev/null || missing+=(curl)
command -v python3 >/dev/null || missing+=(python3)
command -v bc >/dev/null || missing+=(bc)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}..."
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
TFTPD=$(command -v in.tftpd || echo /usr/sbin/in.tftpd)
[ -x "$TFTPD" ] || die "in.tftpd not found"
curl --version | grep -qw tftp || die "this curl has no TFTP"

echo "building the release build..."
cmake -S . -B build/release-tftp -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release-tftp -j 2 vardeen >/dev/null
VARDEEN=$repo/build/release-tftp/vardeen

# ---- scratch

scratch=
vardeen_pid=
tftpd_pid=
helper_pids=()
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
  [ -n "$tftpd_pid" ] && stop_pid "$tftpd_pid"
  wait 2>/dev/null || true
  [ -n "$scratch" ] && rm -rf "$scratch"
}
trap cleanup EXIT
exec 3>&2
trap 'echo "interrupted" >&3; cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

mkdir -p "$parent"
scratch=$(mktemp -d "$parent/vardeen-tftp.XXXXXX")
chmod 755 "$scratch"
mkdir -p "$scratch"/{data/bin,tftpd,out}
chmod 755 "$scratch/tftpd"
echo "making a $file_mib MiB random file..."
head -c $((file_mib * 1048576)) /dev/urandom >"$scratch/data/bin/big.bin"
cp "$scratch/data/bin/big.bin" "$scratch/tftpd/big.bin"
chmod 644 "$scratch/data/bin/big.bin" "$scratch/tftpd/big.bin"
file_size=$(stat -c %s "$scratch/data/bin/big.bin")
want_md5=$(md5sum <"$scratch/data/bin/big.bin" | cut -d' ' -f1)

free_port() {  # a port free for both UDP and TCP on 127.0.0.1 a moment ago
  python3 -c '
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p))
    except OSError:
        t.close(); continue
    u.close(); t.close(); print(p); break'
}
port69_free() {
  python3 -c '
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    u.bind(("127.0.0.1", 69))
except OSError as e:
    sys.exit(str(e))'
}

# ---- servers

port69_free || die "127.0.0.1:69 is taken (a system TFTP service?); vardeen serves TFTP on port 69 only"
tftpd_port=$(free_port)
http_port=$(free_port)
nbd_port=$(free_port)

# -L: foreground, one process that forks a child per transfer; -s: chroot
# into the directory; -a: its own address and port.
setsid "$TFTPD" -L -s "$scratch/tftpd" -a "127.0.0.1:$tftpd_port" >"$scratch/tftpd.out" 2>&1 &
tftpd_pid=$!

VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 VARDEEN_BUSYBOX_HOST=127.0.0.1:9 \
  setsid "$VARDEEN" --data "$scratch/data" --ip 127.0.0.1 --port "$http_port" --nbd-port "$nbd_port" \
  --dhcp off --no-gui >"$scratch/vardeen.out" 2>&1 &
vardeen_pid=$!

for _ in $(seq 100); do
  grep -q "TFTP  aktiv på 127.0.0.1:69" "$scratch/vardeen.out" && break
  grep -q "TFTP  kunne ikke" "$scratch/vardeen.out" && { cat "$scratch/vardeen.out" >&2; die "vardeen's TFTP did not start"; }
  kill -0 "$vardeen_pid" 2>/dev/null || { cat "$scratch/vardeen.out" >&2; die "vardeen did not start"; }
  sleep 0.1
done
grep -q "TFTP  aktiv på 127.0.0.1:69" "$scratch/vardeen.out" || die "vardeen's TFTP is not up"
kill -0 "$tftpd_pid" 2>/dev/null || { cat "$scratch/tftpd.out" >&2; die "in.tftpd did not start"; }
[ "$(cat "/proc/$vardeen_pid/comm")" = vardeen ] || die "the vardeen process is not the one measured"

url_of() {  # server
  if [ "$1" = vardeen ]; then echo "tftp://127.0.0.1:69/big.bin"; else echo "tftp://127.0.0.1:$tftpd_port/big.bin"; fi
}
# Both serve the whole file, byte for byte.
for server in vardeen tftpd; do
  curl -sS --max-time 120 --tftp-blksize $blksize -o "$scratch/out/check.bin" "$(url_of $server)" ||
    die "$server did not serve the file"
  [ "$(md5sum <"$scratch/out/check.bin" | cut -d' ' -f1)" = "$want_md5" ] || die "$server served other bytes"
  rm -f "$scratch/out/check.bin"
done

# ---- measuring

# CPU ticks (user + system) of a server and of its child processes, taken
# every 10 ms until a stop file appears: tftpd-hpa serves each transfer
# from a forked child and ignores SIGCHLD, so the children's time never
# shows in the parent's own counters. Prints the ticks at the first and at
# the last sample; a child's last 10 ms or less may be missed.
mkdir -p "$scratch/helpers"
cat >"$scratch/helpers/cpu.py" <<'PY'
import os, sys, time
pid, stop = int(sys.argv[1]), sys.argv[2]
seen = {}
def sample():
    procs = [pid]
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                    procs += [int(x) for x in f.read().split()]
            except OSError:
                pass
    except OSError:
        pass
    for p in procs:
        try:
            with open("/proc/%d/stat" % p) as f:
                s = f.read()
            fields = s[s.rindex(")") + 2:].split()
            seen[(p, fields[19])] = int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return sum(seen.values())
first = sample()
while not os.path.exists(stop):
    time.sleep(0.01)
    last = sample()
print(first, sample())
PY
server_pid() { if [ "$1" = vardeen ]; then echo "$vardeen_pid"; else echo "$tftpd_pid"; fi; }
hz=$(getconf CLK_TCK)
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$vardeen_pid/status"; }
reset_peak() { echo 5 >"/proc/$vardeen_pid/clear_refs"; }
alive() {
  kill -0 "$vardeen_pid" 2>/dev/null || die "vardeen died"
  kill -0 "$tftpd_pid" 2>/dev/null || die "in.tftpd died"
}

declare -A results
# fetch_all SERVER KEY ROUND CLIENTS: CLIENTS curls at once, each the whole
# file; MB/s is all bytes over the wall time of the slowest.
fetch_all() {
  local server=$1 key=$2 round=$3 clients=$4 pid t0 t1 c0 c1 i url bytes=0 s sampler
  pid=$(server_pid "$server")
  url=$(url_of "$server")
  rm -f "$scratch/out/stop"
  python3 "$scratch/helpers/cpu.py" "$pid" "$scratch/out/stop" >"$scratch/out/cpu" &
  sampler=$!
  sleep 0.1
  t0=$(date +%s.%N)
  helper_pids=($sampler)
  for i in $(seq "$clients"); do
    curl -sS --max-time 300 --tftp-blksize $blksize -o /dev/null -w '%{size_download}\n' "$url" \
      >"$scratch/out/$i.size" 2>"$scratch/out/$i.err" &
    helper_pids+=($!)
  done
  for i in $(seq "$clients"); do
    wait "${helper_pids[$i]}" || { cat "$scratch/out/$i.err" >&2; die "a client of $server failed in $key"; }
  done
  t1=$(date +%s.%N)
  touch "$scratch/out/stop"
  wait "$sampler" || die "the CPU sampler failed"
  helper_pids=()
  read -r c0 c1 <"$scratch/out/cpu"
  alive
  for i in $(seq "$clients"); do
    s=$(cat "$scratch/out/$i.size")
    [ "$s" -eq "$file_size" ] || die "$server sent $s of $file_size bytes in $key"
    bytes=$((bytes + s))
  done
  results["$key.mbs.$server $round"]=$(echo "$bytes / ($t1 - $t0) / 1000000" | bc -l)
  results["$key.cpu.$server $round"]=$(echo "($c1 - $c0) / $hz / ($bytes / 1000000000)" | bc -l)
  printf '  %-8s %-3s %8.1f MB/s  %6.2f CPU s/GB\n' "$server" "$key" "${results["$key.mbs.$server $round"]}" \
    "${results["$key.cpu.$server $round"]}"
}

# The file in the page cache for both.
cat "$scratch/data/bin/big.bin" "$scratch/tftpd/big.bin" >/dev/null
echo
echo "vardeen (pid $vardeen_pid) on 127.0.0.1:69, in.tftpd (pid $tftpd_pid) on 127.0.0.1:$tftpd_port"
echo "file $file_size bytes, blksize $blksize, client curl; $rounds rounds"
peak_rss=0
for round in $(seq "$rounds"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then order="vardeen tftpd"; else order="tftpd vardeen"; fi
  for key in a b; do
    clients=1
    [ "$key" = b ] && clients=$parallel
    for server in $order; do
      [ "$server" = vardeen ] && reset_peak
      fetch_all "$server" "$key" "$round" "$clients"
      if [ "$server" = vardeen ]; then
        r=$(status_kib VmHWM)
        [ "$r" -gt "$peak_rss" ] && peak_rss=$r
      fi
    done
  done
done

# ---- summary

median() {
  local r
  for r in $(seq "$rounds"); do echo "${results["$1 $r"]}"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
verdict() { if [ "$(echo "$1 $2 $3" | bc -l)" -eq 1 ]; then echo met; else echo MISSED; fi; }
line() { printf '%-42s %10s %10s %8s   %-8s %s\n' "$@"; }

echo
echo "Summary: medians of $rounds rounds (MB = 10^6 bytes, GB = 10^9 bytes)"
line "measure" "vardeen" "tftpd-hpa" "ratio" "target" ""
line "-------" "-------" "---------" "-----" "------" ""
for k in a b; do
  case $k in
    a) label="(a) 1 client, MB/s" ;;
    b) label="(b) $parallel clients, MB/s" ;;
  esac
  v=$(median "$k.mbs.vardeen")
  n=$(median "$k.mbs.tftpd")
  r=$(echo "$v / $n" | bc -l)
  line "$label" "$(printf %.1f "$v")" "$(printf %.1f "$n")" "$(printf %.2fx "$r")" ">= 1.0x" "$(verdict "$r" '>=' 1.0)"
done
for k in a b; do
  v=$(median "$k.cpu.vardeen")
  n=$(median "$k.cpu.tftpd")
  r=$(echo "if ($n > 0) $v / $n else 0" | bc -l)
  line "($k) server CPU seconds per GB" "$(printf %.2f "$v")" "$(printf %.2f "$n")" "$(printf %.2fx "$r")" "" ""
done
v=$(echo "$peak_rss / 1024" | bc -l)
line "vardeen peak RSS during transfers, MiB" "$(printf %.1f "$v")" "" "" "< 64" "$(verdict "$v" '<' 64)"
echo "peer: tftpd-hpa $(dpkg-query -W -f='${Version}' tftpd-hpa 2>/dev/null || echo '?'); client: $(curl --version | head -1 | cut -d' ' -f1-2); $(nproc) CPUs"
