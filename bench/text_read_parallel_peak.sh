#!/bin/sh
# Memory-file bytes held while many `read_file_text` windows (offset 0, limit 2) of one large
# text file are read at once through the headless page socket: the peak, sampled, of the
# memory files the process and its extraction helpers hold (each counted once), and of the
# system's Shmem, over their values before.
# Usage: bench/text_read_parallel_peak.sh path/to/wux [MiB] [reads...]   (default 100 MiB, 40 80)
set -eu
WUX=${1:?path to wux}
MIB=${2:-100}
shift 2 2>/dev/null || shift $#
READS=${*:-40 80}
HOMEDIR=$(mktemp -d -p "${BENCH_TMP:-/var/tmp}")
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$HOMEDIR"' EXIT
mkdir -p "$HOMEDIR/run" "$HOMEDIR/data" "$HOMEDIR/config" "$HOMEDIR/cache" "$HOMEDIR/state"
python3 - "$HOMEDIR/big.txt" "$MIB" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
line = b"".join(b"%07d the quick brown fox jumps over the lazy dog\n" % i for i in range(1 << 14))
with open(path, "wb") as f:
    left = mib << 20
    while left:
        f.write(line[:left]); left -= min(left, len(line))
PY
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOMEDIR" XDG_RUNTIME_DIR="$HOMEDIR/run" XDG_DATA_HOME="$HOMEDIR/data" \
  XDG_CONFIG_HOME="$HOMEDIR/config" XDG_CACHE_HOME="$HOMEDIR/cache" XDG_STATE_HOME="$HOMEDIR/state" \
  "$WUX" --headless --page-socket "$HOMEDIR/page.sock" >/dev/null 2>&1 &
PID=$!
python3 - "$HOMEDIR" "$PID" "$MIB" $READS <<'PY'
import json, os, socket, sys, threading, time
home, pid, mib, counts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), [int(x) for x in sys.argv[4:]]
size = mib << 20

def tree():
    out = [pid]
    for d in os.listdir("/proc"):
        if not d.isdigit(): continue
        try:
            st = open(f"/proc/{d}/stat").read()
        except OSError: continue
        if st[st.find("(") + 1:st.rfind(")")] == "wux-extract-hel" and int(st[st.rfind(")") + 2:].split()[1]) == pid:
            out.append(int(d))
    return out

def memfd_bytes():
    # Each memory file once: its allocated size where a descriptor shows it, else what is mapped.
    seen = {}
    for p in tree():
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    if os.readlink(f"/proc/{p}/fd/{fd}").startswith("/memfd:"):
                        st = os.stat(f"/proc/{p}/fd/{fd}")
                        seen[st.st_ino] = max(seen.get(st.st_ino, 0), st.st_blocks * 512)
                except OSError: pass
            ino = None
            for l in open(f"/proc/{p}/smaps"):
                f = l.split()
                if len(f) >= 6 and "-" in f[0] and not l[0].isupper():
                    ino = int(f[4]) if f[5].startswith("/memfd:") else None
                elif ino is not None and f[0] == "Rss:":
                    seen[ino] = max(seen.get(ino, 0), int(f[1]) * 1024)
        except OSError: pass
    return sum(seen.values())

def shmem():
    for l in open("/proc/meminfo"):
        if l.startswith("Shmem:"): return int(l.split()[1]) * 1024

s = socket.socket(socket.AF_UNIX)
for _ in range(300):
    try: s.connect(f"{home}/page.sock"); break
    except OSError: time.sleep(0.05)
f = s.makefile("rb")
def send(i, path):
    s.sendall((json.dumps({"id": i, "cmd": "read_file_text", "args": {"path": path, "offset": 0, "limit": 2}}) + "\n").encode())
send(0, f"{home}/big.txt"); f.readline()
next_id = 1
for n in counts:
    base_fd, base_sh = memfd_bytes(), shmem()
    peak = [0, 0]; done = threading.Event()
    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], memfd_bytes() - base_fd); peak[1] = max(peak[1], shmem() - base_sh)
            time.sleep(0.01)
    t = threading.Thread(target=sample); t.start()
    t0 = time.time()
    ids = set(range(next_id, next_id + n)); next_id += n
    for i in sorted(ids): send(i, f"{home}/big.txt")
    while ids:
        r = json.loads(f.readline())
        if "ok" not in r: raise SystemExit(f"read failed: {r}")
        ids.discard(r["id"])
    dt = time.time() - t0
    done.set(); t.join()
    print(f"{n} parallel reads of {mib} MiB: {dt:.1f} s; peak memory files {peak[0] / 2**20:.0f} MiB "
          f"({peak[0] / size:.1f}x the file), system Shmem +{peak[1] / 2**20:.0f} MiB ({peak[1] / size:.1f}x)")
PY
