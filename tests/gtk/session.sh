# Sourced by the GTK tests: a private D-Bus session bus first, then Xvfb, each with a
# known PID that the EXIT trap ends. Waits are bounded polls, never fixed sleeps.
# Exit code 77 (skipped) when Xvfb or the bus cannot be had on this machine.

set -u
GTK_TEST_PIDS=()
GTK_TEST_TMP=$(mktemp -d /tmp/wux-gtk-test.XXXXXX)
export XDG_RUNTIME_DIR="$GTK_TEST_TMP/run" HOME="$GTK_TEST_TMP/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state" NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"

gtk_test_cleanup() {
  local p
  for p in "${GTK_TEST_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${GTK_TEST_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  if [ -n "${KEEP_GTK_TEST_TMP:-}" ]; then echo "kept $GTK_TEST_TMP"; return; fi
  # A web content process may still be writing its shader cache while it exits.
  for _ in $(seq 20); do rm -rf "$GTK_TEST_TMP" 2>/dev/null && break; sleep 0.1; done
}
trap gtk_test_cleanup EXIT

skip() { echo "SKIP: $*"; exit 77; }
# need TOOL...: skips the test when one of them is not installed.
need() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || skip "$tool not installed"; done
}
fail() { echo "FAIL: $*"; exit 1; }

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# wait_line SECONDS FILE PATTERN: waits until FILE has a line matching PATTERN (grep -E).
wait_line() { wait_for "$1" grep -qE "$3" "$2"; }

start_bus() {
  command -v dbus-daemon >/dev/null || skip "dbus-daemon not installed"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    >"$GTK_TEST_TMP/dbus.log" 2>&1 &
  GTK_TEST_PIDS+=($!)
  wait_for 30 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetId || skip "the private session bus did not start"
}

start_xvfb() {
  command -v Xvfb >/dev/null || skip "Xvfb not installed"
  local fifo="$GTK_TEST_TMP/displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$GTK_TEST_TMP/xvfb.log" 2>&1 &
  GTK_TEST_PIDS+=($!)
  local num=""
  read -r -t 10 num <"$fifo" || true
  [ -n "$num" ] || skip "Xvfb did not start: $(tail -n 3 "$GTK_TEST_TMP/xvfb.log")"
  export DISPLAY=":$num"
}

# start_bg NAME COMMAND...: runs COMMAND in the background, output in $GTK_TEST_TMP/NAME.out/.err.
start_bg() {
  local name=$1; shift
  "$@" >"$GTK_TEST_TMP/$name.out" 2>"$GTK_TEST_TMP/$name.err" &
  GTK_TEST_PIDS+=($!)
  LAST_PID=$!
}

# start_wm: openbox, once it manages the screen. One that exits at start (its display was
# not to be had at that moment) is started again, a few times; its errors go with a failure.
start_wm() {
  local try
  for try in 1 2 3; do
    start_bg openbox openbox --sm-disable
    WM_PID=$LAST_PID
    for _ in $(seq 300); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      kill -0 "$WM_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$WM_PID" 2>/dev/null && break
    echo "openbox exited at start (try $try): $(tail -n 5 "$GTK_TEST_TMP/openbox.err")"
  done
  fail "the window manager did not start: $(tail -n 5 "$GTK_TEST_TMP/openbox.err")"
}

# activate_window ID: makes the window the active one, once the window manager has taken it.
# Asked before that, an activation is lost, and xdotool's own --sync would wait for it for
# ever: it is asked again, within a bound.
activate_window() {
  wait_for 30 sh -c "xprop -root _NET_CLIENT_LIST | grep -qw $(printf '0x%x' "$1")" || return 1
  for _ in $(seq 100); do
    xdotool windowactivate "$1" 2>/dev/null
    [ "$(printf '%d' "$(xdotool getactivewindow 2>/dev/null)")" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# start_probed_wux BINARY PROBE: Wux in English with a test build's probe script in every page,
# its output (the probe's lines among it) in $out, its log file in $log, its PID in $WUX_PID.
start_probed_wux() {
  out="$GTK_TEST_TMP/wux.out"
  log="$XDG_STATE_HOME/com.davrel.wuxagent/logs/wux-agent.log"
  start_bg wux env LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= WUX_GTK_TEST_SCRIPT="$2" "$1"
  WUX_PID=$LAST_PID
}
probe_count() { grep -cE "^WUX-GTK-PROBE $1$" "$out" || true; }
# wait_probe SECONDS LINE N: until the probe has said LINE N times.
wait_probe() { wait_for "$1" sh -c "[ \$(grep -cE '^WUX-GTK-PROBE $2\$' '$out') -ge $3 ]"; }
show_probe() { grep 'WUX-GTK-PROBE' "$out"; tail -n 20 "$out" "$GTK_TEST_TMP/wux.err"; }

# The web engine's page processes of the Wux whose PID is $WUX_PID, one a line. One that ended
# and is not reaped yet (a zombie, which a busy machine keeps a while) is none.
web_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = WebKitWebProces ] || continue
    [ "$(awk '$3 != "Z" {print $4}' "$p/stat" 2>/dev/null)" = "$WUX_PID" ] && basename "$p"
  done
}
# new_web_process KNOWN...: waits for a page process that is none of KNOWN and prints it.
new_web_process() {
  local p k seen
  for _ in $(seq 300); do
    for p in $(web_processes); do
      seen=""
      for k in "$@"; do [ "$p" = "$k" ] && seen=1; done
      [ -z "$seen" ] && { echo "$p"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# stop_pid PID: asks it to stop, then ends it after a bounded wait.
stop_pid() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
  # Gone, not only told to go: what comes next finds its lock and its socket free.
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
}

# start_watcher WATCHER [ARGS...]: the fake StatusNotifier watcher, once it owns its name.
start_watcher() {
  start_bg watcher "$@"
  wait_line 30 "$GTK_TEST_TMP/watcher.out" '^WATCHING' || fail "the fake watcher did not take its name"
}

# sni_item WATCHER_OUT: sets `sender` and `item_path` from the first item the fake watcher saw.
sni_item() {
  read -r _ sender item_path < <(grep '^ITEM ' "$1" | head -1)
  [ "${item_path:0:1}" = "/" ] || { sender=$item_path; item_path=/StatusNotifierItem; }
}
# sni_prop NAME: a property of that item.
sni_prop() {
  gdbus call --session --dest "$sender" --object-path "$item_path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
# sni_wait_title TEXT: the item exports its properties a moment after it registers: retry, bounded.
sni_wait_title() {
  local title=""
  for _ in $(seq 100); do
    title=$(sni_prop Title 2>/dev/null) && echo "$title" | grep -q "$1" && return 0
    sleep 0.1
  done
  echo "tray title: $title"
  return 1
}

# sni_menu_path: the object path of the item's menu, once it is exported (bounded retry).
sni_menu_path() {
  local path=""
  for _ in $(seq 100); do
    path=$(sni_prop Menu 2>/dev/null | sed -E "s/.*objectpath '([^']+)'.*/\1/") && [ -n "$path" ] && break
    sleep 0.1
  done
  echo "$path"
}

# A StatusNotifier item's menu over D-Bus, as a tray host reads and clicks it.
# menu_layout SENDER MENU_PATH TEXT: the layout once it holds TEXT (it is exported a moment
# after the item registers), else the last one read.
menu_layout() {
  local layout=""
  for _ in $(seq 100); do
    layout=$(gdbus call --session --dest "$1" --object-path "$2" \
      --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null) && echo "$layout" | grep -q "$3" && break
    sleep 0.1
  done
  echo "$layout"
}
# menu_item_id LAYOUT LABEL: the id of the item labelled LABEL.
menu_item_id() { echo "$1" | grep -oE "\(([0-9]+), \{[^}]*'label': <'$2'>" | grep -oE '^\([0-9]+' | tr -d '('; }
# menu_click SENDER MENU_PATH ID: the host's click on item ID.
menu_click() {
  gdbus call --session --dest "$1" --object-path "$2" --method com.canonical.dbusmenu.Event -- "$3" clicked '<int32 0>' 0 \
    >/dev/null
}
