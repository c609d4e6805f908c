#!/usr/bin/env bash
# Builds and runs the fault soak: the shipped driver through the POSIX serial port against
# SOAK_LINES noisy simulated lines, one host thread each, for at least SOAK_SECONDS and
# SOAK_EXCHANGES exchanges (whichever comes later). Prints one summary; fails on a wrong
# figure let through, a lost figure left unnoticed, a hang or any other broken expectation
# (see tests/reliability/README.md). Then the station soak (tests/trivexd/soak_test.cpp) for
# SOAK_SECONDS and SOAK_EXCHANGES too: trivexd on eight noisy lines, sales through its API.
#
#   SOAK_SECONDS=N               minimum length in seconds (default here 300)
#   SOAK_EXCHANGES=N             minimum exchanges over all lines (default 2000)
#   SOAK_LINES=N                 lines, 1 to 32 (default 8; the last one echoes)
#   SOAK_FAULT_PERMILLE=N        each answer fault's rate, per 1000 answers (default 20)
#   SOAK_DISCONNECT_PERMILLE=N   line cut off, per 1000 answers and per 1000 operations (default 2)
#   SOAK_POWER_PERMILLE=N        dispenser power cycles, per 1000 operations (default 2)
#   SOAK_SEED=N                  the fault dice (default 1; printed, to repeat a run)
#   SOAK_MARGIN_MS=N             added to every computed time bound (default 3000)
#   SOAK_MAX_SECONDS=N           stop (and fail) if the exchanges are not reached by then
#   SOAK_FAULTS=a,b,...          the answer faults to inject, by name (default all)
#   SOAK_BUILD=DIR               build directory (default build)
#   JOBS=N                       build parallelism (default: nproc)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${SOAK_BUILD:-$root/build}
jobs=${JOBS:-$(nproc)}
export SOAK_SECONDS=${SOAK_SECONDS:-300}

if ! [[ $SOAK_SECONDS =~ ^[0-9]+$ ]] || [ "$SOAK_SECONDS" -lt 1 ]; then
  echo "run_soak.sh: SOAK_SECONDS must be a whole number of seconds, 1 or more (got '$SOAK_SECONDS')" >&2
  exit 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target trivex_soak_tests trivexd_soak_tests Trivex trivexd -j "$jobs" >/dev/null
"$build/tests/reliability/trivex_soak_tests"
# Then the station: trivexd on eight noisy simulated lines, sales through its API, for as long.
exec "$build/tests/trivexd/trivexd_soak_tests"
