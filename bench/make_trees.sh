#!/usr/bin/env bash
# Builds the launcher as the project ships it (RelWithDebInfo, -O2), trusting
# a key made here, then writes the two benchmark installations signed with
# that key (see make_trees.py).
#
#   bench/make_trees.sh [OUT]      (default /work/benchdata)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-/work/benchdata}
mkdir -p "$out/keys"
if [ ! -f "$out/keys/key.sec" ]; then
  minisign -G -W -p "$out/keys/key.pub" -s "$out/keys/key.sec" >/dev/null
fi
cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVALET_TESTS=OFF \
  -DNIVALET_TRUSTED_PUBLIC_KEY="$(sed -n 2p "$out/keys/key.pub")" >/dev/null
cmake --build "$out/build" -j 8 --target Nivalet nivalet_core
python3 "$root/bench/make_trees.py" "$out" "$out/build/Nivalet" "$out/keys/key.sec"
