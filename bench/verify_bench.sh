#!/usr/bin/env bash
# Times tree verification against its floor and against sha256sum, warm
# cache, on the trees of make_trees.sh:
#   nivalet  - "Nivalet --verify" run from inside the tree (the launch path)
#   library  - Package::VerifyDirectory alone (verify_tree.cpp)
#   loop     - walk + open + fstat + 1 MiB reads + OpenSSL SHA-256 (sha_loop.cpp)
#   sha256sum - "sha256sum -c" over the same inventory
# Each figure is the best of RUNS runs after one warm-up run. Also prints the
# peak resident memory of the verification next to the manifest size.
#
#   bench/verify_bench.sh [OUT] [RUNS]     (defaults /work/benchdata, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-/work/benchdata}
runs=${2:-5}
key=$(sed -n 2p "$out/keys/key.pub")
mkdir -p "$out/bin"
g++ -O2 -std=c++20 "$root/bench/sha_loop.cpp" -o "$out/bin/sha_loop" -lcrypto
g++ -O2 -std=c++20 -I"$root/src" "$root/bench/verify_tree.cpp" -o "$out/bin/verify_tree" \
  "$out/build/libnivalet_core.a" -lssl -lcrypto -lzip -lz -lcurl

# best_of NAME COMMAND... : runs once to warm up, then RUNS times; prints the
# best wall time in seconds. The command's output goes to $out/bin/NAME.log.
best_of() {
  local name=$1 best="" start end elapsed
  shift
  "$@" >"$out/bin/$name.log" 2>&1 || { echo "$name failed:" >&2; cat "$out/bin/$name.log" >&2; exit 1; }
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >"$out/bin/$name.log" 2>&1
    end=$(date +%s%N)
    elapsed=$((end - start))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

check_sums() { (cd "$1" && sha256sum -c --quiet "$2"); }

for tree in large small; do
  dir=$out/$tree
  bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  files=$(find "$dir" -type f | wc -l)
  manifest=$(stat -c %s "$dir/MANIFEST.json")
  t_nivalet=$(best_of nivalet "$dir/Nivalet" --verify)
  t_library=$(best_of library "$out/bin/verify_tree" "$key" "$dir")
  t_loop=$(best_of loop "$out/bin/sha_loop" "$dir")
  t_sum=$(best_of sha256sum check_sums "$dir" "$out/$tree.sha256")
  mem_nivalet=$(peak_kib "$dir/Nivalet" --verify)
  mem_library=$(peak_kib "$out/bin/verify_tree" "$key" "$dir")
  echo "== $tree: $files files, $(awk -v b="$bytes" 'BEGIN { printf "%.1f MiB", b / 1048576 }'), manifest $(awk -v b="$manifest" 'BEGIN { printf "%.1f MiB", b / 1048576 }')"
  awk -v b="$bytes" -v n="$t_nivalet" -v l="$t_library" -v p="$t_loop" -v s="$t_sum" 'BEGIN {
    printf "  %-26s %7.3f s  %7.0f MiB/s\n", "Nivalet --verify", n, b / n / 1048576
    printf "  %-26s %7.3f s  %7.0f MiB/s\n", "Package::VerifyDirectory", l, b / l / 1048576
    printf "  %-26s %7.3f s  %7.0f MiB/s\n", "sha_loop", p, b / p / 1048576
    printf "  %-26s %7.3f s  %7.0f MiB/s\n", "sha256sum -c", s, b / s / 1048576
    printf "  verify throughput / loop throughput: %.2f (Nivalet), %.2f (library)\n", p / n, p / l
    printf "  verify speed-up over sha256sum -c:   %.2f (Nivalet), %.2f (library)\n", s / n, s / l
  }'
  echo "  peak RSS: Nivalet --verify $((mem_nivalet / 1024)) MiB, library $((mem_library / 1024)) MiB"
done
