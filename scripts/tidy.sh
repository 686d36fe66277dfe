#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over every source in a build's
# compile_commands.json, in parallel; fails on any finding.
# Usage: scripts/tidy.sh [build dir, default build/gcc] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/gcc}
jobs=${2:-$(nproc)}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Sources of the repository only: the build tree's own (the layering probes,
# some of which must not compile) are skipped.
python3 -c 'import json, os, sys
build = os.path.realpath(sys.argv[2]) + os.sep
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if not os.path.realpath(path).startswith(build):
        print(path)' "$build/compile_commands.json" "$build" | sort -u >"$out/files"
echo "clang-tidy: $(wc -l <"$out/files") files, $jobs jobs"

# One log per file, so that parallel runs do not interleave their findings.
export tidy build out
xargs -P "$jobs" -I{} sh -c \
  'log="$out/$(echo "$1" | tr / _).log"; "$tidy" -p "$build" --quiet "$1" >"$log" 2>&1 || echo "$1" >>"$out/failed"' \
  _ {} <"$out/files"

if [[ -s $out/failed ]]; then
  while read -r f; do
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$out/$(echo "$f" | tr / _).log"
  done <"$out/failed"
  echo "clang-tidy: findings in $(wc -l <"$out/failed") files ($SECONDS s)" >&2
  exit 1
fi
echo "clang-tidy: no findings ($SECONDS s)"
