# The example host, built against the installed package alone, loads the installed driver
# and polls the installed simulator through the package's serial port.
source "$(dirname "$0")/common.sh"

[[ " $TRIVEX_PROGRAMS " == *" trivex-sim "* ]] || fail "this build has no trivex-sim to run against"

run_logged "$WORK/configure.log" "$TRIVEX_CMAKE" -S "$TRIVEX_SOURCE_DIR/examples/host" \
    -B "$WORK/build" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_CXX_COMPILER="$TRIVEX_CXX" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=-Werror $TRIVEX_CONSUMER_FLAGS" \
    "-DCMAKE_EXE_LINKER_FLAGS=$TRIVEX_CONSUMER_FLAGS"
run_logged "$WORK/build.log" "$TRIVEX_CMAKE" --build "$WORK/build"
host=$WORK/build/trivex-host
usage=$("$host" --help)
grep -qF "$PREFIX/$LIBDIR/libTrivex.so.$MAJOR" <<<"$usage" ||
    fail "the example does not load the installed driver by default"

# The simulator plays addresses 1 and 2; its commands come through a pipe this script holds.
mkfifo "$WORK/sim.in"
"$PREFIX/bin/trivex-sim" --quiet --addresses 1,2 <"$WORK/sim.in" >"$WORK/sim.out" 2>"$WORK/sim.err" &
sim=$!
exec 7>"$WORK/sim.in"
stop_simulator() {
    exec 7>&- || true
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
}
trap stop_simulator EXIT

# Waits (up to a minute) until the simulator has printed at least $1 lines.
wait_lines() {
    for _ in $(seq 600); do
        [[ $(wc -l <"$WORK/sim.out") -ge $1 ]] && return 0
        kill -0 "$sim" 2>/dev/null || { cat "$WORK/sim.err" >&2; fail "trivex-sim stopped"; }
        sleep 0.1
    done
    fail "trivex-sim printed $(wc -l <"$WORK/sim.out") lines, expected $1"
}
wait_lines 1
device=$(head -n 1 "$WORK/sim.out")
echo "lift 1 2" >&7
wait_lines 2

# Dispenser 1 has nozzle 2 lifted: after its polls the driver reports it calling; dispenser 2
# stays idle all along.
timeout 300 "$host" --device "$device" --address 1 --address 2 --polls 25 --interval-ms 0 \
    >"$WORK/host.out" 2>"$WORK/host.err" || {
    cat "$WORK/host.out" "$WORK/host.err" >&2
    fail "the host failed polling dispensers 1 and 2"
}
cat "$WORK/host.out"
grep -qxF "line 1: $device open" "$WORK/host.out" || fail "the host did not report the line open"
last=$(grep '^poll 25 address 1: ' "$WORK/host.out" || true)
[[ $last == "poll 25 address 1: calling, nozzle 2 (0xE2)" ]] ||
    fail "dispenser 1 with nozzle 2 lifted ends as '$last'"
[[ $(grep -c '^poll [0-9]* address 2: idle (0xC0)$' "$WORK/host.out") -eq 25 ]] ||
    fail "dispenser 2 was not reported idle on every one of its 25 polls"

# A dispenser that is not on the line: the driver's failure reaches the host as its
# exception type, with the message shown in UTF-8, and the host exits 1.
status=0
timeout 300 "$host" --device "$device" --address 3 --polls 1 >"$WORK/absent.out" 2>&1 || status=$?
[[ $status -eq 1 ]] || { cat "$WORK/absent.out" >&2; fail "polling an absent dispenser exited $status"; }
grep -qF "poll 1 address 3: no answer: Невозможно выполнить запрос состояния ТРК" "$WORK/absent.out" ||
    { cat "$WORK/absent.out" >&2; fail "the absent dispenser's failure was not reported in UTF-8"; }

# A driver path that does not exist: a message naming it, exit 1.
status=0
"$host" --device "$device" --driver "$WORK/missing/libTrivex.so.1" >"$WORK/nodriver.out" 2>&1 ||
    status=$?
[[ $status -eq 1 ]] && grep -qF "cannot load the driver $WORK/missing/libTrivex.so.1" "$WORK/nodriver.out" ||
    { cat "$WORK/nodriver.out" >&2; fail "a missing driver gave status $status"; }

# The simulator stops on its quit command.
echo quit >&7
exec 7>&-
for _ in $(seq 300); do
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$sim" 2>/dev/null && fail "trivex-sim did not stop on its quit command"
status=0
wait "$sim" || status=$?
trap - EXIT
[[ $status -eq 0 ]] || { cat "$WORK/sim.err" >&2; fail "trivex-sim exited $status"; }
