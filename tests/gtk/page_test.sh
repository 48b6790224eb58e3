#!/usr/bin/env bash
# The real wux under Xvfb: its page calls greet and set_main_window_maximizable and the
# answers come back to the page, an event reaches it, and in a screenshot the page area of
# the window is not blank.
# Usage: page_test.sh WUX_BINARY
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
start_bus
start_xvfb

out="$GTK_TEST_TMP/wux.out"
start_bg wux env WUX_GTK_TEST_SCRIPT="$here/page_probe.js" "$WUX"
WUX_PID=$LAST_PID
wait_line 60 "$out" 'WUX-GTK-PROBE done' || {
  cat "$out" "$GTK_TEST_TMP/wux.err" | tail -40; fail "the page did not finish its calls"
}
cat "$out" | grep 'WUX-GTK-PROBE' || true
expect() { grep -qF -- "$1" "$out" || fail "missing page report: $1"; }
expect 'WUX-GTK-PROBE label "main"'
expect "WUX-GTK-PROBE greet ok \"Hello, gtk! You've been greeted from C++!\""
expect 'WUX-GTK-PROBE maximizable ok null'
expect 'WUX-GTK-PROBE unknown err "command no_such_command not found"'
expect 'WUX-GTK-PROBE badkey {"err":"invalid invoke key for command greet"}'
# An event sent to the window reaches the page's listener (when the IPC script offers listen).
grep -qF 'WUX-GTK-PROBE event skipped' "$out" || expect 'WUX-GTK-PROBE event {"n":7}'
grep -qE '\[wux_agent_desktop_lib\]\[INFO\] app started, version 0\.3\.4' "$out" || fail "no start line"

# The main window is shown by the setup hook; find it and check what the window manager is told.
wait_for 30 sh -c "xwininfo -root -tree | grep -q '\"Wux\"'" || fail "no mapped window titled Wux"
# The largest of the application's top-level windows (the tray icon has one of its own).
win=$(xwininfo -root -tree | grep '("wux" "Wux")' |
  awk '{ split($(NF-1), g, /[x+]/); if (g[1] * g[2] > best) { best = g[1] * g[2]; id = $1 } } END { print id }')
hints=$(xprop -id "$win" _MOTIF_WM_HINTS 2>/dev/null || true)
echo "motif hints: $hints"
# functions field: all (1) but maximize (16) after set_main_window_maximizable(false).
echo "$hints" | grep -qE '= 0x[0-9a-f]+, 0x11,' || fail "the window is still maximizable: $hints"

shot="$GTK_TEST_TMP/shot.png"
import -window root "$shot" || fail "screenshot failed"
# The page area (below the header bar) must show something: more than one colour.
geo=$(xwininfo -id "$win")
gx=$(echo "$geo" | awk '/Absolute upper-left X/ {print $4}'); gy=$(echo "$geo" | awk '/Absolute upper-left Y/ {print $4}')
gw=$(echo "$geo" | awk '/Width:/ {print $2}'); gh=$(echo "$geo" | awk '/Height:/ {print $2}')
# Inside the frame: 12 px in from the sides and the bottom, below the 60 px header bar.
colors=$(convert "$shot" -crop "$((gw - 24))x$((gh - 72))+$((gx + 12))+$((gy + 60))" +repage -format '%k' info:)
grep -q 'WUX-GTK-PROBE page-empty' "$out" && echo "NOTE: the page of dist/ shows nothing yet; rendering checked with a marker"
echo "window ${gw}x${gh}+${gx}+${gy}, page area colours: $colors"
[ "$colors" -gt 1 ] || fail "the page area of the screenshot is blank"
if [ -n "${WUX_GTK_SHOT:-}" ]; then cp "$shot" "$WUX_GTK_SHOT"; fi

stop_pid "$WUX_PID"
echo "PASS"
