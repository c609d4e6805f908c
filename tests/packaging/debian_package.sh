# The Debian packages CPack builds, split as Debian splits a library and as a station's machines
# need them: the soname-named library package, the -dev package, the tools package (trivex and
# the simulator, for a technician's laptop: no service, no libpq), the station service and the
# back office's command. Their metadata and dependencies, which files each one holds (together
# exactly the install tree under /usr, the libraries in the multiarch folder), and the example
# host built against them unpacked in a scratch root (dpkg -x: nothing is installed on this
# machine). The packages stay in $WORK/out for the lintian test.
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
lib_deb=$WORK/out/${library_package}_${VERSION}_${arch}.deb
dev_deb=$WORK/out/libtrivex-dev_${VERSION}_${arch}.deb
tools_deb=$WORK/out/trivex_${VERSION}_${arch}.deb
service_deb=$WORK/out/trivexd_${VERSION}_${arch}.deb
central_deb=$WORK/out/trivex-central_${VERSION}_${arch}.deb
all_debs=("$lib_deb" "$dev_deb" "$tools_deb")
[[ -n ${TRIVEX_SERVICE:-} ]] && all_debs+=("$service_deb")
[[ " $TRIVEX_PROGRAMS " == *" trivex-central "* ]] && all_debs+=("$central_deb")
[[ ${#debs[@]} -eq ${#all_debs[@]} ]] || fail "CPack made ${#debs[@]} .deb files: ${debs[*]}"
for deb in "${all_debs[@]}"; do
    [[ -f $deb ]] || fail "no package $(basename "$deb") among: $(cd "$WORK/out" && ls ./*.deb)"
done

field() { dpkg-deb -f "$1" "$2"; }
# The package names a package depends on, one a line.
depended() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'; }
requires() {
    local deb=$1 needed=$2
    depended "$deb" | grep -qxF "$needed" ||
        fail "$(basename "$deb") does not depend on $needed: '$(field "$deb" Depends)'"
}
for deb in "${all_debs[@]}"; do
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
summaries=$(for deb in "${all_debs[@]}"; do field "$deb" Description | sed -n 1p; done)
[[ $(sort -u <<<"$summaries" | wc -l) -eq ${#all_debs[@]} ]] || fail "the packages share a summary: $summaries"
# The -dev package, the tools and the service need the very library they were built with (the
# programs load it with dlopen, which no dependency scanner sees).
needs_library=("$dev_deb" "$tools_deb")
[[ -n ${TRIVEX_SERVICE:-} ]] && needs_library+=("$service_deb")
for deb in "${needs_library[@]}"; do
    field "$deb" Depends | tr ',' '\n' | sed 's/^ *//' |
        grep -qxF "$library_package (= $VERSION)" ||
        fail "$(basename "$deb") does not depend on $library_package (= $VERSION): '$(field "$deb" Depends)'"
done
requires "$tools_deb" libc6
requires "$tools_deb" libstdc++6
# A technician's laptop: trivex and the simulator pull in neither PostgreSQL's client library
# nor the service.
for unwanted in libpq5 trivexd trivex-central libsystemd0; do
    depended "$tools_deb" | grep -qxF "$unwanted" &&
        fail "the tools package depends on $unwanted: '$(field "$tools_deb" Depends)'"
done
if [[ " $TRIVEX_PROGRAMS " == *" trivex-central "* ]]; then
    requires "$central_deb" libpq5
fi

# The library is registered: a shlibs entry for packages built against it, and the loader's
# cache refreshed on installation and removal.
mkdir "$WORK/control"
dpkg-deb -e "$lib_deb" "$WORK/control"
grep -qxE "libTrivex $MAJOR $library_package \(>= $VERSION\)" "$WORK/control/shlibs" ||
    fail "shlibs is '$(cat "$WORK/control/shlibs" 2>/dev/null)'"
grep -qx "activate-noawait ldconfig" "$WORK/control/triggers" ||
    fail "the library package does not activate dpkg's ldconfig trigger: '$(cat "$WORK/control/triggers" 2>/dev/null)'"

# Each package's files.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort; }
files_of "$lib_deb" >"$WORK/lib.txt"
files_of "$dev_deb" >"$WORK/dev.txt"
files_of "$tools_deb" >"$WORK/tools.txt"
: >"$WORK/service.txt"
: >"$WORK/central.txt"
[[ -n ${TRIVEX_SERVICE:-} ]] && files_of "$service_deb" >"$WORK/service.txt"
[[ " $TRIVEX_PROGRAMS " == *" trivex-central "* ]] && files_of "$central_deb" >"$WORK/central.txt"
# Every package says its copyright and has its changelog, as policy asks.
for deb in "${all_debs[@]}"; do
    package=$(field "$deb" Package)
    files_of "$deb" >"$WORK/each.txt"
    for doc in copyright changelog.gz; do
        grep -qxF "usr/share/doc/$package/$doc" "$WORK/each.txt" ||
            fail "$package lacks usr/share/doc/$package/$doc"
    done
done
docs_of() { grep -v "^usr/share/doc/$1/" "$2" || true; }
printf 'usr/%s/libTrivex.so.%s\nusr/%s/libTrivex.so.%s\n' "$LIBDIR" "$MAJOR" "$LIBDIR" "$VERSION" |
    sort >"$WORK/lib.expected"
diff -u "$WORK/lib.expected" <(docs_of "$library_package" "$WORK/lib.txt") >&2 ||
    fail "$library_package holds other files than the library"
# trivex and the simulator with their pages and trivex's completion; nothing of the service.
tools_files='^usr/(bin/trivex$|bin/trivex-sim$|share/man/man1/trivex(-sim)?\.1\.gz$|share/bash-completion/completions/trivex$)'
docs_of trivex "$WORK/tools.txt" | grep -vqE "$tools_files" &&
    fail "the tools package holds more than trivex, trivex-sim, their pages and completion: $(docs_of trivex "$WORK/tools.txt" | grep -vE "$tools_files")"
for program in trivex trivex-sim; do
    [[ " $TRIVEX_PROGRAMS " == *" $program "* ]] || continue
    grep -qxF "usr/bin/$program" "$WORK/tools.txt" || fail "the tools package lacks $program"
done
grep -qxF usr/share/bash-completion/completions/trivex "$WORK/tools.txt" ||
    fail "the tools package lacks trivex's bash completion"
if [[ " $TRIVEX_PROGRAMS " == *" trivex-central "* ]]; then
    printf 'usr/bin/trivex-central\nusr/share/man/man1/trivex-central.1.gz\n' >"$WORK/central.expected"
    diff -u "$WORK/central.expected" <(docs_of trivex-central "$WORK/central.txt") >&2 ||
        fail "trivex-central holds other files than its program and page"
fi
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
    grep -v '^usr/share/doc/' | sort) >"$WORK/expected.txt"
sort "$WORK/lib.txt" "$WORK/dev.txt" "$WORK/tools.txt" "$WORK/service.txt" "$WORK/central.txt" |
    grep -v '^usr/share/doc/' >"$WORK/packaged.txt"
diff -u "$WORK/expected.txt" "$WORK/packaged.txt" >&2 || fail "the packages' files differ from the install tree"

# The station service: a daemon with its page in section 8, a unit that restarts it as the
# unprivileged user trivex (in dialout for the lines), the example configuration kept as a
# conffile and valid, the user made on installation, the journal left on purge.
if [[ -n ${TRIVEX_SERVICE:-} ]]; then
    service_files='^(usr/(sbin/trivexd$|share/man/man8/trivexd\.8\.gz$|share/trivex/web/)|etc/trivex/trivexd\.toml$|lib/systemd/system/trivexd\.service$)'
    docs_of trivexd "$WORK/service.txt" | grep -vqE "$service_files" &&
        fail "the trivexd package holds more than the service's files: $(docs_of trivexd "$WORK/service.txt" | grep -vE "$service_files")"
    for file in usr/sbin/trivexd usr/share/man/man8/trivexd.8.gz etc/trivex/trivexd.toml \
        lib/systemd/system/trivexd.service usr/share/trivex/web/index.html; do
        grep -qxF "$file" "$WORK/service.txt" || fail "the trivexd package lacks $file"
    done
    mkdir "$WORK/tools-control"
    dpkg-deb -e "$service_deb" "$WORK/tools-control"
    grep -qxF /etc/trivex/trivexd.toml "$WORK/tools-control/conffiles" ||
        fail "the example configuration is not a conffile: '$(cat "$WORK/tools-control/conffiles" 2>/dev/null)'"
    grep -q "adduser --system --group" "$WORK/tools-control/postinst" ||
        fail "the postinst does not make the service's system user"
    grep -q "adduser trivex dialout" "$WORK/tools-control/postinst" ||
        fail "the postinst does not put the service's user in dialout"
    grep -q "/var/lib/trivex" "$WORK/tools-control/postrm" && grep -q "rm " "$WORK/tools-control/postrm" &&
        fail "the postrm deletes the sale journal"
    requires "$service_deb" adduser
    dpkg-deb --fsys-tarfile "$service_deb" | tar -xO ./lib/systemd/system/trivexd.service >"$WORK/trivexd.service"
    for setting in "User=trivex" "SupplementaryGroups=dialout" "Restart=on-failure" \
        "NoNewPrivileges=yes" "StateDirectory=trivex" "Type=notify" "WatchdogSec=30" \
        "ExecStart=/usr/sbin/trivexd --config /etc/trivex/trivexd.toml"; do
        grep -qxF "$setting" "$WORK/trivexd.service" || fail "trivexd.service lacks $setting"
    done
    dpkg-deb --fsys-tarfile "$service_deb" | tar -xO ./etc/trivex/trivexd.toml >"$WORK/trivexd.toml"
    "$TRIVEX_BUILD_DIR/trivexd/trivexd" --check-config "$WORK/trivexd.toml" >"$WORK/check.log" 2>&1 ||
        fail "the packaged example configuration is not valid: $(cat "$WORK/check.log")"
fi

# Unpacked together in a scratch root, the packages serve a host: the example host builds
# against them, loads their driver and polls their simulator.
for deb in "${all_debs[@]}"; do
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
for deb in "${all_debs[@]}"; do
    echo "$(basename "$deb"): Depends: $(field "$deb" Depends)"
done
