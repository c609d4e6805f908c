# bash completion for trivex: commands, the program's options, and each command's options as
# its own --help lists them (so that they never drift from the program).
_trivex() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="scan status price preset-volume preset-money start stop close totals
        program-counter deliver monitor sniff sim demo"
    local globals="--help --library --trace --json --version --station --token-file"

    case $prev in
        --library | --token-file)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --station)
            COMPREPLY=($(compgen -W "http://127.0.0.1:8470" -- "$cur"))
            return
            ;;
    esac

    local command="" i
    for ((i = 1; i < cword; i++)); do
        if [[ " $commands " == *[[:space:]]"${words[i]}"[[:space:]]* ]]; then
            command=${words[i]}
            break
        fi
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$globals" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        local options
        options=$("${words[0]}" "$command" --help 2>/dev/null |
            grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,' | sort -u)
        COMPREPLY=($(compgen -W "$options $globals" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _trivex trivex
