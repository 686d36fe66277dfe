#!/usr/bin/env bash
# make demo-stop (scripts/demo.sh stop) says what it stopped, and fails when
# no demo runs in its KAVELI_DEMO_DIR:
#   demo_stop_test.sh SOURCE_DIR
set -euo pipefail
source=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
dir=$(mktemp -d /tmp/kaveli-demo-stop-XXXXXX)
sleeper=
trap 'kill $sleeper 2>/dev/null || true; rm -rf "$dir"' EXIT

# Nothing runs there: a message on standard error and status 1.
if out=$(KAVELI_DEMO_DIR=$dir bash "$source/scripts/demo.sh" stop 2>&1); then
  fail "stop succeeded with nothing running: $out"
fi
[[ $out == "No demo runs in $dir (nothing stopped)." ]] || fail "nothing running: $out"

# A process standing in for the service, and a stale pid file for the card.
setsid sleep 60 </dev/null >/dev/null 2>&1 &
sleeper=$!
echo "$sleeper" >"$dir/api.pid"
echo 999999999 >"$dir/vcard.pid"
out=$(KAVELI_DEMO_DIR=$dir bash "$source/scripts/demo.sh" stop) || fail "stop failed: $out"
[[ $out == "Stopped the demo in $dir: Kaveli_Api (pid $sleeper)." ]] || fail "stopped: $out"
for _ in $(seq 1 50); do kill -0 "$sleeper" 2>/dev/null || break; sleep 0.1; done
kill -0 "$sleeper" 2>/dev/null && fail "the process still runs"
[[ ! -e $dir/api.pid && ! -e $dir/vcard.pid ]] || fail "pid files left"
echo "demo-stop reports"
