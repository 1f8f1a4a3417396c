#!/usr/bin/env python3
"""velocarta-unzip beside bsdtar and Info-ZIP unzip, run by run in turn:

  tgz-x   extracting a .tar.gz of one large member      (bsdtar -xf)
  tbz-t   testing the same tar as .tar.bz2               (bsdtar -xOf, all data decoded)
  tbz-x   extracting the .tar.bz2                        (bsdtar -xf)
  many-x  extracting a zip of 90,000 small items         (unzip -qq -o -d)
  many-t  peak memory testing that zip                   (unzip -tqq)

Each pair runs in alternation (ours, theirs, ours, ...) so that a machine
loaded by others slows both alike; medians of wall-clock and of CPU time
(user + system) are reported, with the ratio ours / theirs. Afterwards the
extracted trees are compared with diff -r.

    bench/one_pass_bench.py [--tool build/velocarta-unzip] [--work /tmp/velocarta-one-pass]
                            [--runs 5] [--only tgz-x,tbz-t,...]

The archives are made once in --work: the large member is 160 MiB of
base64 text and speed-camera rows (--member-mib), the small-item zip is the
one bench/make_bench_data.py makes ("many").
"""

import argparse
import base64
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def make_member(work, mib):
    path = os.path.join(work, "member", "grande.dat")
    if os.path.exists(path):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(7)
    with open(path + ".part", "wb") as out:
        for _ in range(mib):
            out.write(base64.b64encode(rng.randbytes(393216)))
            rows, size = [], 0
            while size < 524288:
                row = "%.6f;%.6f;%d;%s\n" % (rng.uniform(36, 47), rng.uniform(6, 18),
                                             rng.choice((30, 50, 70, 90, 110, 130)), rng.choice(("SS1", "A1", "Via Roma")))
                rows.append(row)
                size += len(row)
            out.write("".join(rows).encode()[:524288])
    os.replace(path + ".part", path)
    return path


def make_archives(work, mib):
    member = make_member(work, mib)
    tar = os.path.join(work, "one.tar")
    tgz, tbz = tar[:-4] + ".tgz", tar[:-4] + ".tbz"
    if not os.path.exists(tgz) or not os.path.exists(tbz):
        subprocess.run(["tar", "-cf", tar, "-C", os.path.dirname(member), os.path.basename(member)], check=True)
        subprocess.run("gzip -6 -c %s > %s.part && mv %s.part %s" % (tar, tgz, tgz, tgz), shell=True, check=True)
        subprocess.run("bzip2 -9 -c %s > %s.part && mv %s.part %s" % (tar, tbz, tbz, tbz), shell=True, check=True)
        os.remove(tar)
    subprocess.run([sys.executable, os.path.join(HERE, "make_bench_data.py"), work, "many"], check=True,
                   stdout=subprocess.DEVNULL)
    return tgz, tbz, os.path.join(work, "many.zip")


def timed(command, out_dir=None):
    """Runs command once under GNU time: (wall s, cpu s, peak KiB)."""
    if out_dir:
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
    with tempfile.NamedTemporaryFile("r") as report:
        status = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", report.name] + command,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if status != 0:
            sys.exit("failed (%d): %s" % (status, " ".join(command)))
        wall, user, system, peak = report.read().split()[-4:]
    return float(wall), float(user) + float(system), int(peak)


def paired(name, ours, theirs, runs, ours_dir=None, theirs_dir=None):
    results = {"ours": [], "theirs": []}
    for _ in range(runs):
        results["ours"].append(timed(ours, ours_dir))
        results["theirs"].append(timed(theirs, theirs_dir))
    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v), max(r[2] for r in v))
           for k, v in results.items()}
    print("%-7s ours   wall %7.2f s  cpu %7.2f s  peak %8d KiB   %s" % (name, *med["ours"], " ".join(ours)))
    print("%-7s theirs wall %7.2f s  cpu %7.2f s  peak %8d KiB   %s" % (name, *med["theirs"], " ".join(theirs)))
    print("%-7s ratio  wall %6.2fx   cpu %6.2fx   (medians of %d paired runs)" %
          (name, med["ours"][0] / med["theirs"][0], med["ours"][1] / med["theirs"][1], runs))
    sys.stdout.flush()


def same_tree(a, b):
    return subprocess.run(["diff", "-r", "-q", a, b], stdout=subprocess.DEVNULL).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "velocarta-unzip"))
    parser.add_argument("--work", default="/tmp/velocarta-one-pass")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--member-mib", type=int, default=160)
    parser.add_argument("--only", default="tgz-x,tbz-t,tbz-x,many-x,many-t")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    os.makedirs(args.work, exist_ok=True)
    tgz, tbz, many = make_archives(args.work, args.member_mib)
    ours_dir, theirs_dir = os.path.join(args.work, "ours"), os.path.join(args.work, "theirs")
    wanted = args.only.split(",")
    print("load: %s" % open("/proc/loadavg").read().strip())

    if "tgz-x" in wanted:
        paired("tgz-x", [tool, "-qo", "-d", ours_dir, tgz], ["bsdtar", "-xf", tgz, "-C", theirs_dir], args.runs,
               ours_dir, theirs_dir)
        print("tgz-x   trees identical: %s" % ("yes" if same_tree(ours_dir, theirs_dir) else "NO"))
    if "tbz-t" in wanted:
        paired("tbz-t", [tool, "-tq", tbz], ["bsdtar", "-xOf", tbz], args.runs)
    if "tbz-x" in wanted:
        paired("tbz-x", [tool, "-qo", "-d", ours_dir, tbz], ["bsdtar", "-xf", tbz, "-C", theirs_dir], args.runs,
               ours_dir, theirs_dir)
        print("tbz-x   trees identical: %s" % ("yes" if same_tree(ours_dir, theirs_dir) else "NO"))
    if "many-x" in wanted:
        paired("many-x", [tool, "-qo", "-d", ours_dir, many], ["unzip", "-qq", "-o", many, "-d", theirs_dir],
               args.runs, ours_dir, theirs_dir)
        print("many-x  trees identical: %s" % ("yes" if same_tree(ours_dir, theirs_dir) else "NO"))
    if "many-t" in wanted:
        paired("many-t", [tool, "-tq", many], ["unzip", "-tqq", many], args.runs)
    shutil.rmtree(ours_dir, ignore_errors=True)
    shutil.rmtree(theirs_dir, ignore_errors=True)
    print("load: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
