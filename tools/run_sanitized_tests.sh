#!/usr/bin/env bash
# Runs the test suite against the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in two passes, and fails on any report.
#
#   pass 1 (memory errors, undefined behaviour): PYTHONMALLOC=malloc so that
#     every Python object is a malloc block ASan can watch; leak checking off,
#     since the interpreter does not free everything at exit.
#   pass 2 (leaks): pymalloc kept, LeakSanitizer on, with tools/lsan.supp
#     suppressing allocations made through the interpreter's own allocators
#     (the interpreter keeps those until exit; reference leaks of Python
#     objects are the business of tests/test_leaks.py).
#
# Only the extension is instrumented: a release CPython runs it with the
# sanitizer runtimes preloaded (libstdc++ too, or the first C++ throw fails).
# The engine's native tests run as their own sanitized binary instead of
# through tests/test_native.py, which would build an uninstrumented one.
# Tests that cap the address space cannot run under ASan and skip themselves.
#
# Usage: tools/run_sanitized_tests.sh [pytest args...]
#   PYTHON   interpreter with the test extras installed (default: python)
#   BUILD    build directory (default: build/sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=$(command -v "${PYTHON:-python}")
bindir=$(dirname "$python")
build=$(realpath -m "${BUILD:-$root/build/sanitize}")
export PATH="$bindir:$PATH"   # the venv's cmake and ninja, when it has them

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOWLEVEL_SANITIZE=ON -DLOWLEVEL_BUILD_MODULE=ON -DLOWLEVEL_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --parallel
moddir="$build/python"
rm -rf "$moddir"
cmake --install "$build" --prefix "$moddir" >/dev/null  # the module with its stub and marker

reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
asan_rt=$(gcc -print-file-name=libasan.so)
stdcxx=$(gcc -print-file-name=libstdc++.so)
common_env=(
  LD_PRELOAD="$asan_rt $stdcxx"
  PYTHONPATH="$moddir${PYTHONPATH:+:$PYTHONPATH}"
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
)

loaded=$(env "${common_env[@]}" ASAN_OPTIONS=detect_leaks=0 "$python" -c \
  'import _lowlevel; print(_lowlevel.__file__)')
case "$loaded" in
  "$moddir"/*) ;;
  *) echo "sanitize: the instrumented module is not the one imported: $loaded" >&2; exit 1 ;;
esac

status=0
start=$(date +%s)
echo "=== native engine tests (sanitized)"
env ASAN_OPTIONS="halt_on_error=1:log_path=$reports/asan-native" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan-native" \
  "$build/engine_tests" | tail -n 1 || status=1

echo "=== pass 1: ASan + UBSan, PYTHONMALLOC=malloc"
env "${common_env[@]}" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan" \
  "$python" -m pytest -s -p no:cacheprovider --ignore=tests/test_native.py "$@" || status=1

echo "=== pass 2: LeakSanitizer, pymalloc"
env "${common_env[@]}" \
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports/lsan" \
  LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
  "$python" -m pytest -s -p no:cacheprovider --ignore=tests/test_native.py "$@" || status=1

found=$(find "$reports" -type f | wc -l)
for report in "$reports"/*; do
  [ -f "$report" ] || continue
  echo "--- $report"
  head -n 60 "$report"
done
echo "sanitize: $found sanitizer reports, $(( $(date +%s) - start )) s"
[ "$found" -eq 0 ] || status=1
exit $status
