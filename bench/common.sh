# shellcheck shell=bash disable=SC2034,SC2154
# Shared by the benchmark scripts; sourced, not run.
#
# Expects: root (the repository), work (the work directory), runs.
# Provides: check_work_directory, prepare_build, pick_program, timed,
# peak_rss, the statistics below, and the variables build, key_line,
# nivalet, sha_loop, driver, verify_tree, authenticate_bench, program,
# program_kind.
#
# Every figure is taken in rounds: in each round the launcher, its yardstick
# and the machine's limit run one after the other, so that they share
# whatever else the machine is doing then. Reports give the median over the
# rounds and the spread (smallest-largest), and each ratio is taken round by
# round before its median is: a ratio of two medians would mix rounds.

default_work=${TMPDIR:-/tmp}/nivalet-bench

# The work directory must lie outside the repository: the benchmarks write
# gigabytes there and remove them again.
check_work_directory() {
  mkdir -p "$work"
  work=$(cd "$work" && pwd -P)
  local repository
  repository=$(cd "$root" && pwd -P)
  case "$work/" in
    "$repository"/*) echo "work directory $work lies inside the repository" >&2; exit 2 ;;
  esac
  echo "work directory $work ($(df -h --output=avail "$work" | tail -1 | tr -d ' ') free); load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
}

# Builds the launcher (Release) trusting a key made for the benchmarks, and
# the benchmark programs (NIVALET_BENCH), in $work/build-bench. Kept between
# runs so that a rerun only rebuilds what changed. g++ 12 at -O3 raises a
# false -Wrestrict alarm inside std::string assignments; it stays a warning
# here so that the optimised build goes through.
prepare_build() {
  build=$work/build-bench
  mkdir -p "$build"
  if [ ! -f "$build/K.sec" ]; then
    rm -f "$build/K.pub"
    minisign -G -W -p "$build/K.pub" -s "$build/K.sec" >/dev/null
  fi
  key_line=$(sed -n 2p "$build/K.pub")
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIVALET_TESTS=OFF \
           -DNIVALET_BENCH=ON -DCMAKE_CXX_FLAGS=-Wno-error=restrict \
           -DNIVALET_TRUSTED_PUBLIC_KEY="$key_line" &&
         cmake --build "$build" -j "${NIVALET_JOBS:-4}"; } >"$build/build.log" 2>&1; then
    echo "build failed; see $build/build.log" >&2
    tail -20 "$build/build.log" >&2
    exit 1
  fi
  nivalet=$build/Nivalet
  sha_loop=$build/bench/sha_loop
  driver=$build/bench/installation_driver
  verify_tree=$build/bench/verify_tree
  authenticate_bench=$build/bench/authenticate_bench
}

# pick_program PROBE_ARGS... : runs the launcher with a command line that
# must succeed; when it does, the benchmark times the launcher, otherwise it
# falls back to the library driver (the same calls without the launcher's
# dispatch) and says so. Sets program (an array) and program_kind.
pick_program() {
  if "$nivalet" "$@" >"$logs/probe.out" 2>"$logs/probe.err"; then
    program=("$nivalet")
    program_kind="Nivalet"
    return 0
  fi
  echo "note: the launcher does not serve \"$1\" yet ($(head -1 "$logs/probe.err")); timing the library driver" >&2
  program=("$driver" "$key_line")
  program_kind="driver"
  return 1
}

# timed NAME COMMAND... : runs COMMAND (output to $logs/NAME.*), fails the
# benchmark when it fails, appends its wall time in seconds to $logs/NAME.t
# and sets elapsed.
timed() {
  local name=$1 start end
  shift
  start=$(date +%s%N)
  if ! "$@" >"$logs/$name.out" 2>"$logs/$name.err"; then
    echo "$name failed: $*" >&2
    cat "$logs/$name.err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  elapsed=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }')
  echo "$elapsed" >>"$logs/$name.t"
}

# peak_rss NAME COMMAND... : timed, under /usr/bin/time; appends the peak
# resident set size in KiB to $logs/NAME.rss.
peak_rss() {
  local name=$1
  shift
  timed "$name" /usr/bin/time -f %M -o "$logs/$name.time" "$@"
  tail -1 "$logs/$name.time" >>"$logs/$name.rss"
}

# sum NAME PARTS... : appends the sum of the last values of PARTS (each
# times a factor, "NAME*2") to $logs/NAME.t.
sum() {
  local name=$1 part total=0 factor value
  shift
  for part in "$@"; do
    factor=1
    case "$part" in *"*"*) factor=${part#*\*}; part=${part%\**} ;; esac
    value=$(tail -1 "$logs/$part.t")
    total=$(awk -v t="$total" -v v="$value" -v f="$factor" 'BEGIN { printf "%.4f", t + v * f }')
  done
  echo "$total" >>"$logs/$name.t"
}

# The statistics of the values in $logs/NAME.t (or NAME.rss): the warm-up
# round, the first value, is left out.
values() { tail -n +2 "$logs/$1"; }
median_of() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median() { values "$1.t" | median_of; }
largest() { values "$1.rss" | sort -g | tail -1; }
# "median s (smallest-largest)"
figure() {
  values "$1.t" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%7.3f s (%.3f-%.3f)", m, v[1], v[NR] }'
}
# ratio A B [FACTOR]: the round-by-round ratios A / (FACTOR x B), as
# "median (smallest-largest)".
ratio() {
  paste <(values "$1.t") <(values "$2.t") | awk -v f="${3:-1}" '{ print $1 / ($2 * f) }' | sort -g |
    awk '{ v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f (%.3f-%.3f)", m, v[1], v[NR] }'
}
ratio_median() {
  paste <(values "$1.t") <(values "$2.t") | awk -v f="${3:-1}" '{ print $1 / ($2 * f) }' | median_of
}
# row LABEL NAME : one line of a report.
row() { printf '  %-48s %s\n' "$1" "$(figure "$2")"; }
# verdict RATIO TARGET : "met" or "MISSED" for a ratio that must not exceed TARGET.
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "MISSED" }'; }

# The machine's single-core SHA-256 limit as OpenSSL measures it, in MB/s.
openssl_limit() {
  openssl speed -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null |
    awk '$1 == "sha256" { sub(/k$/, "", $2); printf "%.0f", $2 / 1000 }'
}

# The peak RSS of the same program ending at once: what the process costs
# before it reads anything.
baseline_rss() {
  /usr/bin/time -f %M -o "$logs/baseline.time" "${program[@]}" --update-plan >/dev/null 2>&1 || true
  tail -1 "$logs/baseline.time"
}

# Removes directories, then flushes what the removal left to the disk, so
# that the next timed step does not share the disk with it.
fresh() {
  rm -rf "$@"
  sync
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
