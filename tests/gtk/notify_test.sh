#!/usr/bin/env bash
# Notifications on the real backend under Xvfb with dunst: the page's update notification
# shows with its action, `dunstctl action` on it reaches the page as
# app:update-notification-clicked, a version holding markup reaches the server escaped (so
# it is shown as its plain text), each one's click and button are labelled in the language it
# was sent in, both stay up side by side and each is answered on its own,
# each goes out under the application's name with its desktop entry (which names the icon
# installed in the icon theme) and icon, and a card the page shows appears on screen (its
# screenshot is kept in the build folder) and its "Add to Chat" reaches the page.
# Usage: notify_test.sh WUX_BINARY SHOT_DIR
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
SHOT_DIR=$2
command -v dunst >/dev/null || skip "dunst not installed"
command -v xwininfo >/dev/null || skip "xwininfo not installed"
command -v import >/dev/null || skip "imagemagick not installed"
command -v xdotool >/dev/null || skip "xdotool not installed"
start_bus
start_xvfb
mkdir -p "$XDG_CONFIG_HOME/dunst" "$SHOT_DIR"
# Markup as most servers read it; the context menu picks the first action.
printf '[global]\n    markup = full\n    dmenu = /bin/cat\n[urgency_normal]\n    timeout = 0\n' >"$XDG_CONFIG_HOME/dunst/dunstrc"
start_bg dunst dunst
gdbus wait --session --timeout 10 org.freedesktop.Notifications || fail "dunst did not take its name"
# What reaches the server, as the server reads it.
start_bg monitor dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" \
  "interface='org.freedesktop.Notifications',member='CloseNotification'"

out="$GTK_TEST_TMP/wux.out"
start_bg wux env WUX_GTK_TEST_SCRIPT="$here/notify_probe.js" "$WUX"
wait_line 60 "$out" 'WUX-GTK-PROBE done' || { tail -n 40 "$out" "$GTK_TEST_TMP/wux.err"; fail "the page did not finish"; }
grep 'WUX-GTK-PROBE' "$out"
expect() { grep -qF -- "$1" "$out" || fail "missing: $1"; }
expect 'WUX-GTK-PROBE card ok null'
expect 'WUX-GTK-PROBE update ok null'
expect 'WUX-GTK-PROBE german ok null'
expect 'WUX-GTK-PROBE markup ok null'

# Both notifications are up, each with its one "Update" action beside the click.
wait_for 30 sh -c '[ "$(dunstctl count displayed)" -ge 2 ]' || fail "dunst shows $(dunstctl count displayed) notifications"
mon="$GTK_TEST_TMP/monitor.out"
wait_line 30 "$mon" 'string "Version 2\.0\.0 is ready\. Click to update now\."' || { cat "$mon"; fail "no update notification"; }
wait_line 30 "$mon" 'string "update"' || fail "no action with the id update"
grep -qF 'string "Update"' "$mon" || fail "no action labelled Update"
grep -qF 'string "Wux Update Available"' "$mon" || fail "no title"
# The version's markup arrives as text: no tag and no link for the server to render.
grep -qF 'string "Version &lt;b&gt;9&lt;/b&gt; &lt;a href=&quot;https://x.example&quot;&gt;x&lt;/a&gt; ist bereit. Klicken Sie, um jetzt zu aktualisieren."' "$mon" ||
  { grep -F 'Version' "$mon"; fail "the version's markup was not escaped"; }
grep -qF '<b>9</b>' "$mon" && fail "raw markup reached the server"
# Each one under the application's name, naming its desktop entry (the identity), with the
# application's icon as image data. The expiry is the last argument of a call.
wait_for 30 sh -c "[ \$(grep -c '^   int32 ' '$mon') -ge 2 ]" || fail "the notifications did not arrive whole"
senders=$(awk '/member=Notify/ {n++; getline; app[n]=$0}
  /string "desktop-entry"/ {getline; entry[n]=$0}
  /string "image-data"/ {getline; getline; w[n]=$2; getline; h[n]=$2; getline; getline; getline; getline; getline; getline; rgba[n]=$0}
  END {for (i = 1; i <= n; i++) print app[i] "|" entry[i] "|" w[i] "x" h[i] "|" rgba[i]}' "$mon" | tr -s ' ')
echo "$senders" | cut -c1-120
[ "$(echo "$senders" | grep -c '^ string "Wux"| variant string "com.davrel.wuxagent"|128x128| ')" = 2 ] ||
  fail "the notifications' sender, desktop entry and image: $senders"
echo "$senders" | grep -q ' 4f 46 e5 ' || fail "the image is not the application's icon"
# The actions of each (id, label, ...): the click on the notification opens Wux, in the
# language of the notification, as the tray says it.
actions=$(awk '/member=Notify/ {n++; state = 1; next}
  state == 1 && /^   array \[/ {state = 2; next}
  state == 2 && /^   \]/ {print a; a = ""; state = 0; next}
  state == 2 {sub(/^ *string "/, ""); sub(/"$/, ""); a = a (a == "" ? "" : "|") $0}' "$mon")
echo "actions: $actions"
[ "$actions" = "default|Open Wux|update|Update
default|Wux öffnen|update|Aktualisieren" ] || fail "the notifications' actions: $actions"
# The desktop entry they name shows the application's icon, which the icon theme holds.
entry="$XDG_DATA_HOME/applications/com.davrel.wuxagent.desktop"
grep -qx 'Icon=com.davrel.wuxagent' "$entry" || fail "the desktop entry names no icon: $(cat "$entry")"
icon="$XDG_DATA_HOME/icons/hicolor/128x128/apps/com.davrel.wuxagent.png"
[ "$(identify -format '%m %wx%h' "$icon")" = "PNG 128x128" ] || fail "no application icon in the icon theme: $icon"

# The card is on screen where the kit puts it: 360 wide at the top right.
card=""
for _ in $(seq 100); do
  card=$(xwininfo -name "Wux card" 2>/dev/null) && echo "$card" | grep -q IsViewable && break
  sleep 0.1
done
echo "$card" | grep -q 'Map State: IsViewable' || fail "the card is not on screen"
echo "$card" | grep -q 'Width: 360' || fail "the card is not 360 wide: $card"
# The application's windows carry the class its desktop entry names, so a shell pairs them.
cls=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ "$cls" = Wux ] || fail "the desktop entry's StartupWMClass: $(cat "$entry")"
wm_class=$(xprop -id "$(echo "$card" | awk '/Window id:/ {print $4; exit}')" WM_CLASS)
echo "$wm_class" | grep -qx "WM_CLASS(STRING) = \"wux\", \"$cls\"" || fail "the card's class: $wm_class"
# dunst draws the markup version as its text, over the card.
import -window root "$SHOT_DIR/notify-desktop.png" || fail "screenshot failed"

# The newest notification is on top: acting on it activates and tells the page.
dunstctl action 0 || fail "dunstctl action failed"
wait_line 20 "$out" 'WUX-GTK-PROBE clicked 1 null' || { tail -n 30 "$out"; fail "the click did not reach the page"; }
wait_line 30 "$out" '\[update-notification\] clicked event emitted to main window' || fail "no emitted line"
# dunst keeps a notification after its action; the answered one goes, the other one stays.
dunstctl close || fail "dunstctl close failed"
wait_for 30 sh -c '[ "$(dunstctl count displayed)" -eq 1 ]' || fail "dunst still shows $(dunstctl count displayed)"
dunstctl action 0 || fail "second dunstctl action failed"
wait_line 20 "$out" 'WUX-GTK-PROBE clicked 2 null' || { tail -n 30 "$out"; fail "the second click did not reach the page"; }
# Each one stayed up until the user answered it: Wux withdrew neither.
grep -q 'member=CloseNotification' "$mon" && { grep -A2 CloseNotification "$mon"; fail "a notification was withdrawn"; }
[ "$(grep -cF '[update-notification] activating main window' "$out")" = 2 ] || fail "not two activations"
grep -qF '[update-notification] native response received' "$out" || fail "no response line"

# With the notifications gone, the card alone.
dunstctl close-all
wait_for 30 sh -c '[ "$(dunstctl count displayed)" -eq 0 ]' || fail "dunst still shows notifications"
import -window root "$GTK_TEST_TMP/root.png" || fail "screenshot failed"
x=$(echo "$card" | awk '/Absolute upper-left X/ {print $NF}')
y=$(echo "$card" | awk '/Absolute upper-left Y/ {print $NF}')
h=$(echo "$card" | awk '/Height:/ {print $NF}')
convert "$GTK_TEST_TMP/root.png" -crop "360x$h+$x+$y" +repage "$SHOT_DIR/notify-card.png" || fail "crop failed"
colours=$(identify -format '%k' "$SHOT_DIR/notify-card.png")
[ "$colours" -gt 20 ] || fail "the card screenshot has only $colours colours"
echo "screenshots: $SHOT_DIR/notify-desktop.png $SHOT_DIR/notify-card.png"

# "Add to Chat" at the footer's right (the window has a 10-point shadow margin): the page
# hears the action with the files still ticked, and the card goes.
xdotool mousemove $((x + 328)) $((y + h - 32)) click 1
wait_line 30 "$out" 'WUX-GTK-PROBE card-action' || { tail -n 20 "$out"; fail "the card's action did not reach the page"; }
expect 'WUX-GTK-PROBE card-action {"action":"add-to-chat","files":[{"id":"a","fileName":"notes.pdf","filePath":"/tmp/notes.pdf"},{"id":"b","fileName":"plan.md","filePath":"/tmp/plan.md"}]}'
wait_line 30 "$out" 'restore main webview interaction state after 900ms' || fail "the restore steps did not run"
for _ in $(seq 50); do xwininfo -name "Wux card" 2>/dev/null | grep -q IsViewable || break; sleep 0.1; done
xwininfo -name "Wux card" 2>/dev/null | grep -q IsViewable && fail "the card is still shown"

echo "PASS"
