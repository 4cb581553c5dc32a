#!/usr/bin/env bash
# Times tree verification, warm cache, on two signed trees (make_trees.py):
#   large - about 2 GiB in about 200 files;
#   small - 100,000 files (about 830 MiB) with a manifest of about 15 MB,
#           which the launcher authenticates inside the timed run.
# Each round runs, one after the other:
#   launcher - "Nivalet --verify-directory TREE" (the launch path's
#              verification: manifest read and authenticated, tree walked);
#   loop     - sha_loop TREE: breadth-first walk + fstat + 1 MiB reads into
#              a page-aligned buffer + OpenSSL SHA-256, nothing else;
#   limit    - sha_loop --limit BYTES: the same number of bytes hashed out
#              of one cached buffer, the machine's single-core limit.
# One warm-up round, then RUNS rounds; figures are medians with their spread,
# ratios are taken round by round. sha256sum -c over the same inventory runs
# once per tree for context. Targets: launcher / loop <= 1.03 (large) and
# <= 1.08 (small); peak RSS of the small verify <= manifest + 16 MiB.
#
#   bench/verify_bench.sh [WORK] [RUNS]     (defaults ${TMPDIR:-/tmp}/nivalet-bench, 5)
#
# Builds into WORK/build-bench (kept, so reruns are quick) and generates the
# trees in WORK/bench-verify (about 3 GiB), removed at the end unless
# KEEP_DATA=1 is set, in which case a later run reuses them.
#
# BENCH_OTHER=PATH also times another launcher binary (a build of another
# commit, say) in every round, next to this one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
work=${1:-$default_work}
runs=${2:-5}
other=${BENCH_OTHER:-}
check_work_directory
prepare_build

data=$work/bench-verify
logs=$data/logs
cleanup() {
  if [ "${KEEP_DATA:-0}" = 1 ]; then rm -rf "$logs"; else rm -rf "$data"; fi
}
trap cleanup EXIT

# Kept trees are reused only when they were signed with the current key.
if [ ! -d "$data/large" ] || [ ! -d "$data/small" ] || ! cmp -s "$data/K.pub" "$build/K.pub"; then
  rm -rf "$data"
  mkdir -p "$data"
  python3 "$root/bench/make_trees.py" "$data" "$nivalet" "$build/K.sec"
  cp "$build/K.pub" "$data/K.pub"
fi
rm -rf "$logs"
mkdir -p "$logs"
limit_mbs=$(openssl_limit)

for tree in large small; do
  dir=$data/$tree
  bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  files=$(find "$dir" -type f | wc -l)
  manifest=$(stat -c %s "$dir/MANIFEST.json")
  for _ in $(seq 0 "$runs"); do
    peak_rss "launcher_$tree" "$nivalet" --verify-directory "$dir"
    if [ -n "$other" ]; then timed "other_$tree" "$other" --verify-directory "$dir"; fi
    timed "loop_$tree" "$sha_loop" "$dir"
    timed "limit_$tree" "$sha_loop" --limit "$bytes"
  done
  # shellcheck disable=SC2016
  timed "sum_$tree" sh -c 'cd "$1" && sha256sum -c --quiet "$2"' sh "$dir" "$data/$tree.sha256"
  target=$([ "$tree" = large ] && echo 1.03 || echo 1.08)
  echo "== verify, $tree tree: $files files, $(mib "$bytes"), manifest $(mib "$manifest"); $runs rounds after a warm-up, warm cache; load $(cut -d' ' -f1-3 /proc/loadavg)"
  row "launcher: Nivalet --verify-directory" "launcher_$tree"
  if [ -n "$other" ]; then row "other:    $other" "other_$tree"; fi
  row "loop:     sha_loop (walk, fstat, aligned reads)" "loop_$tree"
  row "limit:    sha_loop --limit (one cached buffer)" "limit_$tree"
  printf '  %-48s %7.3f s (one run)\n' "context:  sha256sum -c" "$(tail -1 "$logs/sum_$tree.t")"
  printf '  %-48s %7.3f s (%s MB/s)\n' "context:  openssl speed -evp sha256, same bytes" \
    "$(awk -v b="$bytes" -v l="$limit_mbs" 'BEGIN { print b / (l * 1e6) }')" "$limit_mbs"
  r=$(ratio_median "launcher_$tree" "loop_$tree")
  echo "  launcher / loop  = $(ratio "launcher_$tree" "loop_$tree")   target <= $target  $(verdict "$r" "$target")"
  if [ -n "$other" ]; then
    echo "  launcher / other = $(ratio "launcher_$tree" "other_$tree")"
    echo "  other / loop     = $(ratio "other_$tree" "loop_$tree")"
  fi
  echo "  launcher / limit = $(ratio "launcher_$tree" "limit_$tree")"
  echo "  loop / limit     = $(ratio "loop_$tree" "limit_$tree")"
  peak=$(largest "launcher_$tree")
  awk -v peak="$peak" -v manifest="$manifest" -v small="$([ "$tree" = small ] && echo 1 || echo 0)" 'BEGIN {
    bound = manifest / 1024 + 16 * 1024
    printf "  peak RSS of the launcher: %.1f MiB; manifest + 16 MiB = %.1f MiB  %s\n", peak / 1024, bound / 1024,
           small ? ((peak <= bound) ? "met" : "MISSED") : ""
  }'
done
