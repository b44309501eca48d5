#!/usr/bin/env bash
# The skimhdr benchmark from one command: builds the module and the scanner benchmark in a
# plain build, makes the corpus (fixed seed, about 50 MB) once, then runs the C scanners alone
# and the module against the standard library, each with its ratios, on Python 3 and on
# Debian 11's Python 2.7 (fetched into build/python2.7 by scripts/fetch_python27.sh), and last
# the builds side by side: the module before its speed work (built from git), the current
# sources built for the full API, and the shipped stable-ABI extension.
#   bench/skimhdr/run.sh [build dir, default build/release] [corpus MB, default 50]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/release}
MEGABYTES=${2:-50}
PYTHON=/usr/bin/python3

scripts/fetch_python27.sh
# Configured again (quick) so a build made before the 2.7 tree existed gets the 2.7 module.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD" --target skimhdr skimhdr27 skimhdr_bench_scanners skimhdr_fullapi

corpus="$BUILD/bench/skimhdr/corpus-$MEGABYTES"
if [ ! -f "$corpus/words.bin" ] || [ bench/skimhdr/gen_corpus.py -nt "$corpus/words.bin" ]; then
  echo "making the corpus in $corpus"
  "$PYTHON" bench/skimhdr/gen_corpus.py "$corpus" "$MEGABYTES"
fi

"$BUILD/bench/skimhdr/skimhdr_bench_scanners" "$corpus" 10
echo
PYTHONPATH="$BUILD/python" "$PYTHON" bench/skimhdr/bench_module.py "$corpus" \
  --python27 build/python2.7 --module27 "$BUILD/python27"

# The module as it was before its speed work (this commit), built from git beside the current
# one, so that the speed-up is measured in the same run. Left out outside a git checkout.
BASELINE_COMMIT=51268ef
baseline=()
base_dir="$BUILD/bench/skimhdr/baseline-$BASELINE_COMMIT"
if git rev-parse -q --verify "$BASELINE_COMMIT^{commit}" > /dev/null 2>&1; then
  if [ ! -f "$base_dir/skimhdr.so" ]; then
    rm -rf "$base_dir" && mkdir -p "$base_dir/src"
    git archive "$BASELINE_COMMIT" python/module-source/tarsel/skimhdr | tar -x -C "$base_dir/src"
    src="$base_dir/src/python/module-source/tarsel/skimhdr"
    cc -O2 -fPIC -shared -fvisibility=hidden \
      -I"$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
      "$src/skimhdr.c" "$src/scan_header.c" "$src/scan_addresses.c" "$src/scan_words.c" \
      "$src/skimscan_buf.c" -o "$base_dir/skimhdr.so"
  fi
  baseline=("before=$base_dir/skimhdr.so")
fi
echo
"$PYTHON" bench/skimhdr/bench_builds.py "$corpus" --rounds 15 "${baseline[@]}" \
  "full-api=$(echo "$BUILD"/bench/skimhdr/fullapi/_skimhdr.cpython-*.so)" \
  "abi3=$BUILD/python/skimhdr/_skimhdr.abi3.so"
