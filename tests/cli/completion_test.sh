# trivex's bash completion, sourced into bash as bash-completion would: command names, the
# program's options, and each command's own options read from the built program's help.
#   completion_test.sh COMPLETION-SCRIPT TRIVEX
set -euo pipefail
source "$1"
trivex=$2
failures=0
# complete WORD... : the candidates bash would offer for the last word.
complete_words() {
    COMP_WORDS=("$trivex" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _trivex
    echo " ${COMPREPLY[*]} "
}
expect() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    if [[ $got != *" $want "* ]]; then
        echo "FAIL: 'trivex $*' does not offer $want; it offers:$got" >&2
        failures=$((failures + 1))
    fi
}
refuse() {
    local unwanted=$1
    shift
    local got
    got=$(complete_words "$@")
    if [[ $got == *" $unwanted "* ]]; then
        echo "FAIL: 'trivex $*' offers $unwanted:$got" >&2
        failures=$((failures + 1))
    fi
}
expect scan sc
expect program-counter prog
expect --station --st
expect --grade price --gr
expect --litres preset-volume --li
expect --json price --js
expect --time-scale demo --time
refuse --grade demo --gr
refuse scan price s
[[ $failures -eq 0 ]] && echo "completion offers what trivex takes"
exit $((failures > 0))
