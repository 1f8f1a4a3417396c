#!/usr/bin/env python3
"""Times `velocarta-unzip -t` against Info-ZIP `unzip -t` on the same
archives: shrunk, imploded (4K/8K dictionary, 2/3 trees) and reduced items of
a few MB each, and 100 MB deflated items with and without traditional
encryption: a speed-camera CSV with varied numbers (about 3:1) and a text of
few words (about 7:1).

usage: bench/legacy_vs_unzip.py [BUILD_DIR] [--runs N] [--mb N] [--only legacy|crypt]

The archives are made once into BUILD_DIR/bench-data (the legacy ones with
the test-only encoders of tests/legacy/) and reused. Each figure is the
fastest of N runs, the commands taking turns, wall clock.
"""
import argparse
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "legacy"))
import legacyzip as L  # noqa: E402

WORDS = [b"radar ", b"via ", b"km/h ", b"45.1,", b"9.2;", b"fisso ", b"mobile\n", b"SS36 ", b"autovelox ",
         b"Milano ", b"Roma ", b"A1 ", b"limite 130 ", b"tutor ", b"12.4875,", b"41.8919;"]


def text(size, seed):
    r = random.Random(seed)
    parts, n = [], 0
    while n < size:
        w = r.choice(WORDS)
        parts.append(w)
        n += len(w)
    return b"".join(parts)[:size]


def csv_rows(size, seed):
    """Speed-camera records: coordinates, road names, types and limits."""
    r = random.Random(seed)
    roads = [b"Via Roma", b"Viale Europa", b"SS36", b"A1", b"SP415", b"Corso Italia", b"Via Emilia", b"A4"]
    cities = [b"Milano", b"Roma", b"Torino", b"Bologna", b"Lecco", b"Bergamo", b"Parma", b"Napoli"]
    kinds = [b"fisso", b"mobile", b"tutor", b"semaforo"]
    parts, n = [], 0
    while n < size:
        row = b"%d;%.6f;%.6f;%s %d;%s;%s;%d;20%02d-%02d-%02d\n" % (
            r.randrange(1, 10 ** 6), r.uniform(36, 47), r.uniform(6, 19), r.choice(roads), r.randrange(1, 300),
            r.choice(cities), r.choice(kinds), r.choice((30, 50, 70, 90, 110, 130)), r.randrange(10, 25),
            r.randrange(1, 13), r.randrange(1, 29))
        parts.append(row)
        n += len(row)
    return b"".join(parts)[:size]


def make_legacy(path, method, size, **options):
    if os.path.exists(path):
        return
    data = text(size, 1)
    t = time.time()
    packed, flags = L.encode(method, data, **options)
    with open(path, "wb") as f:
        f.write(L.write_zip([L.zip_entry("data.txt", data, method, packed, flags)]))
    print(f"  made {os.path.basename(path)}: {size} -> {len(packed)} bytes in {time.time() - t:.0f} s", flush=True)


def make_deflate(directory, size, kind):
    """kind.zip and kind-crypt.zip, one item of `size` bytes each."""
    src = os.path.join(directory, kind + ".txt")
    if not os.path.exists(src):
        with open(src, "wb") as f:
            for k in range(size // (1 << 20)):
                f.write(text(1 << 20, 100 + k) if kind == "words" else csv_rows(1 << 20, 100 + k))
    for name, extra in ((kind + ".zip", []), (kind + "-crypt.zip", ["-P", "segreto"])):
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            subprocess.run(["zip", "-q", "-j"] + extra + [path, src], check=True)
            print(f"  made {name}", flush=True)


def run_once(cmd):
    t = time.perf_counter()
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    elapsed = time.perf_counter() - t
    if result.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{result.stdout.decode(errors='replace')}")
    return elapsed


def best_of(commands, runs):
    """The fastest run of each command. The commands take turns, so a load
    that comes and goes on the machine hits them alike."""
    best = [None] * len(commands)
    for _ in range(runs):
        for i, cmd in enumerate(commands):
            t = run_once(cmd)
            best[i] = t if best[i] is None else min(best[i], t)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=int, default=4, help="size of each legacy item in MiB")
    parser.add_argument("--only", choices=("legacy", "crypt"), help="run one half")
    args = parser.parse_args()
    ours = os.path.join(args.build, "velocarta-unzip")
    data = os.path.join(args.build, "bench-data")
    os.makedirs(data, exist_ok=True)
    size = args.mb << 20

    legacy = [
        ("shrunk.zip", 1, {}),
        ("imploded-4k-2.zip", 6, dict(dict8k=False, literal_tree=False)),
        ("imploded-4k-3.zip", 6, dict(dict8k=False, literal_tree=True)),
        ("imploded-8k-2.zip", 6, dict(dict8k=True, literal_tree=False)),
        ("imploded-8k-3.zip", 6, dict(dict8k=True, literal_tree=True)),
        ("reduced-1.zip", 2, {}),
        ("reduced-4.zip", 5, {}),
    ]
    print("making archives (once)", flush=True)
    if args.only != "crypt":
        for name, method, options in legacy:
            make_legacy(os.path.join(data, name), method, size, **options)
    kinds = (("csv", "CSV 100 MiB"), ("words", "words 100 MiB"))
    if args.only != "legacy":
        for kind, _ in kinds:
            make_deflate(data, 100 << 20, kind)

    print(f"\nfastest of {args.runs} runs each, taking turns, wall clock")
    print(f"{'archive':<22}{'velocarta -t':>14}{'unzip -t':>12}{'ratio':>8}")
    if args.only != "crypt":
        for name, method, _ in legacy:
            path = os.path.join(data, name)
            if 2 <= method <= 5:
                (mine,) = best_of([[ours, "-t", "-q", path]], args.runs)
                print(f"{name:<22}{mine:>12.3f} s{'(no reduce)':>14}")
                continue
            mine, theirs = best_of([[ours, "-t", "-q", path], ["unzip", "-tq", path]], args.runs)
            print(f"{name:<22}{mine:>12.3f} s{theirs:>10.3f} s{mine / theirs:>8.2f}")
    if args.only == "legacy":
        return
    for kind, title in kinds:
        plain_zip = os.path.join(data, kind + ".zip")
        crypt_zip = os.path.join(data, kind + "-crypt.zip")
        plain, crypt, uplain, ucrypt = best_of([
            [ours, "-t", "-q", plain_zip],
            [ours, "-t", "-q", "-P", "segreto", crypt_zip],
            ["unzip", "-tq", plain_zip],
            ["unzip", "-tq", "-P", "segreto", crypt_zip],
        ], args.runs)
        print(f"{title:<22}{plain:>12.3f} s{uplain:>10.3f} s{plain / uplain:>8.2f}")
        print(f"{'  same, encrypted':<22}{crypt:>12.3f} s{ucrypt:>10.3f} s{crypt / ucrypt:>8.2f}")
        packed = os.path.getsize(crypt_zip) / 1e6
        print(f"  decryption: velocarta +{crypt - plain:.3f} s ({100 * (crypt / plain - 1):.0f} %), "
              f"unzip +{ucrypt - uplain:.3f} s ({100 * (ucrypt / uplain - 1):.0f} %) for {packed:.1f} MB of cipher text")


if __name__ == "__main__":
    main()
