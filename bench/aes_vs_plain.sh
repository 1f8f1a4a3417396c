#!/usr/bin/env bash
# The cost of WinZip AES-256 when testing a zip: the bench corpus (big-src,
# as make_bench_data.py builds it, about 420 MB) zipped twice by 7-Zip with
# deflate at the same level, once encrypted, then `velocarta-unzip -tq` on
# each in paired runs, plain and encrypted back to back with the order
# alternating, so load from others falls on both alike. Prints each pair,
# the median of the ratios and the best times. Goal: ratio at most 1.15.
#
# Usage: bench/aes_vs_plain.sh [BUILD_DIR]   (default: build)
# Environment: BENCH_OUT (default bench/out), RUNS (default 7).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${BENCH_OUT:-$root/bench/out}
runs=${RUNS:-7}
tool=$build/velocarta-unzip

command -v 7zz >/dev/null || { echo "aes_vs_plain: 7zz is missing (scripts/setup installs it)" >&2; exit 1; }
[ -x "$tool" ] || { echo "aes_vs_plain: build $tool first" >&2; exit 1; }
python3 "$root/bench/make_bench_data.py" "$out" big
cd "$out"
for kind in plain aes256; do
  [ -f "big-7z-$kind.zip" ] && continue
  encryption=()
  [ "$kind" = aes256 ] && encryption=(-mem=AES256 -psegreto)
  (cd big-src && 7zz a -bso0 -bsp0 -tzip -mm=Deflate -mx=5 "${encryption[@]}" "../big-7z-$kind.zip.part" . >/dev/null)
  mv "big-7z-$kind.zip.part" "big-7z-$kind.zip"
done
ls -l big-7z-plain.zip big-7z-aes256.zip

python3 - "$tool" "$runs" <<'PY'
import statistics, subprocess, sys, time
tool, runs = sys.argv[1], int(sys.argv[2])
commands = {"plain": [tool, "-tq", "big-7z-plain.zip"],
            "aes256": [tool, "-tq", "-P", "segreto", "big-7z-aes256.zip"]}
def timed(name):
    start = time.perf_counter()
    subprocess.run(commands[name], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start
for name in commands:  # warm the page cache
    timed(name)
ratios, best = [], {"plain": 1e9, "aes256": 1e9}
for run in range(runs):
    order = ["plain", "aes256"] if run % 2 == 0 else ["aes256", "plain"]
    times = {name: timed(name) for name in order}
    for name in times:
        best[name] = min(best[name], times[name])
    ratios.append(times["aes256"] / times["plain"])
    print("pair %d: plain %.3f s, aes256 %.3f s, ratio %.3f" % (run + 1, times["plain"], times["aes256"], ratios[-1]))
print("median ratio %.3f (goal <= 1.15); best plain %.3f s, best aes256 %.3f s, best ratio %.3f"
      % (statistics.median(ratios), best["plain"], best["aes256"], best["aes256"] / best["plain"]))
PY
