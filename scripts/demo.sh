#!/usr/bin/env bash
# The demo: builds everything, starts a private pcscd with the virtual reader
# "Kaveli S Virtual" and the virtual card on its first slot, and starts
# Kaveli_Api against them, headless. Everything keeps running in the
# background; `scripts/demo.sh stop` (or `make demo-stop`) ends it.
#
#   scripts/demo.sh [start]   # as root, on Debian 12
#   scripts/demo.sh stop
#
# KAVELI_DEMO_DIR (default /tmp/kaveli-demo) holds the pid files, the logs and
# the service's working directory; KAVELI_DEMO_PORT (default 8000) is the
# service's port.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
state=${KAVELI_DEMO_DIR:-/tmp/kaveli-demo}
port=${KAVELI_DEMO_PORT:-8000}
build=$repo/build/demo
vcard_port=35963  # slot 0 of the private reader ("Kaveli S Virtual 00 00")

stop_pid() {  # pid file
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  fi
  rm -f "$file"
}

stop() {
  stop_pid "$state/api.pid"
  stop_pid "$state/vcard.pid"
  [[ -d $state/pcsc ]] && bash scripts/pcsc-private.sh stop "$state/pcsc"
  return 0
}

start() {
  [[ $(id -u) == 0 ]] || { echo "the demo needs root (namespaces, pcscd)" >&2; exit 1; }
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target Kaveli_Api kaveli-vcard

  stop
  mkdir -p "$state/pcsc" "$state/service"
  eval "$(bash scripts/pcsc-private.sh start "$state/pcsc")"
  export PCSCLITE_CSOCK_NAME

  setsid "$build/tools/vcard/kaveli-vcard" --port "$vcard_port" >"$state/vcard.log" 2>&1 </dev/null &
  echo $! >"$state/vcard.pid"
  # The card prints its number and CAN once its files are built.
  for _ in $(seq 1 100); do
    grep -q '^CAN: ' "$state/vcard.log" 2>/dev/null && break
    sleep 0.1
  done
  card_info=$(grep -E '^(Card number|CAN): ' "$state/vcard.log" || echo "the virtual card did not start; see $state/vcard.log")

  # The service's working directory: the example configuration on the demo port.
  sed -e "s/^  port: .*/  port: $port/" -e "s/^  showLog: .*/  showLog: false/" \
    config_api.yaml >"$state/service/config_api.yaml"
  (cd "$state/service" && exec setsid "$build/service/Kaveli_Api" --headless) \
    >"$state/api.out" 2>&1 </dev/null &
  echo $! >"$state/api.pid"

  local base=http://127.0.0.1:$port
  for _ in $(seq 1 100); do
    curl -fsS "$base/" >/dev/null 2>&1 && break
    kill -0 "$(cat "$state/api.pid")" 2>/dev/null || { cat "$state/api.out" >&2; stop; exit 1; }
    sleep 0.1
  done
  curl -fsS "$base/" >/dev/null || { echo "Kaveli_Api did not answer; see $state/api.out" >&2; stop; exit 1; }

  cat <<TEXT

Kaveli_Api runs on $base against a private pcscd with the virtual card on
"Kaveli S Virtual 00 00" (tools/vcard/profiles/example.json):

$card_info

Try:

  curl $base/
  curl $base/api/kaveli/getReaders
  curl -X POST -H 'Content-Type: application/json' \\
       -d '{"readerName": "Kaveli S Virtual 00 00"}' $base/api/kaveli/isCardAvailable

Log: $state/service/logs/kaveli_api.log    Stop: make demo-stop
TEXT
}

case ${1:-start} in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 [start|stop]" >&2; exit 2 ;;
esac
