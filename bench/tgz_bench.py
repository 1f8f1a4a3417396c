#!/usr/bin/env python3
"""Lists and extracts a large .tgz or .tbz with velocarta-unzip, bsdtar and GNU tar.

Makes (once, then reuses) a gzipped tar of at least 200 MB holding many
files (and, for --format tbz, the same tar compressed with bzip2), then
times each tool listing it and extracting it, best of --runs, and reports
each tool's CPU time and peak memory (maximum resident set size, from GNU
time; for tar -z and -j that of tar itself, not its gzip or bzip2).

    bench/tgz_bench.py [--tool build/velocarta-unzip] [--work /tmp/velocarta-bench] [--runs 3]
                       [--format tgz|tbz]

The archive's content is base64 text of random bytes (compresses to about
three quarters) in files of 1 KB to 300 KB, plus a few of several MB.
"""

import argparse
import base64
import os
import random
import shutil
import subprocess
import sys
import tempfile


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


def make_bzipped_corpus(work, target_bytes):
    """The same tar as the .tgz corpus, compressed with bzip2."""
    archive = os.path.join(work, "corpus.tbz")
    if os.path.exists(archive):
        return archive
    gzipped = make_corpus(work, target_bytes)
    subprocess.run("gzip -dc %s | bzip2 -9 > %s.part && mv %s.part %s" % (gzipped, archive, archive, archive),
                   shell=True, check=True)
    return archive


def run(command):
    """Runs command once under GNU time; returns (seconds, cpu seconds, peak resident KiB)."""
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        status = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", report.name] + command,
                                stdout=null).returncode
        if status != 0:
            sys.exit("failed (%d): %s" % (status, " ".join(command)))
        elapsed, user, system, peak = report.read().split()[-4:]
    return float(elapsed), float(user) + float(system), int(peak)


def best(command, runs, prepare=None):
    results = []
    for _ in range(runs):
        if prepare:
            prepare()
        results.append(run(command))
    return min(r[0] for r in results), min(r[1] for r in results), max(r[2] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(os.path.dirname(__file__), "..", "build", "velocarta-unzip"))
    parser.add_argument("--work", default="/tmp/velocarta-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mb", type=int, default=280, help="uncompressed size of the corpus")
    parser.add_argument("--format", choices=["tgz", "tbz"], default="tgz")
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    if args.format == "tgz":
        archive = make_corpus(args.work, args.size_mb * 1000 * 1000)
        flag = "z"
    else:
        archive = make_bzipped_corpus(args.work, args.size_mb * 1000 * 1000)
        flag = "j"
    out = os.path.join(args.work, "out")
    count = int(subprocess.run("tar -t%sf %s | wc -l" % (flag, archive), shell=True, capture_output=True,
                               text=True).stdout)
    print("archive: %s, %.1f MB, %d entries" % (archive, os.path.getsize(archive) / 1e6, count))

    def fresh_out():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    tool = os.path.abspath(args.tool)
    cases = [
        ("list", "velocarta-unzip", [tool, "-l", archive], None),
        ("list", "bsdtar", ["bsdtar", "-t%sf" % flag, archive], None),
        ("list", "tar", ["tar", "-t%sf" % flag, archive], None),
        ("extract", "velocarta-unzip", [tool, "-q", "-o", "--restore-paths", "-d", out, archive], fresh_out),
        ("extract", "bsdtar", ["bsdtar", "-x%sf" % flag, archive, "-C", out], fresh_out),
        ("extract", "tar", ["tar", "-x%sf" % flag, archive, "-C", out], fresh_out),
    ]
    results = {}
    for task, name, command, prepare in cases:
        results[(task, name)] = best(command, args.runs, prepare)
    # Wall-clock time and CPU time (user + system); the CPU time is the
    # steadier figure on a busy machine.
    print("%-8s %-16s %8s %9s %8s %9s %9s" % ("task", "tool", "seconds", "vs bsdtar", "cpu s", "vs bsdtar",
                                               "peak MiB"))
    for task, name, _, _ in cases:
        seconds, cpu, peak = results[(task, name)]
        base = results[(task, "bsdtar")]
        print("%-8s %-16s %8.2f %8.2fx %8.2f %8.2fx %9.1f" % (task, name, seconds, seconds / base[0], cpu,
                                                               cpu / base[1], peak / 1024))

    # The extracted trees must be the same.
    ours = os.path.join(args.work, "ours")
    shutil.rmtree(ours, ignore_errors=True)
    os.makedirs(ours)
    run([tool, "-q", "--restore-paths", "-d", ours, archive])
    fresh_out()
    run(["bsdtar", "-x%sf" % flag, archive, "-C", out])
    same = subprocess.run(["diff", "-r", "-q", ours, out], stdout=subprocess.DEVNULL).returncode == 0
    print("extracted trees identical: %s" % ("yes" if same else "NO"))
    shutil.rmtree(ours, ignore_errors=True)
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
