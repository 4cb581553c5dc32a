#!/usr/bin/env python3
"""Writes the benchmark installations: signed trees that the launcher accepts
(hand-off allowed, so "Nivalet --verify-directory DIR" proves them).

    make_trees.py OUT LAUNCHER SECRET_KEY

OUT/large: about 2 GiB in about 200 files.
OUT/small: 100,000 listed files, the most a manifest may list: the two
           above and 99,998 of 1 to 16 KiB in 1,000 directories.
Each holds the launcher binary as "Nivalet", a game script, MANIFEST.json
and its minisign signature; OUT/<tree>.sha256 is the same inventory as a
sha256sum checksum list (paths relative to the tree).
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys

GAME = b"#!/bin/sh\nexit 0\n"
RELEASE = "0123456789abcdef0123456789abcdef01234567"


def write(root, relative, content, executable=False):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)
    os.chmod(path, 0o755 if executable else 0o644)
    return {"path": relative, "bytes": len(content),
            "sha256": hashlib.sha256(content).hexdigest(), "executable": executable}


def finish(root, files, secret_key, checksum_list):
    manifest = {
        "format": 2, "platform": "linux-amd64", "self_contained_dotnet": True,
        "package": "Nivalet Benchmark", "release_id": RELEASE, "source_revision": RELEASE,
        "source_worktree_dirty": False, "development": False, "launcher_handoff": 1,
        "update_protocol": 0, "launcher_sequence": 0, "entrypoint": "game",
        "launcher": "Nivalet", "files": files,
    }
    manifest_path = os.path.join(root, "MANIFEST.json")
    with open(manifest_path, "w") as out:
        json.dump(manifest, out, separators=(",", ":"))
        out.write("\n")
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", manifest_path,
                    "-x", manifest_path + ".minisig", "-t", "benchmark"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(checksum_list, "w") as out:
        for entry in files:
            out.write(f"{entry['sha256']}  {entry['path']}\n")


def base_files(root, launcher):
    with open(launcher, "rb") as source:
        return [write(root, "game", GAME, True), write(root, "Nivalet", source.read(), True)]


def large_tree(out, launcher, secret_key, rng):
    root = os.path.join(out, "large")
    files = base_files(root, launcher)
    total = 0
    for index in range(200):
        size = rng.randrange(5 << 20, 15 << 20)
        total += size
        files.append(write(root, f"data/pak{index // 20:02d}/chunk{index:03d}.bin", os.urandom(size)))
    finish(root, files, secret_key, os.path.join(out, "large.sha256"))
    print(f"large: {len(files)} files, {total / (1 << 30):.2f} GiB")


def small_tree(out, launcher, secret_key, rng):
    root = os.path.join(out, "small")
    files = base_files(root, launcher)
    pool = os.urandom(1 << 20)
    total = 0
    for index in range(100_000 - len(files)):
        size = rng.randrange(1 << 10, (16 << 10) + 1)
        start = rng.randrange(0, len(pool) - size)
        total += size
        relative = f"assets/a{index // 10_000:02d}/b{index // 100 % 100:02d}/f{index:06d}.dat"
        files.append(write(root, relative, pool[start:start + size]))
    finish(root, files, secret_key, os.path.join(out, "small.sha256"))
    print(f"small: {len(files)} files, {total / (1 << 20):.0f} MiB")


def main():
    out, launcher, secret_key = sys.argv[1:4]
    rng = random.Random(20240601)
    for name in ("large", "small"):
        shutil.rmtree(os.path.join(out, name), ignore_errors=True)
    large_tree(out, launcher, secret_key, rng)
    small_tree(out, launcher, secret_key, rng)


if __name__ == "__main__":
    main()
