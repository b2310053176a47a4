#!/usr/bin/env bash
# Checks of the install tree, one per ctest test:
#   check_install.sh install            cmake --install the build into $ROOT (DESTDIR, /usr)
#   check_install.sh files|programs|desktop|metainfo|man|completion
# Environment: ROOT, BUILD, CMAKE, VERSION, APP and MAN (ON or OFF: what the build has).
# Exit status 77 (skipped) when a tool a check needs is not installed.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
check=$1
usr=$ROOT/usr
app_id=org.ferrovane.Ferrovane
icon_sizes=(16 22 24 32 48 64 128 256)
programs=(ferrovane-mon ferrovane-sim)
[ "$APP" = ON ] && programs+=(ferrovane)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need() {
  command -v "$1" >/dev/null || { echo "skipped: $1 is not installed (scripts/setup installs it)"; exit 77; }
}
# The options a program's --help lists: the words that begin its option lines, such as
# "-l, --link PATH" or "--monitor, -m".
help_options() {
  "$@" --help | { grep -E '^ +-' || true; } | sed -E 's/^ +//; s/  .*//; s/,/ /g' | tr ' ' '\n' |
    { grep -E '^-' || true; }
}
# The names a help text lists in a table of commands or faults: "  name   what it does".
help_names() {
  grep -E '^  [a-z][a-z-]*( |$)' | awk '{print $1}'
}

case $check in
install)
  rm -rf "$ROOT"
  DESTDIR=$ROOT "$CMAKE" --install "$BUILD" --prefix /usr >/dev/null
  ;;

files)
  # Exactly these, so that a file that is missing and one that should not ship both show.
  want=()
  for p in "${programs[@]}"; do want+=("usr/bin/$p"); done
  want+=(usr/share/bash-completion/completions/ferrovane-mon)
  want+=(usr/share/doc/ferrovane/copyright usr/share/doc/ferrovane/changelog.Debian.gz
    usr/share/lintian/overrides/ferrovane)
  if [ "$MAN" = ON ]; then
    for p in "${programs[@]}"; do want+=("usr/share/man/man1/$p.1.gz"); done
  fi
  if [ "$APP" = ON ]; then
    want+=("usr/share/applications/$app_id.desktop" "usr/share/metainfo/$app_id.metainfo.xml")
    for s in "${icon_sizes[@]}"; do want+=("usr/share/icons/hicolor/${s}x$s/apps/$app_id.png"); done
  fi
  have=$(cd "$ROOT" && find . -type f -o -type l | sed 's|^\./||' | sort)
  diff <(printf '%s\n' "${want[@]}" | sort) <(printf '%s\n' "$have") >&2 ||
    fail "the install tree differs (< wanted, > installed)"
  for p in "${programs[@]}"; do
    [ -x "$usr/bin/$p" ] || fail "usr/bin/$p is not executable"
  done
  ;;

doc)
  # The changelog's newest entry is this version's package (release 1), and the copyright
  # file is in the machine-readable form with the licence the metainfo names.
  doc=$usr/share/doc/ferrovane
  top=$(gzip -dc "$doc/changelog.Debian.gz" | head -n 1)
  [[ $top == "ferrovane ($VERSION-1) "* ]] || fail "the changelog's newest entry is '$top', not $VERSION-1"
  head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "$doc/copyright is not in the machine-readable format"
  grep -q '^License: GPL-3+$' "$doc/copyright" || fail "$doc/copyright does not license GPL-3+"
  ;;

programs)
  # Run from the install tree, as a user of the package runs them.
  export QT_QPA_PLATFORM=offscreen
  for p in "${programs[@]}"; do
    got=$("$usr/bin/$p" --version | head -n 1)
    [ "$got" = "$p $VERSION" ] || fail "$p --version printed '$got', not '$p $VERSION'"
  done
  value=$("$usr/bin/ferrovane-mon" send SIM cv-read 1) || fail "ferrovane-mon send SIM cv-read 1 failed"
  [[ $value =~ ^[0-9]+$ ]] || fail "ferrovane-mon send SIM cv-read 1 printed '$value', not a value"
  ;;

desktop)
  [ "$APP" = ON ] || { echo "skipped: the build has no console"; exit 77; }
  need desktop-file-validate
  need file
  entry=$usr/share/applications/$app_id.desktop
  desktop-file-validate "$entry" || fail "$entry is not a valid desktop entry"
  exec_=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -x "$usr/bin/$exec_" ] || fail "Exec=$exec_ is not an installed program"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  for s in "${icon_sizes[@]}"; do
    png=$usr/share/icons/hicolor/${s}x$s/apps/$icon.png
    file -b "$png" | grep -q "^PNG image data, $s x $s," || fail "$png is not a $s x $s PNG"
  done
  ;;

metainfo)
  [ "$APP" = ON ] || { echo "skipped: the build has no console"; exit 77; }
  need appstreamcli
  info=$usr/share/metainfo/$app_id.metainfo.xml
  appstreamcli validate --no-net "$info" || fail "$info does not validate"
  # Also that it names the installed desktop entry.
  appstreamcli validate-tree --no-net "$ROOT" || fail "the install tree does not validate"
  newest=$(grep -o -m 1 '<release version="[^"]*"' "$info" | cut -d'"' -f2)
  [ "$newest" = "$VERSION" ] || fail "the newest release in $info is '$newest', not $VERSION"
  grep -q '<project_license>GPL-3.0-or-later</project_license>' "$info" ||
    fail "$info does not name the project's licence"
  ;;

man)
  [ "$MAN" = ON ] || { echo "skipped: the build has no man pages"; exit 77; }
  need man
  export QT_QPA_PLATFORM=offscreen
  for p in "${programs[@]}"; do
    page=$usr/share/man/man1/$p.1.gz
    # Wide lines: no word is broken at a line end, so that every option can be found.
    text=$(LC_ALL=C MANWIDTH=4000 man --warnings -l "$page") || fail "man -l $page failed"
    warnings=$(LC_ALL=C man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    grep -q "^NAME" <<<"$text" && grep -q "^ *$p - " <<<"$text" || fail "$page has no NAME line for $p"
    # Every option and command the program itself lists is documented.
    words=$(help_options "$usr/bin/$p")
    if [ "$p" = ferrovane-mon ]; then
      for c in $("$usr/bin/$p" --help | help_names); do
        words+=$'\n'$c$'\n'$(help_options "$usr/bin/$p" "$c")
      done
      words+=$'\n'$("$usr/bin/$p" send --help | sed -n '/^Commands:/,/^$/p' | help_names)
    fi
    [ "$p" = ferrovane-sim ] && words+=$'\n'$("$usr/bin/$p" --list-faults | help_names)
    for w in $words; do
      grep -qF -- "$w" <<<"$text" || fail "$page does not mention '$w' ($p lists it)"
    done
  done
  ;;

completion)
  need bash
  mon=$usr/bin/ferrovane-mon
  # Completes the words given, the last being the one typed so far, as bash does at the end
  # of the line: COMP_LINE as typed, COMP_WORDS also split at readline's ':' and '='.
  # Prints the candidates.
  complete_words() {
    bash -c 'source "$1"; shift
      complete -p ferrovane-mon >/dev/null
      COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      read -ra COMP_WORDS <<<"$(sed -E "s/([:=])/ \1 /g" <<<"$COMP_LINE")"
      [[ $COMP_LINE == *[[:space:]] ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
      _ferrovane_mon
      printf "%s\n" "${COMPREPLY[@]}"' _ "$usr/share/bash-completion/completions/ferrovane-mon" \
      ferrovane-mon "$@"
  }
  offers() { # offers WORDS... -- EXPECTED...: every expected word is among the candidates
    local -a words=()
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    shift
    local got
    got=$(complete_words "${words[@]}") || fail "completing '${words[*]}' failed"
    for w in "$@"; do
      grep -qxF -- "$w" <<<"$got" || fail "completing '${words[*]}' does not offer '$w' (offers: $(echo $got))"
    done
  }
  commands=$("$mon" --help | help_names)
  offers '' -- $commands --help --version
  for c in $commands; do
    offers "$c" - -- $(help_options "$mon" "$c")
  done
  offers send '' -- SIM COM1
  offers live -t S -- SIM
  offers send SIM '' -- $("$mon" send --help | sed -n '/^Commands:/,/^$/p' | help_names)
  offers send -m SIM cv-write 1 2 sw-ack 5 '' -- closed thrown
  offers send SIM sw-req 5 thrown '' -- on off
  offers send SIM sw-req 5 thrown on sp -- speed
  offers send --adapter pr3 --baud 57600 lbserver://host:1234 '' -- power-on cv-read
  offers send --adapter pr3 '' -- SIM
  offers live --record x.rec '' -- SIM
  offers live --adapter '' -- auto ms100 locobuffer pr3
  offers live --adapter=l -- locobuffer
  offers live --record /dev/nul -- /dev/null
  offers live --only OPC_SW_REQ SIM - -- --json --record
  [ -z "$(complete_words send SIM cv-read '')" ] || fail "completing cv-read's CV offers words"
  # The actions after PORT, as each command's usage lines name them.
  for c in sv lncv; do
    offers "$c" SIM '' -- $("$mon" "$c" --help | sed -nE "s/^(Usage:)? +ferrovane-mon $c PORT ([a-z-]+).*/\2/p")
  done
  offers lncv --wait 1 SIM st -- start
  ;;

*)
  echo "check_install.sh: unknown check '$check'" >&2
  exit 2
  ;;
esac
