#!/usr/bin/env bash
# A page whose web process ends, as the out-of-memory killer or a crash ends it (SIGKILL to
# the process), under a window manager (openbox, whose Alt+F4 asks a window to close):
# - the main window's page comes back and listens again, a davrel link opened after that
#   reaches it once, and Alt+F4 reaches its close question;
# - the same for the companion's page, whose Alt+F4 closes the companion (a link's second
#   launch brings the main window forward and closes the companion: the main page hears it);
# - a companion page that keeps ending stays stopped past the bound: the notice fits the
#   companion as it is (320x240 where it was, its screenshot kept in the build folder), and its
#   button loads the page again at that size;
# - a main page that keeps ending stays stopped past the bound: the window says so (its
#   screenshot is kept in the build folder) at the size it had, Alt+F4 hides it to the tray,
#   Wux runs on, its button loads the page again;
# - SIGTERM ends Wux with status 0.
# Usage: page_end_test.sh WUX_BINARY FAKE_SNI_WATCHER SHOT_DIR
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
WATCHER=$2
SHOT_DIR=$3
need openbox xdotool xwininfo gio import convert
start_bus
start_watcher "$WATCHER"
start_xvfb
start_wm

start_probed_wux "$WUX" "$here/page_end_probe.js"

# end_page LABEL PID: ends that page process as the system would, and waits until the log says
# so and the window's new page listens; prints how long the page took to come back.
end_page() {
  local label=$1 pid=$2 before started
  before=$(probe_count "$label listening")
  started=$(date +%s%N)
  kill -KILL "$pid"
  wait_probe 60 "$label listening" $((before + 1)) || { show_probe; fail "the $label page did not come back"; }
  echo "the $label page came back in $(( ($(date +%s%N) - started) / 1000000 )) ms"
}
# The main window keeps its X window for the whole run: found once, while it is the only one.
main_id=""
main_shown() { xwininfo -id "$main_id" 2>/dev/null | grep -q 'Map State: IsViewable'; }
main_hidden() { ! main_shown; }
pet_window() { xwininfo -root -tree | awk '/"Wux": .* 320x240\+/ {print $1; exit}'; }
# alt_f4 WINDOW: the user's Alt+F4 in that window.
alt_f4() {
  activate_window "$(printf '%d' "$1")" || fail "window $1 could not be made active"
  xdotool key --clearmodifiers alt+F4 || fail "xdotool could not press Alt+F4"
}
# open_link URL LABEL...: opens URL as the desktop does and waits until each page heard it.
open_link() {
  local url=$1 line; shift
  gio open "$url" >>"$GTK_TEST_TMP/gio.out" 2>&1 || fail "gio open $url failed: $(cat "$GTK_TEST_TMP/gio.out")"
  line="new-url \\[\"$(printf '%s' "$url" | sed 's/[.?]/\\&/g')\"\\]"
  for label in "$@"; do
    wait_probe 30 "$label $line" 1 || { show_probe; fail "$url did not reach the $label page"; }
  done
}
once() { [ "$(probe_count "$1")" = 1 ] || { show_probe; fail "the probe said \"$1\" $(probe_count "$1") times"; }; }
# stopped LABEL: the log says that window's page stays stopped.
stopped() { grep -qE "\[window\] the page of window $1 ended: .* it stays stopped until the user loads it again" "$log"; }
# end_until_stopped LABEL ENDS KNOWN...: ends the page process of LABEL's window until the page
# stays stopped (at most five more ends); ENDS ends count already, KNOWN are processes that are
# not its. Leaves the count in $ends.
end_until_stopped() {
  local label=$1 wp before start=$2
  ends=$2
  shift 2
  wp=$(new_web_process "$@") || fail "no page process for the $label window"
  until stopped "$label"; do
    [ $((ends - start)) -lt 5 ] || { tail -n 20 "$log"; fail "$ends ends of the $label page did not stop it"; }
    before=$(probe_count "$label listening")
    kill -KILL "$wp"
    ends=$((ends + 1))
    wait_for 30 sh -c "grep -qE 'page of window $label ended: .* it stays stopped' '$log' || [ \$(grep -cE '^WUX-GTK-PROBE $label listening\$' '$out') -gt $before ]" ||
      { show_probe; fail "after end $ends the $label page neither came back nor stopped"; }
    stopped "$label" && break
    wp=$(new_web_process "$@" "$wp") || fail "no new page process for the $label window after end $ends"
  done
}
# geometry ID: the X window's size and its place on the screen, as WxH+X+Y.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X:/ {x = $4} /Absolute upper-left Y:/ {y = $4}
    /^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print w "x" h "+" x "+" y}'
}
# page_size LABEL: the size the newest page of that window was laid out at when it listened.
page_size() { grep -E "^WUX-GTK-PROBE $1 size " "$out" | tail -1 | awk '{print $4}'; }
# shows_notice ID SHOT: the window shows the stopped page's notice (its image in SHOT): most of
# it is the notice's background, the theme's (Adwaita's #f6f5f4), which neither page paints,
# with dark text on it (a window not painted yet shows that background bare).
# GTK paints a window whose size it asked to change only once the X server has changed it: the
# geometry read after the notice is seen is what the notice made of the window.
shows_notice() {
  local part dark
  import -window "$1" "$2" 2>/dev/null || return 1
  part=$(convert "$2" -fill black +opaque '#f6f5f4' -fill white -opaque '#f6f5f4' -format '%[fx:mean]' info:) ||
    return 1
  dark=$(convert "$2" -colorspace gray -threshold 40% -negate -format '%[fx:mean*w*h]' info:) || return 1
  awk -v p="$part" -v d="$dark" 'BEGIN { exit !(p > 0.5 && d >= 500) }'
}
mkdir -p "$SHOT_DIR"

wait_probe 60 'main listening' 1 || { show_probe; fail "the main page did not listen"; }
# The scheme is the desktop's once the start has written its entry.
wait_line 30 "$log" 'default application of the URL scheme set in' || fail "the scheme was not registered: $(tail -n 20 "$log")"
main_wp=$(new_web_process) || fail "no page process for the main window"
wait_for 30 sh -c "xdotool search --onlyvisible --name '^Wux\$' | grep -q ." || fail "no main window shown"
main_id=$(xdotool search --onlyvisible --name '^Wux$' | head -1)

# The main window's page ends and comes back.
end_page main "$main_wp"
grep -qF '[window] the page of window main ended: its web process crashed; loading it again' "$log" ||
  fail "the end was not logged: $(tail -n 20 "$log")"
grep -F '[window] the page of window main ended' "$log"
main_wp=$(new_web_process "$main_wp") || fail "no new page process for the main window"
open_link 'davrel://study/after-the-end' main
alt_f4 "$main_id"
wait_probe 30 'main close-asked' 1 || { show_probe; fail "Alt+F4 did not reach the new page's close question"; }
once 'main new-url \["davrel://study/after-the-end"\]'
echo "main: the new page heard the link once and was asked to close"

# The main window went to the tray: the companion takes over, with a page of its own.
wait_probe 60 'pet listening' 1 || { show_probe; fail "the companion's page did not listen"; }
pet_wp=$(new_web_process "$main_wp") || fail "no page process for the companion"
pet=$(pet_window)
[ -n "$pet" ] || { xwininfo -root -tree; fail "no companion window"; }
wait_for 30 sh -c "xwininfo -id $pet | grep -q 'Map State: IsViewable'" || fail "the companion is not shown"
pet_at=$(geometry "$pet")
echo "the companion: $pet_at, its page laid out at $(page_size pet)"
[ "${pet_at%%+*}" = 320x240 ] || fail "the companion is $pet_at, not 320x240"
[ "$(page_size pet)" = 320x240 ] || fail "the companion's page was laid out at $(page_size pet), not 320x240"
! shows_notice "$pet" "$GTK_TEST_TMP/pet-page.png" || fail "the companion's page cannot be told from the notice"
end_page pet "$pet_wp"
grep -qF '[window] the page of window pet ended: its web process crashed; loading it again' "$log" ||
  fail "the companion's end was not logged: $(tail -n 20 "$log")"

# The companion's page ends until it stays stopped (the end above counts while it is within
# the minute): its notice fits the companion as it is.
end_until_stopped pet 1 "$main_wp" "$pet_wp"
grep -E 'page of window pet ended: .* it stays stopped' "$log"
shot="$SHOT_DIR/companion-stopped.png"
wait_for 30 shows_notice "$pet" "$shot" || fail "the companion shows no notice (see $shot)"
echo "the companion's stopped page after $ends ends: $shot"
seen=$(geometry "$pet")
echo "the companion with the notice: $seen"
[ "$seen" = "$pet_at" ] || fail "the notice made the companion $seen; it was $pet_at"
# Its button loads the page again, at the companion's size.
activate_window "$(printf '%d' "$pet")" || fail "the companion could not be made active"
before=$(probe_count 'pet listening')
xdotool key --clearmodifiers Return
wait_probe 60 'pet listening' $((before + 1)) || { show_probe; fail "Load Again did not bring the companion's page back"; }
grep -qF "[window] the page of window pet is loaded again at the user's request" "$log" || fail "the load was not logged"
seen=$(geometry "$pet")
echo "the companion loaded again: $seen, its page laid out at $(page_size pet)"
[ "$(page_size pet)" = 320x240 ] || fail "the page loaded again was laid out at $(page_size pet), not 320x240"
[ "$seen" = "$pet_at" ] || fail "the companion loaded again is $seen; it was $pet_at"
alt_f4 "$pet"
wait_probe 30 'main pet-closed' 1 || { show_probe; fail "Alt+F4 did not close the companion"; }
wait_for 30 sh -c "! xwininfo -id $pet >/dev/null 2>&1" || fail "the companion's window is still there"
echo "companion: its new page listened and Alt+F4 closed it"

# A page that keeps ending: a link's second launch brings the main window back (a second
# launch closes the companion), then its page ends until it stays stopped (ends of the last
# minute count, the first one's too).
open_link 'davrel://study/after-the-companion' main
once 'main new-url \["davrel://study/after-the-companion"\]'
wait_for 30 main_shown || fail "the second launch did not show the main window"
main_at=$(geometry "$main_id")
main_size=$(page_size main)
! shows_notice "$main_id" "$GTK_TEST_TMP/main-page.png" || fail "the main page cannot be told from the notice"
echo "the main window: $main_at, its page laid out at $main_size"
end_until_stopped main 0
[ "$ends" -ge 4 ] || fail "the page stopped after only $ends ends"
grep -E 'page of window main ended: .* it stays stopped' "$log"
# No new page process comes for it.
listening=$(probe_count 'main listening')
for _ in $(seq 20); do
  [ -z "$(web_processes)" ] || fail "a page process came for the stopped page: $(web_processes)"
  sleep 0.1
done
[ "$(probe_count 'main listening')" = "$listening" ] || fail "the stopped page came back by itself"
main_shown || fail "the main window is not shown with its stopped page"
wait_for 30 shows_notice "$main_id" "$SHOT_DIR/main-stopped.png" || fail "the main window shows no notice (see $SHOT_DIR/main-stopped.png)"
seen=$(geometry "$main_id")
echo "the main window with the notice: $seen"
[ "$seen" = "$main_at" ] || fail "the notice made the main window $seen; it was $main_at"
import -window root "$SHOT_DIR/page-stopped.png" 2>/dev/null || true
echo "the stopped page after $ends ends: $SHOT_DIR/page-stopped.png"

# Its close hides it to the tray, and Wux runs on.
alt_f4 "$main_id"
wait_line 30 "$log" "\\[close\\] the main window's page cannot be asked; hiding the window to the tray" ||
  fail "Alt+F4 did not hide the window with the stopped page"
wait_for 30 main_hidden || fail "the main window is still shown"
kill -0 "$WUX_PID" || fail "Wux ended"
echo "Alt+F4 hid the window with the stopped page; Wux runs"

# The notice's button loads the page again; the new page is asked to close once more.
"$WUX" >>"$GTK_TEST_TMP/second.out" 2>&1 || fail "the second launch failed: $(cat "$GTK_TEST_TMP/second.out")"
wait_for 30 main_shown || fail "the main window did not come back"
activate_window "$(printf '%d' "$main_id")" || fail "the main window could not be made active"
known=$(web_processes)
xdotool key --clearmodifiers Return
wait_probe 60 'main listening' $((listening + 1)) || { show_probe; fail "Load Again did not bring the page back"; }
# shellcheck disable=SC2086
main_wp=$(new_web_process $known) || fail "no page process for the page loaded again"
grep -qF "[window] the page of window main is loaded again at the user's request" "$log" || fail "the load was not logged"
seen=$(geometry "$main_id")
echo "the main window loaded again: $seen, its page laid out at $(page_size main)"
[ "$seen" = "$main_at" ] || fail "the main window loaded again is $seen; it was $main_at"
[ "$(page_size main)" = "$main_size" ] || fail "the page loaded again was laid out at $(page_size main), not $main_size"
asked=$(probe_count 'main close-asked')
alt_f4 "$main_id"
wait_probe 30 'main close-asked' $((asked + 1)) || { show_probe; fail "Alt+F4 did not reach the page loaded again"; }
echo "Load Again brought the page back, and it is asked to close"

kill -TERM "$WUX_PID"
wait "$WUX_PID"
status=$?
[ "$status" = 0 ] || fail "SIGTERM: exit status $status"
echo "PASS"
