#!/usr/bin/env bash
# Builds the bench preset and runs the benchmarks (never part of the test run): the sync benchmark
# (BS2_VORLAN --run-once against both simulators) and the micro-benchmarks. Prints a small table
# and writes sync.json, micro.json and table.txt to the output folder.
#
#   scripts/bench.sh [-o FOLDER] [-c CASES] [-d CASES] [-l] [-U] [-m]
#     -o  output folder (default build/bench-results/<commit>)
#     -c  sync cases, EMPLOYEESxCOMPANIES separated by commas
#         (default 1000x10,1000x500,10000x10,10000x500)
#     -d  sync cases run with 2 ms added to every BioStar 2 request (default 2000x10; "" for none)
#     -l  adds the large case, 50000x50 (its runs take minutes)
#     -U  leaves out each case's third run, with write-unchanged-users 0 (-u, which added it,
#         is still accepted)
#     -m  micro-benchmarks only
#
# Comparing a change against main:
#   git worktree add ../bs2v-main main
#   bash ../bs2v-main/scripts/bench.sh -o "$PWD/build/bench-results/main"
#   bash scripts/bench.sh -o build/bench-results/change
#   python3 bench/compare.py build/bench-results/main build/bench-results/change
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

out=""
cases="1000x10,1000x500,10000x10,10000x500"
delay_cases="2000x10"
extra=()
sync=1
while getopts "o:c:d:luUm" opt; do
  case "$opt" in
    o) out="$OPTARG" ;;
    c) cases="$OPTARG" ;;
    d) delay_cases="$OPTARG" ;;
    l) extra+=(--large) ;;
    u) ;;
    U) extra+=(--no-unchanged) ;;
    m) sync=0 ;;
    *) sed -n '2,21p' "$0" >&2; exit 2 ;;
  esac
done
if [ -z "$out" ]; then
  rev="$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo current)"
  if ! git -C "$here" diff --quiet HEAD 2>/dev/null; then rev="$rev-dirty"; fi
  out="$here/build/bench-results/$rev"
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"

cd "$here"
build="${BS2V_BENCH_BUILD_DIR:-$here/build/bench}"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target bench_all -j 4

{
  echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(git rev-parse --short HEAD 2>/dev/null || true) on $(nproc) processors"
  if [ "$sync" -eq 1 ]; then
    echo "## sync (BS2_VORLAN --run-once; ratio = wall time / bare libcurl replay of the same requests)"
    "$build/bench/bench_sync" --cases "$cases" --delay-cases "$delay_cases" ${extra[@]+"${extra[@]}"} \
      --json "$out/sync.json"
    echo
  fi
  echo "## micro"
  # Medians of three repetitions, which other work on the machine disturbs less than one run.
  "$build/bench/bench_micro" --benchmark_out="$out/micro.json" --benchmark_out_format=json \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E '^(Benchmark|-+$|BM_.*_median)' | sed 's/_median / /'
} | tee "$out/table.txt"
echo "bench.sh: results in $out"
