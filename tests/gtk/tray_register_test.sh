#!/usr/bin/env bash
# A tray icon whose first registration got nowhere is registered again: the watcher leaves
# the first call unanswered, and the icon must still reach it with its title and menu.
# With "two" the process has two icons: the one left unanswered is registered again though
# the host lists the other icon of the same connection.
# Usage: tray_register_test.sh GTK_PROBE FAKE_SNI_WATCHER [two]
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
PROBE=$1
WATCHER=$2
MODE=${3:-one}
start_bus
start_watcher "$WATCHER" --ignore-first
start_xvfb

out="$GTK_TEST_TMP/probe.out"
if [ "$MODE" = two ]; then
  start_bg probe "$PROBE" --second-tray
  wait_line 30 "$out" '^tray-created second' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "no second tray"; }
  wait_line 30 "$GTK_TEST_TMP/watcher.out" '^IGNORED ' || fail "no tray icon tried to register"
  for id in wux_probe_tray wux_probe_second; do
    wait_line 60 "$GTK_TEST_TMP/watcher.out" "^ITEM .*/$id\$" ||
      { cat "$GTK_TEST_TMP/watcher.out"; fail "the icon $id did not reach the host"; }
  done
  [ "$(grep -c '^ITEM ' "$GTK_TEST_TMP/watcher.out")" = 2 ] || { cat "$GTK_TEST_TMP/watcher.out"; fail "not one item each"; }
  cat "$GTK_TEST_TMP/watcher.out"
  echo "PASS"
  exit 0
fi
start_bg probe "$PROBE"
wait_line 30 "$out" '^tray-created' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "no tray"; }
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^IGNORED ' || fail "the tray icon never tried to register"
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^ITEM ' ||
  { cat "$GTK_TEST_TMP/watcher.out"; fail "the tray icon did not register again after its first try got nowhere"; }
sni_item "$GTK_TEST_TMP/watcher.out"
sni_wait_title "Wux probe" || fail "the item registered again lacks its title"
menu_path=$(sni_prop Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")
layout=$(menu_layout "$sender" "$menu_path" "Quit Probe")
echo "$layout" | grep -q "Probe Item" || fail "the item registered again lacks its menu: $layout"
# One item on the host, registered once.
[ "$(grep -c '^ITEM ' "$GTK_TEST_TMP/watcher.out")" = 1 ] || { cat "$GTK_TEST_TMP/watcher.out"; fail "more than one item registered"; }
cat "$GTK_TEST_TMP/watcher.out"
echo "PASS"
