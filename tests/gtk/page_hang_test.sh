#!/usr/bin/env bash
# A page that hangs (its web process stopped, as a page stuck in a loop), under a window
# manager (openbox):
# - the main window's close button, clicked with the mouse, hides the window to the tray
#   once the page has not taken the close question within its bound; shown again by a
#   second launch, its close hides it again, and the page is not said to answer again while
#   it is stopped; once it runs, it drops the questions it was sent meanwhile, and Alt+F4
#   asks it;
# - a link sent to a page that hangs and is then killed reaches the next page, once;
# - SIGTERM ends Wux with status 0.
# Usage: page_hang_test.sh WUX_BINARY FAKE_SNI_WATCHER
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
WATCHER=$2
need openbox xdotool xwininfo gio
start_bus
start_watcher "$WATCHER"
start_xvfb
start_wm

start_probed_wux "$WUX" "$here/page_hang_probe.js"
main_wp=""
# A page process left stopped would hold the test's end.
trap '[ -n "$main_wp" ] && kill -CONT "$main_wp" 2>/dev/null; gtk_test_cleanup' EXIT
log_count() { grep -cF -- "$1" "$log" || true; }
# wait_text SECONDS TEXT [N]: until the log has TEXT N times (default once).
wait_text() { wait_for "$1" sh -c "[ \$(grep -cF -- \"\$0\" '$log') -ge ${3:-1} ]" "$2"; }
main_shown() { xwininfo -id "$main_id" 2>/dev/null | grep -q 'Map State: IsViewable'; }
main_hidden() { ! main_shown; }
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# The header bar's close button, as the user clicks it.
click_close() {
  local w
  w=$(xwininfo -id "$main_id" | awk '/Width:/ {print $2}')
  xdotool mousemove --window "$main_id" $((w - 29)) 26 click 1 || fail "xdotool could not click the close button"
}
second_launch() {
  "$WUX" >>"$GTK_TEST_TMP/second.out" 2>&1 || fail "the second launch failed: $(cat "$GTK_TEST_TMP/second.out")"
  wait_for 30 main_shown || fail "the second launch did not show the main window"
}
kUnasked="[close] the main window's page cannot be asked; hiding the window to the tray"
kStopped="[window] the page of window main stopped answering: it did not take app:close-requested within 3 s"
kAgain="[window] the page of window main answers again"

wait_probe 60 'main listening' 1 || { show_probe; fail "the main page did not listen"; }
wait_line 30 "$log" 'default application of the URL scheme set in' || fail "the scheme was not registered: $(tail -n 20 "$log")"
main_wp=$(new_web_process) || fail "no page process for the main window"
wait_for 30 sh -c "xdotool search --onlyvisible --name '^Wux\$' | grep -q ." || fail "no main window shown"
main_id=$(xdotool search --onlyvisible --name '^Wux$' | head -1)

# The page hangs; the close button, clicked, hides the window once the bound has passed.
kill -STOP "$main_wp"
started=$(date +%s%N)
click_close
wait_for 30 main_hidden || fail "the close button did not hide the window whose page hangs"
echo "the close of the hung page's window took $(ms_since "$started") ms"
wait_text 5 "$kStopped" || fail "the page's silence was not logged: $(tail -n 20 "$log")"
[ "$(log_count "$kUnasked")" = 1 ] || fail "the hide was logged $(log_count "$kUnasked") times"

# Shown again while it still hangs: its close hides it again, and nothing says it answers.
second_launch
activate_window "$(printf '%d' "$main_id")" || fail "the main window could not be made active"
started=$(date +%s%N)
click_close
wait_for 30 main_hidden || fail "the second close did not hide the window whose page hangs"
echo "the second close took $(ms_since "$started") ms"
wait_text 10 "$kUnasked" 2 || fail "the second hide was not logged"
[ "$(log_count "$kAgain")" = 0 ] || fail "the stopped page was said to answer again"

# It runs again: it answers, drops the questions it was sent meanwhile, and is asked again.
kill -CONT "$main_wp"
wait_text 30 "$kAgain" || fail "the page's answer was not logged"
second_launch
activate_window "$(printf '%d' "$main_id")" || fail "the main window could not be made active"
xdotool key --clearmodifiers alt+F4 || fail "xdotool could not press Alt+F4"
wait_probe 30 'main close-asked' 1 || { show_probe; fail "Alt+F4 did not reach the page that answers again"; }
# The questions left past their bound came to it first: had it taken one, it would say so twice.
[ "$(probe_count 'main close-asked')" = 1 ] || { show_probe; fail "the page took a question left past its bound"; }
echo "the page that answers again was asked to close"

# A link sent while the page hangs, then the page killed: the next page hears it once.
kill -STOP "$main_wp"
blocked=$(log_count '[single-instance] second launch blocked')
gio open 'davrel://study/during-the-hang' >>"$GTK_TEST_TMP/gio.out" 2>&1 || fail "gio open failed: $(cat "$GTK_TEST_TMP/gio.out")"
wait_text 30 '[single-instance] second launch blocked' $((blocked + 1)) || fail "the link's launch was not taken"
listening=$(probe_count 'main listening')
kill -KILL "$main_wp"
old_wp=$main_wp
main_wp=""
wait_probe 60 'main listening' $((listening + 1)) || { show_probe; fail "the main page did not come back"; }
wait_probe 30 'main new-url \["davrel://study/during-the-hang"\]' 1 || { show_probe; fail "the link did not reach the next page"; }
main_wp=$(new_web_process "$old_wp") || fail "no new page process"
# A link after it comes after it: by then a second hearing would have come too.
gio open 'davrel://study/after-the-hang' >>"$GTK_TEST_TMP/gio.out" 2>&1 || fail "gio open failed: $(cat "$GTK_TEST_TMP/gio.out")"
wait_probe 30 'main new-url \["davrel://study/after-the-hang"\]' 1 || { show_probe; fail "the next link did not reach the page"; }
[ "$(probe_count 'main new-url \["davrel://study/during-the-hang"\]')" = 1 ] || { show_probe; fail "the link was heard more than once"; }
echo "the link sent to the page that hung and ended reached the next page once"

kill -TERM "$WUX_PID"
wait "$WUX_PID"
status=$?
[ "$status" = 0 ] || fail "SIGTERM: exit status $status"
echo "PASS"
