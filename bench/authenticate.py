#!/usr/bin/env python3
"""Authentication of a large signed manifest against Python's json.loads.

Writes a manifest of 100,000 files with chunk lists, just under the
16,777,216-byte bound, signs it with minisign under a key made for this run,
builds the authenticate_bench target (bench/authenticate_bench.cpp) of a
CMake build configured with NIVALET_BENCH=ON, and times
Package::Authenticate (signature check, parse and every manifest rule) and
json.loads of the same bytes side by side.

    bench/authenticate.py [BUILD_DIR] [--rounds N] [--cold-rounds N]

BUILD_DIR defaults to build/online (made by scripts/test, which turns the
benchmark programs on), else build.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANIFEST_BOUND = 16_777_216
FILES = 100_000
RELEASE = "0123456789abcdef0123456789abcdef01234567"


def digest(label):
    return hashlib.sha256(label.encode()).hexdigest()


def manifest_text():
    """Compact JSON, as a release tool writes it: 100,000 files spread over 100
    folders in turn, each with its chunk list; as many files hold data as the
    bound leaves room for, the rest are empty and their lists too; some
    chunks are shared between files."""
    files = [{"path": "game", "bytes": 0, "sha256": digest("game"), "executable": True, "chunks": []},
             {"path": "Nivalet", "bytes": 0, "sha256": digest("Nivalet"), "executable": True, "chunks": []}]
    for i in range(2, FILES):
        files.append({"path": f"content/pack-{i % 100:02d}/asset-{i:06d}.bin", "bytes": 0,
                      "sha256": digest(f"file-{i}"), "executable": False, "chunks": []})
    root = {"format": 2, "platform": "linux-amd64", "self_contained_dotnet": True,
            "package": "Nivalet Benchmark Game", "release_id": RELEASE, "source_revision": RELEASE,
            "source_worktree_dirty": False, "development": False, "launcher_handoff": 1,
            "update_protocol": 1, "launcher_sequence": 3, "entrypoint": "game", "launcher": "Nivalet",
            "files": files}

    def encoded():
        return json.dumps(root, separators=(",", ":")).encode()

    room = MANIFEST_BOUND - 4096 - len(encoded())
    # Give files one or two chunks (one in eight chunks shared) until the
    # text is a few KiB short of the bound.
    chunk_text = len(json.dumps({"sha256": "0" * 64, "bytes": 1_000_000}, separators=(",", ":"))) + 1
    shared = [(digest(f"shared-{k}"), 65_536 * (k % 8 + 1)) for k in range(64)]
    i = 0
    while room > 3 * chunk_text and i < FILES:
        entry = files[i]
        chunks = []
        for part in range(1 + (i % 3 == 0)):
            if (i + part) % 8 == 0:
                sha, size = shared[(i // 8) % len(shared)]
            else:
                sha, size = digest(f"chunk-{i}-{part}"), 1 + (i * 7919 + part) % 4_194_304
            chunks.append({"sha256": sha, "bytes": size})
            room -= chunk_text
        entry["chunks"] = chunks
        entry["bytes"] = sum(c["bytes"] for c in chunks)
        room -= len(str(entry["bytes"])) - 1
        i += 1
    text = encoded()
    assert len(text) <= MANIFEST_BOUND, len(text)
    return text, sum(len(f["chunks"]) for f in files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cold-rounds", type=int, default=5)
    args = parser.parse_args()
    build = args.build_dir or next((os.path.join(ROOT, d) for d in ("build/online", "build")
                                    if os.path.exists(os.path.join(ROOT, d, "CMakeCache.txt"))), None)
    if build is None or not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        sys.exit("no CMake build: configure one with -DNIVALET_BENCH=ON (scripts/test does) and pass BUILD_DIR")
    if subprocess.run(["cmake", "--build", build, "--target", "authenticate_bench"],
                      stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit(f"cannot build authenticate_bench in {build}: is it configured with -DNIVALET_BENCH=ON?")
    program = os.path.join(build, "bench", "authenticate_bench")

    with tempfile.TemporaryDirectory(prefix="nivalet-bench-") as work:
        text, chunks = manifest_text()
        manifest = os.path.join(work, "MANIFEST.json")
        with open(manifest, "wb") as out:
            out.write(text)
        subprocess.run(["minisign", "-G", "-W", "-p", f"{work}/key.pub", "-s", f"{work}/key.sec"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", f"{work}/key.sec", "-m", manifest],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(f"{work}/key.pub") as key_file:
            public_key = key_file.read().splitlines()[1]

        def ours(rounds):
            result = subprocess.run([program, public_key, manifest, manifest + ".minisig", str(rounds)],
                                    check=True, capture_output=True, text=True).stdout
            values = {}
            for line in result.splitlines():
                name, *numbers = line.split()
                values[name] = [float(n) for n in numbers]
            if int(values["files"][0]) != FILES:
                sys.exit(f"authenticated {values['files'][0]} files, expected {FILES}")
            return values

        # Warm: repeated calls in one process, as the rounds of json.loads below.
        warm = ours(args.rounds)
        loads = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            json.loads(text)
            loads.append(time.perf_counter() - start)

        # Cold: the first call in a fresh process, as the launcher makes it,
        # paying for every page of memory it touches; json.loads likewise.
        cold_ours = [ours(1)["authenticate"][0] for _ in range(args.cold_rounds)]
        cold_loads = []
        for _ in range(args.cold_rounds):
            out = subprocess.run([sys.executable, "-c",
                                  "import json, sys, time\n"
                                  "text = open(sys.argv[1], 'rb').read()\n"
                                  "start = time.perf_counter(); json.loads(text)\n"
                                  "print(time.perf_counter() - start)", manifest],
                                 check=True, capture_output=True, text=True).stdout
            cold_loads.append(float(out))

    def ms(seconds):
        return f"{seconds * 1000:7.1f} ms"

    median = statistics.median
    print(f"manifest: {len(text):,} bytes, {FILES:,} files, {chunks:,} chunks")
    print(f"{'':28}warm: median (best) of {args.rounds}   cold: median of {args.cold_rounds}")
    print(f"  Package::Authenticate   {ms(warm['authenticate'][0])} ({ms(warm['authenticate'][1]).strip()})"
          f"      {ms(median(cold_ours))}")
    print(f"    signature check alone {ms(warm['signature'][0])} ({ms(warm['signature'][1]).strip()})")
    print(f"    JSON parse alone      {ms(warm['parse'][0])} ({ms(warm['parse'][1]).strip()})")
    print(f"  Python json.loads       {ms(median(loads))} ({ms(min(loads)).strip()})"
          f"      {ms(median(cold_loads))}")
    print(f"  ratio authenticate / json.loads: warm {warm['authenticate'][0] / median(loads):.3f}, "
          f"cold {median(cold_ours) / median(cold_loads):.3f}")


if __name__ == "__main__":
    main()
