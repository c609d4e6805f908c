# `cmake --install` into a fresh prefix, then what a host developer relies on in it. The
# prefix is the fixture the other packaging tests build against.
source "$(dirname "$0")/common.sh"

rm -rf "$PREFIX"
run_logged "$WORK/install.log" "$TRIVEX_CMAKE" --install "$TRIVEX_BUILD_DIR" --prefix "$PREFIX"
cd "$PREFIX"

# The driver: the real file, its soname link and the development link.
[[ -f $LIBDIR/libTrivex.so.$VERSION && ! -L $LIBDIR/libTrivex.so.$VERSION ]] ||
    fail "$LIBDIR/libTrivex.so.$VERSION is missing or not a plain file"
[[ $(readlink $LIBDIR/libTrivex.so.$MAJOR) == "libTrivex.so.$VERSION" ]] ||
    fail "$LIBDIR/libTrivex.so.$MAJOR does not point at libTrivex.so.$VERSION"
[[ $(readlink $LIBDIR/libTrivex.so) == "libTrivex.so.$MAJOR" ]] ||
    fail "$LIBDIR/libTrivex.so does not point at libTrivex.so.$MAJOR"
soname=$(readelf -d "$LIBDIR/libTrivex.so.$VERSION" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname == "libTrivex.so.$MAJOR" ]] || fail "the driver's soname is '$soname'"

for library in $TRIVEX_LIBRARIES; do
    [[ -f $LIBDIR/lib$library.a ]] || fail "$LIBDIR/lib$library.a is missing"
done
for program in $TRIVEX_PROGRAMS; do
    [[ -x bin/$program ]] || fail "bin/$program is missing"
    # The page must be the program's and must be valid roff.
    page=share/man/man1/$program.1.gz
    [[ -f $page ]] || fail "$page is missing"
    # Read whole, then searched: grep -q stopping early would kill gzip with SIGPIPE.
    roff=$(gzip -dc "$page")
    grep -q "^\.TH ${program^^} 1" <<<"$roff" || fail "$page is not the page of $program"
done
for file in $LIBDIR/cmake/Trivex/TrivexConfig.cmake $LIBDIR/cmake/Trivex/TrivexConfigVersion.cmake \
    $LIBDIR/pkgconfig/trivex.pc include/trivex/trivex.h; do
    [[ -f $file ]] || fail "$file is missing"
done

# Every header an installed header includes with quotes is installed too, so that the
# headers compile outside the source tree (the libraries' headers are found from include/
# and include/trivex/).
while IFS= read -r header; do
    while IFS= read -r included; do
        [[ -f include/$included || -f include/trivex/$included ]] ||
            fail "$header includes \"$included\", which is not installed"
    done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$header")
done < <(find include -name '*.h')

# Only the headers a host includes: the host contract, the serial port's and the simulator's
# interfaces, and what those include; nothing else of the source tree (the codec, the
# protocol's constants, the simulator's console and model stay private).
entries=(trivex/trivex.h)
for library in $TRIVEX_LIBRARIES; do
    case $library in
        trivex_serial) entries+=(trivex/serial/serial_port.h trivex/serial/trace_format.h trivex/serial/line_restore.h) ;;
        trivex_simulator) entries+=(trivex/simulator/simulator.h) ;;
    esac
done
declare -A needed=()
pending=("${entries[@]}")
while [[ ${#pending[@]} -gt 0 ]]; do
    header=${pending[0]}
    pending=("${pending[@]:1}")
    [[ -n ${needed[$header]:-} ]] && continue
    [[ -f include/$header ]] || fail "include/$header, a header hosts include, is not installed"
    needed[$header]=1
    while IFS= read -r included; do
        if [[ -f include/$included ]]; then
            pending+=("$included")
        else
            pending+=("trivex/$included")
        fi
    done < <(sed -n 's/^#include "\(.*\)"/\1/p' "include/$header")
done
while IFS= read -r header; do
    [[ -n ${needed[${header#include/}]:-} ]] ||
        fail "$header is installed, but no host-facing header includes it"
done < <(find include -type f)

# Nothing installed points back into the source or build tree: the package must work once
# those are gone (the prefix itself lies in the build tree here, so it is taken out first).
while IFS= read -r file; do
    outside=$(sed "s|$PREFIX||g" "$file")
    if grep -qF "$TRIVEX_SOURCE_DIR" <<<"$outside"; then
        fail "$file refers to the source or build tree"
    fi
done < <(find $LIBDIR/cmake $LIBDIR/pkgconfig include -type f)
echo "installed tree under $PREFIX is complete"
