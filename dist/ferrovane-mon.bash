# bash completion for ferrovane-mon: its commands, their options and the options' values,
# the ports, and the words of send's commands. Self-contained, so that it also works
# without the bash-completion package's helpers.

_ferrovane_mon_output_opts="-t -x --full --dropped --json --only --not"
_ferrovane_mon_link_opts="--adapter --baud --no-flow-control"
# Options whose value is the next word.
_ferrovane_mon_valued=" --adapter --baud --record --only --not --listen --max-clients --idle-timeout --line-timeout "

# Ports: COM1..COM4, SIM, the serial devices present, and any path typed so far.
_ferrovane_mon_ports() {
    local cur=$1 dev
    local -a ports=(COM1 COM2 COM3 COM4 SIM)
    # lbserver://HOST[:PORT] is one word to us but three to readline: offer the scheme
    # only while no ':' has been typed.
    [[ $word != *:* ]] && ports+=(lbserver://)
    for dev in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*; do
        [[ -e $dev ]] && ports+=("$dev")
    done
    COMPREPLY=($(compgen -W "${ports[*]}" -- "$cur"))
    [[ $cur == */* || $cur == .* ]] && _ferrovane_mon_files "$cur" add
}

_ferrovane_mon_files() {
    compopt -o filenames 2>/dev/null
    [[ $2 == add ]] || COMPREPLY=()
    mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -f -- "$1")
}

# Completes the value of option $1; fails when $1 takes none.
_ferrovane_mon_value() {
    case $1 in
    --adapter) COMPREPLY=($(compgen -W "auto ms100 locobuffer pr3" -- "$cur")) ;;
    --baud) COMPREPLY=($(compgen -W "19200 57600 115200" -- "$cur")) ;;
    --record) _ferrovane_mon_files "$cur" ;;
    --only | --not | --listen | --max-clients | --idle-timeout | --line-timeout) COMPREPLY=() ;;
    *) return 1 ;;
    esac
}

_ferrovane_mon() {
    # The words so far, split at white space only: readline also splits at ':' and '=',
    # which would cut lbserver://HOST:PORT and --adapter=KIND apart. Candidates replace
    # readline's own last word, `cur`.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:space:]] ]] && words+=("")
    local cword=$((${#words[@]} - 1))
    local cur=${COMP_WORDS[COMP_CWORD]}
    local word=${words[cword]}
    local cmd=${words[1]}
    local i w operands=0
    [[ $cur == [:=] ]] && cur=

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "decode send live serve --help --version" -- "$cur"))
        return
    fi
    if [[ $word == --*=* ]]; then
        _ferrovane_mon_value "${word%%=*}"
        return
    fi
    ((cword > 2)) && _ferrovane_mon_value "${words[cword - 1]}" && return

    # The operands before the word being completed, passing over options and their values.
    i=2
    while ((i < cword)); do
        w=${words[i]}
        if [[ $w == -?* ]]; then
            [[ $_ferrovane_mon_valued == *" $w "* ]] && ((i++))
        else
            ((operands++))
            # send takes its options before PORT; what follows are commands.
            [[ $cmd == send ]] && break
        fi
        ((i++))
    done

    case $cmd in
    decode)
        if [[ $word == -* ]]; then
            COMPREPLY=($(compgen -W "--hex $_ferrovane_mon_output_opts --help" -- "$cur"))
        elif ((operands == 0)); then
            _ferrovane_mon_files "$cur"
        fi
        ;;
    live)
        if [[ $word != -* ]] && ((operands == 0)); then
            _ferrovane_mon_ports "$cur"
        else
            COMPREPLY=($(compgen -W "$_ferrovane_mon_output_opts $_ferrovane_mon_link_opts
                --record --force --help" -- "$cur"))
        fi
        ;;
    serve)
        if [[ $word != -* ]] && ((operands == 0)); then
            _ferrovane_mon_ports "$cur"
        else
            COMPREPLY=($(compgen -W "--listen --max-clients --idle-timeout --line-timeout $_ferrovane_mon_link_opts --help" -- "$cur"))
        fi
        ;;
    send)
        if ((operands == 0)); then
            if [[ $word == -* ]]; then
                COMPREPLY=($(compgen -W "--monitor -m $_ferrovane_mon_link_opts --help" -- "$cur"))
            else
                _ferrovane_mon_ports "$cur"
            fi
            return
        fi
        ((i++)) # PORT
        # Walk the commands so far; `want` is what the word being completed must be.
        local want=command n
        while ((i < cword)); do
            w=${words[i]}
            case $w in
            power-off | power-on) n=0 ;;
            read-slot | cv-read | loco-adr | sw-state) n=1 ;;
            cv-write | speed) n=2 ;;
            sw-req | sw-ack) n=3 ;;
            *) n=0 ;;
            esac
            if ((i + n >= cword)); then
                # The word being completed is argument number cword - i of $w.
                case $w:$((cword - i)) in
                sw-req:2 | sw-ack:2) want=direction ;;
                sw-req:3 | sw-ack:3) want=output ;;
                *) want=number ;;
                esac
                break
            fi
            ((i += n + 1))
        done
        case $want in
        command)
            COMPREPLY=($(compgen -W "power-off power-on read-slot cv-read cv-write loco-adr
                sw-req sw-ack sw-state speed" -- "$cur")) ;;
        direction) COMPREPLY=($(compgen -W "closed thrown" -- "$cur")) ;;
        output) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
        esac
        ;;
    esac
}

complete -F _ferrovane_mon ferrovane-mon
