#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for FUZZ_SECONDS, all at once, starting from its committed seed corpus.
# Prints per target the executions, the corpus size and the findings; exits 1 when any
# target found something (its crash files are listed) or failed to run.
#
#   FUZZ_SECONDS=60     seconds per target (default 60; the smoke run in `make test` uses 5)
#   FUZZ_BUILD=DIR      build directory (default build-fuzz; must be configured with clang)
#   FUZZ_TARGETS="..."  which targets (default: all)
#   JOBS=N              build parallelism (default: nproc)
#
# The corpus each target grows is kept in DIR/fuzz-out/<target>/corpus between runs; the
# committed seeds under fuzz/corpus/ are only read.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
targets=${FUZZ_TARGETS:-fuzz_answer_check fuzz_driver_session fuzz_sim_parser fuzz_serial_trace fuzz_serial_reader fuzz_http_request}

if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz/run.sh: FUZZ_SECONDS must be a whole number of seconds, 1 or more (got '$seconds')" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz/run.sh: clang++ not found; install clang and libclang-rt-14-dev (make deps)" >&2
  exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! grep -q '^CMAKE_CXX_COMPILER_ID:.*Clang\|^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  echo "fuzz/run.sh: $build is not a clang build; set FUZZ_BUILD to a clang build directory" >&2
  exit 2
fi
cmake --build "$build" --target fuzz_targets -j "$jobs" >/dev/null

out=$build/fuzz-out
declare -A pids
for target in $targets; do
  binary=$build/fuzz/$target
  if [ ! -x "$binary" ]; then
    echo "fuzz/run.sh: $binary was not built (is $build configured with clang, without TSan?)" >&2
    exit 2
  fi
  mkdir -p "$out/$target/corpus"
  rm -rf "$out/$target/findings"
  mkdir -p "$out/$target/findings"
  # -timeout: one input running over 10 s is a hang and counts as a finding.
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$target/findings/" \
    "$out/$target/corpus" "$root/fuzz/corpus/$target" >"$out/$target/log" 2>&1 &
  pids[$target]=$!
done

failed=0
printf '%-22s %14s %8s %9s  %s\n' target executions corpus findings status
for target in $targets; do
  status=0
  wait "${pids[$target]}" || status=$?
  log=$out/$target/log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "$out/$target/corpus" -type f | wc -l)
  findings=$(find "$out/$target/findings" -type f | wc -l)
  verdict=ok
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    verdict="FAILED (exit $status, log $log)"
    failed=1
  fi
  printf '%-22s %14s %8s %9s  %s\n' "$target" "${executions:-?}" "$corpus" "$findings" "$verdict"
  find "$out/$target/findings" -type f -printf '    finding: %p\n'
  if [ "$status" -ne 0 ]; then
    # grep -m stops by itself, no head closing the pipe on it; no match is no failure.
    grep -m 5 -aE 'invariant broken|ERROR: |SUMMARY: ' "$log" | sed 's/^/    /' || true
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz/run.sh: a target found a fault. Replay a finding with: $build/fuzz/<target> <finding>" >&2
fi
exit "$failed"
