#!/usr/bin/env bash
# The desktop integration on the real backend under Xvfb: the close button asks the page,
# a remembered "hide to tray" hides without asking (also on the menu's Ctrl+Q), a close
# while an update installs shows the install notice through the notification server
# (dunst) under the application's name, the companion window comes up at the work
# area's corner, opaque without a compositor (the page's background shows), undecorated,
# above the others, on every workspace and without taking the focus (its screenshot is kept
# in the build folder) and see-through while a compositor runs (xcompmgr), the main window
# carries its title for the desktop, the tray
# menu read over D-Bus is in the UI language, and its quit item ends the process with 0.
# Usage: desktop_test.sh WUX_BINARY FAKE_SNI_WATCHER SHOT_DIR
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
WATCHER=$2
SHOT_DIR=$3
command -v xwininfo >/dev/null || skip "xwininfo not installed"
command -v xdotool >/dev/null || skip "xdotool not installed"
command -v dunst >/dev/null || skip "dunst not installed"
start_bus
start_watcher "$WATCHER"
start_xvfb
mkdir -p "$XDG_CONFIG_HOME/dunst"
printf '[global]\n    dmenu = /bin/cat\n' >"$XDG_CONFIG_HOME/dunst/dunstrc"
start_bg dunst dunst
gdbus wait --session --timeout 10 org.freedesktop.Notifications || fail "dunst did not take its name"

out="$GTK_TEST_TMP/wux.out"
# German from the system locale: the tray's texts follow it.
start_bg wux env LANG=de_DE.UTF-8 LC_ALL= LC_MESSAGES= WUX_GTK_TEST_SCRIPT="$here/desktop_probe.js" "$WUX"
WUX_PID=$LAST_PID
wait_line 60 "$out" 'WUX-GTK-PROBE press-quit-key' || { tail -n 40 "$out" "$GTK_TEST_TMP/wux.err"; fail "the page did not get to the shortcut"; }
xdotool key --clearmodifiers ctrl+q || fail "xdotool could not press Ctrl+Q"
wait_line 60 "$out" 'WUX-GTK-PROBE done' || { tail -n 40 "$out" "$GTK_TEST_TMP/wux.err"; fail "the page did not finish"; }
grep 'WUX-GTK-PROBE' "$out"
expect() { grep -qF -- "$1" "$out" || fail "missing: $1"; }
expect 'WUX-GTK-PROBE title "Wux"'
expect 'WUX-GTK-PROBE first-close asked=true'
expect 'WUX-GTK-PROBE visible-after-ask true'
expect 'WUX-GTK-PROBE hide null'
expect 'WUX-GTK-PROBE visible-after-hide false'
expect 'WUX-GTK-PROBE second-close asked=false'
expect 'WUX-GTK-PROBE visible-after-second-close false'
expect 'WUX-GTK-PROBE quit-key hid=true asked=false'
expect 'WUX-GTK-PROBE installing null'
expect 'WUX-GTK-PROBE install-close asked=false'
expect 'WUX-GTK-PROBE visible-after-install-close false'
expect '[language] initialized: de'

# The install notice, in German, from the application's identity.
wait_line 30 "$out" '\[update\] background install notification shown' || { tail -n 30 "$out"; fail "no install notice"; }
# dunst lists a notification in its history once it is closed (or has expired).
history=""
for _ in $(seq 100); do
  dunstctl close-all >/dev/null 2>&1
  history=$(dunstctl history 2>/dev/null) && echo "$history" | grep -q 'Wux-Update läuft' && break
  sleep 0.1
done
echo "$history" | grep -q '"data" : "Wux-Update läuft"' || fail "dunst did not get the install notice: $history"
echo "$history" | grep -q '"data" : "Wux installiert ein Update im Hintergrund und startet nach Abschluss neu."' ||
  fail "the install notice's body: $history"
# Under the application's name, as the desktop shows it (its identity names the desktop
# entry: see notify_test.sh).
echo "$history" | tr -d '\n\t' | grep -q '"appname" : {"type" : "s","data" : "Wux"}' ||
  fail "the notice is not from the application's name: $history"

# The companion took over: its page reported ready and the window is mapped.
wait_line 30 "$out" '\[pet\] desktop companion window ready' || { tail -n 30 "$out"; fail "the companion did not come up"; }
pet=""
for _ in $(seq 100); do
  pet=$(xwininfo -root -tree | awk '/ 320x240\+/ {print $1; exit}')
  [ -n "$pet" ] && break
  sleep 0.1
done
[ -n "$pet" ] || { xwininfo -root -tree; fail "no 320x240 companion window"; }
info=$(xwininfo -id "$pet")
echo "$info"
# Xvfb's work area is the whole 1280x1024 screen: 24 points inside its bottom-right corner.
echo "$info" | grep -q 'Absolute upper-left X:  936' || fail "companion not at x 936"
echo "$info" | grep -q 'Absolute upper-left Y:  760' || fail "companion not at y 760"
# Xvfb has no compositor: a see-through window would be black there, so the companion
# keeps the opaque visual and shows the page's own background.
echo "$info" | grep -q 'Depth: 24' || fail "the companion is see-through without a compositor"
echo "$info" | grep -q 'Map State: IsViewable' || fail "the companion is not shown"
# As created: always on top, on every workspace, undecorated, focusable but not focused
# when it appears (a user time of 0 asks the window manager not to focus it).
props=$(xprop -id "$pet" _NET_WM_STATE _NET_WM_DESKTOP _MOTIF_WM_HINTS WM_HINTS _NET_WM_USER_TIME 2>&1)
echo "$props"
echo "$props" | grep -q '_NET_WM_STATE(ATOM) = .*_NET_WM_STATE_ABOVE' || fail "the companion is not kept above"
echo "$props" | grep -q '_NET_WM_STATE(ATOM) = .*_NET_WM_STATE_STICKY' || fail "the companion is not on every workspace"
echo "$props" | grep -q '_NET_WM_DESKTOP(CARDINAL) = 4294967295' || fail "the companion is not on every workspace"
echo "$props" | grep -qE '_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0,' ||
  fail "the companion has decorations"
echo "$props" | grep -q 'Client accepts input or input focus: True' || fail "the companion is not focusable"
echo "$props" | grep -q '_NET_WM_USER_TIME(CARDINAL) = 0' || fail "the companion asks for the focus when it appears"
mkdir -p "$SHOT_DIR"
# The page paints a moment after the window maps.
for _ in $(seq 100); do
  import -window root "$GTK_TEST_TMP/root.png" && convert "$GTK_TEST_TMP/root.png" -crop 320x240+936+760 +repage \
    "$SHOT_DIR/desktop-companion.png" || fail "screenshot failed"
  [ "$(identify -format '%k' "$SHOT_DIR/desktop-companion.png")" -gt 20 ] && break
  sleep 0.1
done
echo "screenshot: $SHOT_DIR/desktop-companion.png"
shot="$SHOT_DIR/desktop-companion.png"
# Mostly the page's light background, with its dark text on it; nothing like a black box.
dark=$(convert "$shot" -colorspace Gray -threshold 20% -negate -format '%[fx:int(100*mean)]' info:)
light=$(convert "$shot" -colorspace Gray -threshold 80% -format '%[fx:int(100*mean)]' info:)
echo "companion: ${dark}% near black, ${light}% light"
[ "$dark" -lt 20 ] || fail "the companion is ${dark}% black"
[ "$light" -gt 60 ] || fail "the page's background does not show (${light}% light)"
[ "$(identify -format '%k' "$shot")" -gt 20 ] || fail "the companion shows no page"

# A compositor that starts makes the companion see-through, in its place and still shown;
# when it stops the companion is opaque again.
command -v xcompmgr >/dev/null || skip "xcompmgr not installed"
pet_is() {
  local id info
  id=$(xwininfo -root -tree | awk '/ 320x240\+/ {print $1; exit}')
  [ -n "$id" ] || return 1
  info=$(xwininfo -id "$id")
  echo "$info" | grep -q "Depth: $1" && echo "$info" | grep -q 'Map State: IsViewable' &&
    echo "$info" | grep -q 'Absolute upper-left X:  936' && echo "$info" | grep -q 'Absolute upper-left Y:  760'
}
start_bg xcompmgr xcompmgr
COMP_PID=$LAST_PID
wait_for 20 pet_is 32 || { xwininfo -root -tree | grep -i wux; fail "the companion did not turn see-through under a compositor"; }
echo "companion: see-through under the compositor"
stop_pid "$COMP_PID"
wait_for 20 pet_is 24 || { xwininfo -root -tree | grep -i wux; fail "the companion did not turn opaque when the compositor stopped"; }
for _ in $(seq 100); do
  import -window root "$GTK_TEST_TMP/root.png" && convert "$GTK_TEST_TMP/root.png" -crop 320x240+936+760 +repage \
    "$SHOT_DIR/desktop-companion-after-compositor.png" || fail "screenshot failed"
  [ "$(convert "$SHOT_DIR/desktop-companion-after-compositor.png" -colorspace Gray -threshold 80% -format '%[fx:int(100*mean)]' info:)" -gt 60 ] && break
  sleep 0.1
done
light=$(convert "$SHOT_DIR/desktop-companion-after-compositor.png" -colorspace Gray -threshold 80% -format '%[fx:int(100*mean)]' info:)
[ "$light" -gt 60 ] || fail "after the compositor the page's background does not show (${light}% light)"
echo "companion: opaque again without the compositor"

# The main window carries the configured title for task bars and switchers, though its
# header bar does not draw it.
main_win=$(xwininfo -root -tree | awk '/"Wux": \(/ {
  for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, g, /[x+]/); if (g[1] >= 382 && g[2] >= 552) { print $1; exit } } }')
[ -n "$main_win" ] || { xwininfo -root -tree | grep -i wux; fail "no main window titled Wux"; }
names=$(xprop -id "$main_win" _NET_WM_NAME WM_NAME)
echo "$names"
echo "$names" | grep -qx '_NET_WM_NAME(UTF8_STRING) = "Wux"' || fail "the main window's _NET_WM_NAME: $names"
echo "$names" | grep -qx 'WM_NAME(STRING) = "Wux"' || fail "the main window's WM_NAME: $names"

# The tray's menu over D-Bus, in German.
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^ITEM ' || fail "the tray icon did not register"
sni_item "$GTK_TEST_TMP/watcher.out"
menu_path=$(sni_menu_path)
layout=$(menu_layout "$sender" "$menu_path" "Beenden")
echo "$layout" | grep -q "'label': <'Wux öffnen'>" || fail "tray menu lacks 'Wux öffnen': $layout"
echo "$layout" | grep -q "'label': <'Beenden'>" || fail "tray menu lacks 'Beenden': $layout"
menu_click "$sender" "$menu_path" "$(menu_item_id "$layout" Beenden)" 2>/dev/null || true
status=""
for _ in $(seq 100); do
  kill -0 "$WUX_PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$WUX_PID" 2>/dev/null && fail "the tray's quit did not end the process"
wait "$WUX_PID"; status=$?
[ "$status" = 0 ] || fail "exit status $status"
echo "PASS"
