#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine (as root) and runs every test:
# the clang-format check, once with GCC (with the layering probes) and
# clang-tidy over that build, once with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (both replay the fuzz corpora), a short run of
# every fuzz target, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every program the tests start inherits this mark; at the end no program of
# the project that carries it may still run (a leaked service, card, box or
# daemon), whatever else runs on the machine.
export KAVELI_TEST_RUN="test-$$-$(date +%s%N)"
finish() {
  local status=$?
  python3 scripts/leftover-processes.py "$KAVELI_TEST_RUN" || status=1
  exit "$status"
}
trap finish EXIT

bash scripts/install-deps.sh
jobs=$(nproc)
bash scripts/format.sh

run_suite() {  # build dir, ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@")
}

cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVELI_WERROR=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build build/gcc -j "$jobs"
run_suite build/gcc
bash scripts/tidy.sh build/gcc "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVELI_WERROR=ON -DKAVELI_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build/asan

# A smoke run of every fuzz target (ASan+UBSan); any new finding fails.
FUZZ_SECONDS=20 FUZZ_JOBS=4 bash scripts/fuzz.sh

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVELI_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 run_suite build/tsan -L concurrency --no-tests=ignore
