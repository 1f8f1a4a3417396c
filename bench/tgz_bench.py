#!/usr/bin/env python3
"""Lists and extracts a large .tgz with velocarta-unzip, bsdtar and GNU tar.

Makes (once, then reuses) a gzipped tar of at least 200 MB holding many
files, then times each tool listing it and extracting it, best of --runs,
and reports each tool's peak memory (maximum resident set size).

    bench/tgz_bench.py [--tool build/velocarta-unzip] [--work /tmp/velocarta-bench] [--runs 3]

The archive's content is base64 text of random bytes (compresses to about
three quarters) in files of 1 KB to 300 KB, plus a few of several MB.
"""

import argparse
import base64
import os
import random
import resource
import shutil
import subprocess
import sys
import time


def make_corpus(work, target_bytes):
    archive = os.path.join(work, "corpus.tgz")
    if os.path.exists(archive):
        return archive
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    rng = random.Random(2024)
    total = 0
    index = 0
    while total < target_bytes:
        folder = os.path.join(src, "d%03d" % (index // 200), "s%02d" % (index % 7))
        os.makedirs(folder, exist_ok=True)
        pick = rng.random()
        if pick < 0.9:
            size = rng.randint(1000, 20000)
        elif pick < 0.995:
            size = rng.randint(20000, 300000)
        else:
            size = rng.randint(2, 6) << 20
        raw = rng.randbytes(size * 3 // 4 + 3)
        data = base64.b64encode(raw)[:size]
        with open(os.path.join(folder, "file%05d.txt" % index), "wb") as out:
            out.write(data)
        total += size
        index += 1
    print("corpus: %d files, %.1f MB" % (index, total / 1e6), file=sys.stderr)
    subprocess.run(["tar", "-czf", archive, "-C", src, "."], check=True)
    shutil.rmtree(src)
    return archive


def run(command, cwd=None):
    """Runs command once; returns (seconds, peak resident KiB)."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(command, cwd=cwd, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit("failed (%d): %s" % (status, " ".join(command)))
    return seconds, usage.ru_maxrss


def best(command, runs, prepare=None):
    results = []
    for _ in range(runs):
        if prepare:
            prepare()
        results.append(run(command))
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(os.path.dirname(__file__), "..", "build", "velocarta-unzip"))
    parser.add_argument("--work", default="/tmp/velocarta-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mb", type=int, default=280, help="uncompressed size of the corpus")
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    archive = make_corpus(args.work, args.size_mb * 1000 * 1000)
    out = os.path.join(args.work, "out")
    count = int(subprocess.run("tar -tzf %s | wc -l" % archive, shell=True, capture_output=True, text=True).stdout)
    print("archive: %s, %.1f MB, %d entries" % (archive, os.path.getsize(archive) / 1e6, count))

    def fresh_out():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    tool = os.path.abspath(args.tool)
    cases = [
        ("list", "velocarta-unzip", [tool, "-l", archive], None),
        ("list", "bsdtar", ["bsdtar", "-tzf", archive], None),
        ("list", "tar", ["tar", "-tzf", archive], None),
        ("extract", "velocarta-unzip", [tool, "-q", "-o", "--restore-paths", "-d", out, archive], fresh_out),
        ("extract", "bsdtar", ["bsdtar", "-xzf", archive, "-C", out], fresh_out),
        ("extract", "tar", ["tar", "-xzf", archive, "-C", out], fresh_out),
    ]
    results = {}
    for task, name, command, prepare in cases:
        results[(task, name)] = best(command, args.runs, prepare)
    print("%-8s %-16s %9s %10s %10s" % ("task", "tool", "seconds", "peak MiB", "vs bsdtar"))
    for task, name, _, _ in cases:
        seconds, peak = results[(task, name)]
        print("%-8s %-16s %9.2f %10.1f %9.2fx" % (task, name, seconds, peak / 1024,
                                                   seconds / results[(task, "bsdtar")][0]))

    # The extracted trees must be the same.
    ours = os.path.join(args.work, "ours")
    shutil.rmtree(ours, ignore_errors=True)
    os.makedirs(ours)
    run([tool, "-q", "--restore-paths", "-d", ours, archive])
    fresh_out()
    run(["bsdtar", "-xzf", archive, "-C", out])
    same = subprocess.run(["diff", "-r", "-q", ours, out], stdout=subprocess.DEVNULL).returncode == 0
    print("extracted trees identical: %s" % ("yes" if same else "NO"))
    shutil.rmtree(ours, ignore_errors=True)
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
