#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# every fuzz target for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
# Exits non-zero when a target crashes; the input that did is kept in build/fuzz/crashes/.
#
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#     -t  seconds per target (default 20; run longer by hand, e.g. -t 600)
#     -j  targets run at once (default: the number of processors, at most 2)
#     TARGET  names such as fuzz_records (default: every fuzz/fuzz_*.cpp)
#
# BS2V_FUZZ_BUILD_DIR replaces the build folder build/fuzz.
# The corpus grows in build/fuzz/corpus/<target>/ (the seeds in the repository stay as they are);
# an input worth keeping can be minimised with -minimize_crash=1 or -merge=1 and added by hand.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

seconds=20
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
while getopts "t:j:" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh)" >&2; exit 1; }
build="${BS2V_FUZZ_BUILD_DIR:-$here/build/fuzz}"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"

mkdir -p "$build/crashes" "$build/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"

run_one() {
  local t="$1"
  local work="$build/corpus/$t"
  mkdir -p "$work"
  # Inputs may grow to twice the largest seed (the JSON targets hold one nested 100,000 deep,
  # beyond the reader's depth limit), and at least to libFuzzer's usual 4 KB.
  local max_len=4096
  local largest
  largest=$(find "$here/fuzz/corpus/$t" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -1)
  if [ -n "$largest" ] && [ "$largest" -gt "$max_len" ]; then
    max_len=$((largest * 2))
  fi
  # The fuzzer writes new inputs into the first folder and only reads the seeds.
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -max_len="$max_len" \
       -artifact_prefix="$build/crashes/$t-" "$work" "$here/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1; then
    echo "fuzz.sh: $t: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$build/logs/$t.log" | grep -Eo '[0-9]+$') runs, no crash"
    return 0
  fi
  echo "fuzz.sh: $t CRASHED; log: $build/logs/$t.log" >&2
  grep -E 'ERROR|SUMMARY|property broken|runtime error|Test unit written' "$build/logs/$t.log" | head -8 >&2
  return 1
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then echo "fuzz.sh: no target $t" >&2; status=1; continue; fi
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
