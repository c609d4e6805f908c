# Shared by the packaging tests: strict shell, the test's own work directory, failures that
# say what went wrong. Sourced with the work directory as $1.
set -euo pipefail
# A command that stops the script without a message of its own still says which one it was.
set -E
trap 'status=$?; echo "FAIL: ${BASH_SOURCE[0]:-$0}:$LINENO: \"$BASH_COMMAND\" exited $status" >&2' ERR
WORK=${1:?give the work directory}
rm -rf "$WORK"
mkdir -p "$WORK"
PREFIX=${TRIVEX_PREFIX:?}
VERSION=${TRIVEX_VERSION:?}
MAJOR=${VERSION%%.*}
LIBDIR=${TRIVEX_LIBDIR:?}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command with its output in a log; on failure shows the log and stops.
run_logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "command failed: $*"
    fi
}
