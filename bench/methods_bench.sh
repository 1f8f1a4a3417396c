#!/usr/bin/env bash
# Side by side on the same archives: our bzip2, LZMA and PPMd decoders (Google
# Benchmark, CRC-32 included) against unzip -t, bsdtar -xOf and 7zz t -mmt1.
# Usage: bench/methods_bench.sh [corpus MiB, default 32]; needs build/.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-32}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

/usr/bin/python3 - "$dir" "$size_mib" <<'PY'
import sys
sys.path.insert(0, 'tests/data/methods')
from make_fixtures import words_text
open(sys.argv[1] + '/corpus.txt', 'wb').write(words_text(int(sys.argv[2]) << 20, 7))
PY
(cd "$dir" && zip -q -Z bzip2 bzip2_infozip.zip corpus.txt && 7zz a -tzip -mmt1 -mm=LZMA lzma_eos.zip corpus.txt >/dev/null &&
    7zz a -tzip -mmt1 -mm=PPMd:o=6:mem=16m ppmd_o6_16m.zip corpus.txt >/dev/null &&
    7zz a -tzip -mmt1 -mm=PPMd:o=8:mem=1m ppmd_o8_1m_restart.zip corpus.txt >/dev/null)

# Best of three runs: CPU seconds (user + sys) and wall seconds. The machine
# is shared, so CPU time is the fairer figure.
best_of_3() {
    local best_cpu="" best_wall="" TIMEFORMAT='%U %S %R'
    for _ in 1 2 3; do
        local t
        t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
        read -r user sys wall <<<"$t"
        best_cpu=$(awk -v a="$user" -v b="$sys" -v c="$best_cpu" 'BEGIN { t = a + b; if (c == "" || t < c) print t; else print c }')
        best_wall=$(awk -v a="$wall" -v c="$best_wall" 'BEGIN { if (c == "" || a < c) print a; else print c }')
    done
    echo "cpu ${best_cpu} s, wall ${best_wall} s"
}

echo "corpus: $size_mib MiB of text"
VELOCARTA_METHODS_BENCH="$dir" build/velocarta_bench --benchmark_filter=Methods --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "mean|min" || true
echo "unzip -t (bzip2):          $(best_of_3 unzip -t "$dir/bzip2_infozip.zip")"
echo "7zz t -mmt1 (bzip2):       $(best_of_3 7zz t -mmt1 "$dir/bzip2_infozip.zip")"
echo "bsdtar -xOf (LZMA):        $(best_of_3 bsdtar -xOf "$dir/lzma_eos.zip")"
echo "7zz t -mmt1 (LZMA):        $(best_of_3 7zz t -mmt1 "$dir/lzma_eos.zip")"
echo "7zz t -mmt1 (PPMd o6 16m): $(best_of_3 7zz t -mmt1 "$dir/ppmd_o6_16m.zip")"
echo "7zz t -mmt1 (PPMd o8 1m):  $(best_of_3 7zz t -mmt1 "$dir/ppmd_o8_1m_restart.zip")"
