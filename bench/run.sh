#!/usr/bin/env bash
# The benchmark: the real Kaveli_Api (release build) against a private pcscd
# with the virtual card and the virtual box, on this machine. Prints its
# figures; asserts nothing. Takes about two minutes. As root (pcscd, namespaces).
#
#   bench/run.sh [READS]      # READS card reads (default 100)
#
# It measures: the wall time of process (client side, retry 0) and the part of
# it spent in the prescribed pauses; the service's CPU time per read (utime +
# stime of /proc/PID/stat over all reads); the APDUs of one read (pcscd's APDU
# log); VmRSS after the reads; getFullInfor answers per second with 16
# keep-alive connections on loopback (5 s, at most 200000 requests).
# Then a simulated contactless link (the virtual card with --link-kbps 424
# --turnaround-ms 3 --extended-length): per read, the wall time beyond the
# pauses, the APDUs and the bytes both ways, with card.extendedLength off
# and auto (KAVELI_BENCH_LINK_READS reads each, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
reads=${1:-100}
state=${KAVELI_BENCH_DIR:-/tmp/kaveli-bench}
port=${KAVELI_BENCH_PORT:-8790}
export KAVELI_VPCD_PORT=${KAVELI_BENCH_VPCD_PORT:-37963}
build=$repo/build/bench
reader="Kaveli S Virtual 00 00"
base=http://127.0.0.1:$port/api/kaveli

[[ $(id -u) == 0 ]] || { echo "the bench needs root (pcscd, namespaces)" >&2; exit 1; }
[[ $reads =~ ^[0-9]+$ ]] && ((reads >= 1 && reads <= 1000)) || { echo "READS: 1 to 1000" >&2; exit 2; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Kaveli_Api kaveli-vcard kaveli-vbox kaveli-bench-load >/dev/null

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash scripts/pcsc-private.sh stop "$state/pcsc" >/dev/null 2>&1 || true
}
trap cleanup EXIT

rm -rf "$state"
mkdir -p "$state/pcsc" "$state/service"
eval "$(KAVELI_PCSCD_APDU=1 bash scripts/pcsc-private.sh start "$state/pcsc")"
export PCSCLITE_CSOCK_NAME
apdu_log=$state/pcsc/pcscd.log

"$build/tools/vcard/kaveli-vcard" --port "$KAVELI_VPCD_PORT" >"$state/vcard.log" 2>&1 </dev/null &
pids+=($!)
"$build/tools/vbox/kaveli-vbox" --link "$state/ttyBOX" >"$state/vbox.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 1 100); do
  [[ -e $state/ttyBOX ]] && grep -q '^Card number:' "$state/vcard.log" && break
  sleep 0.1
done
number=$(sed -n 's/^Card number: //p' "$state/vcard.log")
[[ -n $number && -e $state/ttyBOX ]] || { echo "the virtual card or box did not start" >&2; exit 1; }

cat >"$state/service/config_api.yaml" <<CONF
api:
  host: 127.0.0.1
  port: $port
version: "bench"
log:
  logPath: logs/kaveli_api.log
  logLevel: DEBUG
  showLog: false
box:
  port: "$state/ttyBOX"
CONF
(cd "$state/service" && exec "$build/service/Kaveli_Api" --headless) >"$state/api.out" 2>&1 </dev/null &
api=$!
pids+=("$api")
# Waits until the service on port $1 answers and, through it, PC/SC sees the card.
wait_ready() {
  local _
  for _ in $(seq 1 100); do curl -fsS "http://127.0.0.1:$1/" >/dev/null 2>&1 && break; sleep 0.1; done
  for _ in $(seq 1 100); do
    curl -fsS -X POST -H 'Content-Type: application/json' -d "{\"readerName\": \"$reader\"}" \
      "http://127.0.0.1:$1/api/kaveli/isCardAvailable" | grep -q '"isCardAvailable": true' && break
    sleep 0.1
  done
}
wait_ready "$port"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$api/stat"; }
apdus() { grep -c 'APDU: ' "$apdu_log" || true; }
request="{\"readerName\": \"$reader\", \"cccdNumber\": \"$number\", \"retry\": 0}"

# One read first, for the APDU count and the number of data groups read.
apdus_before=$(apdus)
curl -fsS -X POST -H 'Content-Type: application/json' -d "$request" "$base/process" >"$state/first.json"
apdus_one=$(($(apdus) - apdus_before))
grep -q '"errorCode": 0' "$state/first.json" || { echo "the read failed: $(cat "$state/first.json")" >&2; exit 1; }
groups=$(curl -fsS -X POST -d '' "$base/getVerifyDGIntergrity" | grep -o '"DG[0-9]*": ' | wc -l)

cpu_before=$(cpu_ticks)
: >"$state/times"
for _ in $(seq 1 "$reads"); do
  curl -fsS -o "$state/answer.json" -w '%{time_total}\n' -X POST -H 'Content-Type: application/json' \
    -d "$request" "$base/process" >>"$state/times"
  grep -q '"errorCode": 0' "$state/answer.json" || { echo "a read failed: $(cat "$state/answer.json")" >&2; exit 1; }
done
cpu_after=$(cpu_ticks)
rss_reads=$(awk '/^VmRSS/ {print $2}' "/proc/$api/status")

load=$("$build/bench/kaveli-bench-load" "$port" /api/kaveli/getFullInfor 16 5 200000)
rss_load=$(awk '/^VmRSS/ {print $2}' "/proc/$api/status")

# Query latency while reads run on the first reader: reads back to back in the
# background, one connection per query kind at the same time.
touch "$state/reading"
(
  while [[ -e $state/reading ]]; do
    curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' -d "$request" "$base/process" || true
  done
) &
reads_pid=$!
other="{\"readerName\": \"Kaveli S Virtual 00 01\"}"
queries=()
"$build/bench/kaveli-bench-load" "$port" "GET /api/kaveli/getReaders" 1 5 100000 >"$state/during.readers" &
queries+=($!)
"$build/bench/kaveli-bench-load" "$port" /api/kaveli/isCardAvailable 1 5 100000 "$other" >"$state/during.card" &
queries+=($!)
"$build/bench/kaveli-bench-load" "$port" /api/kaveli/getFullInfor 1 5 100000 >"$state/during.full" &
queries+=($!)
for q in "${queries[@]}"; do wait "$q" || true; done
rm -f "$state/reading"
wait "$reads_pid" || true
during_readers=$(cat "$state/during.readers")
during_card=$(cat "$state/during.card")
during_full=$(cat "$state/during.full")

pause=$(awk -v g="$groups" 'BEGIN {printf "%.3f", g * 0.1}')
sort -n "$state/times" | awk -v pause="$pause" -v n="$reads" -v cpu=$((cpu_after - cpu_before)) \
  -v ticks="$ticks" -v apdus="$apdus_one" -v groups="$groups" -v rss="$rss_reads" -v rss2="$rss_load" \
  -v load="$load" -v dr="$during_readers" -v dc="$during_card" -v df="$during_full" '
  { t[NR] = $1; sum += $1 }
  END {
    mean = sum / n; median = t[int((n + 1) / 2)]; p95 = t[int(n * 0.95 + 0.999)]
    printf "Kaveli_Api bench (release build, virtual card through pcscd, retry 0)\n"
    printf "  process wall time, %d reads:   mean %.1f ms, median %.1f ms, p95 %.1f ms, max %.1f ms\n",
      n, mean * 1000, median * 1000, p95 * 1000, t[n] * 1000
    printf "  prescribed pauses per read:     %.0f ms (%d data groups x 0.1 s; card wait 0: the card lies on the reader)\n",
      pause * 1000, groups
    printf "  beyond the pauses:              mean %.1f ms, median %.1f ms   (target <= 150 ms)\n",
      (mean - pause) * 1000, (median - pause) * 1000
    printf "  service CPU per read:           %.1f ms (utime+stime over %d reads, %d ticks/s)   (target <= 30 ms)\n",
      cpu * 1000 / ticks / n, n, ticks
    printf "  APDUs sent per read:            %d (card wait probe included)\n", apdus
    printf "  VmRSS after %d reads:           %.1f MB   (target <= 40 MB); after the load: %.1f MB\n",
      n, rss / 1024, rss2 / 1024
    printf "  getFullInfor throughput:        %s   (target >= 5000/s)\n", load
    printf "  during reads, getReaders:       %s\n", dr
    printf "  during reads, isCardAvailable (other reader): %s\n", dc
    printf "  during reads, getFullInfor:     %s   (target p99 < 200 ms)\n", df
  }'

# --- A contactless link: the same card behind 424 kbit/s and 3 ms per exchange.
link_reads=${KAVELI_BENCH_LINK_READS:-10}
kill -TERM "$api" "${pids[0]}" 2>/dev/null || true
wait "$api" "${pids[0]}" 2>/dev/null || true
"$build/tools/vcard/kaveli-vcard" --port "$KAVELI_VPCD_PORT" --link-kbps 424 --turnaround-ms 3 \
  --extended-length >"$state/vcard-link.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^Card number:' "$state/vcard-link.log" && break; sleep 0.1; done
apdu_bytes() { grep -E '(APDU|SW): ' "$apdu_log" | sed -E 's/.*(APDU|SW): //' | wc -w; }

echo "Contactless link (virtual card: 424 kbit/s, 3 ms turnaround per exchange; retry 0)"
for mode in off auto; do
  link_port=$((port + 1))
  sed -e "s/port: $port\$/port: $link_port/" "$state/service/config_api.yaml" >"$state/service/link.yaml"
  printf 'card:\n  extendedLength: %s\n' "$mode" >>"$state/service/link.yaml"
  mkdir -p "$state/link-$mode"
  cp "$state/service/link.yaml" "$state/link-$mode/config_api.yaml"
  (cd "$state/link-$mode" && exec "$build/service/Kaveli_Api" --headless) >"$state/api-$mode.out" 2>&1 </dev/null &
  link_api=$!
  link_base=http://127.0.0.1:$link_port/api/kaveli
  wait_ready "$link_port"
  before=$(apdus); bytes_before=$(apdu_bytes)
  curl -fsS -X POST -H 'Content-Type: application/json' -d "$request" "$link_base/process" >"$state/link.json"
  grep -q '"errorCode": 0' "$state/link.json" || { echo "the read failed: $(cat "$state/link.json")" >&2; exit 1; }
  one=$(($(apdus) - before)); one_bytes=$(($(apdu_bytes) - bytes_before))
  : >"$state/link-times"
  for _ in $(seq 1 "$link_reads"); do
    curl -fsS -o "$state/answer.json" -w '%{time_total}\n' -X POST -H 'Content-Type: application/json' \
      -d "$request" "$link_base/process" >>"$state/link-times"
  done
  kill -TERM "$link_api" 2>/dev/null || true
  wait "$link_api" 2>/dev/null || true
  awk -v mode="$mode" -v pause="$pause" -v apdus="$one" -v bytes="$one_bytes" '
    { sum += $1; n += 1 }
    END {
      printf "  extendedLength %-4s  wall time beyond the pauses: mean %.1f ms over %d reads; %d APDUs, %d bytes per read\n",
        mode, (sum / n - pause) * 1000, n, apdus, bytes
    }' "$state/link-times"
done
