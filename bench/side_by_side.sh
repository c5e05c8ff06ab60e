#!/usr/bin/env bash
# Runs the sync benchmark against two or more builds of the service program in turn, so that the
# load of a shared machine falls on all of them alike: each repetition runs every program once,
# in the order given. Each program's results go to OUT/NAME/sync-N.json, which compare.py reads
# as medians.
#
#   bench/side_by_side.sh [-o OUT] [-r REPEATS] NAME=PROGRAM NAME=PROGRAM... [-- BENCH_SYNC_ARGS]
#     -o  output folder (default build/bench-results/side-by-side)
#     -r  repetitions (default 3)
#
#   bash bench/side_by_side.sh before=../bs2v-main/build/bench/service/BS2_VORLAN \
#       after=build/bench/service/BS2_VORLAN -- --cases 10000x10 --delay-cases ""
#   python3 bench/compare.py build/bench-results/side-by-side/before build/bench-results/side-by-side/after
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$here/build/bench-results/side-by-side"
repeats=3
while getopts "o:r:" opt; do
  case "$opt" in
    o) out="$OPTARG" ;;
    r) repeats="$OPTARG" ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
names=()
programs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    *=*) names+=("${1%%=*}"); programs+=("${1#*=}") ;;
    *) echo "side_by_side.sh: NAME=PROGRAM expected, not \"$1\"" >&2; exit 2 ;;
  esac
  shift
done
[ "${1:-}" = "--" ] && shift
if [ "${#names[@]}" -lt 2 ]; then
  echo "side_by_side.sh: give at least two NAME=PROGRAM" >&2
  exit 2
fi
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "side_by_side.sh: not a program: $p" >&2; exit 2; }
done

build="${BS2V_BENCH_BUILD_DIR:-$here/build/bench}"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target bench_sync -j 4 >/dev/null
for n in "${names[@]}"; do mkdir -p "$out/$n"; done
status=0
for r in $(seq 1 "$repeats"); do
  for i in "${!names[@]}"; do
    echo "== repetition $r of $repeats: ${names[$i]}"
    "$build/bench/bench_sync" --program "$(cd "$(dirname "${programs[$i]}")" && pwd)/$(basename "${programs[$i]}")" \
      --json "$out/${names[$i]}/sync-$r.json" "$@" || status=1
  done
done
echo "side_by_side.sh: results in $out"
exit $status
