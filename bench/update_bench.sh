#!/usr/bin/env bash
# Times the chunk-based update on a previous installation of about 1 GiB
# (6,049 files, 1 MiB chunks, signed manifest with chunk lists):
#   plan    - "--update-plan MANIFEST SIG PREVIOUS CACHE -" with an empty
#             cache: reads, hashes and stores every chunk (one hash pass);
#   install - "--update-install MANIFEST SIG - CACHE DEST" of the same
#             release to a fresh destination: reads and hashes every chunk,
#             writes the tree durably, verifies it (two hash passes);
# each against the single-core SHA-256 loop (sha_loop.cpp) over the same
# bytes times its number of hash passes. Warm cache: one warm-up round, then
# RUNS rounds; figures are the best and the median of those rounds. The
# peak RSS of both commands is taken in every round.
# Targets: each within 1.5x of its loop figure; peak RSS below 3 chunk sizes
# plus the manifest size. For context, each round also times "cp -r" of the
# installation to a fresh directory, and the "sync" after it: the cost of
# writing the same bytes as new files, which the loop does not pay (on a
# virtual machine that hands freed memory back to its host, filling new
# page-cache pages alone can cost seconds per GiB).
#
#   bench/update_bench.sh [WORK] [RUNS]     (defaults ${TMPDIR:-/work/benchdata}, 3)
#
# Builds into WORK/build-bench (kept, so reruns are quick) and generates the
# installation in WORK/bench-update, which is removed at the end unless
# KEEP_DATA=1 is set, in which case a later run reuses it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/work/benchdata}}
runs=${2:-3}
chunk_bytes=1048576
. "$root/bench/installation_common.sh"
check_work_directory
prepare_build

data=$work/bench-update
logs=$data/logs
previous=$data/previous
sums=$data/previous.sha256
cache=$data/cache
destination=$data/installed
manifest=$previous/MANIFEST.json
signature=$previous/MANIFEST.json.minisig
cleanup() {
  if [ "${KEEP_DATA:-0}" = 1 ]; then
    rm -rf "$cache" "$destination" "$data/copy" "$data"/.nivalet-update-* "$logs"
  else
    rm -rf "$data"
  fi
}
trap cleanup EXIT

# A kept installation is reused only when it was signed with the current key.
if [ ! -d "$previous" ] || [ ! -f "$sums" ] || ! cmp -s "$data/K.pub" "$build/K.pub"; then
  rm -rf "$data"
  mkdir -p "$data"
  python3 "$root/bench/make_release.py" tree "$previous" "$sums" "$nivalet" "$build/K.sec" "$chunk_bytes"
  cp "$build/K.pub" "$data/K.pub"
fi
rm -rf "$cache" "$destination" "$data/copy" "$data"/.nivalet-update-* "$logs"
mkdir -p "$logs"

manifest_bytes=$(stat -c %s "$manifest")
tree_bytes=$(find "$previous" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
files=$(wc -l <"$sums")
chunks=$(grep -o '"bytes":[0-9]*}' "$manifest" | wc -l)

# Warm-up round: reads the installation into the page cache, decides what to
# time and proves that the plan found every chunk and that the installed
# tree holds the listed bytes.
mkdir "$cache"
sync
if ! pick_program --update-plan "$manifest" "$signature" "$previous" "$cache" -; then
  fresh "$cache"
  mkdir "$cache"
  timed probe_plan "${program[@]}" --update-plan "$manifest" "$signature" "$previous" "$cache" -
  cp "$logs/probe_plan.out" "$logs/probe.out"
fi
grep -q '"missing":\[\]}$' "$logs/probe.out" || { echo "the plan left chunks missing:" >&2; head -c 300 "$logs/probe.out" >&2; exit 1; }
timed probe_install "${program[@]}" --update-install "$manifest" "$signature" - "$cache" "$destination"
(cd "$destination" && sha256sum -c --quiet "$sums") || { echo "installed tree differs from the release" >&2; exit 1; }

for _ in $(seq 0 "$runs"); do
  fresh "$cache" "$destination"
  mkdir "$cache"
  peak_rss plan "${program[@]}" --update-plan "$manifest" "$signature" "$previous" "$cache" -
  sync
  peak_rss install "${program[@]}" --update-install "$manifest" "$signature" - "$cache" "$destination"
  timed loop "$sha_loop" "$previous"
  fresh "$data/copy"
  timed copy cp -r "$previous" "$data/copy"
  timed copy_sync sync
done
fresh "$cache" "$destination" "$data/copy"
base=$(baseline_rss)

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "== update: $files files, $(mib "$tree_bytes"), $chunks chunks of at most $(mib "$chunk_bytes"), manifest $(mib "$manifest_bytes"); $runs rounds after a warm-up, warm cache"
printf '  %-44s %8s %8s\n' "" "best s" "median s"
row() { printf '  %-44s %8.3f %8.3f\n' "$1" "$(best "$2")" "$(median "$2")"; }
row "$program_kind --update-plan (empty cache)" plan
row "$program_kind --update-install (fresh destination)" install
row "sha_loop, one pass" loop
row "cp -r of the installation (context)" copy
row "sync after it (context)" copy_sync
awk -v p="$(best plan)" -v i="$(best install)" -v l="$(best loop)" -v c="$(best copy)" -v cs="$(best copy_sync)" \
    -v pm="$(median plan)" -v im="$(median install)" -v lm="$(median loop)" \
    -v plan_rss="$(largest plan)" -v install_rss="$(largest install)" -v base="$base" \
    -v manifest="$manifest_bytes" -v chunk="$chunk_bytes" 'BEGIN {
  limit = (3 * chunk + manifest) / 1024
  printf "  plan / (1 x loop)    = %.2f best, %.2f median   target <= 1.5  %s\n", p / l, pm / lm, (p / l <= 1.5) ? "met" : "MISSED"
  printf "  install / (2 x loop) = %.2f best, %.2f median   target <= 1.5  %s\n", i / (2 * l), im / (2 * lm), (i / (2 * l) <= 1.5) ? "met" : "MISSED"
  printf "  context: plan / (loop + cp -r) = %.2f, install / (2 x loop + cp -r + sync) = %.2f (best)\n", p / (l + c), i / (2 * l + c + cs)
  printf "  limit 3 chunks + manifest = %.1f MiB; %.1f MiB at start-up\n", limit / 1024, base / 1024
  printf "  peak RSS of plan:    %.1f MiB (%.1f MiB above start-up)  %s\n", plan_rss / 1024, (plan_rss - base) / 1024, (plan_rss < limit) ? "met" : ((plan_rss - base < limit) ? "met above start-up only" : "MISSED")
  printf "  peak RSS of install: %.1f MiB (%.1f MiB above start-up)  %s\n", install_rss / 1024, (install_rss - base) / 1024, (install_rss < limit) ? "met" : ((install_rss - base < limit) ? "met above start-up only" : "MISSED")
}'
