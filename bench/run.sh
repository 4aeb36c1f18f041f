#!/usr/bin/env bash
# Runs every benchmark: the C++ programs built into build/cpp/bench by
# `make cpp`, then each bench/*.py against the module installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
# The clients some benchmarks compare against; never needed by the tests.
.venv/bin/python -m pip install -q -r bench/requirements.txt
status=0
for exe in build/cpp/bench/bench_*; do
  [ -x "$exe" ] || continue
  echo "== ${exe##*/}"
  "$exe" || status=1
done
for script in bench/*.py; do
  echo "== ${script#bench/}"
  .venv/bin/python "$script" || status=1
done
exit $status
