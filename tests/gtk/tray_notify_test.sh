#!/usr/bin/env bash
# The tray and notifications for real: with a fake StatusNotifierWatcher on a private bus,
# read the tray's menu over D-Bus and click an item; with dunst on the bus, the click shows
# a notification with an action, and `dunstctl action 0` invokes it.
# Usage: tray_notify_test.sh GTK_PROBE FAKE_SNI_WATCHER
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
PROBE=$1
WATCHER=$2
command -v dunst >/dev/null || skip "dunst not installed"
start_bus

# The watcher first, so the indicator finds a host when it starts.
start_watcher "$WATCHER"

start_xvfb
# dunst reads its configuration from here; it must own the name before the first notification.
mkdir -p "$XDG_CONFIG_HOME/dunst"
# The context menu picks the notification's own button, not the click on its body.
printf '#!/bin/sh\ngrep -m1 "Try it"\n' >"$GTK_TEST_TMP/pick"
chmod +x "$GTK_TEST_TMP/pick"
printf '[global]\n    dmenu = %s\n' "$GTK_TEST_TMP/pick" >"$XDG_CONFIG_HOME/dunst/dunstrc"
start_bg dunst dunst
gdbus wait --session --timeout 10 org.freedesktop.Notifications || fail "dunst did not take its name"

out="$GTK_TEST_TMP/probe.out"
start_bg probe "$PROBE"
PROBE_PID=$LAST_PID
wait_line 30 "$out" '^tray-created' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "no tray"; }
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^ITEM ' || fail "the tray icon did not register with the watcher"
sni_item "$GTK_TEST_TMP/watcher.out"
echo "item: $sender $item_path"
sni_wait_title "Wux probe" || fail "the tray lacks its title"
menu_path=$(sni_prop Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")
[ -n "$menu_path" ] || fail "the tray has no menu"
layout=$(menu_layout "$sender" "$menu_path" "Quit Probe")
echo "$layout" | grep -q "Quit Probe" || fail "menu layout lacks its items: $layout"
# The id of the item labelled "Probe Item".
item_id=$(menu_item_id "$layout" "Probe Item")
[ -n "$item_id" ] || fail "no menu item 'Probe Item' in: $layout"
menu_click "$sender" "$menu_path" "$item_id" || fail "menu event failed"
wait_line 30 "$out" '^tray-clicked probe-notify$' || { cat "$out"; fail "the menu click did not reach the tray handler"; }

wait_line 30 "$out" '^notification-(shown|failed)' || fail "no notification outcome"
grep -q '^notification-shown' "$out" || { cat "$out"; fail "the notification was not shown"; }
wait_for 30 sh -c '[ "$(dunstctl count displayed)" -ge 1 ]' || fail "dunst shows no notification"
# A click on the body is the default action; the button is an action of its own.
dunstctl action 0 || fail "dunstctl action failed"
wait_line 30 "$out" '^notification-clicked$' || { cat "$out"; fail "the click did not reach the notifier"; }
dunstctl close-all
menu_click "$sender" "$menu_path" "$item_id" || fail "menu event failed"
wait_for 30 sh -c '[ "$(dunstctl count displayed)" -ge 1 ]' || fail "dunst shows no second notification"
dunstctl context || fail "dunstctl context failed"
wait_line 30 "$out" '^notification-action$' || { cat "$out"; fail "the action did not reach the notifier"; }

# Quit through the menu: the exit request passes and the loop ends with 0.
menu_click "$sender" "$menu_path" "$(menu_item_id "$layout" "Quit Probe")" 2>/dev/null ||
  true  # the probe may end before it answers the call; the loop's end below is what counts
wait_line 30 "$out" '^loop-ended 0$' || { cat "$out"; fail "quit from the tray did not end the loop"; }
cat "$out"
echo "PASS"
