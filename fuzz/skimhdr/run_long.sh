#!/usr/bin/env bash
# Runs the skimhdr fuzzers for longer than the test command does, side by side.
#   fuzz/skimhdr/run_long.sh [seconds per fuzzer, default 600] [build dir, default build/fuzz]
# The corpus found grows in <build dir>/fuzz/skimhdr/corpus-*; a crash leaves its input as
# <build dir>/fuzz/skimhdr/crash-* and fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_EACH=${1:-600}
BUILD=${2:-build/fuzz}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARSEL_FUZZ=ON > /dev/null
cmake --build "$BUILD" --target skimhdr_fuzz_header skimhdr_fuzz_addresses skimhdr_fuzz_words

out="$BUILD/fuzz/skimhdr"
pids=()
for t in header addresses words; do
  mkdir -p "$out/corpus-$t"
  "$out/skimhdr_fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -dict=fuzz/skimhdr/skimhdr.dict \
    -artifact_prefix="$out/crash-$t-" "$out/corpus-$t" "fuzz/skimhdr/seeds/$t" \
    > "$out/long-$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in 0 1 2; do
  t=$(echo header addresses words | cut -d' ' -f$((i + 1)))
  if wait "${pids[$i]}"; then
    echo "skimhdr_fuzz_$t: $(grep -E '^Done' "$out/long-$t.log" || echo done)"
  else
    echo "skimhdr_fuzz_$t: FAILED, see $out/long-$t.log"
    status=1
  fi
done
exit $status
