# The Debian packages CPack builds, split as Debian splits a library: the soname-named library
# package, the -dev package and the tools package. Their metadata and dependencies, which
# files each one holds (together exactly the install tree under /usr, the libraries in the
# multiarch folder), and the example host built against the three unpacked in a scratch root
# (dpkg -x: nothing is installed on this machine).
source "$(dirname "$0")/common.sh"

run_logged "$WORK/cpack.log" "$TRIVEX_CPACK" --config "$TRIVEX_BUILD_DIR/CPackConfig.cmake" \
    -G DEB -B "$WORK/out"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>"$WORK/dpkg-architecture.log") ||
    fail "dpkg-architecture failed: $(cat "$WORK/dpkg-architecture.log")"
[[ $LIBDIR == "lib/$multiarch" ]] || fail "libraries go to $LIBDIR, not the multiarch lib/$multiarch"

library_package=libtrivex$MAJOR
shopt -s nullglob
debs=("$WORK"/out/*.deb)
[[ ${#debs[@]} -eq 3 ]] || fail "CPack made ${#debs[@]} .deb files: ${debs[*]}"
lib_deb=$WORK/out/${library_package}_${VERSION}_${arch}.deb
dev_deb=$WORK/out/libtrivex-dev_${VERSION}_${arch}.deb
tools_deb=$WORK/out/trivex_${VERSION}_${arch}.deb
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
    [[ -f $deb ]] || fail "no package $(basename "$deb") among: $(cd "$WORK/out" && ls ./*.deb)"
done

# Each command's whole output is read into a variable before it is searched: under pipefail,
# a reader that stops early (grep -q, head) would kill the writer with SIGPIPE and fail the
# pipe on a slow machine.
field() { dpkg-deb -f "$1" "$2"; }
# The package names a package depends on, one a line.
depended() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'; }
requires() {
    local deb=$1 needed=$2 names
    names=$(depended "$deb")
    grep -qxF "$needed" <<<"$names" ||
        fail "$(basename "$deb") does not depend on $needed: '$(field "$deb" Depends)'"
}
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
    [[ $(field "$deb" Version) == "$VERSION" ]] || fail "$(basename "$deb"): Version $(field "$deb" Version)"
    [[ $(field "$deb" Architecture) == "$arch" ]] || fail "$(basename "$deb"): Architecture $(field "$deb" Architecture)"
done
[[ $(field "$lib_deb" Package) == "$library_package" ]] || fail "Package: $(field "$lib_deb" Package)"
[[ $(field "$lib_deb" Section) == libs ]] || fail "the library's Section is $(field "$lib_deb" Section)"
[[ $(field "$dev_deb" Package) == libtrivex-dev ]] || fail "Package: $(field "$dev_deb" Package)"
[[ $(field "$dev_deb" Section) == libdevel ]] || fail "the -dev Section is $(field "$dev_deb" Section)"
[[ $(field "$tools_deb" Package) == trivex ]] || fail "Package: $(field "$tools_deb" Package)"
for needed in libc6 libstdc++6 libgcc-s1; do
    requires "$lib_deb" "$needed"
done
# Each package says in its own summary line what it is.
summary_lines=()
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
    description=$(field "$deb" Description)
    summary_lines+=("${description%%$'\n'*}")
done
summaries=$(printf '%s\n' "${summary_lines[@]}")
[[ $(sort -u <<<"$summaries" | wc -l) -eq 3 ]] || fail "the packages share a summary: $summaries"
# The -dev package and the tools need the very library they were built with (the tools load
# it with dlopen, which no dependency scanner sees).
for deb in "$dev_deb" "$tools_deb"; do
    depends=$(field "$deb" Depends | tr ',' '\n' | sed 's/^ *//')
    grep -qxF "$library_package (= $VERSION)" <<<"$depends" ||
        fail "$(basename "$deb") does not depend on $library_package (= $VERSION): '$(field "$deb" Depends)'"
done
requires "$tools_deb" libc6
requires "$tools_deb" libstdc++6

# The library is registered: a shlibs entry for packages built against it, and the loader's
# cache refreshed on installation and removal.
mkdir "$WORK/control"
dpkg-deb -e "$lib_deb" "$WORK/control"
grep -qxE "libTrivex $MAJOR $library_package \(>= $VERSION\)" "$WORK/control/shlibs" ||
    fail "shlibs is '$(cat "$WORK/control/shlibs" 2>/dev/null)'"
grep -q ldconfig "$WORK/control/postinst" || fail "postinst does not run ldconfig"
grep -q ldconfig "$WORK/control/postrm" || fail "postrm does not run ldconfig"

# Each package's files.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort; }
files_of "$lib_deb" >"$WORK/lib.txt"
files_of "$dev_deb" >"$WORK/dev.txt"
files_of "$tools_deb" >"$WORK/tools.txt"
printf 'usr/%s/libTrivex.so.%s\nusr/%s/libTrivex.so.%s\n' "$LIBDIR" "$MAJOR" "$LIBDIR" "$VERSION" |
    sort >"$WORK/lib.expected"
diff -u "$WORK/lib.expected" "$WORK/lib.txt" >&2 || fail "$library_package holds other files than the library"
# Programs and their pages; the station service's unit, example configuration and dashboard.
tools_files='^(usr/(bin/|sbin/trivexd$|share/man/man[18]/|share/trivex/web/)|etc/trivex/trivexd\.toml$|lib/systemd/system/trivexd\.service$)'
grep -vqE "$tools_files" "$WORK/tools.txt" &&
    fail "the tools package holds more than programs, pages and the service's files: $(grep -vE "$tools_files" "$WORK/tools.txt")"
for program in $TRIVEX_PROGRAMS; do
    grep -qxF "usr/bin/$program" "$WORK/tools.txt" || fail "the tools package lacks $program"
done
grep -qE "^usr/(bin|share/man)/" "$WORK/dev.txt" && fail "the -dev package holds programs or pages"
grep -qxF "usr/$LIBDIR/libTrivex.so" "$WORK/dev.txt" || fail "the -dev package lacks the link libTrivex.so"
grep -qxF "usr/include/trivex/trivex.h" "$WORK/dev.txt" || fail "the -dev package lacks trivex/trivex.h"
for library in $TRIVEX_LIBRARIES; do
    grep -qxF "usr/$LIBDIR/lib$library.a" "$WORK/dev.txt" || fail "the -dev package lacks lib$library.a"
done
grep -qE "^usr/lib/[^/]*\.(so|a)" "$WORK/lib.txt" "$WORK/dev.txt" &&
    fail "a library lies in usr/lib, outside the multiarch folder"

# Together, exactly the install tree, placed under /usr.
run_logged "$WORK/install.log" "$TRIVEX_CMAKE" --install "$TRIVEX_BUILD_DIR" --prefix "$WORK/tree/usr"
# Files whose place the system fixes (/etc, /lib/systemd) lie under the prefix in a tree
# installed elsewhere than /usr, and at their own place in the package.
(cd "$WORK/tree" && find . ! -type d | sed 's|^\./||; s|^usr/etc/|etc/|; s|^usr/lib/systemd/|lib/systemd/|' |
    sort) >"$WORK/expected.txt"
sort "$WORK/lib.txt" "$WORK/dev.txt" "$WORK/tools.txt" >"$WORK/packaged.txt"
diff -u "$WORK/expected.txt" "$WORK/packaged.txt" >&2 || fail "the packages' files differ from the install tree"

# The station service: a daemon with its page in section 8, a unit that restarts it as the
# unprivileged user trivex (in dialout for the lines), the example configuration kept as a
# conffile and valid, the user made on installation, the journal left on purge.
if [[ -n ${TRIVEX_SERVICE:-} ]]; then
    for file in usr/sbin/trivexd usr/share/man/man8/trivexd.8.gz etc/trivex/trivexd.toml \
        lib/systemd/system/trivexd.service usr/share/trivex/web/index.html; do
        grep -qxF "$file" "$WORK/tools.txt" || fail "the tools package lacks $file"
    done
    mkdir "$WORK/tools-control"
    dpkg-deb -e "$tools_deb" "$WORK/tools-control"
    grep -qxF /etc/trivex/trivexd.toml "$WORK/tools-control/conffiles" ||
        fail "the example configuration is not a conffile: '$(cat "$WORK/tools-control/conffiles" 2>/dev/null)'"
    grep -q "adduser --system --group" "$WORK/tools-control/postinst" ||
        fail "the postinst does not make the service's system user"
    grep -q "adduser trivex dialout" "$WORK/tools-control/postinst" ||
        fail "the postinst does not put the service's user in dialout"
    grep -q "/var/lib/trivex" "$WORK/tools-control/postrm" && grep -q "rm " "$WORK/tools-control/postrm" &&
        fail "the postrm deletes the sale journal"
    requires "$tools_deb" adduser
    dpkg-deb --fsys-tarfile "$tools_deb" | tar -xO ./lib/systemd/system/trivexd.service >"$WORK/trivexd.service"
    for setting in "User=trivex" "SupplementaryGroups=dialout" "Restart=on-failure" \
        "NoNewPrivileges=yes" "StateDirectory=trivex" \
        "ExecStart=/usr/sbin/trivexd --config /etc/trivex/trivexd.toml"; do
        grep -qxF "$setting" "$WORK/trivexd.service" || fail "trivexd.service lacks $setting"
    done
    dpkg-deb --fsys-tarfile "$tools_deb" | tar -xO ./etc/trivex/trivexd.toml >"$WORK/trivexd.toml"
    "$TRIVEX_BUILD_DIR/trivexd/trivexd" --check-config "$WORK/trivexd.toml" >"$WORK/check.log" 2>&1 ||
        fail "the packaged example configuration is not valid: $(cat "$WORK/check.log")"
fi

# Unpacked together in a scratch root, the packages serve a host: the example host builds
# against them, loads their driver and polls their simulator.
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
    dpkg-deb -x "$deb" "$WORK/root"
done
[[ $(readlink "$WORK/root/usr/$LIBDIR/libTrivex.so.$MAJOR") == "libTrivex.so.$VERSION" ]] ||
    fail "the package's soname link is wrong"
# Its pkg-config files name /usr, not the tree CPack staged it in.
for pc in "$WORK"/root/usr/$LIBDIR/pkgconfig/*.pc; do
    grep -qx 'prefix=/usr' "$pc" || fail "$(basename "$pc") has $(grep '^prefix=' "$pc")"
done
if [[ " $TRIVEX_PROGRAMS " == *" trivex-sim "* ]]; then
    TRIVEX_PREFIX=$WORK/root/usr bash "$(dirname "$0")/host_on_simulator.sh" "$WORK/host"
fi
for deb in "$lib_deb" "$dev_deb" "$tools_deb"; do
    echo "$(basename "$deb"): Depends: $(field "$deb" Depends)"
done
