# bash completion of tweakctl, flashctl and boardctl.
#
# Subcommands and options come from the tools' own --help, so the completion
# follows the tools; the item names of tweakctl come from `tweakctl list
# --json` on the board the command line names (--board), or the default board,
# and the option texts of `tweakctl set ITEM` from `tweakctl describe ITEM
# --json`; boardctl's profiles, faults and sensors from `boardctl profiles`,
# the fault catalogue of `boardctl fault --help` and `boardctl sensor list`.

# Prints the entries of one section ("Subcommands:", "Options:",
# "Positionals:") of a --help text on stdin: the first word of each entry, and
# for options "1" after the name when the option takes a value.
_tweaklink_section() {
    local section=$1 line name rest
    local on=0
    while IFS= read -r line; do
        if [[ $line =~ ^[A-Z][A-Za-z\ ]*:$ ]]; then
            [[ $line == "$section" ]] && on=1 || on=0
            continue
        fi
        ((on)) || continue
        [[ $line =~ ^\ \ ([^ ]+)(\ ([^ ]+))? ]] || continue
        name=${BASH_REMATCH[1]} rest=${BASH_REMATCH[3]}
        if [[ $section == Options: ]]; then
            # "-h,--help": every spelling; an upper-case word after the name
            # (TEXT, INT, ...) means the option takes a value.
            local taken=0
            [[ $rest =~ ^[A-Z][A-Z:_]*$ ]] && taken=1
            local IFS=,
            local n
            for n in $name; do printf '%s %s\n' "$n" "$taken"; done
        else
            printf '%s\n' "$name"
        fi
    done
}

# The item ids and names of tweakctl's board, one a line (ids first).
_tweaklink_items() {
    local -a cmd=("$1")
    [[ -n $2 ]] && cmd+=(--board "$2")
    local json
    json=$("${cmd[@]}" list --json 2>/dev/null) || return 0
    if command -v python3 >/dev/null 2>&1; then
        python3 -c '
import json, sys
items = json.loads(sys.stdin.read())
for it in items:
    print(it["id"])
for it in items:
    if it.get("name"):
        print(it["name"])
' <<<"$json" 2>/dev/null
    else
        sed -n 's/^ *"id": "\(0x[0-9A-Fa-f]*\)".*/\1/p' <<<"$json"
        sed -n 's/^ *"name": "\(.*\)",\{0,1\}$/\1/p' <<<"$json" | sed 's/\\"/"/g'
    fi
}

# A word of the command line as the tool receives it (quotes and
# backslashes taken off).
_tweaklink_unquote() {
    local w=$1
    case $w in
        \"*) w=${w#\"}; w=${w%\"} ;;
        \'*) w=${w#\'}; w=${w%\'} ;;
        *) w=$(printf '%s' "$w" | sed 's/\\\(.\)/\1/g') ;;
    esac
    printf '%s' "$w"
}

# The option texts of one item, one a line.
_tweaklink_options() {
    local -a cmd=("$1")
    [[ -n $2 ]] && cmd+=(--board "$2")
    command -v python3 >/dev/null 2>&1 || return 0
    "${cmd[@]}" describe "$3" --json 2>/dev/null | python3 -c '
import json, sys
for o in json.load(sys.stdin).get("options") or []:
    if o:
        print(o)
' 2>/dev/null
}

# boardctl's profiles, faults (from the catalogue its fault --help lists) and
# sensors, one a line.
_tweaklink_board_words() {
    local -a cmd=("$1")
    [[ -n $2 ]] && cmd+=(--board "$2")
    case $3 in
        profiles) "${cmd[@]}" profiles 2>/dev/null ;;
        faults) "${cmd[@]}" fault --help 2>/dev/null | awk '/^Faults/ {on = 1; next} /^$/ {on = 0} on && /^  [^ ]/ {print $1}' ;;
        sensors) "${cmd[@]}" sensor list 2>/dev/null | awk '{print $1}' ;;
    esac
}

# Adds the candidates starting with the current word, quoted as the word is.
_tweaklink_reply() {
    local cur=$1; shift
    local quote="" word=$cur
    case $cur in
        \"*) quote='"'; word=${cur#\"} ;;
        \'*) quote="'"; word=${cur#\'} ;;
        *) word=$(printf '%s' "$cur" | sed 's/\\\(.\)/\1/g') ;;
    esac
    local c
    for c in "$@"; do
        [[ $c == "$word"* ]] || continue
        if [[ -n $quote ]]; then
            COMPREPLY+=("$quote$c$quote")
        else
            COMPREPLY+=("$(printf '%q' "$c")")
        fi
    done
}

_tweaklink_complete() {
    COMPREPLY=()
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local -a path=()
    local board="" help i w pending="" positionals=0
    local -a args=()
    local -A takes=()
    help=$("$tool" --help 2>/dev/null) || return 0
    local name taken
    while read -r name taken; do takes[$name]=$taken; done < <(_tweaklink_section Options: <<<"$help")
    local -a subs
    mapfile -t subs < <(_tweaklink_section Subcommands: <<<"$help")

    # Walk the words before the cursor: options (and their values), the
    # subcommand path, then positionals.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $pending ]]; then
            [[ $pending == --board ]] && board=$w
            pending=""
            continue
        fi
        if [[ $w == -* ]]; then
            local opt=${w%%=*}
            [[ ${takes[$opt]} == 1 && $w != *=* ]] && pending=$opt
            [[ $opt == --board && $w == *=* ]] && board=${w#*=}
            continue
        fi
        local s found=0
        for s in "${subs[@]}"; do [[ $s == "$w" ]] && found=1; done
        if ((found)); then
            path+=("$w")
            args=()
            help=$("$tool" "${path[@]}" --help 2>/dev/null) || return 0
            takes=()
            while read -r name taken; do takes[$name]=$taken; done < <(_tweaklink_section Options: <<<"$help")
            mapfile -t subs < <(_tweaklink_section Subcommands: <<<"$help")
            positionals=0
        else
            args+=("$(_tweaklink_unquote "$w")")
            positionals=$((positionals + 1))
        fi
    done

    # The value of an option.
    if [[ -n $pending ]]; then
        case $pending in
            --board)
                compopt -o filenames 2>/dev/null || true
                mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
            --profile)
                local -a profiles
                mapfile -t profiles < <(_tweaklink_board_words "$tool" "$board" profiles)
                _tweaklink_reply "$cur" "${profiles[@]}"
                compopt -o filenames 2>/dev/null || true
                local f
                while IFS= read -r f; do COMPREPLY+=("$f"); done < <(compgen -f -X '!*.json' -- "$cur") ;;
            *file*|--library|--out*|--image*|--capsule*)
                compopt -o filenames 2>/dev/null || true
                mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        esac
        return 0
    fi
    if [[ $cur == -* ]]; then
        _tweaklink_reply "$cur" "${!takes[@]}"
        return 0
    fi
    if ((${#subs[@]})); then
        _tweaklink_reply "$cur" "${subs[@]}"
        return 0
    fi
    # A positional: items by id or name, files by file name.
    local -a pos words
    local kind=""
    mapfile -t pos < <(_tweaklink_section Positionals: <<<"$help")
    case "${tool##*/} ${path[*]} ${pos[positionals]}" in
        "tweakctl set value")
            mapfile -t words < <(_tweaklink_options "$tool" "$board" "${args[0]}")
            _tweaklink_reply "$cur" "${words[@]}"
            return 0 ;;
        "boardctl fault name") kind=faults ;;
        "boardctl sensor set sensor") kind=sensors ;;
        "boardctl profile name") kind=profiles ;;
    esac
    if [[ -n $kind ]]; then
        mapfile -t words < <(_tweaklink_board_words "$tool" "$board" "$kind")
        _tweaklink_reply "$cur" "${words[@]}"
        return 0
    fi
    case ${pos[positionals]} in
        item)
            local -a items
            mapfile -t items < <(_tweaklink_items "$tool" "$board")
            # Ids only once the word looks like one: names are what people type.
            local -a offer=()
            local it
            for it in "${items[@]}"; do
                if [[ $it == 0x* ]]; then [[ $cur == 0* ]] && offer+=("$it")
                else offer+=("$it"); fi
            done
            _tweaklink_reply "$cur" "${offer[@]}"
            ;;
        *file*|*image*|*capsule*|*path*)
            compopt -o filenames 2>/dev/null || true
            mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    esac
    return 0
}

complete -F _tweaklink_complete tweakctl flashctl boardctl
