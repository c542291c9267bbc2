#!/usr/bin/env bash
# Sets up (start) and takes down (stop) what the Windows tests run in:
# a throwaway Wine prefix whose COM1 and COM2 are two linked pseudo-terminals
# (socat), and whose COM3 and COM4 are simulated Tolvanes (the Linux
# tolvane-sim); a third simulated Tolvane listens on a loopback port.
#
#   wine-fixture.sh start|stop PREFIX [SIMULATOR]
set -euo pipefail
action=$1
prefix=$2
sim=${3:-}
state=$prefix.state
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

stop_all() {
  if [[ -d $state ]]; then
    for f in "$state"/*.pid; do
      [[ -e $f ]] || continue
      pid=$(cat "$f")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    done
  fi
  if [[ -d $prefix ]]; then
    wineserver -k 2>/dev/null || true
  fi
  rm -rf "$prefix" "$state"
}

wait_for_link() {
  for _ in $(seq 100); do
    [[ -e $1 ]] && return 0
    sleep 0.05
  done
  echo "wine-fixture: $1 did not appear" >&2
  return 1
}

case $action in
start)
  stop_all
  mkdir -p "$state"
  mkdir -p "$prefix"
  # A server that stays up between the test programs (they start faster).
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot -i >/dev/null 2>&1
  dos=$prefix/dosdevices
  # Wine maps the machine's own serial ports; only ours are wanted.
  rm -f "$dos"/com*
  socat pty,raw,echo=0,link="$dos/com1" pty,raw,echo=0,link="$dos/com2" \
    </dev/null >"$state/socat.log" 2>&1 &
  echo $! >"$state/socat.pid"
  wait_for_link "$dos/com1"
  wait_for_link "$dos/com2"
  # COM3: a device at 9600 baud as after power-on (for the baud switch);
  # COM4: one at 115200 already (for the card and file commands).
  if [[ -n $sim && -x $sim ]]; then
    "$sim" --link "$dos/com3" </dev/null >"$state/sim3.out" 2>"$state/sim3.log" &
    echo $! >"$state/sim3.pid"
    "$sim" --baud 115200 --link "$dos/com4" </dev/null >"$state/sim4.out" 2>"$state/sim4.log" &
    echo $! >"$state/sim4.pid"
    wait_for_link "$dos/com3"
    wait_for_link "$dos/com4"
    # A device on the network: served over TCP with RFC 2217 on a free
    # loopback port, whose URL the tests read from C:\tolvane-rfc2217.txt.
    "$sim" --listen 0 --rfc2217 </dev/null >"$state/sim5.out" 2>"$state/sim5.log" &
    echo $! >"$state/sim5.pid"
    for _ in $(seq 100); do
      [[ $(wc -l <"$state/sim5.out") -ge 2 ]] && break
      sleep 0.05
    done
    sed -n 2p "$state/sim5.out" >"$prefix/drive_c/tolvane-rfc2217.txt"
  else
    echo "wine-fixture: no simulator at '$sim'; COM3 and COM4 stay unmapped" >&2
  fi
  ;;
stop)
  stop_all
  ;;
*)
  echo "usage: $0 start|stop PREFIX [SIMULATOR]" >&2
  exit 2
  ;;
esac
