#!/usr/bin/env bash
# Times "Nivalet --repair" on a signed release ZIP of about 1 GiB (6,049
# files: thousands of small ones beside a few large ones, DEFLATE) against
#   (b) bsdtar -xf, sync, and two passes of the single-core SHA-256 loop
#       (sha_loop.cpp) over the extracted tree: the same work as a repair
#       (inflate, durable write, hash after writing, hash in the final
#       verification) done by the plainest tools;
#   (c) unzip -q, then sha256sum -c over a checksum list.
# Warm cache: one warm-up round, then RUNS rounds of (a), (b), (c) side by
# side; figures are the best and the median of those rounds. The peak RSS of
# the repair is taken in every round.
# Targets: (a) within 1.25x of (b); (a) at least 2x faster than (c); peak
# RSS of (a) below 64 MiB plus the manifest size.
#
#   bench/repair_bench.sh [WORK] [RUNS]     (defaults ${TMPDIR:-/work/benchdata}, 3)
#
# Builds into WORK/build-bench (kept, so reruns are quick) and generates the
# archive in WORK/bench-repair, which is removed at the end unless
# KEEP_DATA=1 is set, in which case a later run reuses it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/work/benchdata}}
runs=${2:-3}
. "$root/bench/installation_common.sh"
check_work_directory
prepare_build

data=$work/bench-repair
logs=$data/logs
zip=$data/release.zip
sums=$data/release.sha256
cleanup() {
  if [ "${KEEP_DATA:-0}" = 1 ]; then
    rm -rf "$data"/out-* "$data"/.nivalet-repair-* "$logs"
  else
    rm -rf "$data"
  fi
}
trap cleanup EXIT

# A kept archive is reused only when it was signed with the current key.
if [ ! -f "$zip" ] || [ ! -f "$sums" ] || ! cmp -s "$data/K.pub" "$build/K.pub"; then
  rm -rf "$data"
  mkdir -p "$data"
  python3 "$root/bench/make_release.py" zip "$zip" "$sums" "$nivalet" "$build/K.sec"
  cp "$build/K.pub" "$data/K.pub"
fi
rm -rf "$data"/out-* "$data"/.nivalet-repair-* "$logs"
mkdir -p "$logs"

manifest_bytes=$(unzip -p "$zip" Release/MANIFEST.json | wc -c)
archive_bytes=$(stat -c %s "$zip")
files=$(wc -l <"$sums")

sync
# Warm-up round: reads the archive into the page cache, decides what to time
# and proves that the repaired tree holds the listed bytes.
pick_program --repair "$zip" --destination "$data/out-a" || timed repair "${program[@]}" --repair "$zip" --destination "$data/out-a"
(cd "$data/out-a" && sha256sum -c --quiet "$sums") || { echo "repaired tree differs from the release" >&2; exit 1; }
tree_bytes=$(find "$data/out-a" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

for _ in $(seq 0 "$runs"); do
  # (a) the repair, to a fresh destination
  fresh "$data/out-a"
  peak_rss a "${program[@]}" --repair "$zip" --destination "$data/out-a"

  # (b) bsdtar + sync + two SHA-256 passes
  fresh "$data/out-b"
  mkdir "$data/out-b"
  timed b_tar bsdtar -xf "$zip" -C "$data/out-b"; t1=$elapsed
  timed b_sync sync; t2=$elapsed
  timed b_loop1 "$sha_loop" "$data/out-b"; t3=$elapsed
  timed b_loop2 "$sha_loop" "$data/out-b"; t4=$elapsed
  awk -v a="$t1" -v b="$t2" -v c="$t3" -v d="$t4" 'BEGIN { printf "%.4f\n", a + b + c + d }' >>"$logs/b.t"

  # (c) unzip + sha256sum -c
  fresh "$data/out-c"
  timed c_unzip unzip -q "$zip" -d "$data/out-c"; t1=$elapsed
  # shellcheck disable=SC2016
  timed c_sum sh -c 'cd "$1" && sha256sum -c --quiet "$2"' sh "$data/out-c/Release" "$sums"; t2=$elapsed
  awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.4f\n", a + b }' >>"$logs/c.t"
  fresh "$data/out-a" "$data/out-b" "$data/out-c"
done
base=$(baseline_rss)

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "== repair: $files files, $(mib "$tree_bytes") unpacked, archive $(mib "$archive_bytes"), manifest $(mib "$manifest_bytes"); $runs rounds after a warm-up, warm cache"
printf '  %-44s %8s %8s\n' "" "best s" "median s"
row() { printf '  %-44s %8.3f %8.3f\n' "$1" "$(best "$2")" "$(median "$2")"; }
row "(a) $program_kind --repair" a
row "(b) bsdtar -xf + sync + 2 x sha_loop" b
row "      bsdtar -xf" b_tar
row "      sync" b_sync
row "      sha_loop, one pass" b_loop1
row "(c) unzip -q + sha256sum -c" c
row "      unzip -q" c_unzip
row "      sha256sum -c" c_sum
peak=$(largest a)
awk -v a="$(best a)" -v b="$(best b)" -v c="$(best c)" -v am="$(median a)" -v bm="$(median b)" -v cm="$(median c)" \
    -v peak="$peak" -v base="$base" -v manifest="$manifest_bytes" 'BEGIN {
  limit = 64 * 1024 + manifest / 1024
  printf "  (a)/(b) = %.2f best, %.2f median   target <= 1.25  %s\n", a / b, am / bm, (a / b <= 1.25) ? "met" : "MISSED"
  printf "  (c)/(a) = %.2f best, %.2f median   target >= 2     %s\n", c / a, cm / am, (c / a >= 2) ? "met" : "MISSED"
  printf "  peak RSS of (a): %.1f MiB (%.1f MiB at start-up); limit 64 MiB + manifest = %.1f MiB  %s\n",
         peak / 1024, base / 1024, limit / 1024, (peak < limit) ? "met" : "MISSED"
}'
