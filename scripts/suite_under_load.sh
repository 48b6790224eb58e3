#!/usr/bin/env bash
# Runs the whole suite beside busy loops (at normal priority), RUNS times in a row, with as
# many tests at once as the machine has cores, and prints each run's time, load and
# failures. Each run's output stays in BUILD/suite-under-load/run-N.log.
# Usage: scripts/suite_under_load.sh [--heavy] [RUNS] [BUILD_DIR]    (after `make test` or a build)
#   One busy loop a core by default; --heavy (or LOOPS_PER_CORE=3) puts three on each core.
#   LOOPS_PER_CORE=N sets any number; extra arguments for ctest go in CTEST_ARGS (for
#   instance CTEST_ARGS="-R desktop" to try a part of the suite).
#   Confined with taskset, the loops, the tests and "the cores" are those of the given set:
#   taskset -c 2-5 scripts/suite_under_load.sh --heavy 1
set -uo pipefail
loops_per_core=${LOOPS_PER_CORE:-1}
if [ "${1:-}" = "--heavy" ]; then
  loops_per_core=3
  shift
fi
case $loops_per_core in
  '' | *[!0-9]*) echo "LOOPS_PER_CORE must be a number, not '$loops_per_core'" >&2; exit 2 ;;
esac
runs=${1:-3}
build=${2:-build/default}
cores=$(nproc)
out="$build/suite-under-load"
mkdir -p "$out"
loops=()
stop_loops() { [ ${#loops[@]} -gt 0 ] && kill "${loops[@]}" 2>/dev/null; wait "${loops[@]}" 2>/dev/null; loops=(); }
trap stop_loops EXIT
for _ in $(seq $((cores * loops_per_core))); do
  (while :; do :; done) &
  loops+=($!)
done
echo "suite under load: $runs run(s), ${#loops[@]} busy loops ($loops_per_core a core), ctest -j $cores"
failed_runs=0
for r in $(seq "$runs"); do
  log="$out/run-$r.log"
  t0=$(date +%s)
  # shellcheck disable=SC2086  # CTEST_ARGS is a list of words
  ctest --test-dir "$build" -j "$cores" --output-on-failure ${CTEST_ARGS:-} >"$log" 2>&1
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
