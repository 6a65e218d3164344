#!/usr/bin/env bash
# One fuzzing campaign: one target for a fixed number of executions, on one
# core at the lowest priority, from the committed corpus; ends with the line
# that RELIABILITY.md records.
#
# Usage: tools/fuzz_campaign.sh TARGET RUNS
#   e.g. tools/fuzz_campaign.sh pipeline 10000000
#   CXX as for tools/run_fuzzers.sh.
#   BUILD  the campaign build (default: build/fuzz-campaign)
#   ASAN_BUILD  the AddressSanitizer build of tools/run_fuzzers.sh (default:
#          build/fuzz)
# Ten million executions must fit in a few hours, so the campaign build
# trades depth per execution for executions: UBSan without AddressSanitizer,
# libFuzzer's edge counters without comparison tracing, and the plain
# (non-entropic) schedule; together several times the executions per
# second of the AddressSanitizer build. What ASan alone would see is then
# looked for by replaying the grown corpus, every input once, in the
# AddressSanitizer build that the brief runs use.
# The corpus grows in $BUILD/campaign-<target> (the committed one is copied
# in first), crashes go to $BUILD/crash-<target>-*, the log to
# $BUILD/campaign-<target>.log. The last lines printed:
#   campaign <target>: <executions> executions in <s> s (<exec/s> per second),
#   coverage <cov> edges / <ft> features, <n> crashes, commit <sha>
#   replay under ASan: <inputs> inputs, <status>
# A crash, a sanitizer report or a scoring difference makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: $0 TARGET RUNS" >&2; exit 2; }
target=$1
runs=$2
build=$(realpath -m "${BUILD:-build/fuzz-campaign}")
asan_build=$(realpath -m "${ASAN_BUILD:-build/fuzz}")
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="${CXX:-clang++-16}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOWLEVEL_BUILD_MODULE=OFF -DLOWLEVEL_BUILD_FUZZERS=ON \
  -DLOWLEVEL_SANITIZERS=undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-coverage=trace-cmp >/dev/null
cmake --build "$build" --parallel >/dev/null
BUILD="$asan_build" tools/run_fuzzers.sh 0 __build_only__ >/dev/null
binary="$build/fuzz_$target"
[ -x "$binary" ] || { echo "no fuzz target '$target' in $build" >&2; exit 2; }
corpus="$build/campaign-$target"
log="$build/campaign-$target.log"
mkdir -p "$corpus"
cp -n fuzz/corpus/"$target"/* "$corpus"/
commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- src fuzz || commit="$commit+changes"
# What libFuzzer writes under the artifact prefix on a failure; it also
# writes slow units there (a busy machine makes some), which are not.
failures() {
  find "$build" -maxdepth 1 \( -name "crash-$target-crash-*" -o -name "crash-$target-timeout-*" \
    -o -name "crash-$target-oom-*" -o -name "crash-$target-leak-*" \) | wc -l
}
crashes_before=$(failures)
# glibc's malloc hands large blocks back to the kernel when they are freed,
# and the match index target maps and faults in a fresh 768 KiB of
# directories on every load: kept, it takes 30% less CPU.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432"
start=$(date +%s.%N)
status=0
nice -n 19 "$binary" -runs="$runs" -entropic=0 -print_final_stats=1 -rss_limit_mb=4096 \
  -artifact_prefix="$build/crash-$target-" "$corpus" >"$log" 2>&1 || status=$?
end=$(date +%s.%N)
crashes=$(($(failures) - crashes_before))
[ "$status" -eq 0 ] || tail -n 40 "$log"
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
awk -v t="$target" -v e="${executions:-0}" -v s0="$start" -v s1="$end" -v c="${cov:-?}" \
  -v f="${ft:-?}" -v k="$crashes" -v sha="$commit" 'BEGIN {
    s = s1 - s0
    printf "campaign %s: %d executions in %.0f s (%.0f per second), coverage %s edges / %s features, %d crashes, commit %s\n",
      t, e, s, (s > 0 ? e / s : 0), c, f, k, sha
  }'
[ "$status" -eq 0 ] || exit "$status"
inputs=$(find "$corpus" -type f | wc -l)
if nice -n 19 "$asan_build/fuzz_$target" -runs=0 -rss_limit_mb=4096 \
    -artifact_prefix="$build/crash-$target-asan-" "$corpus" >"$log.asan" 2>&1; then
  echo "replay under ASan: $inputs inputs, no report"
else
  tail -n 40 "$log.asan"
  echo "replay under ASan: $inputs inputs, FAILED"
  exit 1
fi
