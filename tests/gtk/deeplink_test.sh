#!/usr/bin/env bash
# Deep links through the desktop's openers on a fresh home: with Wux running, a davrel URL
# opened with `gio open` (GIO is what browsers, file managers and the shell ask) and with
# `xdg-open` each reaches the running page as deep-link://new-url, through a second launch of
# the command of the entry that Wux made the scheme's default application. Each opener is a
# new process, which reads the user's defaults afresh.
# Usage: deeplink_test.sh WUX_BINARY
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
command -v gio >/dev/null || skip "gio not installed (libglib2.0-bin)"
command -v xdg-open >/dev/null || skip "xdg-open not installed (xdg-utils)"
start_bus
start_xvfb

out="$GTK_TEST_TMP/wux.out"
start_bg wux env WUX_GTK_TEST_SCRIPT="$here/deeplink_probe.js" "$WUX"
wait_line 60 "$out" 'WUX-GTK-PROBE listening' || { tail -n 40 "$out" "$GTK_TEST_TMP/wux.err"; fail "the page did not listen"; }

# open_with NAME URL COMMAND...: COMMAND opens URL and the page hears it.
open_with() {
  local name=$1 url=$2; shift 2
  "$@" "$url" >"$GTK_TEST_TMP/$name.out" 2>&1 ||
    fail "$name: $* $url exited with $?: $(cat "$GTK_TEST_TMP/$name.out")
$(gio mime x-scheme-handler/davrel 2>&1)"
  wait_line 30 "$out" "^WUX-GTK-PROBE new-url \[\"$(printf '%s' "$url" | sed 's/[.?]/\\&/g')\"\]$" ||
    { grep 'WUX-GTK-PROBE' "$out"; fail "$name: $url did not reach the page"; }
  echo "$name: $url reached the page"
}
open_with gio 'davrel://open/chat?id=gio' gio open
open_with xdg-open 'davrel://open/chat?id=xdg' xdg-open
LC_ALL=C gio mime x-scheme-handler/davrel | grep -qE '^Default application for .*: com\.davrel\.wuxagent\.desktop$' ||
  fail "GIO's default for the scheme: $(gio mime x-scheme-handler/davrel 2>&1)"
echo "PASS"
