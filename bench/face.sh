#!/usr/bin/env bash
# The face conversion benchmark: the real Kaveli_Api (release build) reading
# the virtual card through a private pcscd, with a JPEG 2000 face made from
# the example profile and with the hostile faces of the face_image fuzz
# corpus signed on the card. For each face: one read, then ROUNDS rounds of 4
# faceImage?format=jpeg at once (the first round converts; the later ones get
# the kept JPEG or refusal) while getReaders runs back to back on one
# connection; it prints each round's slowest answer, getReaders' p50/p99, and
# the service's peak RSS (VmHWM). Then the conversion alone, per file
# (kaveli-bench-face). Prints its figures; asserts nothing. As root.
#
#   bench/face.sh [ROUNDS]      # default 5
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
rounds=${1:-5}
state=${KAVELI_BENCH_DIR:-/tmp/kaveli-bench-face}
port=${KAVELI_BENCH_PORT:-8791}
export KAVELI_VPCD_PORT=${KAVELI_BENCH_VPCD_PORT:-38963}
build=$repo/build/bench
reader="Kaveli S Virtual 00 00"
base=http://127.0.0.1:$port/api/kaveli
corpus=$repo/fuzz/corpus/face_image

[[ $(id -u) == 0 ]] || { echo "the bench needs root (pcscd, namespaces)" >&2; exit 1; }
[[ $rounds =~ ^[0-9]+$ ]] && ((rounds >= 1 && rounds <= 100)) || { echo "ROUNDS: 1 to 100" >&2; exit 2; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" \
  --target Kaveli_Api kaveli-vcard kaveli-bench-load kaveli-bench-face >/dev/null

card= api=
stop() {  # pid...: each of ours by its PID
  local pid
  for pid in "$@"; do [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do [[ -n $pid ]] && wait "$pid" 2>/dev/null || true; done
}
cleanup() {
  stop "$api" "$card"
  bash scripts/pcsc-private.sh stop "$state/pcsc" >/dev/null 2>&1 || true
}
trap cleanup EXIT

rm -rf "$state"
mkdir -p "$state/pcsc" "$state/service"
eval "$(bash scripts/pcsc-private.sh start "$state/pcsc")"
export PCSCLITE_CSOCK_NAME

cat >"$state/service/config_api.yaml" <<CONF
api:
  host: 127.0.0.1
  port: $port
version: "bench"
log:
  logPath: logs/kaveli_api.log
  logLevel: WARNING
  showLog: false
box:
  port: none
CONF

echo "faceImage?format=jpeg, 4 at once, $rounds rounds, getReaders on one connection meanwhile"
bench_face() {  # name, card arguments...
  local name=$1; shift
  "$build/tools/vcard/kaveli-vcard" --port "$KAVELI_VPCD_PORT" "$@" >"$state/vcard.log" 2>&1 </dev/null &
  card=$!
  (cd "$state/service" && exec "$build/service/Kaveli_Api" --headless) >"$state/api.out" 2>&1 </dev/null &
  api=$!
  local number=
  for _ in $(seq 1 100); do
    number=$(sed -n 's/^Card number: //p' "$state/vcard.log")
    [[ -n $number ]] && curl -fsS -X POST -H 'Content-Type: application/json' \
      -d "{\"readerName\": \"$reader\"}" "$base/isCardAvailable" 2>/dev/null |
      grep -q '"isCardAvailable": true' && break
    sleep 0.1
  done
  local read
  read=$(curl -fsS -X POST -H 'Content-Type: application/json' \
    -d "{\"readerName\": \"$reader\", \"cccdNumber\": \"$number\", \"retry\": 0}" "$base/process")
  [[ $read == *'"errorCode": 0'* ]] || { echo "the read failed: $read" >&2; exit 1; }

  # getReaders back to back for the whole of the rounds and a little more.
  local seconds
  seconds=$(awk -v r="$rounds" 'BEGIN { printf "%.1f", 1 + r * 0.4 }')
  "$build/bench/kaveli-bench-load" "$port" "GET /api/kaveli/getReaders" 1 "$seconds" 1000000 \
    >"$state/readers" &
  local load=$! slowest=() statuses="" round i faces=()
  sleep 0.3
  for round in $(seq 1 "$rounds"); do
    faces=()
    for i in 1 2 3 4; do
      curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Sec-Fetch-Site: none' \
        "$base/faceImage?format=jpeg" >"$state/face.$i" &
      faces+=($!)
    done
    wait "${faces[@]}"
    slowest+=("$(cat "$state"/face.? | awk '{ if ($2 > m) m = $2 } END { printf "%.1f", m * 1000 }')")
    statuses=$(cat "$state"/face.? | awk '{ print $1 }' | sort -u | tr '\n' ' ')
    sleep 0.3
  done
  wait "$load" || true
  local hwm
  hwm=$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$api/status")
  stop "$api" "$card"
  api= card=
  printf '  %-34s status %s; slowest of 4 per round (ms): %s\n' "$name" "$statuses" "${slowest[*]}"
  printf '  %-34s getReaders meanwhile: %s\n' "" "$(cat "$state/readers")"
  printf '  %-34s service peak RSS (VmHWM): %s MB\n' "" "$hwm"
}
bench_face "JP2 face (--face-jp2)" --face-jp2
bench_face "65,535 tiles of one pixel (94 B)" --face-file "$corpus/regress-65535-tiles-of-one-pixel.j2k"
bench_face "palette of 255 channels (1.7 KB)" --face-file "$corpus/regress-palette-of-255-channels.jp2"
bench_face "16 x 167,772,172 (268 B)" --face-file "$corpus/regress-16-by-167772172.jp2"

echo "The conversion alone (kaveli-bench-face, a process per file):"
"$build/bench/kaveli-bench-face" 20 "$corpus"/* | sed 's/^/  /'
