#!/usr/bin/env bash
# A tray icon whose first registration got nowhere is registered again: the watcher leaves
# the first call unanswered, and the icon must still reach it with its title and menu.
# Usage: tray_register_test.sh GTK_PROBE FAKE_SNI_WATCHER
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
PROBE=$1
WATCHER=$2
start_bus
start_bg watcher "$WATCHER" --ignore-first
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^WATCHING' || fail "the fake watcher did not take its name"
start_xvfb

out="$GTK_TEST_TMP/probe.out"
start_bg probe "$PROBE"
wait_line 30 "$out" '^tray-created' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "no tray"; }
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^IGNORED ' || fail "the tray icon never tried to register"
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^ITEM ' ||
  { cat "$GTK_TEST_TMP/watcher.out"; fail "the tray icon did not register again after its first try got nowhere"; }
read -r _ sender item_path < <(grep '^ITEM ' "$GTK_TEST_TMP/watcher.out" | head -1)
[ "${item_path:0:1}" = "/" ] || { sender=$item_path; item_path=/StatusNotifierItem; }

prop() {
  gdbus call --session --dest "$sender" --object-path "$item_path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
for _ in $(seq 100); do
  prop Title >"$GTK_TEST_TMP/title" 2>/dev/null && grep -q "Wux probe" "$GTK_TEST_TMP/title" && break
  sleep 0.1
done
grep -q "Wux probe" "$GTK_TEST_TMP/title" || fail "tray title: $(cat "$GTK_TEST_TMP/title")"
menu_path=$(prop Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")
layout=$(menu_layout "$sender" "$menu_path" "Quit Probe")
echo "$layout" | grep -q "Probe Item" || fail "the item made again lacks its menu: $layout"
# One item on the host: the one made again, not a second icon beside it.
[ "$(grep -c '^ITEM ' "$GTK_TEST_TMP/watcher.out")" = 1 ] || { cat "$GTK_TEST_TMP/watcher.out"; fail "more than one item registered"; }
cat "$GTK_TEST_TMP/watcher.out"
echo "PASS"
