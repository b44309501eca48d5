#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests under ASan + UBSan, the threaded ones
# under TSan as well, the Python and browser tests against the plain build (and each benchmark
# once, briefly), and the fuzzers for a short fixed time. Any failure or sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

JOBS=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Tests find the plug-in directory through HOME and XDG_DATA_HOME: nothing a test does may
# reach the real home, so the whole run gets one of its own (and each C++ test a private one).
mkdir -p build/test-home
export HOME=$PWD/build/test-home
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR

# Each tier is a workflow preset (CMakePresets.json): configure, build, test. One tier alone:
# `cmake --workflow --preset tsan`; one case: `ctest --preset asan -R '<program>\.<Suite>\.<Case>'`.
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS CTEST_PARALLEL_LEVEL=$JOBS
run_tier() {
  local preset=$1
  cmake --preset "$preset" > "build/$preset.configure.log" 2>&1 \
    || { cat "build/$preset.configure.log"; return 1; }
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

mkdir -p build
echo "== ASan + UBSan build"
run_tier asan

echo "== TSan build (threaded tests)"
run_tier tsan

echo "== Plain build (the C++ tests again, Python module on 3 and 2.7, browser end to end, benchmarks run once)"
# Debian 11's Python 2.7, unpacked into build/python2.7 (once), for the module's 2.7 build.
scripts/fetch_python27.sh
run_tier release

echo "== Fuzzers (clang, ASan + UBSan)"
run_tier fuzz

echo "== All tests passed"
