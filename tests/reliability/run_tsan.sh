#!/usr/bin/env bash
# Builds the reliability tests with clang and ThreadSanitizer and runs them. Fails on any
# test failure and on any ThreadSanitizer report.
#
#   TSAN_BUILD=DIR   build directory (default build-tsan)
#   JOBS=N           build parallelism (default: nproc)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${TSAN_BUILD:-$root/build-tsan}
jobs=${JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null; then
  echo "run_tsan.sh: clang++ not found; install clang and libclang-rt-14-dev (make deps)" >&2
  exit 2
fi
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRIVEX_SANITIZE=thread >/dev/null
cmake --build "$build" --target trivex_reliability_tests -j "$jobs" >/dev/null

log=$build/tsan-reliability.log
status=0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$build/tests/reliability/trivex_reliability_tests" >"$log" 2>&1 || status=$?
tail -n 3 "$log"
if grep -q 'WARNING: ThreadSanitizer' "$log"; then
  grep -A 30 'WARNING: ThreadSanitizer' "$log" | head -60 >&2
  echo "run_tsan.sh: ThreadSanitizer reported a data race (full log: $log)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "run_tsan.sh: the reliability tests failed under ThreadSanitizer (exit $status, log $log)" >&2
  exit 1
fi
echo "run_tsan.sh: no ThreadSanitizer report"
