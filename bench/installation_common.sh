# shellcheck shell=bash disable=SC2034,SC2154
# Shared by repair_bench.sh and update_bench.sh; sourced, not run.
#
# Expects: root (the repository), work (the work directory), runs.
# Provides: prepare_build, pick_program, timed, stats and the variables
# build, key_line, nivalet, sha_loop, driver, program, program_kind.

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
}

# Builds the launcher (Release) trusting a key made for the benchmarks, the
# SHA-256 loop and the library driver, in $work/build-bench. Kept between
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
           -DCMAKE_CXX_FLAGS=-Wno-error=restrict \
           -DNIVALET_TRUSTED_PUBLIC_KEY="$key_line" &&
         cmake --build "$build" -j 8 --target Nivalet nivalet_core; } >"$build/build.log" 2>&1; then
    echo "build failed; see $build/build.log" >&2
    tail -20 "$build/build.log" >&2
    exit 1
  fi
  nivalet=$build/Nivalet
  sha_loop=$build/sha_loop
  driver=$build/installation_driver
  g++ -O2 -std=c++20 "$root/bench/sha_loop.cpp" -o "$sha_loop" -lcrypto
  g++ -O2 -std=c++20 -I"$root/src" "$root/bench/installation_driver.cpp" -o "$driver" \
    "$build/libnivalet_core.a" -lssl -lcrypto -lzip -lz -lcurl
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

# best NAME / median NAME / largest NAME: over the values in $logs/NAME.t
# (or NAME.rss); the first value, the warm-up, is left out.
values() { tail -n +2 "$logs/$1"; }
best() { values "$1.t" | sort -g | head -1; }
median() { values "$1.t" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { values "$1.rss" | sort -g | tail -1; }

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
