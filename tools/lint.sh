#!/usr/bin/env bash
# clang-tidy over every tracked C++ source file, with the repository's .clang-tidy, several at
# a time, printing a line per file as it is done and every finding at the end. Exits 1 when a
# file has a finding (or clang-tidy failed on it), 0 when all are clean.
#
#   tools/lint.sh BUILD CLANG_BUILD [JOBS] [FILE...]
#
# BUILD is a configured build tree whose compile_commands.json has the tree's sources;
# CLANG_BUILD a configured clang build, whose database also has the fuzz targets (only clang
# builds them). A file in neither database (a program built by a test script, the example
# host's own project) is linted with the tree's include folders and C++20. Without FILE
# arguments every tracked .cpp is linted.
#
# A clean result is kept, as ccache keeps an object, under a key of everything it depends on
# (tools/lint_key.py: the preprocessed file with every header, its flags, the checks, the
# tool's version and options): a file whose key is kept is clean without a second clang-tidy run.
# TRIVEX_LINT_CACHE is the folder (default ~/.cache/trivex/lint); TRIVEX_LINT_CACHE=off
# lints every file afresh. Results unused for 30 days are removed.
#
# Test, benchmark and fuzz files (no static analyzer) that go into one program are read
# together, up to TRIVEX_LINT_BATCH (default 8) at a time, so that the headers they share are
# parsed and walked once (tools/lint_batches.py); a batch that is not clean is linted again
# file by file, so that each finding is told against its own file. TRIVEX_LINT_BATCH=1 lints
# every file alone.
#
# TRIVEX_LINT_ANALYZER=shallow runs the static analyzer (on product code) with every checker
# but the shallow inlining limits, a quarter of its time over Beast and CLI11 code; deep
# (the default, and `make lint`) follows paths through inlined calls to the full depth.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 BUILD CLANG_BUILD [JOBS] [FILE...]" >&2
    exit 2
fi
build=$1
clang_build=$2
jobs=${3:-$(nproc)}
shift $(($# < 3 ? $# : 3))
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
for tree in "$build" "$clang_build"; do
    [[ -f $tree/compile_commands.json ]] ||
        { echo "$0: $tree/compile_commands.json is missing: configure $tree first" >&2; exit 2; }
done
if [[ $# -gt 0 ]]; then
    files=("$@")
else
    # The largest first: the long files start early and the last ones to finish are short.
    mapfile -t files < <(git ls-files -z '*.cpp' | xargs -0 ls -S)
fi

work=$(mktemp -d)
trap 'rm -rf "$work" "$root"/.lint-batch "$root"/*/.lint-batch' EXIT
# The tests' precompiled header is a file of the compiler that built it (g++'s .gch, or one
# clang build's .pch), which clang-tidy cannot read: it reads the header's text instead, from
# a copy of each database without the flags that load the precompiled form.
without_pch() {
    mkdir -p "$2"
    sed -E -e 's# -Xclang -include-pch -Xclang [^ "]*\.pch##g' \
        -e 's# (-Xclang )?-include (-Xclang )?[^ "]*/cmake_pch\.hxx##g' \
        "$1/compile_commands.json" >"$2/compile_commands.json"
}
without_pch "$build" "$work/database"
without_pch "$clang_build" "$work/clang-database"
cache=${TRIVEX_LINT_CACHE:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/trivex/lint}
if [[ $cache != off ]] && ! mkdir -p "$cache" 2>/dev/null; then
    echo "clang-tidy: cannot keep results in $cache; every file is linted (set TRIVEX_LINT_CACHE)"
    cache=off
fi
export LINT_ROOT=$root LINT_BUILD=$work/database LINT_CLANG_BUILD=$work/clang-database LINT_WORK=$work
export LINT_CACHE=$cache
export LINT_ANALYZER_MODE=${TRIVEX_LINT_ANALYZER:-deep}
case $LINT_ANALYZER_MODE in
    deep | shallow) ;;
    *) echo "$0: TRIVEX_LINT_ANALYZER is deep or shallow, not $LINT_ANALYZER_MODE" >&2; exit 2 ;;
esac
export LINT_TOTAL=${#files[@]}
echo "clang-tidy over ${#files[@]} files, $jobs at a time (static analyzer: $LINT_ANALYZER_MODE)"

# One file: its findings into $work/<n>.out, then one progress line.
lint_one() {
    local file=$1
    local out
    out=$(mktemp "$LINT_WORK/out.XXXXXX")
    local database=$LINT_BUILD
    if [[ $file == fuzz/* ]]; then
        database=$LINT_CLANG_BUILD
    fi
    local fallback=(-std=c++20 -I"$LINT_ROOT" -I"$LINT_ROOT/include" -I"$LINT_ROOT/include/trivex")
    # How clang-tidy runs, beside the file and its flags: part of the result's key.
    local options=(--quiet --extra-arg=-Wno-unknown-warning-option)
    if [[ $LINT_ANALYZER_MODE == shallow ]]; then
        options+=(--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang
            --extra-arg=mode=shallow)
    fi
    local key=""
    if [[ $LINT_CACHE != off ]]; then
        # Without a key (the preprocessor failed), clang-tidy runs and says why.
        key=$(LINT_TIDY_OPTIONS="${options[*]}" python3 "$LINT_ROOT/tools/lint_key.py" \
            "$LINT_ROOT" "$database" "$file" "${fallback[@]}" 2>/dev/null) || key=""
    fi
    if [[ -n $key && -f $LINT_CACHE/$key ]]; then
        touch "$LINT_CACHE/$key"
        echo "$file" >>"$LINT_WORK/done"
        echo "[$(wc -l <"$LINT_WORK/done")/$LINT_TOTAL] $file: clean (kept)"
        rm -f "$out"
        return
    fi
    local started=$SECONDS
    local status=0
    if grep -qF "\"$LINT_ROOT/$file\"" "$database/compile_commands.json"; then
        clang-tidy -p "$database" "${options[@]}" "$file" >"$out" 2>"$out.err" || status=$?
    else
        clang-tidy "${options[@]}" "$file" -- "${fallback[@]}" >"$out" 2>"$out.err" || status=$?
    fi
    local took=$((SECONDS - started))
    local findings
    findings=$(grep -c ': \(warning\|error\): ' "$out" || true)
    echo "$file" >>"$LINT_WORK/done"
    local done
    done=$(wc -l <"$LINT_WORK/done")
    if [[ $status -ne 0 && $findings -eq 0 ]]; then
        # clang-tidy failed without a finding: its own message says why.
        cat "$out.err" >>"$out"
        findings=1
    fi
    if [[ $findings -eq 0 ]]; then
        echo "[$done/$LINT_TOTAL] $file: clean (${took} s)"
        rm -f "$out" "$out.err"
        if [[ -n $key ]]; then
            : >"$LINT_CACHE/$key"
        fi
    else
        echo "[$done/$LINT_TOTAL] $file: $findings finding(s) (${took} s)"
        mv "$out" "$LINT_WORK/finding.$(echo "$file" | tr '/' '_')"
        rm -f "$out.err"
    fi
}
export -f lint_one

# One unit of tools/lint_batches.py: a file, or a batch of files that clang-tidy reads as one
# source (one parse of the headers they share). A batch with a finding or an error is linted
# again file by file, so that each finding is told against its own file. A batch whose files
# do not compile together (two of them define the same name) is remembered as such, and its
# files are linted alone from then on.
lint_unit() {
    local fields
    IFS=$'\t' read -r -a fields <<<"$1"
    if [[ ${fields[0]} == file ]]; then
        lint_one "${fields[1]}"
        return
    fi
    local source=${fields[1]}
    local members=("${fields[@]:3}")
    local options=(--quiet --extra-arg=-Wno-unknown-warning-option "--header-filter=${fields[2]}")
    local key="" member
    if [[ $LINT_CACHE != off ]]; then
        key=$(LINT_TIDY_OPTIONS="${options[*]}" python3 "$LINT_ROOT/tools/lint_key.py" \
            "$LINT_ROOT" "$LINT_BUILD" "$source" 2>/dev/null) || key=""
    fi
    if [[ -n $key && -f $LINT_CACHE/$key ]]; then
        touch "$LINT_CACHE/$key"
        for member in "${members[@]}"; do
            echo "$member" >>"$LINT_WORK/done"
            echo "[$(wc -l <"$LINT_WORK/done")/$LINT_TOTAL] $member: clean (kept)"
        done
        return
    fi
    if [[ -n $key && -f $LINT_CACHE/$key.alone ]]; then
        touch "$LINT_CACHE/$key.alone"
        for member in "${members[@]}"; do
            lint_one "$member"
        done
        return
    fi
    local out
    out=$(mktemp "$LINT_WORK/out.XXXXXX")
    local started=$SECONDS
    local status=0
    clang-tidy -p "$LINT_BUILD" "${options[@]}" "$source" >"$out" 2>"$out.err" || status=$?
    local took=$((SECONDS - started))
    if [[ $status -eq 0 ]] && ! grep -q ': \(warning\|error\): ' "$out"; then
        for member in "${members[@]}"; do
            echo "$member" >>"$LINT_WORK/done"
            echo "[$(wc -l <"$LINT_WORK/done")/$LINT_TOTAL] $member: clean" \
                "(${took} s for ${#members[@]} files together)"
        done
        if [[ -n $key ]]; then
            : >"$LINT_CACHE/$key"
        fi
    else
        if [[ -n $key ]] && grep -q '\[clang-diagnostic-error\]' "$out"; then
            : >"$LINT_CACHE/$key.alone"
        fi
        echo "${members[*]}: not clean together (${took} s); linting each alone"
        for member in "${members[@]}"; do
            lint_one "$member"
        done
    fi
    rm -f "$out" "$out.err"
}
export -f lint_unit

python3 tools/lint_batches.py "$root" "$work/database" "${TRIVEX_LINT_BATCH:-8}" "${files[@]}" \
    >"$work/units"
xargs -r -P "$jobs" -d '\n' -I{} bash -c 'lint_unit "$1"' _ {} <"$work/units"

if [[ $cache != off ]]; then
    find "$cache" -type f -mtime +30 -delete 2>/dev/null || true
fi

shopt -s nullglob
reports=("$work"/finding.*)
if [[ ${#reports[@]} -eq 0 ]]; then
    echo "clang-tidy: all ${#files[@]} files clean"
    exit 0
fi
echo
cat "${reports[@]}"
echo
echo "clang-tidy: findings in ${#reports[@]} of ${#files[@]} files (above); fix them, or" \
     "run tools/lint.sh $build $clang_build $jobs FILE to check one file again" >&2
exit 1
