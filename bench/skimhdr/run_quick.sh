#!/usr/bin/env bash
# The skimhdr benchmarks in their shortest form, for the test command: a 1 MB corpus, each part
# once, the figures printed and not checked (a part that no longer runs to its end fails).
#   bench/skimhdr/run_quick.sh BUILD_DIR [PYTHON27_ROOT]
set -euo pipefail
BUILD=$1
PY27=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
PYTHON=/usr/bin/python3
corpus="$BUILD/bench/skimhdr/corpus-quick"
if [ ! -f "$corpus/words.bin" ] || [ "$HERE/gen_corpus.py" -nt "$corpus/words.bin" ]; then
  "$PYTHON" "$HERE/gen_corpus.py" "$corpus" 1
fi
"$BUILD/bench/skimhdr/skimhdr_bench_scanners" "$corpus" 1
python27=()
if [ -n "$PY27" ] && [ -x "$PY27/usr/bin/python2.7" ]; then
  python27=(--python27 "$PY27" --module27 "$BUILD/python27")
fi
PYTHONPATH="$BUILD/python" "$PYTHON" "$HERE/bench_module.py" "$corpus" --report-only "${python27[@]}"
"$PYTHON" "$HERE/bench_builds.py" "$corpus" --rounds 1 \
  "full-api=$(echo "$BUILD"/bench/skimhdr/fullapi/_skimhdr.cpython-*.so)" \
  "abi3=$BUILD/python/skimhdr/_skimhdr.abi3.so"
