#!/usr/bin/env bash
# Starts or stops a private pcscd for the demo, beside any system pcscd.
#
#   scripts/pcsc-private.sh start STATE_DIR   # prints: export PCSCLITE_CSOCK_NAME=...
#   scripts/pcsc-private.sh stop STATE_DIR
#
# The daemon runs with vsmartcard's vpcd driver as the reader "Kaveli S Virtual"
# (PC/SC readers "Kaveli S Virtual 00 00" on port 29963 and "... 00 01" on
# port 29964; not vpcd's own 35963/35964, which the vsmartcard-vpcd package
# gives the system pcscd), in a private mount namespace whose /run/pcscd is STATE_DIR/run,
# so its socket never replaces the system one. It shares the host network, so
# the virtual card can be started from any shell:
#
#   eval "$(scripts/pcsc-private.sh start /tmp/kaveli-demo)"
#   build/gcc/tools/vcard/kaveli-vcard --port 29963 &
#
# KAVELI_VPCD_PORT moves the two readers to that port and the next one.
#
# STATE_DIR receives reader.conf, pcscd.log, pcscd.pid and socket (the path
# that PCSCLITE_CSOCK_NAME must name). Needs root.
set -euo pipefail

usage() { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
(($# == 2)) || usage
action=$1
state=$2
vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
channel=$(printf '0x%X' "${KAVELI_VPCD_PORT:-29963}")

start() {
  [[ -e $vpcd ]] || { echo "vpcd driver missing: install vsmartcard-vpcd" >&2; exit 1; }
  if [[ -f $state/pcscd.pid ]] && kill -0 "$(cat "$state/pcscd.pid")" 2>/dev/null; then
    echo "a private pcscd already runs for $state" >&2
    exit 1
  fi
  mkdir -p "$state/run"
  state=$(cd "$state" && pwd)
  rm -f "$state/run/pcscd.comm" "$state/run/pcscd.pid"
  cat >"$state/reader.conf" <<CONF
FRIENDLYNAME "Kaveli S Virtual"
DEVICENAME /dev/null:$channel
LIBPATH $vpcd
CHANNELID $channel
CONF
  mkdir -p /run/pcscd
  # unshare -m makes the mount namespace private; the inner shell only binds
  # the directory and execs pcscd (its arguments are passed, not interpolated).
  # KAVELI_PCSCD_APDU=1 makes pcscd log every command and answer (the bench counts them).
  local extra=()
  [[ -n ${KAVELI_PCSCD_APDU:-} ]] && extra=(--apdu)
  setsid unshare -m sh -c 'dir=$1; shift; mount --bind "$dir" /run/pcscd && exec pcscd --foreground "$@"' \
    sh "$state/run" --config "$state/reader.conf" "${extra[@]}" >"$state/pcscd.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$state/pcscd.pid"
  local socket=$state/run/pcscd.comm
  echo "$socket" >"$state/socket"
  for _ in $(seq 1 100); do
    if [[ -S $socket ]] && PCSCLITE_CSOCK_NAME=$socket timeout 5 pcsc_scan -r 2>/dev/null |
        grep -q "Kaveli S Virtual 00 01"; then
      printf 'export PCSCLITE_CSOCK_NAME=%q\n' "$socket"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the private pcscd did not come up; see $state/pcscd.log" >&2
  stop
  exit 1
}

stop() {
  if [[ -f $state/pcscd.pid ]]; then
    local pid
    pid=$(cat "$state/pcscd.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
    rm -f "$state/pcscd.pid"
  fi
  rm -f "$state/socket" "$state/run/pcscd.comm" "$state/run/pcscd.pid"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
