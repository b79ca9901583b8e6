#!/usr/bin/env bash
# Fails when a tracked C, C++ or Objective-C++ file differs from what clang-format writes.
set -euo pipefail
cd "$(dirname "$0")/.."

bad=0
while IFS= read -r -d '' file; do
  if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "not clang-formatted: $file" >&2
    bad=1
  fi
done < <(git ls-files -z '*.c' '*.cpp' '*.h' '*.mm')
exit $bad
