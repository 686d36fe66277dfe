#!/usr/bin/env bash
# Checks that every tracked C++ source follows .clang-format; with -i,
# rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
if [[ ${1:-} == -i ]]; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" -i
else
  git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" --dry-run -Werror
  echo "clang-format: $(git ls-files '*.cpp' '*.h' | wc -l) files formatted"
fi
