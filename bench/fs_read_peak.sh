#!/bin/sh
# Peak memory of `plugin:fs|read_file` of a 100 MiB file through the headless page socket:
# the process's high-water mark (VmHWM) after the reply, beside its mark before, in
# multiples of the file. Usage: bench/fs_read_peak.sh path/to/wux [MiB]
set -eu
WUX=${1:?path to wux}
MIB=${2:-100}
HOMEDIR=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$HOMEDIR"' EXIT
mkdir -p "$HOMEDIR/run" "$HOMEDIR/Downloads" "$HOMEDIR/data" "$HOMEDIR/config" "$HOMEDIR/cache" "$HOMEDIR/state"
head -c "$((MIB * 1048576))" /dev/urandom > "$HOMEDIR/Downloads/big.bin"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOMEDIR" XDG_RUNTIME_DIR="$HOMEDIR/run" XDG_DATA_HOME="$HOMEDIR/data" \
  XDG_CONFIG_HOME="$HOMEDIR/config" XDG_CACHE_HOME="$HOMEDIR/cache" XDG_STATE_HOME="$HOMEDIR/state" \
  "$WUX" --headless --page-socket "$HOMEDIR/page.sock" >/dev/null 2>&1 &
PID=$!
python3 - "$HOMEDIR" "$PID" "$MIB" <<'PY'
import socket, sys, time, json
home, pid, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
def hwm():
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmHWM:"): return int(l.split()[1]) * 1024
s = socket.socket(socket.AF_UNIX)
for _ in range(300):
    try: s.connect(f"{home}/page.sock"); break
    except OSError: time.sleep(0.05)
def call(i, cmd, args):
    s.sendall((json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n").encode())
    n = 0; buf = b""
    while not buf.endswith(b"\n"):
        b = s.recv(1 << 20)
        if not b: raise SystemExit("connection closed")
        n += len(b); buf = b[-1:]
    return n
call(1, "greet", {"name": "x"})
before = hwm()
t = time.time()
n = call(2, "plugin:fs|read_file", {"path": f"{home}/Downloads/big.bin"})
dt = time.time() - t
after = hwm()
size = mib * 1048576
print(f"read_file {mib} MiB: reply {n / size:.2f}x the file, {dt:.2f} s; "
      f"peak {after / 1048576:.0f} MiB (before {before / 1048576:.0f} MiB): growth {(after - before) / size:.2f}x the file")
PY
