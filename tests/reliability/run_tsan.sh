#!/usr/bin/env bash
# Builds the reliability tests with clang and ThreadSanitizer and runs them: the thread and
# bad-input tests, then a short fault soak (two lines on two threads through the serial
# port), the back-office sender's tests and the HTTP front's. Fails on any test failure and
# on any ThreadSanitizer report.
#
#   TSAN_BUILD=DIR   build directory (default build-tsan)
#   SOAK_SECONDS=N   length of the soak under TSan (default 10)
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
cmake --build "$build" --target trivex_reliability_tests trivex_soak_tests Trivex -j "$jobs" >/dev/null
# The back-office sender's thread against a real PostgreSQL server.
cmake --build "$build" --target trivex_central_tests -j "$jobs" >/dev/null
# The HTTP front: its I/O threads, its pool and the event streams' callbacks.
cmake --build "$build" --target trivexd_http_server_test -j "$jobs" >/dev/null

failed=0
run() {
  local name=$1
  shift
  local log=$build/tsan-$name.log
  local status=0
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$@" >"$log" 2>&1 || status=$?
  # grep -m stops at its own count: no reader closes a pipe on a writer (pipefail).
  echo "$name: $(grep -m 1 -E '^\[  (PASSED|FAILED)  \]' "$log" || true)"
  if grep -q 'WARNING: ThreadSanitizer' "$log"; then
    grep -m 2 -A 30 'WARNING: ThreadSanitizer' "$log" >&2 || true
    echo "run_tsan.sh: ThreadSanitizer reported a data race in $name (full log: $log)" >&2
    failed=1
  elif [ "$status" -ne 0 ]; then
    echo "run_tsan.sh: $name failed under ThreadSanitizer (exit $status, log $log)" >&2
    failed=1
  fi
}
run reliability "$build/tests/reliability/trivex_reliability_tests"
SOAK_SECONDS=${SOAK_SECONDS:-10} run soak "$build/tests/reliability/trivex_soak_tests"
run central "$build/tests/central/trivex_central_tests"
run http_server "$build/tests/trivexd/http/trivexd_http_server_test"
if [ "$failed" -eq 0 ]; then
  echo "run_tsan.sh: no ThreadSanitizer report"
fi
exit "$failed"
