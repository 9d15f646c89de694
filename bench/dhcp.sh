#!/usr/bin/env bash
# ProxyDHCP throughput: offers per second for PXE DHCPDISCOVERs, Vardeen
# against dnsmasq in proxy mode, each serving alone in a network namespace
# of its own and answered across a veth pair on 198.18.0.0/15 (no default
# route), in the same run, alternating, with the median of the rounds; and
# Vardeen's peak resident memory.
#
#   bench/dhcp.sh [ROUNDS] [COUNT] [WINDOW]
#
# Defaults: 5 rounds of 20000 discovers each, at most 32 unanswered at a
# time (a room of clients booting together). Every round is bounded by its
# count and by 120 seconds. Needs root (namespaces); installs dnsmasq-base
# when dnsmasq is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
count=${2:-20000}
window=${3:-32}
[ "$rounds" -ge 3 ] || { echo "at least 3 rounds" >&2; exit 1; }

if ! command -v dnsmasq >/dev/null; then
  echo "installerer dnsmasq-base..."
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dnsmasq-base >/dev/null
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target vardeen dhcp_bench -j 2 >/dev/null
bin=$PWD/build/release

srv=vdbench$$-srv
cli=vdbench$$-cli
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$srv"
ip netns add "$cli"
ip link add va0 netns "$srv" type veth peer name vb0 netns "$cli"
ip -n "$srv" addr add 198.18.0.1/15 dev va0
ip -n "$cli" addr add 198.18.0.2/15 dev vb0
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set va0 up
ip -n "$cli" link set vb0 up

# Waits until something in the server namespace listens on UDP port 67.
wait_port67() {
  for _ in $(seq 1 200); do
    ip netns exec "$srv" ss -Hlun 'sport = :67' | grep -q . && return 0
    sleep 0.05
  done
  echo "no server on port 67" >&2
  return 1
}

start_vardeen() {
  rm -rf "$work/data"
  VARDEEN_IPXE_BOOT_HOST=127.0.0.1:9 VARDEEN_CODE_HOST=127.0.0.1:9 VARDEEN_BUSYBOX_HOST=127.0.0.1:9 \
    ip netns exec "$srv" "$bin/vardeen" --data "$work/data" --port 8080 --ip 198.18.0.1 --dhcp proxy --no-gui \
    >"$work/vardeen.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 200); do
    grep -q "ProxyDHCP aktiv på 198.18.0.1" "$work/vardeen.out" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$work/vardeen.out" >&2
  return 1
}

# A ProxyDHCP for BIOS PXE clients, logging to a file as Vardeen does.
start_dnsmasq() {
  ip netns exec "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=va0 \
    --bind-interfaces --dhcp-range=198.18.0.0,proxy,255.254.0.0 \
    --pxe-service=x86PC,"Vardeen",undionly --dhcp-boot=undionly.kpxe \
    --log-facility="$work/dnsmasq.log" --pid-file="$work/dnsmasq.pid" --dhcp-leasefile="$work/dnsmasq.leases" \
    --user=root >"$work/dnsmasq.out" 2>&1 &
  server_pid=$!
  wait_port67
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Peak resident memory of the running server in KiB.
peak_rss() { awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status"; }

round() {
  ip netns exec "$cli" "$bin/dhcp_bench" --interface vb0 --count "$count" --window "$window" --limit 120
}

get() { awk -v k="$1" '$1 == k { print $2 }'; }

v_rates=()
d_rates=()
v_rss=0
for r in $(seq 1 "$rounds"); do
  for server in vardeen dnsmasq; do
    "start_$server"
    out=$(round)
    rate=$(echo "$out" | get offers_per_second)
    lost=$(echo "$out" | get lost)
    if [ "$server" = vardeen ]; then
      v_rates+=("$rate")
      rss=$(peak_rss)
      [ "$rss" -gt "$v_rss" ] && v_rss=$rss
    else
      d_rates+=("$rate")
    fi
    printf 'round %d  %-8s %10s offers/s  (%s of %s unanswered)\n' "$r" "$server" "$rate" "$lost" "$count"
    stop_server
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
v=$(median "${v_rates[@]}")
d=$(median "${d_rates[@]}")
printf '\nmedian vardeen   %10.1f offers/s\n' "$v"
printf 'median dnsmasq   %10.1f offers/s\n' "$d"
printf 'ratio vardeen / dnsmasq  %.2f\n' "$(echo "$v / $d" | bc -l)"
printf 'vardeen peak RSS  %d KiB\n' "$v_rss"
