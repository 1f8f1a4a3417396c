#!/usr/bin/env bash
# The all-or-nothing apply against unpacking straight into the folder, on
# the 200 MB mixed-data zip of the zip benchmark (made once in bench/out).
#
# Usage: bench/apply_bench.sh [BUILD_DIR] [ROUNDS]   (default: build, 7)
# Environment: BENCH_OUT (default bench/out), BENCH_WORK (default: a folder
# beside BENCH_OUT, on the same disk as a real download folder would be).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${BENCH_OUT:-$root/bench/out}
work=${BENCH_WORK:-$out/apply-work}
python3 "$root/bench/make_bench_data.py" "$out" big
cmake --build "$build" --target velocarta_apply_bench
"$build/velocarta_apply_bench" "$out/big.zip" "$work" "${2:-7}"
