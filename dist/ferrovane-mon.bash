# bash completion for ferrovane-mon: its commands, their options, the ports, and the words
# of send's commands. Self-contained, so that it also works without the bash-completion
# package's helpers.

# Ports: COM1..COM4, SIM, the serial devices present, and any path typed so far.
_ferrovane_mon_ports() {
    local cur=$1 dev
    local -a ports=(COM1 COM2 COM3 COM4 SIM)
    for dev in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*; do
        [[ -e $dev ]] && ports+=("$dev")
    done
    COMPREPLY=($(compgen -W "${ports[*]}" -- "$cur"))
    if [[ $cur == */* || $cur == .* ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -f -- "$cur")
    fi
}

_ferrovane_mon() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local cmd=${COMP_WORDS[1]}
    local i w port_at=0

    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "decode send live serve --help --version" -- "$cur"))
        return
    fi

    case $cmd in
    decode)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--hex --dropped --full --json -t -x --only --not --help" -- "$cur"))
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    live)
        # Options anywhere, some with a value; one PORT.
        case ${COMP_WORDS[COMP_CWORD - 1]} in
        --record)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --only | --not) return ;;
        esac
        for ((i = 2; i < COMP_CWORD; i++)); do
            w=${COMP_WORDS[i - 1]}
            [[ ${COMP_WORDS[i]} != -* && $w != --record && $w != --only && $w != --not ]] &&
                port_at=$i
        done
        if ((port_at == 0)) && [[ $cur != -* ]]; then
            _ferrovane_mon_ports "$cur"
        else
            COMPREPLY=($(compgen -W "-t -x --full --json --dropped --only --not --record --force --help" -- "$cur"))
        fi
        ;;
    serve)
        case ${COMP_WORDS[COMP_CWORD - 1]} in
        --listen | --max-clients) return ;;
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--listen --max-clients --help" -- "$cur"))
        else
            _ferrovane_mon_ports "$cur"
        fi
        ;;
    send)
        # Options come before PORT, then commands, each followed by its arguments.
        i=2
        while ((i < COMP_CWORD)) && [[ ${COMP_WORDS[i]} == -* ]]; do
            ((i++))
        done
        if ((i == COMP_CWORD)); then
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--monitor -m --help" -- "$cur"))
            else
                _ferrovane_mon_ports "$cur"
            fi
            return
        fi
        ((i++)) # PORT
        # Walk the commands so far; `want` is what the word being completed must be.
        local want=command n
        while ((i < COMP_CWORD)); do
            w=${COMP_WORDS[i]}
            case $w in
            power-off | power-on) n=0 ;;
            read-slot | cv-read | loco-adr | sw-state) n=1 ;;
            cv-write | speed) n=2 ;;
            sw-req | sw-ack) n=3 ;;
            *) n=0 ;;
            esac
            if ((i + n >= COMP_CWORD)); then
                # The word being completed is argument number COMP_CWORD - i of $w.
                case $w:$((COMP_CWORD - i)) in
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
