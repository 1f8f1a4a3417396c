#!/usr/bin/python3
"""Times `velocarta-unzip -t` against `7zz t -mmt1` on the same PPMd zips: an
8 MiB text compressed at order 6 with 16 MiB of model memory, and at order 8
with 1 MiB (so the model restarts many times).

usage: bench/ppmd_vs_7zz.py [BUILD_DIR] [--runs N] [--mb N] [--cpu N]

The commands take turns, pinned to one CPU, and each run's CPU time (user +
sys) is compared with the 7zz run next to it: on a shared machine the speed
drifts by more than the difference we look for, and neighbouring runs see
the same drift. Reported: fastest and median CPU time of each, and the median
and geometric mean of the per-pair ratios (below 1: ours is faster).
"""
import argparse
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "data", "methods"))
from make_fixtures import words_text  # noqa: E402

CASES = [("order 6, 16 MiB", "o=6:mem=16m"), ("order 8, 1 MiB, restart", "o=8:mem=1m")]


def cpu_time(command, cpu):
    prefix = ["taskset", "-c", str(cpu)] if shutil.which("taskset") else []
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(prefix + command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--mb", type=int, default=8)
    parser.add_argument("--cpu", type=int, default=0)
    args = parser.parse_args()
    ours = os.path.join(args.build, "velocarta-unzip")

    with tempfile.TemporaryDirectory() as work:
        corpus = os.path.join(work, "corpus.txt")
        with open(corpus, "wb") as f:
            f.write(words_text(args.mb << 20, 7))
        print(f"{args.mb} MiB of text, {args.runs} runs each, taking turns on CPU {args.cpu}")
        for title, options in CASES:
            archive = os.path.join(work, options.replace(":", "_").replace("=", "") + ".zip")
            subprocess.run(["7zz", "a", "-tzip", "-mmt1", f"-mm=PPMd:{options}", archive, corpus],
                           stdout=subprocess.DEVNULL, check=True)
            times = {"velocarta": [], "7zz": []}
            for _ in range(args.runs):
                times["velocarta"].append(cpu_time([ours, "-t", archive], args.cpu))
                times["7zz"].append(cpu_time(["7zz", "t", "-mmt1", archive], args.cpu))
            ratios = [a / b for a, b in zip(times["velocarta"], times["7zz"])]
            print(f"{title}:")
            for name, values in times.items():
                print(f"  {name:10s} fastest {min(values):.3f} s, median {statistics.median(values):.3f} s CPU")
            geomean = math.exp(sum(map(math.log, ratios)) / len(ratios))
            print(f"  velocarta / 7zz: median {statistics.median(ratios):.3f}, geometric mean {geomean:.3f}")


if __name__ == "__main__":
    main()
