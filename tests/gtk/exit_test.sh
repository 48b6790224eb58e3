#!/usr/bin/env bash
# Nothing of Wux outlives it on the desktop: started in a process group of its own, with an
# extraction helper that has served a job, it ends on SIGTERM and on the tray's Quit. By the
# time its exit is seen no process of its group but the helper is left, neither the web
# engine's web and network processes nor one waiting to be reaped; half a second later the
# helper has ended too (its reaping is the system's then, Wux being gone).
# Usage: exit_test.sh WUX_BINARY FAKE_SNI_WATCHER
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
WUX=$1
WATCHER=$2
command -v setsid >/dev/null || skip "setsid not installed"
command -v pgrep >/dev/null || skip "pgrep not installed"
start_bus
start_watcher "$WATCHER"
start_xvfb

# The members of process group $1, with their names: zombies count, they are not gone.
group() { pgrep -l -g "$1"; }

# The members of process group $1 that still run, with their names.
running() {
  local p st
  for p in $(pgrep -g "$1"); do
    st=$(sed -E 's/.*\) (.).*/\1/' "/proc/$p/stat" 2>/dev/null) || continue
    [ -n "$st" ] && [ "$st" != Z ] && echo "$p $(cat "/proc/$p/comm" 2>/dev/null)"
  done
}

# ended_within MS GROUP: polls until no member of group GROUP runs, for at most MS milliseconds.
ended_within() {
  local end=$(( $(date +%s%N) + $1 * 1000000 ))
  while [ -n "$(running "$2")" ]; do
    [ "$(date +%s%N)" -lt "$end" ] || return 1
    sleep 0.01
  done
}

# The page has this document read before the test ends Wux.
doc="$GTK_TEST_TMP/served.txt"
# A byte-order mark before it: a plain text is read without a helper.
printf '\xEF\xBB\xBFserved\n' >"$doc"
probe="$GTK_TEST_TMP/exit_probe.js"
{ printf 'window.__WUX_EXIT_DOC__ = "%s";\n' "$doc"; cat "$here/exit_probe.js"; } >"$probe"

# run_until_gone HOW: starts Wux in a group of its own, waits for its page and the engine's
# processes, ends it HOW (sigterm or tray-quit), and checks the group once its exit is seen.
run_until_gone() {
  local how=$1 out="$GTK_TEST_TMP/wux-$1.out" pid status members items
  items=$(grep -c '^ITEM .*wux_main_tray' "$GTK_TEST_TMP/watcher.out")
  # Not a group leader here, so setsid makes the new group without a fork: the PID is Wux's.
  env LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= WUX_GTK_TEST_SCRIPT="$probe" setsid "$WUX" \
    >"$out" 2>"$GTK_TEST_TMP/wux-$how.err" &
  pid=$!
  GTK_TEST_PIDS+=("$pid")
  wait_line 60 "$out" 'WUX-GTK-PROBE page-running' || { tail -n 30 "$out" "$GTK_TEST_TMP/wux-$how.err"; fail "$how: the page did not run"; }
  group "$pid" | grep -q WebKitWebProces || fail "$how: no web process in the group: $(group "$pid")"
  group "$pid" | grep -q WebKitNetworkPr || fail "$how: no network process in the group: $(group "$pid")"
  wait_line 60 "$out" 'WUX-GTK-PROBE helper-(served|failed)' || fail "$how: the page's read did not end"
  grep -q 'WUX-GTK-PROBE helper-served "1\\tserved"' "$out" || fail "$how: the read failed: $(grep helper- "$out")"
  group "$pid" | grep -q wux-extract-hel || fail "$how: no extraction helper in the group: $(group "$pid")"
  echo "$how: group before: $(group "$pid" | tr '\n' ' ')"
  case $how in
    sigterm) kill -TERM "$pid" ;;
    tray-quit)
      local sender item menu layout
      # This run's tray: one registration more than before it started.
      wait_for 30 sh -c "[ \$(grep -c '^ITEM .*wux_main_tray' '$GTK_TEST_TMP/watcher.out') -gt $items ]" ||
        fail "the tray did not register"
      read -r _ sender item < <(grep '^ITEM .*wux_main_tray' "$GTK_TEST_TMP/watcher.out" | tail -1)
      menu=$(gdbus call --session --dest "$sender" --object-path "$item" \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -E "s/.*objectpath '([^']+)'.*/\1/")
      layout=$(menu_layout "$sender" "$menu" "Quit")
      # The process may end before it answers the click; its exit below is what counts.
      menu_click "$sender" "$menu" "$(menu_item_id "$layout" Quit)" 2>/dev/null || true
      ;;
  esac
  wait "$pid"; status=$?
  members=$(group "$pid" | grep -v wux-extract-hel)
  [ -z "$members" ] || fail "$how: left behind once Wux had exited: $members"
  ended_within 500 "$pid" || fail "$how: still running half a second after Wux had exited: $(running "$pid")"
  [ "$status" = 0 ] || fail "$how: exit status $status"
  echo "$how: the group was empty when the exit was seen, the helper ended within half a second"
}
run_until_gone sigterm
run_until_gone tray-quit
echo "PASS"
