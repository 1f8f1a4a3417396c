#!/usr/bin/env bash
# The cost of WinZip AES-256 when testing a zip, on two corpora made by
# make_bench_data.py:
#   twelve  twelve mixed files of 212 MB in all (text, code, CSV, random
#           bytes), cut from big-src: few items, the decryption dominates;
#   big     big-src itself, 6,578 files in 420 MB: one key derivation per
#           item, so the derivations dominate.
# Each corpus is zipped twice by 7-Zip with deflate at the same level, once
# encrypted; then `velocarta-unzip -tq` (threads: one per core) runs on each
# in pairs, plain and encrypted back to back with the order alternating, so
# load from others falls on both alike. Wall and CPU time (user + system of
# the child) are taken per run. Prints each pair, then per corpus the
# medians and the median of the per-pair ratios, wall and CPU. Goal: ratio
# at most 1.15.
#
# For each corpus it also prints two floors against the plain test's CPU
# time: the data's (every byte through libcrypto's HMAC-SHA1 and AES at the
# rates `openssl speed` gives here) and the key derivations' (items x CPU
# cost of one derivation, from velocarta_bench when built).
#
# Usage: bench/aes_vs_plain.sh [BUILD_DIR]   (default: build)
# Environment: BENCH_OUT (default bench/out), RUNS (default 7),
#              CORPORA (default "twelve big").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${BENCH_OUT:-$root/bench/out}
runs=${RUNS:-7}
corpora=${CORPORA:-twelve big}
tool=$build/velocarta-unzip

command -v 7zz >/dev/null || { echo "aes_vs_plain: 7zz is missing (scripts/setup installs it)" >&2; exit 1; }
[ -x "$tool" ] || { echo "aes_vs_plain: build $tool first" >&2; exit 1; }
python3 "$root/bench/make_bench_data.py" "$out" big twelve
cd "$out"
for corpus in $corpora; do
  for kind in plain aes256; do
    [ -f "$corpus-7z-$kind.zip" ] && continue
    encryption=()
    [ "$kind" = aes256 ] && encryption=(-mem=AES256 -psegreto)
    (cd "$corpus-src" && 7zz a -bso0 -bsp0 -tzip -mm=Deflate -mx=5 "${encryption[@]}" "../$corpus-7z-$kind.zip.part" . >/dev/null)
    mv "$corpus-7z-$kind.zip.part" "$corpus-7z-$kind.zip"
  done
  ls -l "$corpus-7z-plain.zip" "$corpus-7z-aes256.zip"
done

derivation_us=""
if [ -x "$build/velocarta_bench" ]; then
  derivation_us=$("$build/velocarta_bench" --benchmark_filter='KeyDerivation/kind:0$' --benchmark_repetitions=5 \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, statistics, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print("%.1f" % statistics.median(b["cpu_time"] for b in runs))')
  echo "one key derivation (AES-256, 1,000 rounds): median CPU ${derivation_us} us"
fi

# libcrypto's own rates for the data's two passes, HMAC-SHA1 and AES-256
# (the key stream is AES-ECB over counter blocks), in 64 KiB pieces as read.
rate() { openssl speed -seconds 1 -bytes 65536 -evp "$1" 2>/dev/null | awk -v a="$1" '$1 == a || $1 == toupper(a) {sub(/k$/, "", $2); print $2 * 1000}'; }
sha1_rate=$(rate sha1 || true)
aes_rate=$(rate aes-256-ecb || true)
[ -n "$sha1_rate" ] && [ -n "$aes_rate" ] &&
  echo "libcrypto here: SHA-1 $sha1_rate B/s, AES-256-ECB $aes_rate B/s (openssl speed, 64 KiB pieces)"

python3 - "$tool" "$runs" "$derivation_us" "${sha1_rate:-}" "${aes_rate:-}" $corpora <<'PY'
import os, statistics, subprocess, sys, time, zipfile
tool, runs, derivation_us, sha1_rate, aes_rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
corpora = sys.argv[6:]

def timed(command):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(command))
    return wall, usage.ru_utime + usage.ru_stime

print("threads: %d (velocarta-unzip's default, one per core)" % os.cpu_count())
for corpus in corpora:
    commands = {"plain": [tool, "-tq", corpus + "-7z-plain.zip"],
                "aes256": [tool, "-tq", "-P", "segreto", corpus + "-7z-aes256.zip"]}
    with zipfile.ZipFile(corpus + "-7z-aes256.zip") as z:
        items = sum(1 for i in z.infolist() if not i.is_dir())
    for name in commands:  # warm the page cache
        timed(commands[name])
    wall = {"plain": [], "aes256": []}
    cpu = {"plain": [], "aes256": []}
    wall_ratios, cpu_ratios = [], []
    print("%s: %d encrypted items" % (corpus, items))
    for run in range(runs):
        order = ["plain", "aes256"] if run % 2 == 0 else ["aes256", "plain"]
        pair = {name: timed(commands[name]) for name in order}
        for name in pair:
            wall[name].append(pair[name][0])
            cpu[name].append(pair[name][1])
        wall_ratios.append(pair["aes256"][0] / pair["plain"][0])
        cpu_ratios.append(pair["aes256"][1] / pair["plain"][1])
        print("  pair %d: plain %.3f s wall %.3f s CPU, aes256 %.3f s wall %.3f s CPU, ratio wall %.3f CPU %.3f"
              % (run + 1, pair["plain"][0], pair["plain"][1], pair["aes256"][0], pair["aes256"][1],
                 wall_ratios[-1], cpu_ratios[-1]))
    m = lambda values: statistics.median(values)
    print("  %s medians: plain %.3f s wall %.3f s CPU; aes256 %.3f s wall %.3f s CPU" %
          (corpus, m(wall["plain"]), m(cpu["plain"]), m(wall["aes256"]), m(cpu["aes256"])))
    print("  %s median ratio: wall %.3f, CPU %.3f (goal <= 1.15)" % (corpus, m(wall_ratios), m(cpu_ratios)))
    if sha1_rate and aes_rate:
        size = os.path.getsize(corpus + "-7z-aes256.zip")
        data = size / float(sha1_rate) + size / float(aes_rate)
        print("  %s data floor: %d bytes authenticated and decrypted at libcrypto's rates = %.3f s CPU on top of"
              " plain %.3f s CPU: CPU ratio at least %.2f" % (corpus, size, data, m(cpu["plain"]),
                                                              1 + data / m(cpu["plain"])))
    if derivation_us:
        floor = items * float(derivation_us) / 1e6
        print("  %s key derivation floor: %d derivations x %s us = %.3f s CPU (%.3f s over %d cores) on top of"
              " plain %.3f s CPU: CPU ratio at least %.2f" % (corpus, items, derivation_us, floor, floor / os.cpu_count(),
                                            os.cpu_count(), m(cpu["plain"]), 1 + floor / m(cpu["plain"])))
PY
