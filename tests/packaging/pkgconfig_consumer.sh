# The pkg-config files, used as a Makefile-based host would: every installed header compiles
# on its own with strict warnings, and a host linked with the reported flags runs.
source "$(dirname "$0")/common.sh"

export PKG_CONFIG_LIBDIR=$PREFIX/$LIBDIR/pkgconfig
export PKG_CONFIG_PATH=
modules=trivex
for library in $TRIVEX_LIBRARIES; do
    case $library in
        trivex_serial) modules="$modules trivex-serial" ;;
        trivex_simulator) modules="$modules trivex-simulator" ;;
    esac
done
for module in $modules; do
    [[ $(pkg-config --modversion "$module") == "$VERSION" ]] ||
        fail "pkg-config reports $module at '$(pkg-config --modversion "$module" 2>&1)'"
done
driver=$(pkg-config --variable=driver trivex)
[[ $driver == "$PREFIX/$LIBDIR/libTrivex.so.$MAJOR" && -e $driver ]] ||
    fail "trivex.pc names the driver '$driver'"

read -r -a warnings <<<"-Wall -Wextra -Wpedantic -Werror -Wshadow -Wold-style-cast \
    -Wnon-virtual-dtor -Wconversion -Wsign-conversion -Wdouble-promotion"
read -r -a consumer_flags <<<"${TRIVEX_CONSUMER_FLAGS}"

# The host header alone, with its own flags, in C++17 (hosts may be older than the driver).
printf '#include "trivex/trivex.h"\n' >"$WORK/host_header.cpp"
read -r -a cflags <<<"$(pkg-config --cflags trivex)"
run_logged "$WORK/host_header.log" "$TRIVEX_CXX" -std=c++17 "${warnings[@]}" "${cflags[@]}" \
    -fsyntax-only "$WORK/host_header.cpp"

# Each of the libraries' headers on its own.
read -r -a cflags <<<"$(pkg-config --cflags $modules)"
while IFS= read -r header; do
    name=${header#"$PREFIX/include/"}
    source_file=$WORK/header_$(echo "$name" | tr '/.' '__').cpp
    printf '#include "%s"\n' "$name" >"$source_file"
    run_logged "$source_file.log" "$TRIVEX_CXX" -std=c++20 "${warnings[@]}" "${cflags[@]}" \
        -fsyntax-only "$source_file"
done < <(find "$PREFIX/include/trivex" -mindepth 2 -name '*.h' | sort)

if [[ " $TRIVEX_LIBRARIES " == *" trivex_serial "* && " $TRIVEX_LIBRARIES " == *" trivex_simulator "* ]]; then
    read -r -a libs <<<"$(pkg-config --libs $modules)"
    run_logged "$WORK/consumer_build.log" "$TRIVEX_CXX" -std=c++20 "${warnings[@]}" \
        "${consumer_flags[@]}" "${cflags[@]}" "$(dirname "$0")/consumer.cpp" -o "$WORK/consumer" \
        "${libs[@]}" -ldl
    timeout 300 "$WORK/consumer" "$driver" >"$WORK/consumer.out" 2>&1 || {
        cat "$WORK/consumer.out" >&2
        fail "the pkg-config host did not poll the simulator"
    }
    grep -qxF "state 0xC0" "$WORK/consumer.out" || fail "the pkg-config host printed $(cat "$WORK/consumer.out")"
fi
echo "pkg-config modules $modules work"
