# The Debian packages the deb test built, as Debian judges them: lintian with no error on any
# of them, and every program and library hardened (stack protector, fortified libc calls in
# the programs, full RELRO with immediate binding, position-independent code).
source "$(dirname "$0")/common.sh"

command -v lintian >/dev/null || fail "lintian is not installed: run make deps (it is in PACKAGES)"
shopt -s nullglob
debs=("${TRIVEX_DEBS:?}"/*.deb)
[[ ${#debs[@]} -ge 3 ]] || fail "no packages in $TRIVEX_DEBS: the deb test makes them"

# One run over all of them; errors fail, warnings are shown.
if ! lintian --tag-display-limit 0 --fail-on error "${debs[@]}" >"$WORK/lintian.log" 2>&1; then
    cat "$WORK/lintian.log" >&2
    fail "lintian reports errors (the E: lines above)"
fi
cat "$WORK/lintian.log"

for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$WORK/root"
done
checked=0
fortified=()
while IFS= read -r -d '' file; do
    [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    name=${file#"$WORK/root/"}
    readelf -h "$file" | grep -qE 'Type: +DYN' || fail "$name is not position-independent"
    readelf -lW "$file" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
    readelf -dW "$file" | grep -qE '\(FLAGS(_1)?\).*\bNOW\b|BIND_NOW' || fail "$name is not bound now (-z now)"
    symbols=$(readelf --dyn-syms -W "$file")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name is built without the stack protector"
    # A program calls a fortified function only where the compiler knows a buffer's size:
    # the flag is in effect when some program does (a program may have no such call).
    if grep -qE '__[a-z_]+_chk\b' <<<"$symbols"; then
        fortified+=("$name")
    fi
    checked=$((checked + 1))
done < <(find "$WORK/root" -type f -print0)
[[ $checked -ge 2 ]] || fail "only $checked ELF files found in the packages"
[[ ${#fortified[@]} -ge 1 ]] || fail "no program calls a fortified libc function: built without -D_FORTIFY_SOURCE=2"
echo "$checked programs and libraries hardened (fortified calls in: ${fortified[*]}); lintian: no errors"
