#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what .clang-format makes of
# it, and shows the difference. Uses the clang-format pinned in the test
# extras (pip install ".[test]"), found on PATH or next to PYTHON.
#
# Usage: tools/check_format.sh            check every tracked C++ file
#        tools/check_format.sh --fix      rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=$(command -v clang-format || true)
if [ -n "${PYTHON:-}" ]; then
  clang_format="$(dirname "$(command -v "$PYTHON")")/clang-format"
fi
if [ -z "$clang_format" ] || [ ! -x "$clang_format" ]; then
  echo "check_format: no clang-format; pip install \".[test]\" brings the pinned one" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if [ "${1:-}" = --fix ]; then
  "$clang_format" -i "${files[@]}"
  exit 0
fi
status=0
for file in "${files[@]}"; do
  if ! "$clang_format" "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check_format: ${#files[@]} files formatted as .clang-format says"
exit "$status"
