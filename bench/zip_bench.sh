#!/usr/bin/env bash
# velocarta-unzip beside bsdtar, Info-ZIP unzip and 7-Zip on the same files,
# in one run:
#   1. testing a zip of over 200 MB (level 6, mixed data)
#   2. extracting it to disk
#   3. testing and listing a zip of 90,000 small items
#   4. peak memory while testing an item of 4.5 GiB (zip64)
#   5. the zip layer's own costs (Google Benchmark, build/velocarta_bench)
#
# Usage: bench/zip_bench.sh [BUILD_DIR]     (default: build, the optimised preset)
# Environment: BENCH_OUT (default bench/out: the archives, made once, about
# 900 MB with the extracted tree), RUNS (default 5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${BENCH_OUT:-$root/bench/out}
runs=${RUNS:-5}
tool=$build/velocarta-unzip

for needed in hyperfine bsdtar unzip 7zz /usr/bin/time python3; do
  command -v "$needed" >/dev/null || { echo "zip_bench: $needed is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "zip_bench: build $tool first (cmake --build --preset default)" >&2; exit 1; }

python3 "$root/bench/make_bench_data.py" "$out" big many huge
cd "$out"

section() { printf '\n== %s\n' "$1"; }
hf() { hyperfine --style basic --warmup 1 --runs "$runs" "$@"; }

section "1. test big.zip ($(du -m big.zip | cut -f1) MB, $(unzip -Z1 big.zip | wc -l) items)"
hf -N --export-markdown test-big.md \
  "$tool -tq big.zip" \
  "bsdtar -xOf big.zip" \
  "unzip -tqq big.zip" \
  "7zz t -mmt1 big.zip"

section "2. extract big.zip to disk"
rm -rf extract
hf --export-markdown extract-big.md --prepare "rm -rf extract && mkdir extract" \
  "$tool -oq --restore-paths -d extract big.zip" \
  "bsdtar -xf big.zip -C extract" \
  "unzip -qq -o big.zip -d extract"
rm -rf extract

section "3. test and list many.zip ($(unzip -Z1 many.zip | wc -l) items)"
hf -N --export-markdown test-many.md \
  "$tool -tq many.zip" \
  "unzip -tqq many.zip"
hf -N --export-markdown list-many.md \
  "$tool -l many.zip" \
  "unzip -l many.zip" \
  "7zz l many.zip"

section "4. peak memory testing huge.zip (one item of $(unzip -Zl huge.zip | awk 'NR==3 {print $4}') bytes)"
for command in "$tool -tq huge.zip" "unzip -tqq huge.zip" "bsdtar -xOf huge.zip"; do
  /usr/bin/time -f "%M KiB peak, %e s  $command" $command >/dev/null 2>time.txt || true
  tail -1 time.txt
done
rm -f time.txt

section "5. zip layer costs (Google Benchmark)"
if [ -x "$build/velocarta_bench" ]; then
  "$build/velocarta_bench" --benchmark_filter='Zip|ZlibInflate' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
fi
