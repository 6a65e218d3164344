#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (with ASan and UBSan) and runs each
# for a while, one after the other, starting from the committed seed corpus.
#
# Usage: tools/run_fuzzers.sh [seconds per target, default 600] [target...]
#   CXX    a clang++ whose std::source_location works with the system's
#          libstdc++ (clang 15 or later; default: clang++-16)
#   BUILD  build directory (default: build/fuzz)
# Needs clang and its libFuzzer runtime: on Debian 12,
#   apt-get install clang-16 libclang-rt-16-dev
# New corpus entries go to $BUILD/corpus-<target>, crashes to
# $BUILD/crash-<target>-*; a crash makes the script fail. Each target's last
# status line (executions, coverage) is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(normalize pipeline arrow scoring match_index)
build=$(realpath -m "${BUILD:-build/fuzz}")
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="${CXX:-clang++-16}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOWLEVEL_BUILD_MODULE=OFF -DLOWLEVEL_BUILD_FUZZERS=ON \
  >/dev/null
cmake --build "$build" --parallel
# tools/fuzz_campaign.sh only needs the targets built.
[ "${targets[0]}" != __build_only__ ] || exit 0
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus-$target"
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$target"/* "$corpus"/
  echo "=== fuzz_$target for $seconds s"
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
      -artifact_prefix="$build/crash-$target-" "$corpus" >"$build/fuzz_$target.log" 2>&1; then
    status=1
    tail -n 40 "$build/fuzz_$target.log"
  fi
  grep -E "DONE|stat::number_of_executed_units" "$build/fuzz_$target.log" || true
done
exit $status
