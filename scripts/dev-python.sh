#!/usr/bin/env bash
# Builds the extension in its own build directory and runs pytest against it,
# without installing into .venv: scripts/dev-python.sh BUILD_DIR [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bdir=$1; shift
[ -f "$bdir/build.ninja" ] || cmake -S . -B "$bdir" -G Ninja -DZELK_BUILD_PYTHON=ON \
  -DZELK_BUILD_TESTS=OFF -DZELK_TEST_HOOKS=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$bdir" --target _core -j "${JOBS:-$(nproc)}"
stage="$bdir/stage/_zelknative"
mkdir -p "$stage"
cp python/_zelknative/*.py "$stage/"
cp "$bdir"/src/zelk_native/_core*.so "$stage/"
PYTHONPATH="$bdir/stage" exec .venv/bin/python -m pytest "$@"
