#!/usr/bin/env bash
# Opening a large image: how long building the file tree takes next to
# xorriso's and bsdtar's listings of the same image, and what the tree costs
# in memory per entry. One run; prints the figures and the ratios.
#
#   bench/open_image.sh [FILES]      (default 50000 files)
#
# Targets: opening at least 5x faster than either tool; under 200 bytes of
# memory per entry beyond the name itself.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-50000}
for tool in xorriso bsdtar python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target open_image_bench vardeen-inspect -j 2 >/dev/null

work=build/release/bench
image=$work/open_image-$files.iso
mkdir -p "$work"
if [ ! -f "$image" ]; then
  echo "building an image of $files files (Rock Ridge + Joliet)..."
  src=$(mktemp -d)
  trap 'rm -rf "$src"' EXIT
  # Nested folders of 50 files each, 20 folders per top folder.
  python3 - "$src" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "top-%03d" % (i // 1000), "folder-%02d" % (i // 50 % 20))
    if i % 50 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file-%06d.dat" % i), "w") as f:
        f.write("x" * (i % 100))
PY
  xorriso -as mkisofs -quiet -R -J -o "$image.tmp" "$src"
  mv "$image.tmp" "$image"
  rm -rf "$src"
  trap - EXIT
fi

# Warm the page cache so every contender reads from memory.
cat "$image" >/dev/null

now() { date +%s.%N; }
time_cmd() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

t_xorriso=$(time_cmd xorriso -indev "$image" -find / -exec lsdl)
t_bsdtar=$(time_cmd bsdtar -tf "$image")
t_inspect=$(time_cmd build/release/vardeen-inspect "$image")
stats=$(build/release/open_image_bench "$image")
get() { echo "$stats" | awk -v k="$1" '$1 == k { print $2 }'; }
t_open=$(get open_seconds)

printf 'image                         %s (%s entries, %s)\n' "$image" "$(get entries)" "$(get fs)"
printf 'xorriso -find -exec lsdl      %8.3f s\n' "$t_xorriso"
printf 'bsdtar -tf                    %8.3f s\n' "$t_bsdtar"
printf 'vardeen-inspect (whole run)   %8.3f s\n' "$t_inspect"
printf 'IsoImage (tree build only)    %8.3f s\n' "$t_open"
printf 'ratio xorriso / inspect       %8.1f x   (tree only %.1f x)\n' \
  "$(echo "$t_xorriso / $t_inspect" | bc -l)" "$(echo "$t_xorriso / $t_open" | bc -l)"
printf 'ratio bsdtar / inspect        %8.1f x   (tree only %.1f x)\n' \
  "$(echo "$t_bsdtar / $t_inspect" | bc -l)" "$(echo "$t_bsdtar / $t_open" | bc -l)"
printf 'tree heap                     %s bytes, names %s bytes\n' "$(get tree_bytes)" "$(get name_bytes)"
printf 'memory per entry beyond name  %s bytes   (target < 200)\n' "$(get bytes_per_entry_beyond_name)"
