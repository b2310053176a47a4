#!/usr/bin/env bash
# Discovery as it runs on a network: two machines made of network namespaces joined by a veth
# pair, each with its own system message bus and Avahi daemon (as root, the way CI runs), so
# that no multicast leaves this machine. On one, ferrovane-mon serve announces itself; on the
# other, ferrovane-mon ports finds it and live reaches it through what it found. A server
# that listens on localhost only is not announced. Fails, never skips, when it cannot set up.
#   discovery_test.sh BIN_DIR
set -euo pipefail
bin=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root to make network namespaces (run as CI does)"
for tool in ip nsenter unshare dbus-daemon avahi-daemon; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

tag=fv$$
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$tag-a" 2>/dev/null || true
  ip netns del "$tag-b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Two hosts on one link, with link-local addresses that exist only inside them.
ip netns add "$tag-a" || fail "cannot make a network namespace"
ip netns add "$tag-b"
ip link add "$tag-va" type veth peer name "$tag-vb" || fail "cannot make a veth pair"
ip link set "$tag-va" netns "$tag-a"
ip link set "$tag-vb" netns "$tag-b"
ip -n "$tag-a" addr add 169.254.77.1/16 dev "$tag-va"
ip -n "$tag-b" addr add 169.254.77.2/16 dev "$tag-vb"
for h in a b; do
  ip -n "$tag-$h" link set lo up
  ip -n "$tag-$h" link set "$tag-v$h" up multicast on
done

# Runs a command on host $1 in place of the (sub)shell that calls it, so that the pid a
# background job leaves is the command's own and stopping it stops the command; in the
# foreground, call it in a subshell.
in_ns() { local h=$1; shift; exec nsenter --net="/run/netns/$tag-$h" -- "$@"; }

# Each host's system bus and Avahi daemon; the daemon's own files in a /run of its own.
for h in a b; do
  mkdir -p "$work/$h"
  cat >"$work/$h/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/$h/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  cat >"$work/$h/avahi.conf" <<CONF
[server]
host-name=ferrovane-test-$h
use-ipv4=yes
use-ipv6=no
allow-interfaces=$tag-v$h
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  in_ns "$h" dbus-daemon --config-file="$work/$h/bus.conf" --nofork \
    >"$work/$h/bus.log" 2>&1 &
  pids+=($!)
done
for h in a b; do
  for _ in $(seq 100); do [ -S "$work/$h/bus" ] && break; sleep 0.05; done
  [ -S "$work/$h/bus" ] || fail "the system bus of host $h did not start: $(cat "$work/$h/bus.log")"
  in_ns "$h" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$h/bus" \
    unshare --mount sh -c "mount -t tmpfs none /run && mkdir -p /run/avahi-daemon &&
      exec avahi-daemon -f '$work/$h/avahi.conf' --no-drop-root --no-chroot --no-rlimits" \
    >"$work/$h/avahi.log" 2>&1 &
  pids+=($!)
done
on() { local h=$1; shift; in_ns "$h" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/$h/bus" "$@"; }
for h in a b; do
  up=
  for _ in $(seq 100); do
    if grep -q "Server startup complete" "$work/$h/avahi.log"; then up=1; break; fi
    sleep 0.05
  done
  [ -n "$up" ] || fail "the Avahi daemon of host $h did not start: $(cat "$work/$h/avahi.log")"
done

# A server for this host only, and one for the link.
on a "$bin/ferrovane-mon" serve SIM --listen 127.0.0.1:0 >"$work/local.out" 2>"$work/local.err" &
pids+=($!)
on a "$bin/ferrovane-mon" serve SIM --listen 0.0.0.0:0 >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/serve.out" ] && [ -s "$work/local.out" ] && break; sleep 0.05; done
port=$(sed -n 's/^listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$work/serve.out")
[ -n "$port" ] || fail "serve did not start: $(cat "$work/serve.err")"
grep -q "not announced" "$work/serve.err" && fail "serve was not announced: $(cat "$work/serve.err")"

# The other host finds it (announcements take a few seconds to settle: probing).
want="lbserver://169.254.77.1:$port (Ferrovane on "
found=
for _ in $(seq 10); do
  (on b "$bin/ferrovane-mon" ports --wait 3) >"$work/ports.out" 2>"$work/ports.err" || fail "ports failed: $(cat "$work/ports.err")"
  if grep -qF "$want" "$work/ports.out"; then found=1; break; fi
done
[ -n "$found" ] || fail "ports did not list '$want': $(cat "$work/ports.out" "$work/ports.err")"
grep -q '^SIM$' "$work/ports.out" || fail "ports did not list the serial ports: $(cat "$work/ports.out")"
servers=$(grep -c '^lbserver://' "$work/ports.out")
[ "$servers" = 1 ] || fail "ports listed $servers servers, the localhost one included: $(cat "$work/ports.out")"

# What it found is a port: live on host b reaches the bus on host a through it.
url=$(grep -F "$want" "$work/ports.out" | cut -d' ' -f1)
(on b timeout 10 "$bin/ferrovane-mon" send "$url" power-on) >"$work/send.out" 2>"$work/send.err" ||
  fail "send through $url failed: $(cat "$work/send.out" "$work/send.err")"

# A server that stops is withdrawn.
serve_pid=${pids[-1]}
kill "$serve_pid"
st=0
wait "$serve_pid" || st=$?
[ "$st" = 0 ] || fail "serve did not stop cleanly on SIGTERM (status $st): $(cat "$work/serve.err")"
gone=
for _ in $(seq 10); do
  (on b "$bin/ferrovane-mon" ports --wait 2) >"$work/ports.out" 2>&1
  if ! grep -qF "$want" "$work/ports.out"; then gone=1; break; fi
done
[ -n "$gone" ] || fail "a stopped server is still listed: $(cat "$work/ports.out")"
echo "discovery: announced, found, reached and withdrawn"
