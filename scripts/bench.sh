#!/usr/bin/env bash
# Builds the bench preset and runs the benchmarks (never part of the test run): the sync benchmark
# (BS2_VORLAN --run-once against both simulators) and the micro-benchmarks. Prints a small table
# and writes sync.json, micro.json and table.txt to the output folder.
#
#   scripts/bench.sh [-o FOLDER] [-c CASES] [-d CASES] [-l] [-L] [-g] [-G] [-U] [-m] [-p PROGRAM]
#                    [-s SWITCHES]
#     -o  output folder (default build/bench-results/<commit>)
#     -c  sync cases against a simulator that answers at once, EMPLOYEESxCOMPANIES separated by
#         commas (default 1000x10,1000x500,10000x10,10000x500)
#     -d  sync cases with a delay added to every BioStar 2 request, EMPLOYEESxCOMPANIES@MS
#         (default 2000x10@2,10000x10@20: a quick server, and one on a real network; "" for none)
#     -l  adds the large case, 50000x50 (its runs take a minute or more)
#     -L  adds the huge case, 200000x50 (the most a list may hold; several minutes)
#     -g  runs every case also against a server without the users list and the bulk update (one
#         older than 2.9.6)
#     -G  counts the client's instructions under callgrind instead of timing it (sync.json then
#         holds instructions per employee; wall times and memory mean nothing there)
#     -U  leaves out each case's third run, with write-unchanged-users 0 (-u, which added it,
#         is still accepted)
#     -m  micro-benchmarks only
#     -p  the service program to drive (default: the one this tree builds), e.g. another tree's
#     -s  the BioStar 2 simulator's switches, NAME=VALUE separated by commas (a server variant;
#         group-rows-parent=on for a build that reads the groups' parents from the search alone)
#
# Comparing a change against main:
#   git worktree add ../bs2v-main main
#   bash ../bs2v-main/scripts/bench.sh -o "$PWD/build/bench-results/main"
#   bash scripts/bench.sh -o build/bench-results/change
#   python3 bench/compare.py build/bench-results/main build/bench-results/change
# Or with one benchmark program driving both builds in turn: bench/side_by_side.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

out=""
cases="1000x10,1000x500,10000x10,10000x500"
delay_cases="2000x10@2,10000x10@20"
program=""
extra=()
sync=1
while getopts "o:c:d:lLgGuUmp:s:" opt; do
  case "$opt" in
    o) out="$OPTARG" ;;
    c) cases="$OPTARG" ;;
    d) delay_cases="$OPTARG" ;;
    l) extra+=(--large) ;;
    L) extra+=(--huge) ;;
    g) extra+=(--both-servers) ;;
    G) extra+=(--callgrind) ;;
    u) ;;
    U) extra+=(--no-unchanged) ;;
    m) sync=0 ;;
    p) program="$OPTARG" ;;
    s) extra+=(--switches "$OPTARG") ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
done
if [ -z "$out" ]; then
  rev="$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo current)"
  if ! git -C "$here" diff --quiet HEAD 2>/dev/null; then rev="$rev-dirty"; fi
  out="$here/build/bench-results/$rev"
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
if [ -n "$program" ]; then
  program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"
  extra+=(--program "$program")
fi

cd "$here"
build="${BS2V_BENCH_BUILD_DIR:-$here/build/bench}"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target bench_all -j 4

{
  echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(git rev-parse --short HEAD 2>/dev/null || true) on $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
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
