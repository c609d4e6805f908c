# The Debian package CPack builds: its metadata, its dependencies as dpkg-shlibdeps found
# them, and a file list that is exactly the install tree under /usr.
source "$(dirname "$0")/common.sh"

run_logged "$WORK/cpack.log" "$TRIVEX_CPACK" --config "$TRIVEX_BUILD_DIR/CPackConfig.cmake" \
    -G DEB -B "$WORK/out"
shopt -s nullglob
debs=("$WORK"/out/*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "CPack made ${#debs[@]} .deb files: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "trivex_${VERSION}_${arch}.deb" ]] || fail "package file named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == trivex ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$VERSION" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
depended=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for needed in libc6 libstdc++6 libgcc-s1; do
    grep -qxF "$needed" <<<"$depended" || fail "Depends lacks $needed: '$depends'"
done

# The library is registered: a shlibs entry for packages built against it, and the loader's
# cache refreshed on installation and removal.
mkdir "$WORK/control"
dpkg-deb -e "$deb" "$WORK/control"
grep -qxE "libTrivex $MAJOR trivex \(>= $VERSION\)" "$WORK/control/shlibs" ||
    fail "shlibs is '$(cat "$WORK/control/shlibs" 2>/dev/null)'"
grep -q ldconfig "$WORK/control/postinst" || fail "postinst does not run ldconfig"
grep -q ldconfig "$WORK/control/postrm" || fail "postrm does not run ldconfig"

# Exactly the install tree, placed under /usr.
run_logged "$WORK/install.log" "$TRIVEX_CMAKE" --install "$TRIVEX_BUILD_DIR" --prefix "$WORK/tree/usr"
(cd "$WORK/tree" && find . ! -type d | sort) >"$WORK/expected.txt"
dpkg-deb -x "$deb" "$WORK/root"
(cd "$WORK/root" && find . ! -type d | sort) >"$WORK/packaged.txt"
diff -u "$WORK/expected.txt" "$WORK/packaged.txt" >&2 || fail "the package's files differ from the install tree"
[[ $(readlink "$WORK/root/usr/$LIBDIR/libTrivex.so.$MAJOR") == "libTrivex.so.$VERSION" ]] ||
    fail "the package's soname link is wrong"
# Its pkg-config files name /usr, not the tree CPack staged it in.
for pc in "$WORK"/root/usr/$LIBDIR/pkgconfig/*.pc; do
    grep -qx 'prefix=/usr' "$pc" || fail "$(basename "$pc") has $(grep '^prefix=' "$pc")"
done
echo "$(basename "$deb"): Depends: $depends"
