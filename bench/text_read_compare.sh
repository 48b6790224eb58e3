#!/usr/bin/env bash
# Whole-text reads (`read_file_text` from line 0 with no practical limit) of large documents
# through the headless page socket, each beside a tool that does the same work, in one run:
# a 20 MB Word 97-2003 file holding 9 MB of mixed CJK and Latin text beside catdoc, its
# .docx twin beside docx2txt, and 9.5 MB of UTF-8 text beside uchardet + iconv. Wux's
# figure runs from sending the request to the end of the answer line; each is the median
# of ROUNDS after a warm-up, and the tools take turns in every round so a change in the
# machine's load meets them alike. The time to the answer's first byte and CPU time are
# shown beside wall time.
# Usage: bench/text_read_compare.sh BUILD_DIR [ROUNDS]   (catdoc, docx2txt, uchardet on PATH;
# apt-get install catdoc docx2txt uchardet)
set -euo pipefail
build=${1:-build/default}
rounds=${2:-3}
wux=${WUX:-$build/wux}  # WUX=path/to/wux compares another build on the same fixtures
home=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
mkdir -p "$home/run" "$home/data" "$home/config" "$home/cache" "$home/state" "$home/docs"
d=$home/docs
"$build/bench/text_read_tool" doc "$d/mixed.doc"
"$build/bench/text_read_tool" docx "$d/mixed.docx"
"$build/bench/text_read_tool" txt "$d/mixed.txt" 10
ls -l "$d"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
  "$wux" --headless --page-socket "$home/page.sock" >/dev/null 2>&1 &
pid=$!
python3 - "$home" "$d" "$rounds" "$pid" <<'PY'
import glob, json, os, resource, shutil, socket, statistics, subprocess, sys, time
home, d, rounds, pid = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def wux_cpu():
    # CPU time of the app's threads and of its extraction helpers, in seconds, and their
    # page faults (a count the machine's load does not move).
    pids = [pid] + subprocess.run(["pgrep", "-P", pid], capture_output=True, text=True).stdout.split()
    ns = faults = 0
    for p in pids:
        for t in glob.glob(f"/proc/{p}/task/*/schedstat"):
            try:
                ns += int(open(t).read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        try:
            faults += int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[7])
        except (OSError, ValueError, IndexError):
            pass
    return ns / 1e9, faults
def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
s = socket.socket(socket.AF_UNIX)
for _ in range(600):
    try:
        s.connect(f"{home}/page.sock")
        break
    except OSError:
        time.sleep(0.05)
buf, got = bytearray(16 << 20), 0
def line():
    # Looks for the end only in the bytes that came last: a scan of the whole buffer at
    # every receive would add the client's own quadratic time to the figure. Receives in
    # place into one buffer that doubles when full: appending each receive to a growing
    # one costs the client more than the app's whole answer takes to cross. Gives the line,
    # when its first byte came and when its end did: the copy of the line out of the buffer
    # is the client's work, not the app's.
    global buf, got
    scanned = 0
    first = time.perf_counter() if got else None
    while True:
        nl = buf.find(b"\n", scanned, got)
        if nl >= 0:
            end = time.perf_counter()
            out = bytes(memoryview(buf)[:nl])
            rest = got - nl - 1
            buf[:rest] = buf[nl + 1:got]
            got = rest
            return out, first, end
        scanned = got
        if got == len(buf):
            buf.extend(bytes(len(buf)))
        n = s.recv_into(memoryview(buf)[got:])
        if not n:
            raise SystemExit("page socket closed")
        if first is None:
            first = time.perf_counter()
        got += n
ids = iter(range(1, 1 << 30))
def read_text(path):
    i = next(ids)
    req = json.dumps({"id": i, "cmd": "read_file_text", "args": {"path": path, "offset": 0, "limit": 10**12}})
    c, f0 = wux_cpu()
    t = time.perf_counter()
    s.sendall(req.encode() + b"\n")
    while True:
        l, first, end = line()
        if not l.startswith(b'{"event"'):  # the app's events may come before the answer
            break
    dt = end - t
    c1, f1 = wux_cpu()
    cpu = c1 - c
    r = json.loads(l)
    if "ok" not in r:
        raise SystemExit(f"read_file_text {path}: {l[:300]!r}")
    return first - t, dt, cpu, f1 - f0
def tool(cmd):
    c = children_cpu()
    t = time.perf_counter()
    subprocess.run(["bash", "-c", cmd], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t, children_cpu() - c
cases = [
    ("20 MB .doc", f"{d}/mixed.doc", "catdoc", f"catdoc -d utf-8 '{d}/mixed.doc'"),
    ("3.6 MB .docx", f"{d}/mixed.docx", "docx2txt", f"docx2txt < '{d}/mixed.docx'"),
    ("10 MB UTF-8", f"{d}/mixed.txt", "uchardet+iconv", f"c=$(uchardet '{d}/mixed.txt'); iconv -f \"$c\" -t UTF-8 '{d}/mixed.txt'"),
]
have = {name: shutil.which(name.split("+")[0]) is not None for _, _, name, _ in cases}
times = {c[0]: ([], [], [], [], [], []) for c in cases}
for r in range(rounds + 1):  # the first round warms up
    for label, path, peer, cmd in cases:
        f, w, wc, faults = read_text(path)
        p = tool(cmd) if have[peer] else None
        if r:
            times[label][0].append(w)
            times[label][1].append(wc)
            times[label][4].append(f)
            times[label][5].append(faults)
            if p is not None:
                times[label][2].append(p[0])
                times[label][3].append(p[1])
# Time from the request to the answer's first byte (the work before the answer is written)
# and to the end of its line, and the CPU time the app and its helpers (or the tool and its
# shell) spent on it: on a loaded machine the last is the steadier figure. Page faults of the
# app and its helpers come last.
med = statistics.median
print(f"\nmedian of {rounds} (s)   wux first  wall   cpu            peer  wall   cpu   wall ratio  cpu ratio   faults")
for label, path, peer, _ in cases:
    w, wc, pw, pc, f, pf = (med(x) if x else None for x in times[label])
    if pw is not None:
        print(f"{label:14} {f:8.3f} {w:6.3f} {wc:6.3f}  {peer:>14} {pw:6.3f} {pc:6.3f}  {w / pw:8.2f}x {wc / max(pc, 1e-3):8.2f}x  {pf:7.0f}")
    else:
        print(f"{label:14} {f:8.3f} {w:6.3f} {wc:6.3f}  {peer:>14} (not installed){pf:38.0f}")
PY
