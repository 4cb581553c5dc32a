#!/usr/bin/env bash
# Peak memory and time of "Nivalet --repair" on unsigned archives written by
# Python's zipfile with many central-directory records (empty files under
# one top folder, no manifest): the most entries that a release can have
# (100,002: 100,000 listed files and the two metadata files), one more, and
# 1,000,000. Each gets "Archive metadata missing": the first from the whole
# central directory, the larger ones from its windows.
# Target: the peak RSS of every larger archive at most that of the
# 100,002-entry one.
#
#   bench/repair_entry_count.sh [WORK]      (default ${TMPDIR:-/tmp}/nivalet-bench)
#
# Builds into WORK/build-bench (kept) and writes the archives to
# WORK/bench-entry-count, removed at the end unless KEEP_DATA=1 is set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
work=${1:-$default_work}
check_work_directory
prepare_build

data=$work/bench-entry-count
mkdir -p "$data"
cleanup() { [ "${KEEP_DATA:-0}" = 1 ] || rm -rf "$data"; }
trap cleanup EXIT

printf '  %-10s %10s %8s  %s\n' entries "peak RSS" seconds message
for count in 100002 100003 1000000; do
  zip=$data/entries-$count.zip
  [ -f "$zip" ] || python3 - "$zip" "$count" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    for i in range(int(sys.argv[2])):
        archive.writestr(zipfile.ZipInfo("Release/f%07d" % i), b"")
PY
  rm -rf "$data/destination"
  /usr/bin/time -f '%M %e' -o "$data/time.txt" \
    "$nivalet" --repair "$zip" --destination "$data/destination" 2>"$data/err.txt" >/dev/null || true
  read -r rss seconds < <(tail -1 "$data/time.txt") || true
  message=$(sed -n 's/^Nivalet could not start: //p' "$data/err.txt")
  printf '  %-10s %7d KiB %8s  %s\n' "$count" "$rss" "$seconds" "$message"
done
