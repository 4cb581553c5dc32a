#!/usr/bin/env python3
"""Writes a signed benchmark release of about 1 GiB, as a release ZIP archive
(for the repair benchmark) or as an installed tree (for the update benchmark).

    make_release.py zip  OUT.zip  SUMS LAUNCHER SECRET_KEY
    make_release.py tree OUT_DIR  SUMS LAUNCHER SECRET_KEY CHUNK_BYTES

The release holds "game" (a shell script) and "Nivalet" (LAUNCHER), both
executable, 6,000 small files of 1 to 64 KiB in 60 directories, 40 files of
1 to 4 MiB and 7 files of about 105 MiB. Contents are half random bytes and
half word salad, cut into runs of 8 to 64 KiB, so DEFLATE shrinks them to
about three quarters; the generator is seeded, so every run writes the same
bytes.

zip:  every entry lies under the top folder "Release/", DEFLATE level 6, no
      directory entries, MANIFEST.json and MANIFEST.json.minisig beside the
      files; manifest with "update_protocol" 0.
tree: the files at their paths under OUT_DIR with modes 0755/0644, and a
      manifest with "update_protocol" 1, "launcher_handoff" 1 and the chunk
      list of every file, cut into CHUNK_BYTES pieces.
SUMS: a sha256sum checksum list of the listed files, paths relative to the
      installation root.
Output is written under a temporary name and renamed when complete.
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

GAME = b"#!/bin/sh\nexit 0\n"
RELEASE = "89abcdef0123456789abcdef0123456789abcdef"
TOP = "Release"
SEED = 20240101


class Content:
    def __init__(self, rng):
        self.rng = rng
        words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(2, 10)))
                 for _ in range(2000)]
        text = bytearray()
        while len(text) < 8 << 20:
            text += (" ".join(rng.choices(words, k=12))
                     + " %d %d\n" % (rng.randrange(10 ** 6), rng.randrange(10 ** 9))).encode()
        self.text = bytes(text)
        self.noise = rng.randbytes(64 << 20)

    def make(self, size):
        out = bytearray()
        while len(out) < size:
            run = self.rng.randrange(8 << 10, 64 << 10)
            pool = self.noise if self.rng.random() < 0.5 else self.text
            start = self.rng.randrange(len(pool) - run)
            out += pool[start:start + run]
        del out[size:]
        return bytes(out)


def layout(rng):
    """(path, size, executable) of every generated file, in manifest order."""
    files = []
    for index in range(6000):
        files.append((f"data/small{index % 60:02d}/item{index:05d}.dat", rng.randrange(1 << 10, (64 << 10) + 1), False))
    for index in range(40):
        files.append((f"data/medium/part{index:02d}.bin", rng.randrange(1 << 20, (4 << 20) + 1), False))
    for index in range(7):
        files.append((f"data/large/pack{index}.pak", rng.randrange(100 << 20, 110 << 20), False))
    return files


def chunk_list(data, chunk_bytes):
    return [{"sha256": hashlib.sha256(data[start:start + chunk_bytes]).hexdigest(),
             "bytes": len(data[start:start + chunk_bytes])}
            for start in range(0, len(data), chunk_bytes)]


def generate(launcher, chunk_bytes, sink):
    """Feeds sink(path, data, executable) every file; returns the manifest
    records and the checksum-list lines."""
    rng = random.Random(SEED)
    content = Content(rng)
    with open(launcher, "rb") as source:
        items = [("game", GAME, True), ("Nivalet", source.read(), True)]
    records, sums = [], []

    def add(path, data, executable):
        record = {"path": path, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                  "executable": executable}
        if chunk_bytes:
            record["chunks"] = chunk_list(data, chunk_bytes)
        records.append(record)
        sums.append(f"{record['sha256']}  {path}\n")
        sink(path, data, executable)

    for path, data, executable in items:
        add(path, data, executable)
    for path, size, executable in layout(rng):
        add(path, content.make(size), executable)
    return records, sums


def manifest_text(records, incremental):
    manifest = {
        "format": 2, "platform": "linux-amd64", "self_contained_dotnet": True,
        "package": "Nivalet Benchmark", "release_id": RELEASE, "source_revision": RELEASE,
        "source_worktree_dirty": False, "development": False,
        "launcher_handoff": 1 if incremental else 0, "update_protocol": 1 if incremental else 0,
        "launcher_sequence": 0, "entrypoint": "game", "launcher": "Nivalet", "files": records,
    }
    return (json.dumps(manifest, separators=(",", ":")) + "\n").encode()


def sign(manifest, secret_key, scratch):
    path = os.path.join(scratch, "MANIFEST.json")
    with open(path, "wb") as out:
        out.write(manifest)
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-x", path + ".minisig",
                    "-t", "benchmark"], check=True, stdout=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as source:
        return source.read()


def write_zip(out, sums_path, launcher, secret_key):
    partial = out + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        def entry(path, data, executable):
            info = zipfile.ZipInfo(f"{TOP}/{path}", date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            archive.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)

        records, sums = generate(launcher, 0, entry)
        manifest = manifest_text(records, incremental=False)
        with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(out))) as scratch:
            signature = sign(manifest, secret_key, scratch)
        entry("MANIFEST.json", manifest, False)
        entry("MANIFEST.json.minisig", signature, False)
    write_sums(sums_path, sums)
    os.rename(partial, out)
    return records


def write_tree(out, sums_path, launcher, secret_key, chunk_bytes):
    partial = out + ".partial"
    shutil.rmtree(partial, ignore_errors=True)

    def put(path, data, executable):
        target = os.path.join(partial, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as file:
            file.write(data)
        os.chmod(target, 0o755 if executable else 0o644)

    records, sums = generate(launcher, chunk_bytes, put)
    manifest = manifest_text(records, incremental=True)
    with open(os.path.join(partial, "MANIFEST.json"), "wb") as file:
        file.write(manifest)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(out))) as scratch:
        signature = sign(manifest, secret_key, scratch)
    with open(os.path.join(partial, "MANIFEST.json.minisig"), "wb") as file:
        file.write(signature)
    write_sums(sums_path, sums)
    os.rename(partial, out)
    return records


def write_sums(path, sums):
    with open(path, "w") as out:
        out.writelines(sums)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "zip":
        records = write_zip(*sys.argv[2:6])
    elif len(sys.argv) == 7 and sys.argv[1] == "tree":
        records = write_tree(*sys.argv[2:6], int(sys.argv[6]))
    else:
        sys.exit(__doc__)
    total = sum(record["bytes"] for record in records)
    chunks = sum(len(record.get("chunks", [])) for record in records)
    print(f"{sys.argv[1]} {sys.argv[2]}: {len(records)} files, {total / (1 << 20):.0f} MiB"
          + (f", {chunks} chunks" if chunks else ""))


if __name__ == "__main__":
    main()
