#!/usr/bin/env bash
# Runs every benchmark of a build directory and prints one table of figures, each beside its
# reference as a ratio. Builds nothing: build the tree first (Release), e.g.
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j
#   bench/run.sh build-bench
# Each program's full output (Google Benchmark's console report included) is kept in
# <build>/bench/logs/. Exits 1 when a target is missed or a benchmark fails to run, 2 when
# the build directory lacks the programs.
set -uo pipefail

if [[ $# -ne 1 || "$1" == -h || "$1" == --help ]]; then
    echo "usage: $0 BUILD_DIR   (a build of the tree with its bench/ programs)" >&2
    exit 2
fi
build="$1"
bin="$build/bench"
programs=(trivex_bench_cpu trivex_bench_pacing trivex_bench_line)
# Built only when their parts are (the back office's libpq, the station service).
for optional in trivex_bench_central trivex_bench_station trivex_bench_station_latency \
    trivex_bench_http trivex_bench_journal; do
    [[ -x "$bin/$optional" ]] && programs+=("$optional")
done
for program in "${programs[@]}"; do
    if [[ ! -x "$bin/$program" ]]; then
        echo "$0: $bin/$program is missing: build the tree in $build first" \
             "(cmake --build $build -j)" >&2
        exit 2
    fi
done

logs="$bin/logs"
mkdir -p "$logs"
rows="$logs/rows.tsv"
: >"$rows"
failed=0
# The station's latencies again with connections held by clients that do not cooperate.
runs=("${programs[@]}")
[[ -x "$bin/trivex_bench_station_latency" ]] && runs+=("trivex_bench_station_latency --attack")
# And the stops on 32 lines while 100 event clients read every event.
[[ -x "$bin/trivex_bench_station_latency" ]] &&
    runs+=("trivex_bench_station_latency --lines 32 --stop-clients 100")
for run in "${runs[@]}"; do
    read -r -a command <<<"$run"
    program="${run// /_}"
    echo "running $run (log: $logs/$program.log)" >&2
    "$bin/${command[0]}" "${command[@]:1}" >"$logs/$program.log" 2>&1
    status=$?
    grep -a '^@row' "$logs/$program.log" | cut -f2- >>"$rows"
    # 1 is a missed target (its rows say which); anything else means it could not run.
    if [[ $status -ne 0 && $status -ne 1 ]]; then
        echo "$0: $program failed (exit $status); see $logs/$program.log" >&2
        failed=1
    elif [[ $status -eq 1 ]] && ! grep -q $'\tMISSED$' <(grep -a '^@row' "$logs/$program.log"); then
        echo "$0: $program exited 1 without a missed figure; see $logs/$program.log" >&2
        failed=1
    fi
done

echo "Benchmarks of $build on $(hostname), $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| Figure | Median (or value) | Spread | Reference | Ratio | Target | Verdict |"
echo "|---|---|---|---|---|---|---|"
awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7 }' "$rows"

missed=$(grep -c $'\tMISSED$' "$rows")
if [[ $missed -gt 0 ]]; then
    echo
    echo "$missed target(s) missed: see the MISSED rows above and the logs in $logs" >&2
    exit 1
fi
exit "$failed"
