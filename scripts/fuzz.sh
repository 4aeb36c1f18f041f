#!/usr/bin/env bash
# Runs every libFuzzer harness of tests/fuzz for FUZZ_SECONDS each (FUZZ_JOBS at
# once) from a working copy of its seed corpus; fails if any harness finds a crash,
# a leak, a time-out or runs out of memory. Findings land in build/fuzz/findings/NAME/:
# fix the fault, then keep the input in tests/fuzz/crashes/NAME/.
#   scripts/fuzz.sh [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
bin=build/fuzz/tests/fuzz
names=("$@")
if ((${#names[@]} == 0)); then
  for f in "$bin"/fuzz_*; do names+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

run_one() {
  local name=$1 seconds=$2 bin=$3 work=build/fuzz/work/$1 out=build/fuzz/findings/$1
  mkdir -p "$work" "$out"
  # Fresh inputs start from the kept seeds and regression cases each run.
  cp -n tests/fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  [ -d tests/fuzz/crashes/"$name" ] && cp -n tests/fuzz/crashes/"$name"/* "$work"/ 2>/dev/null || true
  "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$out/" "$work" >"build/fuzz/$name.log" 2>&1 || true
  local execs cov
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$name.log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -o 'cov: [0-9]*' "build/fuzz/$name.log" | tail -1 | grep -o '[0-9]*' || echo '?')
  if compgen -G "$out/*" >/dev/null; then
    echo "fuzz $name: FINDING after $execs runs (see build/fuzz/$name.log, inputs in $out)"
    return 1
  fi
  echo "fuzz $name: $execs runs, coverage $cov edges, no finding"
}
export -f run_one

printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c "run_one {} $seconds $bin"
