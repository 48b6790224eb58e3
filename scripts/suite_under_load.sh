#!/usr/bin/env bash
# Runs the whole suite beside one busy loop a core (at normal priority), RUNS times in a row,
# with as many tests at once as the machine has cores, and prints each run's time, load and
# failures. Each run's output stays in BUILD/suite-under-load/run-N.log.
# Usage: scripts/suite_under_load.sh [RUNS] [BUILD_DIR]    (after `make test` or a build)
set -uo pipefail
runs=${1:-3}
build=${2:-build/default}
cores=$(nproc)
out="$build/suite-under-load"
mkdir -p "$out"
loops=()
stop_loops() { [ ${#loops[@]} -gt 0 ] && kill "${loops[@]}" 2>/dev/null; wait "${loops[@]}" 2>/dev/null; loops=(); }
trap stop_loops EXIT
for _ in $(seq "$cores"); do
  (while :; do :; done) &
  loops+=($!)
done
echo "suite under load: $runs run(s), $cores busy loops, ctest -j $cores"
failed_runs=0
for r in $(seq "$runs"); do
  log="$out/run-$r.log"
  t0=$(date +%s)
  ctest --test-dir "$build" -j "$cores" --output-on-failure >"$log" 2>&1
  rc=$?
  secs=$(( $(date +%s) - t0 ))
  read -r l1 l5 l15 _ </proc/loadavg
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest exit $rc)")
  echo "run $r: ${secs} s, load $l1 $l5 $l15: $summary"
  if [ $rc -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true
  fi
done
echo "$((runs - failed_runs)) of $runs run(s) passed"
[ $failed_runs -eq 0 ]
