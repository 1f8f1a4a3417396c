#!/usr/bin/env python3
"""Makes the archives the zip benchmarks run on, once, into OUTDIR.

  big.zip   at least 200 MB, Info-ZIP at level 6 over mixed data: C headers
            (text), shared libraries (machine code), speed-camera CSV rows
            and random bytes (already compressed data)
  many.zip  about 90,000 small items in 300 folders, most deflated, many stored
  huge.zip  one deflated item of 4.5 GiB, so its sizes need zip64
  twelve-src/  twelve files of 212 MB in all, cut from big-src's four kinds
            (three each of text, code, CSV and random bytes, in big-src's
            proportions); made after big, not zipped

Usage: make_bench_data.py OUTDIR [big] [many] [huge] [twelve]   (default: the first three)
An archive or folder that already exists is kept.
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile
import zlib

STAMP = (2025, 1, 15, 12, 0, 0)
MIB = 1 << 20


def csv_rows(rng, size):
    """Speed-camera points as the update server ships them."""
    roads = ["SS1", "SS7", "A1", "A4", "A14", "SP12", "Via Roma", "Viale Europa", "Corso Italia"]
    rows = []
    total = 0
    while total < size:
        row = "%.6f;%.6f;%d;%s;%d;%s\n" % (
            rng.uniform(36.6, 47.1), rng.uniform(6.6, 18.5), rng.choice((30, 50, 70, 90, 110, 130)),
            rng.choice(roads), rng.randrange(1, 400), rng.choice(("fisso", "mobile", "tutor", "semaforo")))
        rows.append(row)
        total += len(row)
    return "".join(rows).encode()[:size]


def collect(root, budget, min_size, pick):
    files = []
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path) or not pick(name):
                continue
            size = os.path.getsize(path)
            if size >= min_size:
                files.append((path, size))
    chosen, used = [], 0
    for path, size in files:
        if used + size > budget:
            continue
        chosen.append(path)
        used += size
    return chosen


def make_big(out):
    target = os.path.join(out, "big.zip")
    if os.path.exists(target):
        return
    src = os.path.join(out, "big-src")
    shutil.rmtree(src, ignore_errors=True)
    rng = random.Random(20250115)
    for kind, root, budget, min_size, pick in (
            ("text", "/usr/include", 130 * MIB, 1, lambda n: n.endswith((".h", ".hpp", ".def", ".inc"))),
            ("code", "/usr/lib/x86_64-linux-gnu", 260 * MIB, 64 << 10, lambda n: ".so" in n)):
        for i, path in enumerate(collect(root, budget, min_size, pick)):
            dest = os.path.join(src, kind, "%03d" % (i // 200), os.path.basename(path))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copyfile(path, dest)
    for i in range(60):
        dest = os.path.join(src, "csv", "punti_%02d.csv" % i)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(csv_rows(rng, rng.randrange(1 * MIB, 4 * MIB)))
    for i in range(30):
        dest = os.path.join(src, "media", "foto_%02d.jpg" % i)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(rng.randbytes(rng.randrange(1 * MIB, 3 * MIB)))
    subprocess.run(["zip", "-q", "-r", "-6", "-X", os.path.abspath(target) + ".part", "."], cwd=src, check=True)
    os.replace(target + ".part", target)


def make_many(out, count=90000):
    target = os.path.join(out, "many.zip")
    if os.path.exists(target):
        return
    rng = random.Random(90000)
    words = [bytes(rng.choice(b"abcdefghilmnoprstuvz") for _ in range(rng.randrange(2, 10))) for _ in range(2000)]
    with zipfile.ZipFile(target + ".part", "w") as z:
        for i in range(count):
            folder = "cartella_%03d/" % (i % 300)
            if i % 10 < 3:
                # Already compressed or tiny: stored.
                name, data, method = folder + "img_%05d.png" % i, rng.randbytes(rng.randrange(30, 1000)), zipfile.ZIP_STORED
            else:
                size = rng.randrange(50, 2000)
                text = b" ".join(rng.choice(words) for _ in range(size // 6))
                name, data, method = folder + "nota_%05d.txt" % i, text, zipfile.ZIP_DEFLATED
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = method
            info.external_attr = 0o644 << 16
            z.writestr(info, data, compress_type=method, compresslevel=6)
    os.replace(target + ".part", target)


def make_huge(out, size=4608 * MIB):
    """Mostly zeros with CSV rows every MiB: quick to make, 4.5 GiB to inflate."""
    target = os.path.join(out, "huge.zip")
    if os.path.exists(target):
        return
    rng = random.Random(4)
    rows = csv_rows(rng, 64 << 10)
    block = rows + bytes(MIB - len(rows))
    info = zipfile.ZipInfo("grande.csv", STAMP)
    info.compress_type = zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(target + ".part", "w", compresslevel=1) as z, z.open(info, "w", force_zip64=True) as f:
        for _ in range(size // MIB):
            f.write(block)
    os.replace(target + ".part", target)


def make_twelve(out, total=212 * 1000 * 1000):
    target = os.path.join(out, "twelve-src")
    if os.path.exists(target):
        return target
    src = os.path.join(out, "big-src")
    kinds = ("text", "code", "csv", "media")
    paths = {}
    for kind in kinds:
        paths[kind] = sorted(os.path.join(folder, name) for folder, _, names in os.walk(os.path.join(src, kind))
                             for name in names)
    sizes = {kind: sum(os.path.getsize(p) for p in paths[kind]) for kind in kinds}
    part = target + ".part"
    shutil.rmtree(part, ignore_errors=True)
    os.makedirs(part)
    suffix = {"text": ".h", "code": ".so", "csv": ".csv", "media": ".jpg"}
    for kind in kinds:
        # Three files of this kind's share, each its files run together.
        share = total * sizes[kind] // sum(sizes.values())
        pieces = iter(paths[kind])
        for n in range(3):
            want = share // 3 + (share % 3 if n == 2 else 0)
            with open(os.path.join(part, "%s_%d%s" % (kind, n + 1, suffix[kind])), "wb") as f:
                while want > 0:
                    with open(next(pieces), "rb") as piece:
                        data = piece.read(want)
                    f.write(data)
                    want -= len(data)
    os.replace(part, target)
    return target


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    wanted = sys.argv[2:] or ["big", "many", "huge"]
    for name in wanted:
        if name == "twelve":
            folder = make_twelve(out)
            print("twelve-src: %d bytes in %d files" % (
                sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)), len(os.listdir(folder))))
            continue
        {"big": make_big, "many": make_many, "huge": make_huge}[name](out)
        print("%s.zip: %d bytes" % (name, os.path.getsize(os.path.join(out, name + ".zip"))))


if __name__ == "__main__":
    main()
