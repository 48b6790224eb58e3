#!/usr/bin/env bash
# The framework commands on a real desktop: Xvfb with a small window manager (openbox), a
# private bus with the fake tray host. The page makes a tray that registers on the bus, pops
# up a menu whose item click reaches it, drags its window by the pointer, hides it to the tray
# (the tray's "Open Wux" brings it back where it was, frame and content to the pixel), and
# maximizes and minimizes it as the X server reports.
# Usage: framework_test.sh WUX_BINARY FAKE_SNI_WATCHER [SCREENSHOT_DIR]
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
WATCHER=$2
SHOTS=${3:-}
command -v openbox >/dev/null || skip "openbox not installed"
command -v xdotool >/dev/null || skip "xdotool not installed"
start_bus
start_xvfb
start_watcher "$WATCHER"
start_wm

out="$GTK_TEST_TMP/wux.out"
start_bg wux env LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= WUX_GTK_TEST_SCRIPT="$here/framework_probe.js" "$WUX"
WUX_PID=$LAST_PID
wait_line 60 "$out" 'WUX-GTK-PROBE ready' || { tail -n 40 "$out" "$GTK_TEST_TMP/wux.err"; fail "the page did not get ready"; }
grep -q 'WUX-GTK-PROBE menu ready' "$out" || fail "the page's menu was not made: $(grep PROBE "$out")"

# The page's tray registers with the host on the test bus.
grep -q 'WUX-GTK-PROBE tray ok probe-tray' "$out" || fail "the page's tray was not made: $(grep PROBE "$out")"
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^ITEM .*probe_tray' || fail "the page's tray did not register: $(cat "$GTK_TEST_TMP/watcher.out")"

wait_for 30 sh -c "xdotool search --onlyvisible --name '^Wux\$' | grep -q ." || fail "no mapped window titled Wux"
win=$(xdotool search --onlyvisible --name '^Wux$' | head -1)
geometry() { xdotool getwindowgeometry "$win" | awk '/Position:/ {split($2, p, ","); print p[1], p[2]}'; }
activate_window "$win" || true
# The pointer inside the page, away from the header bar.
read -r wx wy < <(geometry)
px=$((wx + 150)); py=$((wy + 250))

# A right click pops up the page's menu; its first item is just below and right of the pointer.
# The menu is asked for after the press, through the page, so on a busy machine the release
# is handled after the menu is up: the menu stays. (A release that comes long after its press,
# off an item, closes a menu, as the desktop's own menus do.) The popup call returns before the
# X server maps the menu, which the click on its item waits for: one more visible window.
shown() { xdotool search --onlyvisible --classname '^wux$' 2>/dev/null | wc -l; }
menu_mapped() { [ "$(shown)" -gt "$before" ]; }
before=$(shown)
xdotool mousemove --sync "$px" "$py" click 3
wait_line 30 "$out" 'WUX-GTK-PROBE popup shown' || fail "the menu was not popped up: $(grep PROBE "$out")"
wait_for 30 menu_mapped || fail "the menu was not mapped: $(grep PROBE "$out")"
[ -n "$SHOTS" ] && { import -window root "$SHOTS/framework-menu.png" 2>/dev/null || true; }
xdotool mousemove --sync $((px + 30)) $((py + 12)) click 1
wait_line 30 "$out" 'WUX-GTK-PROBE menu-click probe-item' || fail "the item click did not reach the page: $(grep PROBE "$out")"

# A press, a move by (+120, +70) with the button down, a release: the window follows.
read -r x0 y0 < <(geometry)
xdotool mousemove --sync "$px" "$py" mousedown 1
wait_line 30 "$out" 'WUX-GTK-PROBE drag started' || { xdotool mouseup 1; fail "the drag did not start: $(grep PROBE "$out")"; }
for step in 1 2 3 4 5 6; do xdotool mousemove --sync $((px + step * 20)) $((py + step * 70 / 6)); done
xdotool mouseup 1
moved() { read -r x1 y1 < <(geometry); dx=$((x1 - x0 - 120)); dy=$((y1 - y0 - 70)); [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ]; }
wait_for 5 moved || { read -r x1 y1 < <(geometry); fail "the window moved from $x0,$y0 to $x1,$y1, not by 120,70"; }
echo "dragged from $x0,$y0 to $(geometry)"

# Hidden to the tray where the drag left it, then opened from the tray's menu: the window
# manager's frame and the window's content come back to the same pixel.
origins() {
  local info parent cx cy
  info=$(xwininfo -id "$win" -tree) || return 1
  cx=$(xwininfo -id "$win" | awk '/Absolute upper-left X:/ {print $NF}')
  cy=$(xwininfo -id "$win" | awk '/Absolute upper-left Y:/ {print $NF}')
  parent=$(echo "$info" | awk '/Parent window id:/ {print $4}')
  if echo "$info" | grep -q 'Parent window id: .*(the root window)'; then
    echo "frame $cx,$cy content $cx,$cy"
  else
    echo "frame $(xwininfo -id "$parent" | awk '/Absolute upper-left X:/ {x=$NF} /Absolute upper-left Y:/ {print x "," $NF}') content $cx,$cy"
  fi
}
mapped() { xwininfo -id "$win" | grep -q 'Map State: IsViewable'; }
before=$(origins)
activate_window "$win" || true
xdotool key h
wait_line 30 "$out" 'WUX-GTK-PROBE hide null' || fail "hiding to the tray did not answer: $(grep PROBE "$out")"
wait_for 10 sh -c "xwininfo -id $win | grep -q 'Map State: IsUnMapped'" || fail "the window is still shown after hiding to the tray"
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^ITEM .*wux_main_tray' || true
read -r _ main_sender main_item < <(grep '^ITEM .*wux_main_tray' "$GTK_TEST_TMP/watcher.out" | head -1)
[ -n "$main_item" ] || fail "the application's tray did not register: $(cat "$GTK_TEST_TMP/watcher.out")"
main_menu=$(gdbus call --session --dest "$main_sender" --object-path "$main_item" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")
main_layout=$(menu_layout "$main_sender" "$main_menu" "Open Wux")
menu_click "$main_sender" "$main_menu" "$(menu_item_id "$main_layout" 'Open Wux')" || fail "no 'Open Wux' in the tray's menu: $main_layout"
wait_for 10 mapped || fail "the tray's 'Open Wux' did not show the window"
# The window manager answers the map a moment later: a bounded wait for the place.
came_back() { [ "$(origins)" = "$before" ]; }
wait_for 5 came_back || fail "the window came back moved: before $before, after $(origins)"
echo "shown again from the tray at $(origins)"

# Maximize, then minimize, as the X server reports.
state() { xprop -id "$win" _NET_WM_STATE WM_STATE; }
activate_window "$win" || true
xdotool mousemove --sync $((px + 120)) $((py + 70)) key m
wait_line 30 "$out" 'WUX-GTK-PROBE maximize done' || fail "maximize did not answer: $(grep PROBE "$out")"
wait_for 5 sh -c "xprop -id $win _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT" || fail "not maximized: $(state)"
[ -n "$SHOTS" ] && { import -window root "$SHOTS/framework-maximized.png" 2>/dev/null || true; }
xdotool key n
wait_line 30 "$out" 'WUX-GTK-PROBE minimize done' || fail "minimize did not answer: $(grep PROBE "$out")"
wait_for 5 sh -c "xprop -id $win WM_STATE | grep -qi 'iconic'" || fail "not minimized: $(state)"

stop_pid "$WUX_PID"
echo "PASS"
