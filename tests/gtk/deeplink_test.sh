#!/usr/bin/env bash
# Deep links through the desktop's openers on a fresh home, as a user has them after a first
# run wrote the scheme's entry and made it the default application:
# - with Wux not running, `gio open` (GIO is what browsers, file managers and the shell ask)
#   starts it, and the page's deepLink.onOpenUrl handler gets the URL once it listens; after
#   the page reloads the URL does not come again;
# - with Wux running, a URL opened with `gio open` and with `xdg-open` each reaches the page,
#   through a second launch of the entry's command;
# - two URLs opened at once with Wux not running both reach the page.
# Each opener is a new process, which reads the user's defaults afresh.
# Usage: deeplink_test.sh WUX_BINARY
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
command -v gio >/dev/null || skip "gio not installed (libglib2.0-bin)"
command -v xdg-open >/dev/null || skip "xdg-open not installed (xdg-utils)"
start_bus
start_xvfb
# What the openers start carries the probe with it.
export WUX_GTK_TEST_SCRIPT="$here/deeplink_probe.js"
lock="$XDG_RUNTIME_DIR/com.davrel.wuxagent/instance.lock"

# instance_pid: the Wux that holds this session's single-instance lock.
instance_pid() {
  local fd
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ]; then echo "$fd" | cut -d/ -f3; return 0; fi
  done
  return 1
}
# stop_instance: ends the Wux an opener started, and waits until it is gone.
stop_instance() {
  local pid
  pid=$(instance_pid) || return 0
  stop_pid "$pid"
}
probe_lines() { grep -cE "^WUX-GTK-PROBE $2$" "$1" || true; }
url_line() { printf 'new-url \\["%s"\\]' "$(printf '%s' "$1" | sed 's/[.?]/\\&/g')"; }

# A first run writes the entry and the default.
start_bg first "$WUX"
wait_line 60 "$GTK_TEST_TMP/first.out" 'WUX-GTK-PROBE listening' ||
  { tail -n 40 "$GTK_TEST_TMP/first.out" "$GTK_TEST_TMP/first.err"; fail "the first run's page did not listen"; }
stop_pid "$LAST_PID"
LC_ALL=C gio mime x-scheme-handler/davrel | grep -qE '^Default application for .*: com\.davrel\.wuxagent\.desktop$' ||
  fail "GIO's default for the scheme: $(gio mime x-scheme-handler/davrel 2>&1)"

# Cold: the opener starts Wux with the URL. Its output goes where the opener's did.
out="$GTK_TEST_TMP/cold.out"
cold='davrel://study/cold-1'
gio open "$cold" >>"$out" 2>&1 || fail "gio open $cold exited with $?: $(cat "$out")"
wait_line 60 "$out" "^WUX-GTK-PROBE $(url_line "$cold")$" ||
  { grep 'WUX-GTK-PROBE' "$out"; tail -n 20 "$out"; fail "$cold did not reach the page of the Wux it started"; }
GTK_TEST_PIDS+=("$(instance_pid)")
echo "cold gio open: $cold reached the page"
wait_line 60 "$out" '^WUX-GTK-PROBE listening again$' || { grep 'WUX-GTK-PROBE' "$out"; fail "the page did not reload"; }

# Running: each opener's URL arrives at once, and nothing that came before comes again.
open_with() {
  local name=$1 url=$2; shift 2
  "$@" "$url" >"$GTK_TEST_TMP/$name.out" 2>&1 ||
    fail "$name: $* $url exited with $?: $(cat "$GTK_TEST_TMP/$name.out")"
  wait_line 30 "$out" "^WUX-GTK-PROBE $(url_line "$url")$" ||
    { grep 'WUX-GTK-PROBE' "$out"; fail "$name: $url did not reach the page"; }
  echo "$name: $url reached the page"
}
open_with gio 'davrel://open/chat?id=gio' gio open
open_with xdg-open 'davrel://open/chat?id=xdg' xdg-open
[ "$(probe_lines "$out" "$(url_line "$cold")")" = 1 ] || { grep 'WUX-GTK-PROBE' "$out"; fail "$cold came again after the reload"; }
stop_instance

# Two at once, cold: one start wins, the other hands its URL over; both reach the page, once.
out="$GTK_TEST_TMP/two.out"
gio open 'davrel://study/a' >>"$out" 2>&1 &
a=$!
gio open 'davrel://study/b' >>"$out" 2>&1 &
b=$!
wait "$a" || fail "gio open davrel://study/a failed: $(cat "$out")"
wait "$b" || fail "gio open davrel://study/b failed: $(cat "$out")"
for url in davrel://study/a davrel://study/b; do
  wait_line 60 "$out" "^WUX-GTK-PROBE $(url_line "$url")$" ||
    { grep 'WUX-GTK-PROBE' "$out"; tail -n 20 "$out"; fail "$url, opened at once with another, did not reach the page"; }
done
GTK_TEST_PIDS+=("$(instance_pid)")
for url in davrel://study/a davrel://study/b; do
  [ "$(probe_lines "$out" "$(url_line "$url")")" = 1 ] || { grep 'WUX-GTK-PROBE' "$out"; fail "$url came more than once"; }
done
echo "two at once: both reached the page"
stop_instance
echo "PASS"
