#!/usr/bin/env bash
# Times "Nivalet --repair" on a signed release ZIP of about 1 GiB (6,049
# files: thousands of small ones beside a few large ones, DEFLATE) against
#   (b) bsdtar -xf, sync, and two passes of the single-core SHA-256 loop
#       (sha_loop.cpp) over the extracted tree: the same work as a repair
#       (inflate, durable write, hash after writing, hash in the final
#       verification) done by the plainest tools;
#   (c) unzip -q, then sha256sum -c over a checksum list;
# and beside them the machine's limit for the hashing alone: two passes of
# sha_loop --limit over the tree's bytes.
# Warm cache: one warm-up round, then RUNS rounds of (a), (b), (c) and the
# limit one after the other; figures are medians with their spread, ratios
# are taken round by round. The peak RSS of the repair is taken in every
# round. Targets: (a) <= 0.75 x (b); (a) at least 2x faster than (c); peak
# RSS of (a) below 64 MiB plus the manifest size.
#
#   bench/repair_bench.sh [WORK] [RUNS]     (defaults ${TMPDIR:-/tmp}/nivalet-bench, 3)
#
# BENCH_OTHER=PATH also times another launcher binary (a build of another
# commit, say) as (a') in every round, next to (a).
#
# Builds into WORK/build-bench (kept, so reruns are quick) and generates the
# archive in WORK/bench-repair, which is removed at the end unless
# KEEP_DATA=1 is set, in which case a later run reuses it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
work=${1:-$default_work}
runs=${2:-3}
other=${BENCH_OTHER:-}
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
# Warm-up: reads the archive into the page cache, decides what to time and
# proves that the repaired tree holds the listed bytes.
pick_program --repair "$zip" --destination "$data/out-a" || timed repair "${program[@]}" --repair "$zip" --destination "$data/out-a"
(cd "$data/out-a" && sha256sum -c --quiet "$sums") || { echo "repaired tree differs from the release" >&2; exit 1; }
tree_bytes=$(find "$data/out-a" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

for _ in $(seq 0 "$runs"); do
  # (a) the repair, to a fresh destination
  fresh "$data/out-a"
  peak_rss a "${program[@]}" --repair "$zip" --destination "$data/out-a"
  if [ -n "$other" ]; then
    fresh "$data/out-a"
    timed a_other "$other" --repair "$zip" --destination "$data/out-a"
  fi

  # (b) bsdtar + sync + two SHA-256 passes
  fresh "$data/out-b"
  mkdir "$data/out-b"
  timed b_tar bsdtar -xf "$zip" -C "$data/out-b"
  timed b_sync sync
  timed b_loop "$sha_loop" "$data/out-b"
  timed b_loop2 "$sha_loop" "$data/out-b"
  sum b b_tar b_sync b_loop b_loop2

  # the hashing limit, two passes
  timed limit "$sha_loop" --limit "$tree_bytes"
  sum limit2 "limit*2"

  # (c) unzip + sha256sum -c
  fresh "$data/out-c"
  timed c_unzip unzip -q "$zip" -d "$data/out-c"
  # shellcheck disable=SC2016
  timed c_sum sh -c 'cd "$1" && sha256sum -c --quiet "$2"' sh "$data/out-c/Release" "$sums"
  sum c c_unzip c_sum
  fresh "$data/out-a" "$data/out-b" "$data/out-c"
done
base=$(baseline_rss)

echo "== repair: $files files, $(mib "$tree_bytes") unpacked, archive $(mib "$archive_bytes"), manifest $(mib "$manifest_bytes"); $runs rounds after a warm-up, warm cache; load $(cut -d' ' -f1-3 /proc/loadavg)"
row "(a) $program_kind --repair" a
[ -n "$other" ] && row "(a') $other --repair" a_other
row "(b) bsdtar -xf + sync + 2 x sha_loop" b
row "      bsdtar -xf" b_tar
row "      sync" b_sync
row "      sha_loop, one pass" b_loop
row "(c) unzip -q + sha256sum -c" c
row "      unzip -q" c_unzip
row "      sha256sum -c" c_sum
row "limit: 2 x sha_loop --limit over the tree's bytes" limit2
echo "  (a) / (b)     = $(ratio a b)   target <= 0.75  $(verdict "$(ratio_median a b)" 0.75)"
[ -n "$other" ] && echo "  (a) / (a')    = $(ratio a a_other)"
echo "  (c) / (a)     = $(ratio c a)   target >= 2     $(verdict 2 "$(ratio_median c a)")"
echo "  (a) / limit   = $(ratio a limit2)"
echo "  (b) / limit   = $(ratio b limit2)"
echo "  sha_loop / limit, one pass = $(ratio b_loop limit)"
awk -v peak="$(largest a)" -v base="$base" -v manifest="$manifest_bytes" 'BEGIN {
  limit = 64 * 1024 + manifest / 1024
  printf "  peak RSS of (a): %.1f MiB (%.1f MiB at start-up); limit 64 MiB + manifest = %.1f MiB  %s\n",
         peak / 1024, base / 1024, limit / 1024, (peak < limit) ? "met" : "MISSED"
}'
