#!/usr/bin/env bash
# Builds and runs the fault soak: the shipped driver through the POSIX serial port against
# two noisy simulated lines, for SOAK_SECONDS (default 300).
#
#   SOAK_SECONDS=N               length of the soak (default 300)
#   SOAK_SEED=N                  the simulators' fault dice (default 1; printed, to repeat a run)
#   SOAK_FAULT_PERMILLE=N        each answer fault's rate, per 1000 answers (default 20)
#   SOAK_DISCONNECT_PERMILLE=N   the rate of cutting a line off, per 1000 answers (default 2)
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
cmake --build "$build" --target trivex_soak_tests Trivex -j "$jobs" >/dev/null
exec "$build/tests/reliability/trivex_soak_tests"
