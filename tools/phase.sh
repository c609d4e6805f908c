#!/usr/bin/env bash
# Runs one phase of `make test` and says, as it ends, how long it took: the wall time and the
# processor time (user+sys) of everything it ran, so that a slow phase shows in every CI log.
# Each finished phase is added as a line to LOG, which `tools/phase.sh --summary LOG` prints
# as a table with the total.
#
#   tools/phase.sh LOG NAME COMMAND [ARG...]    run COMMAND as the phase NAME; its exit status
#   tools/phase.sh --output FILE LOG NAME COMMAND [ARG...]
#                                               the same, its output into FILE, shown when it
#                                               ends (the end of it when it passed, all of it
#                                               when it failed): for a phase that runs beside
#                                               another one
#   tools/phase.sh --summary LOG                the phases so far, their sum, and the time
#                                               since --reset (phases that ran side by side
#                                               make it less than the sum)
#   tools/phase.sh --reset LOG                  forget the phases of an earlier run
set -uo pipefail

# The children's user and sys time in seconds, with tenths, into $cpu, from bash's `times`
# (its second line: 1m2.345s 0m0.678s). Called in this shell, never in $(...): a subshell has
# no children of its own.
cpu_seconds() {
    local file
    file=$(mktemp)
    times >"$file"
    cpu=$(awk 'NR == 2 {
        total = 0
        for (i = 1; i <= NF; i++) {
            split($i, ms, "m"); sub("s", "", ms[2]); total += ms[1] * 60 + ms[2]
        }
        printf "%.1f", total
    }' "$file")
    rm -f "$file"
}

case ${1:-} in
--summary)
    log=${2:?give the phase log}
    [[ -f $log ]] || exit 0
    awk -F'\t' -v now="$(date +%s)" '
        BEGIN { printf "%-22s %10s %14s  %s\n", "phase", "wall (s)", "user+sys (s)", "result" }
        $1 == "#start" { start = $2; next }
        { printf "%-22s %10d %14.1f  %s\n", $1, $2, $3, $4; wall += $2; cpu += $3 }
        END {
            printf "%-22s %10d %14.1f\n", "sum", wall, cpu
            if (start) printf "%-22s %10d\n", "elapsed", now - start
        }' "$log"
    exit 0
    ;;
--reset)
    log=${2:?give the phase log}
    mkdir -p "$(dirname "$log")"
    printf '#start\t%s\n' "$(date +%s)" >"$log"
    exit 0
    ;;
esac

output=""
if [[ ${1:-} == --output ]]; then
    output=${2:?give the output file}
    shift 2
fi

if [[ $# -lt 3 ]]; then
    echo "usage: $0 LOG NAME COMMAND [ARG...] | --summary LOG | --reset LOG" >&2
    exit 2
fi
log=$1
name=$2
shift 2
mkdir -p "$(dirname "$log")"
start=$SECONDS
if [[ -n $output ]]; then
    mkdir -p "$(dirname "$output")"
    echo "=== phase $name started beside another: $* (output in $output)"
    "$@" >"$output" 2>&1
    status=$?
else
    echo "=== phase $name: $*"
    "$@"
    status=$?
fi
wall=$((SECONDS - start))
cpu_seconds
if [[ -n $output ]]; then
    if [[ $status -eq 0 ]]; then
        echo "=== phase $name, the end of its output:"
        tail -n 5 "$output"
    else
        echo "=== phase $name, its output:"
        cat "$output"
    fi
fi
if [[ $status -eq 0 ]]; then
    result=passed
else
    result="FAILED (exit $status)"
fi
printf '%s\t%d\t%s\t%s\n' "$name" "$wall" "$cpu" "$result" >>"$log"
echo "=== phase $name $result in ${wall} s (processor time, user+sys: ${cpu} s)"
exit "$status"
