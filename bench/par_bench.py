#!/usr/bin/python3
"""Wall-clock times of velocarta-unzip on every core against itself on one
thread and against 7zz and bsdtar, on archives it makes from one text corpus:

  bzip2.zip      the corpus as one bzip2 item            ours vs `7zz t` (both cores each)
  lzma8.zip      the corpus as 8 LZMA items              ours vs `7zz t -mmt1`
  <method>8.zip  8 items of stored, deflate, bzip2,      ours vs ours --threads 1
                 LZMA and PPMd data (-t and extraction)
  corpus.tar.bz2 the 8 files as a bzipped tar            ours -t vs `bsdtar -xOf`

usage: bench/par_bench.py [BUILD_DIR] [--runs N] [--mb N] [--only NAME...]

The commands of a pair take turns run by run, so both see the same load on a
shared machine; reported are the median wall times and the median of the
per-pair ratios (below 1: the first command is faster), with the median CPU
time (user + sys) of each command and the load average of the machine.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "data", "methods"))
from make_fixtures import words_text  # noqa: E402

METHODS = [("stored", "Copy"), ("deflate", "Deflate"), ("bzip2", "BZip2"), ("lzma", "LZMA"), ("ppmd", "PPMd:o=6:mem=16m")]


def timed(command, cwd):
    """Wall seconds and CPU seconds (user + sys) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(command)}")
    return elapsed, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def pair(title, first, second, runs, cwd, prepare=None):
    times = ([], [])
    cpu = ([], [])
    for _ in range(runs):
        for k, command in enumerate((first, second)):
            if prepare:
                prepare()
            elapsed, used = timed(command, cwd)
            times[k].append(elapsed)
            cpu[k].append(used)
    ratios = [a / b for a, b in zip(*times)]
    print(f"{title}   (load average {os.getloadavg()[0]:.1f})")
    for command, values, used in zip((first, second), times, cpu):
        print(f"    {statistics.median(values):7.3f} s median, {min(values):7.3f} s fastest, "
              f"{statistics.median(used):7.3f} s CPU   {' '.join(command)}")
    print(f"    wall ratio {statistics.median(ratios):.3f} (median of {runs} pairs)")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=int, default=32)
    parser.add_argument("--only", nargs="*", default=[])
    args = parser.parse_args()
    ours = os.path.abspath(os.path.join(args.build, "velocarta-unzip"))
    wanted = lambda name: not args.only or name in args.only  # noqa: E731

    with tempfile.TemporaryDirectory() as work:
        text = words_text(args.mb << 20, 7)
        part = len(text) // 8
        names = []
        for i in range(8):
            name = f"part{i}.txt"
            with open(os.path.join(work, name), "wb") as f:
                f.write(text[i * part:(i + 1) * part])
            names.append(name)
        with open(os.path.join(work, "corpus.txt"), "wb") as f:
            f.write(text)

        def make(command):
            subprocess.run(command, cwd=work, stdout=subprocess.DEVNULL, check=True)

        make(["7zz", "a", "-tzip", "-mmt1", "-mm=BZip2", "bzip2.zip", "corpus.txt"])
        for name, method in METHODS:
            make(["7zz", "a", "-tzip", "-mmt1", f"-mm={method}", f"{name}8.zip"] + names)
        make(["tar", "cf", "corpus.tar"] + names)
        make(["bzip2", "-9", "corpus.tar"])
        print(f"{args.mb} MiB of text; {args.runs} runs of each command, taking turns; "
              f"{os.cpu_count()} cores, shared with other work")

        if wanted("bzip2"):
            pair("bzip2, one item: ours vs 7zz t", [ours, "-tq", "bzip2.zip"], ["7zz", "t", "bzip2.zip"],
                 args.runs, work)
        if wanted("lzma"):
            pair("LZMA, 8 items: ours vs 7zz t -mmt1", [ours, "-tq", "lzma8.zip"],
                 ["7zz", "t", "-mmt1", "lzma8.zip"], args.runs, work)
        if wanted("items"):
            for name, _ in METHODS:
                pair(f"{name}, 8 items, -t: every core vs one thread", [ours, "-tq", f"{name}8.zip"],
                     [ours, "-tq", "--threads", "1", f"{name}8.zip"], args.runs, work)
        if wanted("extract"):
            target = os.path.join(work, "out")

            def clean():
                subprocess.run(["rm", "-rf", target], check=True)

            for name, _ in METHODS:
                pair(f"{name}, 8 items, extraction: every core vs one thread",
                     [ours, "-oq", "-d", target, f"{name}8.zip"],
                     [ours, "-oq", "--threads", "1", "-d", target, f"{name}8.zip"], args.runs, work, clean)
        if wanted("tbz"):
            pair(".tar.bz2 -t: ours vs bsdtar -xOf", [ours, "-tq", "corpus.tar.bz2"],
                 ["bsdtar", "-xOf", "corpus.tar.bz2"], args.runs, work)
            pair(".tar.bz2 -t: ours on one thread vs bsdtar -xOf", [ours, "-tq", "--threads", "1", "corpus.tar.bz2"],
                 ["bsdtar", "-xOf", "corpus.tar.bz2"], args.runs, work)


if __name__ == "__main__":
    main()
