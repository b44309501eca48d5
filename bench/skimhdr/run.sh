#!/usr/bin/env bash
# The skimhdr benchmark from one command: builds the module and the scanner benchmark in a
# plain build, makes the corpus (fixed seed, about 50 MB) once, then runs the C scanners alone
# and the module against the standard library, each with its ratios, on Python 3 and on
# Debian 11's Python 2.7 (fetched into build/python2.7 by scripts/fetch_python27.sh), and last
# the shipped stable-ABI extension against the same sources built for the full API.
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
echo
"$PYTHON" bench/skimhdr/bench_builds.py "$corpus" \
  "full-api=$(echo "$BUILD"/bench/skimhdr/fullapi/_skimhdr.cpython-*.so)" \
  "abi3=$BUILD/python/skimhdr/_skimhdr.abi3.so"
