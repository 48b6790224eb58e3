#!/usr/bin/env bash
# The page bridge of the real wux under Xvfb: the round trip of `greet` from the page's
# JavaScript through the dispatcher and back (p50/p99 over 1,000 calls), and the time from
# process start to the page's first invocation (median of 5 starts).
# Usage: gtk_page_bench.sh WUX_BINARY [CALLS]
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/gtk/session.sh"
WUX=$1
CALLS=${2:-1000}
start_bus
start_xvfb

probe="$GTK_TEST_TMP/probe.js"
run_once() {  # $1: calls; prints the report lines
  { echo "window.__WUX_BENCH_CALLS__ = $1;"; cat "$here/../tests/gtk/page_probe.js"; } >"$probe"
  rm -rf "$HOME/.local" "$HOME/.cache" "$XDG_RUNTIME_DIR/com."* 2>/dev/null
  local t0 out
  t0=$(date +%s%N)
  start_bg wux env WUX_GTK_TEST_SCRIPT="$probe" "$WUX"
  local pid=$LAST_PID
  out="$GTK_TEST_TMP/wux.out"
  wait_line 120 "$out" 'WUX-GTK-PROBE done' || { tail -20 "$out" "$GTK_TEST_TMP/wux.err"; fail "no report"; }
  local first
  first=$(grep -oE 'first-invoke-ms [0-9]+' "$out" | awk '{print $2}')
  echo "start_to_first_invoke_ms $(( first - t0 / 1000000 ))"
  # Gaps between consecutive ticks, in microseconds, then p50/p99/mean.
  grep -oE 'tick [0-9]+' "$out" | awk '{print $2}' | awk 'NR>1 {print $1-prev} {prev=$1}' | sort -n |
    awk '{a[NR]=$1; s+=$1} END {if (NR) { i=int(NR*0.99)+1; if (i>NR) i=NR;
      printf "bench n=%d p50_us=%d p99_us=%d mean_us=%.0f\n", NR, a[int(NR*0.5)+1], a[i], s/NR } }'

  stop_pid "$pid"
}

starts=()
for i in 1 2 3 4 5; do
  r=$(run_once 0)
  starts+=($(echo "$r" | awk '/start_to_first_invoke_ms/ {print $2}'))
done
sorted=$(printf '%s\n' "${starts[@]}" | sort -n | tr '\n' ' ')
median=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p)
echo "process start -> first page invocation: median ${median} ms (runs: ${sorted})"
r=$(run_once "$CALLS")
echo "page -> dispatcher -> page round trip of greet: $(echo "$r" | grep -oE 'bench n=.*')"
