#!/usr/bin/env bash
# Runs CMD... inside a private session bus with an unlocked gnome-keyring of its own
# (a fresh keyring in a temporary XDG_DATA_HOME), then ends exactly the two daemons it
# started. Every wait is bounded.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: with_keyring.sh CMD..." >&2
  exit 2
fi

tmp=$(mktemp -d /tmp/wux-keyring-XXXXXX)
bus_pid=""
keyring_pid=""
cleanup() {
  for pid in $keyring_pid $bus_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $keyring_pid $bus_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/run" "$tmp/data"
chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$tmp/data"
# No display: nothing the bus starts may open a prompt window.
unset DISPLAY WAYLAND_DISPLAY
export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$tmp/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
       --method org.freedesktop.DBus.GetId >/dev/null 2>&1; then break; fi
  sleep 0.05
done

# The password on stdin creates and unlocks the "login" collection.
printf 'wux-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/keyring.log" 2>&1 &
keyring_pid=$!
export WUX_KEYRING_PID=$keyring_pid
if ! gdbus wait --session --timeout 10 org.freedesktop.secrets; then
  echo "with_keyring.sh: the keyring did not come up" >&2
  cat "$tmp/keyring.log" >&2 || true
  exit 1
fi

set +e
"$@"
rc=$?
set -e
exit $rc
