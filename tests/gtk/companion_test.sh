#!/usr/bin/env bash
# The companion window on a desktop with a window manager of several workspaces (openbox)
# and a compositor that comes and goes (xcompmgr). The main page hides itself to the tray
# and again each time the tray's "Open Wux" brings it back, so the companion is shown once a
# round.
#   workspaces: at every show, and after the window was made anew for a compositor that
#     started or stopped, the companion is on every workspace (_NET_WM_DESKTOP all) and stays
#     shown when the desktop switches to another workspace.
#   contrast: under the compositor the companion is see-through (the wallpaper shows in its
#     empty parts) and its texts (the boxes its page reports) keep a contrast of at least
#     4.5:1 over a dark, a grey and a light wallpaper; the screenshots are kept in SHOT_DIR.
# Usage: companion_test.sh workspaces|contrast WUX_BINARY FAKE_SNI_WATCHER WALLPAPER SHOT_DIR
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
MODE=$1
WUX=$2
WATCHER=$3
WALLPAPER=$4
SHOT_DIR=$5
need openbox xcompmgr xprop xwininfo xdotool import convert python3
start_bus
start_watcher "$WATCHER"
start_xvfb
start_wm
wait_for 30 sh -c "xprop -root _NET_NUMBER_OF_DESKTOPS | grep -qE '= ([2-9]|[1-9][0-9])$'" ||
  fail "the window manager did not start with several workspaces"

out="$GTK_TEST_TMP/wux.out"
start_bg wux env LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= WUX_GTK_TEST_SCRIPT="$here/companion_probe.js" "$WUX"
dump() { grep PROBE "$out" | tail -20; tail -n 20 "$GTK_TEST_TMP/wux.err"; }
wait_line 60 "$out" 'WUX-GTK-PROBE companion-shown 1$' || { dump; fail "the companion was not shown"; }

# The companion's own X window (openbox puts a frame around it): named Wux, 320x240.
companion_id() { xwininfo -root -tree | awk '/"Wux": .* 320x240\+/ {print $1; exit}'; }
# companion_is DEPTH: the companion is mapped and viewable with a visual of that depth.
companion_is() {
  local id info
  id=$(companion_id)
  [ -n "$id" ] || return 1
  info=$(xwininfo -id "$id") || return 1
  echo "$info" | grep -q "Depth: $1" && echo "$info" | grep -q 'Map State: IsViewable'
}
companion_viewable() { companion_is '[0-9]*'; }
current_desktop() { xprop -root _NET_CURRENT_DESKTOP | awk '{print $3}'; }
on_desktop() { [ "$(current_desktop)" = "$1" ]; }
desktop_of() { xprop -id "$(companion_id)" _NET_WM_DESKTOP 2>/dev/null | awk '/CARDINAL/ {print $3}'; }
all_desktops() { [ "$(desktop_of)" = 4294967295 ]; }

if [ "$MODE" = workspaces ]; then
  # The tray's "Open Wux", as the tray host clicks it.
  wait_line 30 "$GTK_TEST_TMP/watcher.out" '^ITEM ' || fail "the tray icon did not register"
  sni_item "$GTK_TEST_TMP/watcher.out"
  menu_path=$(sni_menu_path)
  layout=$(menu_layout "$sender" "$menu_path" "Open Wux")
  open_id=$(menu_item_id "$layout" "Open Wux")
  [ -n "$open_id" ] || fail "the tray menu has no 'Open Wux': $layout"
  shows=1
  # Another round: the main window comes back from the tray (the companion goes), its page
  # hides it to the tray again, and the companion is shown again.
  next_show() {
    menu_click "$sender" "$menu_path" "$open_id" || fail "the tray click did not go through"
    shows=$((shows + 1))
    wait_line 30 "$out" "WUX-GTK-PROBE companion-shown $shows\$" || { dump; fail "the companion was not shown a ${shows}th time"; }
  }

  seen=()
  # sticky WHEN: the shown companion is on every workspace and still shown on another one.
  sticky() {
    wait_for 20 companion_viewable || { xwininfo -root -tree | grep -i wux; fail "$1: the companion is not shown"; }
    # The window manager settles the workspace a moment after the map.
    wait_for 5 all_desktops
    local d
    d=$(desktop_of)
    seen+=("$1=${d:-none}")
    [ "$d" = 4294967295 ] || fail "$1: the companion is on workspace ${d:-none}, not on all (seen: ${seen[*]})"
    xdotool set_desktop 1 && wait_for 10 on_desktop 1 || fail "the workspace did not switch"
    companion_viewable || fail "$1: the companion vanished on a workspace switch"
    xdotool set_desktop 0 && wait_for 10 on_desktop 0 || fail "the workspace did not switch back"
    companion_viewable || fail "$1: the companion vanished on the switch back"
  }
  sticky show-1
  # A compositor that starts makes the window anew (see-through), one that stops again.
  start_bg xcompmgr xcompmgr
  COMP_PID=$LAST_PID
  wait_for 20 companion_is 32 || fail "the companion did not turn see-through under the compositor"
  sticky compositor-started
  stop_pid "$COMP_PID"
  wait_for 20 companion_is 24 || fail "the companion did not turn opaque when the compositor stopped"
  sticky compositor-stopped
  next_show
  sticky show-2
  next_show
  sticky show-3
  echo "_NET_WM_DESKTOP of the companion: ${seen[*]}"
  echo "PASS"
  exit 0
fi

[ "$MODE" = contrast ] || fail "unknown mode $MODE"
start_bg xcompmgr xcompmgr
wait_for 20 companion_is 32 || fail "the companion did not turn see-through under the compositor"
wait_line 30 "$out" 'WUX-GTK-PROBE pet-painted' || { dump; fail "the companion page did not report its texts"; }
id=$(companion_id)
info=$(xwininfo -id "$id")
wx=$(echo "$info" | awk '/Absolute upper-left X:/ {print $4}')
wy=$(echo "$info" | awk '/Absolute upper-left Y:/ {print $4}')
mkdir -p "$SHOT_DIR"
# The bottom rows of the companion hold no content: the wallpaper shows there.
probe_x=$((wx + 4)) probe_y=$((wy + 236))
pixel_at() { convert "$1" -crop "1x1+$2+$3" -depth 8 -format '%[hex:p{0,0}]' info: | cut -c1-6 | tr A-F a-f; }
# The texts' boxes, in the companion's own coordinates.
boxes=() names=()
while read -r _ _ el x y w h text; do
  boxes+=("$x,$y,$w,$h") names+=("$el $text")
done < <(grep -E '^WUX-GTK-PROBE text ' "$out" | tail -3)
[ "${#boxes[@]}" = 3 ] || fail "the companion page reported ${#boxes[@]} texts, not 3"
failed=""
for case in dark:141414 grey:808080 light:e6e6e6; do
  name=${case%%:*} rgb=${case#*:}
  start_bg "wallpaper-$name" "$WALLPAPER" "$rgb"
  wait_line 20 "$GTK_TEST_TMP/wallpaper-$name.out" '^PAINTED' || fail "no wallpaper $rgb"
  [ -n "${WALL_PID:-}" ] && stop_pid "$WALL_PID"
  WALL_PID=$LAST_PID
  root="$GTK_TEST_TMP/root-$name.png"
  shown() { import -window root "$root" 2>/dev/null && [ "$(pixel_at "$root" "$probe_x" "$probe_y")" = "$rgb" ]; }
  wait_for 20 shown || fail "on $name: the wallpaper does not show through the companion (pixel $(pixel_at "$root" "$probe_x" "$probe_y"))"
  shot="$SHOT_DIR/companion-on-$name.png"
  convert "$root" -crop "320x240+$wx+$wy" +repage "$shot" || fail "screenshot failed"
  echo "screenshot: $shot"
  ratios=$(convert "$shot" -depth 8 rgb:- | python3 "$here/text_contrast.py" 320 240 "${boxes[@]}") ||
    fail "could not measure the texts on $name"
  i=0
  for ratio in $ratios; do
    echo "on $name: ${names[$i]} ${ratio}:1"
    awk -v r="$ratio" 'BEGIN { exit !(r >= 4.5) }' || failed="$failed $name/${names[$i]%% *}=$ratio"
    i=$((i + 1))
  done
  [ "$i" = 3 ] || fail "measured $i texts on $name, not 3"
done
[ -z "$failed" ] || fail "texts below 4.5:1:$failed"
echo "PASS"
