#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each on its corpus
# (fuzz/corpus/<name>) for FUZZ_SECONDS, FUZZ_JOBS targets at a time.
#
#   scripts/fuzz.sh [name...]      # default: every target with a corpus
#
# FUZZ_SECONDS (180) time per target; FUZZ_JOBS (4) targets at once;
# FUZZ_TIMEOUT (2) seconds one input of up to 32 KiB (-max_len) may take under
# the sanitizers. The parsers must take such an input in well under 100 ms
# optimised; the corpus replay of the optimised build holds them to that.
# A crash, leak, timeout or memory blow-up fails the run; the input is kept in
# build/fuzz/artifacts/ and the log in build/fuzz/logs/. A timeout counts only
# when its input times out again on its own. A fuzzer still running a minute
# after its time is stopped and fails the run (libFuzzer can lock up when its
# timeout strikes inside the allocator). New inputs go to
# build/fuzz/corpus/<name>: minimise worthwhile ones into fuzz/corpus/ with
# -merge=1 by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-180}
parallel=${FUZZ_JOBS:-4}
timeout=${FUZZ_TIMEOUT:-2}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVELI_WERROR=ON \
  -DKAVELI_FUZZ=ON -DKAVELI_SANITIZE=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

if (($#)); then
  names=("$@")
else
  names=()
  for dir in fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi
mkdir -p "$build/artifacts" "$build/logs"

run_one() {  # name
  local name=$1 bin=$build/fuzz/fuzz_$1
  [[ -x $bin ]] || { echo "fuzz: no program $bin for the corpus $name" >&2; return 1; }
  mkdir -p "$build/corpus/$name"
  # The first directory takes new inputs; the checked-in corpus is only read.
  # Standard output is closed: parsers print their failure lines there.
  # A small quarantine: recycling the default 256 MB stalls a loaded host for seconds.
  ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=32 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    timeout --kill-after=10 $((seconds + 60)) \
    "$bin" -max_len=32768 -timeout="$timeout" -rss_limit_mb=2048 -max_total_time="$seconds" \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$build/corpus/$name" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1
}

failed=()
declare -A pids=()
# A timeout that does not come back when its input runs again alone was the
# machine stalling (a loaded host pauses every process at once), not the input.
stall_only() {  # name
  local artifact
  artifact=$(grep -o "Test unit written to [^ ]*timeout-[0-9a-f]*" "$build/logs/$1.log" | tail -n 1)
  artifact=${artifact#Test unit written to }
  [[ -n $artifact && -f $artifact ]] || return 1
  timeout 60 "$build/fuzz/fuzz_$1" -timeout="$timeout" -close_fd_mask=1 "$artifact" >/dev/null 2>&1 || return 1
  echo "fuzz: $1: a timeout that its input ($artifact) does not repeat; counted as a stall" >&2
}
report() {  # name status
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$1.log" | grep -o '[0-9]*$' || true)
  if (($2 == 0)) || stall_only "$1"; then
    echo "fuzz: $1 ok (${runs:-?} runs)"
  else
    failed+=("$1")
    echo "fuzz: $1 FAILED (status $2); log $build/logs/$1.log:" >&2
    tail -n 40 "$build/logs/$1.log" >&2
  fi
}
wait_one() {
  local pid status=0
  wait -n -p pid || status=$?
  report "${pids[$pid]}" "$status"
  unset "pids[$pid]"
}
for name in "${names[@]}"; do
  while ((${#pids[@]} >= parallel)); do wait_one; done
  run_one "$name" &
  pids[$!]=$name
done
while ((${#pids[@]})); do wait_one; done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#names[@]} targets, no finding"
