#!/usr/bin/env bash
# The demo: builds everything, starts a private pcscd with the virtual reader
# "Kaveli S Virtual" and the virtual card (the example profile) on its first
# slot, the virtual box on a pseudo-terminal, Kaveli_Api against them,
# headless, and the demo page (web/) on a second local origin that the
# service allows, so that the page calls the service across origins as an
# integrator's page does. Everything keeps running in the background;
# `scripts/demo.sh stop` (or `make demo-stop`) ends it.
#
#   scripts/demo.sh [start]   # as root, on Debian 12
#   scripts/demo.sh stop      # exit status 1 when no demo ran in KAVELI_DEMO_DIR
#
# KAVELI_DEMO_DIR (default /tmp/kaveli-demo) holds the pid files, the logs and
# the service's working directory; KAVELI_DEMO_PORT (default 8000) is the
# service's port; KAVELI_DEMO_PAGE_PORT (default: the service's port + 1) the
# demo page's; KAVELI_VPCD_PORT (default 29963) the virtual reader's port.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
default_state=/tmp/kaveli-demo
state=${KAVELI_DEMO_DIR:-$default_state}
port=${KAVELI_DEMO_PORT:-8000}
page_port=${KAVELI_DEMO_PAGE_PORT:-$((port + 1))}
build=$repo/build/demo
# Slot 0 of the private reader ("Kaveli S Virtual 00 00"); slot 1 is the next
# port. Not vpcd's own 35963/35964: the vsmartcard-vpcd package registers those
# with the system pcscd. KAVELI_VPCD_PORT moves it (scripts/pcsc-private.sh
# reads the same variable and default).
vcard_port=${KAVELI_VPCD_PORT:-29963}
export KAVELI_VPCD_PORT=$vcard_port

# The command that stops this demo, exactly, from any directory.
stop_command() {
  local dir=""
  [[ $state != "$default_state" ]] && dir="KAVELI_DEMO_DIR=$(printf '%q' "$state") "
  echo "${dir}make -C $(printf '%q' "$repo") demo-stop"
}

stopped=()

stop_pid() {  # pid file, name
  local file=$1 name=$2 pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    stopped+=("$name (pid $pid)")
  fi
  rm -f "$file"
}

stop_all() {
  stopped=()
  stop_pid "$state/api.pid" Kaveli_Api
  stop_pid "$state/page.pid" "page server"
  stop_pid "$state/vcard.pid" kaveli-vcard
  stop_pid "$state/vbox.pid" kaveli-vbox
  if [[ -f $state/pcsc/pcscd.pid ]] && kill -0 "$(cat "$state/pcsc/pcscd.pid")" 2>/dev/null; then
    stopped+=("pcscd (pid $(cat "$state/pcsc/pcscd.pid"))")
  fi
  [[ -d $state/pcsc ]] && bash scripts/pcsc-private.sh stop "$state/pcsc"
  return 0
}

# make demo-stop: says what it stopped; nothing running there is an error, so
# that a stop aimed at the wrong KAVELI_DEMO_DIR does not pass unnoticed.
stop() {
  stop_all
  if ((${#stopped[@]})); then
    local IFS=','
    local names="${stopped[*]}"
    echo "Stopped the demo in $state: ${names//,/, }."
    return 0
  fi
  echo "No demo runs in $state (nothing stopped)." >&2
  [[ -z ${KAVELI_DEMO_DIR:-} ]] &&
    echo "A demo started with KAVELI_DEMO_DIR=DIR is stopped with KAVELI_DEMO_DIR=DIR make demo-stop." >&2
  return 1
}

start() {
  [[ $(id -u) == 0 ]] || { echo "the demo needs root (namespaces, pcscd)" >&2; exit 1; }
  if [[ ! -x $build/service/Kaveli_Api ]]; then
    echo "First run: installing the Debian packages and building the service, the virtual card"
    echo "and the virtual box in $build. This takes a few minutes; later runs start at once."
  fi
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target Kaveli_Api kaveli-vcard kaveli-vbox

  stop_all
  ((${#stopped[@]})) && echo "Stopped a demo that still ran in $state."
  mkdir -p "$state/pcsc" "$state/service"
  eval "$(bash scripts/pcsc-private.sh start "$state/pcsc")"
  export PCSCLITE_CSOCK_NAME

  setsid "$build/tools/vcard/kaveli-vcard" --port "$vcard_port" >"$state/vcard.log" 2>&1 </dev/null &
  echo $! >"$state/vcard.pid"

  # The virtual box: its pty is linked as $state/ttyBOX; QR codes are presented
  # through the control FIFO and every command it receives is recorded.
  rm -f "$state/ttyBOX" "$state/vbox.control" "$state/vbox.record"
  setsid "$build/tools/vbox/kaveli-vbox" --link "$state/ttyBOX" --control "$state/vbox.control" \
    --record "$state/vbox.record" >"$state/vbox.log" 2>&1 </dev/null &
  echo $! >"$state/vbox.pid"
  for _ in $(seq 1 100); do [[ -e $state/ttyBOX ]] && break; sleep 0.1; done
  [[ -e $state/ttyBOX ]] || { echo "kaveli-vbox did not start; see $state/vbox.log" >&2; stop_all; exit 1; }

  local number=""
  for _ in $(seq 1 100); do
    number=$(sed -n 's/^Card number: //p' "$state/vcard.log")
    [[ -n $number ]] && break
    sleep 0.1
  done
  [[ -n $number ]] || { echo "kaveli-vcard did not start; see $state/vcard.log" >&2; stop_all; exit 1; }

  # The service's working directory: the example configuration on the demo
  # port, allowing the demo page's origin only, with the box on the virtual
  # box's pty.
  local page_origins="\"http://127.0.0.1:$page_port\", \"http://localhost:$page_port\""
  sed -e "s|^  port: .*|  port: $port\n  allowedOrigins: [$page_origins]|" \
    -e "s/^  showLog: .*/  showLog: false/" -e "/^box:/,\$d" \
    config_api.yaml >"$state/service/config_api.yaml"
  printf 'box:\n  port: "%s"\n' "$state/ttyBOX" >>"$state/service/config_api.yaml"
  (cd "$state/service" && exec setsid "$build/service/Kaveli_Api" --headless) \
    >"$state/api.out" 2>&1 </dev/null &
  echo $! >"$state/api.pid"

  local base=http://127.0.0.1:$port
  for _ in $(seq 1 100); do
    curl -fsS "$base/" >/dev/null 2>&1 && break
    kill -0 "$(cat "$state/api.pid")" 2>/dev/null || { cat "$state/api.out" >&2; stop_all; exit 1; }
    sleep 0.1
  done
  curl -fsS "$base/" >/dev/null || { echo "Kaveli_Api did not answer; see $state/api.out" >&2; stop_all; exit 1; }

  # The demo page and the browser client, from their own origin.
  setsid python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$repo/web" \
    >"$state/page.log" 2>&1 </dev/null &
  echo $! >"$state/page.pid"
  local page=http://127.0.0.1:$page_port/demo.html
  for _ in $(seq 1 100); do curl -fsS "$page" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -fsS "$page" >/dev/null || { echo "the demo page server did not start; see $state/page.log" >&2; stop_all; exit 1; }

  local json="-H 'Content-Type: application/json'"
  cat <<TEXT

Kaveli_Api runs on $base against a private pcscd whose reader
"Kaveli S Virtual 00 00" holds the virtual card (example profile), and against
the virtual box on $state/ttyBOX.

  Card number to use: $number

Open the demo page in a browser on this machine (it calls the service from
its own origin, which the service's api.allowedOrigins lets in):

  $page?service=$base

Or try (each answer is one JSON object; see docs/api.md):

  curl $base/api/kaveli/getReaders
  curl -X POST $json -d '{"readerName": "Kaveli S Virtual 00 00"}' $base/api/kaveli/isCardAvailable
  curl -X POST $json -d '{"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "$number"}' $base/api/kaveli/process
  curl -X POST -d '' $base/api/kaveli/getFullInfor

Present a QR code to the virtual box, then read the card number back:

  echo 'qr $number|089012345|Nguyễn Văn An|15031989|Nam|Hà Nội|20042021' >$state/vbox.control
  curl -X POST $json -d '{"waitingTimeout": 5}' $base/api/kaveli/getCCCDNumberByQRcode

Box commands received: $state/vbox.record
Log: $state/service/logs/kaveli_api.log

Stop the demo with:

  $(stop_command)
TEXT
}

case ${1:-start} in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 [start|stop]" >&2; exit 2 ;;
esac
