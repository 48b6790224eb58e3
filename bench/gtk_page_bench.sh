#!/usr/bin/env bash
# The page bridge of the real wux under Xvfb beside the engine's floor: the round trip of
# `greet` from the page's JavaScript through the dispatcher and back (mean, p50 and p99
# over CALLS calls, from native arrival stamps printed once at the end), and the time from
# process start to the page's first message (median of 5 starts); the same figures for
# gtk_floor_probe, a bare WebKitGTK window on a custom-scheme page whose handler answers at
# once, and Wux's figures as multiples of the floor's. The two take turns, so a change in
# the machine's load hits both alike.
# Usage: gtk_page_bench.sh WUX_BINARY [CALLS] [FLOOR_PROBE]; ROUNDS (default 3) call runs
# of each, in turns, give each figure as their median; STARTS (default 5) starts of each.
# BEFORE=WUX_BINARY adds an earlier build (with its modules beside it) to the turns, for a
# before/after figure measured in the same run.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/gtk/session.sh"
WUX=$1
CALLS=${2:-1000}
ROUNDS=${ROUNDS:-3}
STARTS=${STARTS:-5}
KINDS="wux${BEFORE:+ before} floor"
FLOOR=${3:-${FLOOR_PROBE:-$(dirname "$WUX")/bench/gtk_floor_probe}}
start_bus
start_xvfb

probe="$GTK_TEST_TMP/probe.js"
# run_once KIND CALLS: prints "start_ms N", "cpu_ms N" (the main process's processor time by
# then, which a loaded machine skews far less than the wall clock) and, with calls,
# "bench n=.. p50_us=.. ...".
run_once() {
  local kind=$1 calls=$2 t0 out pid first
  rm -rf "$HOME/.local" "$HOME/.cache" "$XDG_RUNTIME_DIR/com."* 2>/dev/null
  t0=$(date +%s%N)
  if [ "$kind" != floor ]; then
    { echo "window.__WUX_BENCH_CALLS__ = $calls;"; cat "$here/../tests/gtk/page_probe.js"; } >"$probe"
    local bin=$WUX
    [ "$kind" = before ] && bin=$BEFORE
    start_bg run env WUX_GTK_TEST_SCRIPT="$probe" "$bin"
  else
    start_bg run "$FLOOR" "$calls"
  fi
  pid=$LAST_PID
  out="$GTK_TEST_TMP/run.out"
  wait_line 120 "$out" 'WUX-GTK-PROBE done' || { tail -20 "$out" "$GTK_TEST_TMP/run.err"; fail "no report from $kind"; }
  first=$(grep -oE 'first-message-ms [0-9]+' "$out" | head -1 | awk '{print $2}')
  echo "start_ms $(( first - t0 / 1000000 ))"
  # The floor reports its own (it ends by itself); else utime and stime, in clock ticks, from
  # after the command's name.
  if grep -q 'first-message-cpu-ms' "$out"; then
    grep -oE 'first-message-cpu-ms [0-9]+' "$out" | head -1 | awk '{print "cpu_ms", $2}'
  else
    sed 's/.*) //' "/proc/$pid/stat" | awk -v hz="$(getconf CLK_TCK)" '{printf "cpu_ms %d\n", ($12 + $13) * 1000 / hz}'
  fi
  # Gaps between consecutive ticks, in microseconds.
  grep -oE 'tick [0-9]+' "$out" | awk '{print $2}' | awk 'NR>1 {print $1-prev} {prev=$1}' | sort -n |
    awk '{a[NR]=$1; s+=$1} END {if (NR) { i=int(NR*0.99)+1; if (i>NR) i=NR;
      printf "bench n=%d p50_us=%d p99_us=%d mean_us=%.0f\n", NR, a[int(NR*0.5)+1], a[i], s/NR } }'
  stop_pid "$pid"
}

declare -A starts cpus
for i in $(seq "$STARTS"); do
  for kind in $KINDS; do
    once=$(run_once $kind 0)
    starts[$kind]+="$(echo "$once" | awk '/start_ms/ {print $2}') "
    cpus[$kind]+="$(echo "$once" | awk '/cpu_ms/ {print $2}') "
  done
done
# The call runs take turns too; each figure is the median over the rounds.
declare -A runs
for r in $(seq "$ROUNDS"); do
  for kind in $KINDS; do
    runs[$kind]+="$(run_once $kind "$CALLS" | grep -oE 'bench n=.*')"$'\n'
  done
done
median() { printf '%s\n' $1 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { echo "$1" | grep -oE "$2=[0-9]+" | cut -d= -f2; }
median_of() { printf '%s' "$1" | grep -oE " $2=[0-9]+" | cut -d= -f2 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
summary() {
  printf 'n=%s p50_us=%s p99_us=%s mean_us=%s rounds=%s' "$(median_of "$1" n)" "$(median_of "$1" p50_us)" \
    "$(median_of "$1" p99_us)" "$(median_of "$1" mean_us)" "$ROUNDS"
}
bench_floor=$(summary "${runs[floor]}")
for kind in $KINDS; do
  echo "$kind: process start -> first page invocation: median $(median "${starts[$kind]}") ms (runs: ${starts[$kind]})"
  echo "$kind: main process's processor time by then: median $(median "${cpus[$kind]}") ms (runs: ${cpus[$kind]})"
done
for kind in $KINDS; do
  [ "$kind" = floor ] && continue
  echo "$kind: page -> dispatcher -> page round trip of greet: $(summary "${runs[$kind]}")"
done
echo "floor: page -> handler -> page round trip: $bench_floor"
for kind in $KINDS; do
  [ "$kind" = floor ] && continue
  awk -v k="$kind" -v w="$(median "${starts[$kind]}")" -v fl="$(median "${starts[floor]}")" \
    'BEGIN { if (fl > 0) printf "%s/floor start: %.2f\n", k, w / fl }'
  awk -v k="$kind" -v w="$(median "${cpus[$kind]}")" -v fl="$(median "${cpus[floor]}")" \
    'BEGIN { if (fl > 0) printf "%s/floor start processor time: %.2f\n", k, w / fl }'
  for f in mean_us p50_us p99_us; do
    awk -v k="$kind" -v n="$f" -v w="$(field "$(summary "${runs[$kind]}")" "$f")" -v fl="$(field "$bench_floor" "$f")" \
      'BEGIN { if (fl > 0) printf "%s/floor %s: %.2f\n", k, n, w / fl }'
  done
done
