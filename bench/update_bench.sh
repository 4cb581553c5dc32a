#!/usr/bin/env bash
# Times the chunk-based update on a previous installation of about 1 GiB
# (6,049 files, 1 MiB chunks, signed manifest with chunk lists):
#   plan    - "--update-plan MANIFEST SIG PREVIOUS CACHE -" with an empty
#             cache: reads, hashes and stores every chunk (one hash pass);
#   install - "--update-install MANIFEST SIG - CACHE DEST" of the same
#             release to a fresh destination: reads and hashes every chunk,
#             writes the tree durably, verifies it (two hash passes);
# against yardsticks that do the same work with the plainest tools:
#   plan    - sha_loop over the installation (one hash pass) + "cp -r" of it
#             (the cost of writing the same bytes as new files);
#   install - two sha_loop passes + "cp -r" + "sync";
# and the machine's hashing limit (sha_loop --limit over the same bytes,
# once for the plan, twice for the install). Warm cache: one warm-up round,
# then RUNS rounds in which all of them run one after the other; figures are
# medians with their spread, ratios are taken round by round. The peak RSS
# of both commands is taken in every round; their peak heap, which the
# memory target bounds, in one more run of each under heaptrack (peak RSS
# also counts the pages of code and libraries a run reads after start-up).
# Targets: plan <= 0.95 x (loop + cp -r); install <= 0.95 x (2 x loop +
# cp -r + sync); heap above start-up below 3 chunk sizes plus the manifest.
#
#   bench/update_bench.sh [WORK] [RUNS]     (defaults ${TMPDIR:-/tmp}/nivalet-bench, 3)
#
# BENCH_OTHER=PATH also times another launcher binary (a build of another
# commit, say) in every round, next to this one.
#
# Builds into WORK/build-bench (kept, so reruns are quick) and generates the
# installation in WORK/bench-update, which is removed at the end unless
# KEEP_DATA=1 is set, in which case a later run reuses it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
. "$root/scripts/common.sh"
ensure_packages heaptrack
work=${1:-$default_work}
runs=${2:-3}
other=${BENCH_OTHER:-}
chunk_bytes=1048576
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
  if [ -n "$other" ]; then
    fresh "$cache" "$destination"
    mkdir "$cache"
    timed plan_other "$other" --update-plan "$manifest" "$signature" "$previous" "$cache" -
    sync
    timed install_other "$other" --update-install "$manifest" "$signature" - "$cache" "$destination"
  fi
  timed loop "$sha_loop" "$previous"
  timed limit "$sha_loop" --limit "$tree_bytes"
  sum limit2 "limit*2"
  fresh "$data/copy"
  timed copy cp -r "$previous" "$data/copy"
  timed copy_sync sync
  sum plan_yardstick loop copy
  sum install_yardstick "loop*2" copy copy_sync
done
fresh "$cache" "$destination" "$data/copy"
base=$(baseline_rss)

# peak_heap NAME COMMAND... : the peak heap of the command in bytes, from
# heaptrack's summary (decimal units); the command's exit status is not
# checked, so that the start-up figure can come from a refused command line.
peak_heap() {
  local name=$1
  shift
  heaptrack -o "$logs/$name" "$@" >"$logs/$name.out" 2>"$logs/$name.err" || true
  heaptrack_print -f "$logs/$name.zst" 2>/dev/null | awk '/^peak heap memory consumption:/ {
    unit = substr($NF, length($NF))
    printf "%.0f\n", ($NF + 0) * (unit == "G" ? 1e9 : unit == "M" ? 1e6 : unit == "K" ? 1e3 : 1) }'
}
mkdir "$cache"
heap_plan=$(peak_heap plan_heap "${program[@]}" --update-plan "$manifest" "$signature" "$previous" "$cache" -)
heap_install=$(peak_heap install_heap "${program[@]}" --update-install "$manifest" "$signature" - "$cache" "$destination")
heap_base=$(peak_heap baseline_heap "${program[@]}" --update-plan)
fresh "$cache" "$destination"

echo "== update: $files files, $(mib "$tree_bytes"), $chunks chunks of at most $(mib "$chunk_bytes"), manifest $(mib "$manifest_bytes"); $runs rounds after a warm-up, warm cache; load $(cut -d' ' -f1-3 /proc/loadavg)"
row "$program_kind --update-plan (empty cache)" plan
row "$program_kind --update-install (fresh destination)" install
[ -n "$other" ] && row "$other --update-plan" plan_other
[ -n "$other" ] && row "$other --update-install" install_other
row "sha_loop, one pass" loop
row "cp -r of the installation" copy
row "sync after it" copy_sync
row "plan yardstick: sha_loop + cp -r" plan_yardstick
row "install yardstick: 2 x sha_loop + cp -r + sync" install_yardstick
row "limit: sha_loop --limit over the same bytes" limit
echo "  plan / (loop + cp -r)              = $(ratio plan plan_yardstick)   target <= 0.95  $(verdict "$(ratio_median plan plan_yardstick)" 0.95)"
echo "  install / (2 loop + cp -r + sync)  = $(ratio install install_yardstick)   target <= 0.95  $(verdict "$(ratio_median install install_yardstick)" 0.95)"
[ -n "$other" ] && echo "  plan / other plan                  = $(ratio plan plan_other)"
[ -n "$other" ] && echo "  install / other install            = $(ratio install install_other)"
echo "  plan / limit                       = $(ratio plan limit)"
echo "  install / (2 x limit)              = $(ratio install limit2)"
echo "  loop / limit                       = $(ratio loop limit)"
awk -v plan_rss="$(largest plan)" -v install_rss="$(largest install)" -v base="$base" \
    -v manifest="$manifest_bytes" -v chunk="$chunk_bytes" 'BEGIN {
  limit = (3 * chunk + manifest) / 1024
  printf "  3 chunks + manifest = %.1f MiB; %.1f MiB at start-up\n", limit / 1024, base / 1024
  printf "  peak RSS of plan:    %.1f MiB (%.1f MiB above start-up)\n", plan_rss / 1024, (plan_rss - base) / 1024
  printf "  peak RSS of install: %.1f MiB (%.1f MiB above start-up)\n", install_rss / 1024, (install_rss - base) / 1024
}'
awk -v plan="$heap_plan" -v install="$heap_install" -v base="$heap_base" \
    -v manifest="$manifest_bytes" -v chunk="$chunk_bytes" 'BEGIN {
  limit = 3 * chunk + manifest
  printf "  peak heap (heaptrack): %.2f MB at start-up; limit above it %.2f MB\n", base / 1e6, limit / 1e6
  printf "  peak heap of plan:    %.2f MB (%.2f MB above start-up)  %s\n", plan / 1e6, (plan - base) / 1e6, (plan - base <= limit) ? "met" : "MISSED"
  printf "  peak heap of install: %.2f MB (%.2f MB above start-up)  %s\n", install / 1e6, (install - base) / 1e6, (install - base <= limit) ? "met" : "MISSED"
}'
