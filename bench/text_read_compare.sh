#!/usr/bin/env bash
# Whole-text reads (`read_file_text` from line 0 with no practical limit) of large documents
# through the headless page socket, each beside a tool that does the same work, in one run:
# a 20 MB Word 97-2003 file holding 9 MB of mixed CJK and Latin text beside catdoc, its
# .docx twin beside docx2txt, and 9.5 MB of UTF-8 text beside uchardet + iconv. Two more
# Word 97-2003 files are made as a user's are: LibreOffice saves short paragraphs in ten
# languages (9.5 MB of text, and 1 MB) as "MS Word 97", with a formatting run and paragraph
# properties for every paragraph; they are read beside catdoc too. The conversion takes a
# minute, so its results are kept under BUILD_DIR/bench/lo-docs, by the text they hold;
# without soffice those two are left out. Wux's
# figure runs from sending the request to the end of the answer line; each is the median
# of ROUNDS after a warm-up, and the tools take turns in every round, in an order that turns
# by one from round to round, so a change in the machine's load meets them alike. The time
# to the answer's first byte and CPU time are shown beside wall time, and the range of the
# rounds' own ratios after the medians' ratio: "every round" is its upper end; each
# runner's wall times follow as median and range. The load average is shown before and
# after.
# With BASE=path/to/other/wux a second build answers the same requests in the same rounds
# (it takes its turn among them), its answers are checked to be byte for byte
# this build's, and its figures are shown beside.
# Usage: bench/text_read_compare.sh BUILD_DIR [ROUNDS]   (catdoc, docx2txt, uchardet, soffice
# on PATH; apt-get install catdoc docx2txt uchardet libreoffice-writer-nogui)
set -euo pipefail
build=${1:-build/default}
rounds=${2:-3}
wux=${WUX:-$build/wux}  # WUX=path/to/wux measures another build on the same fixtures
base=${BASE:-}
home=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$home"' EXIT
d=$home/docs
mkdir -p "$d"
"$build/bench/text_read_tool" doc "$d/mixed.doc"
"$build/bench/text_read_tool" docx "$d/mixed.docx"
"$build/bench/text_read_tool" txt "$d/mixed.txt" 10
# lo_doc NAME MB: $d/NAME.doc as LibreOffice saves MB of language paragraphs, from the cache
# when it holds that text's file already.
lo_doc() {
  local src=$home/lo/$1.txt key cache=$build/bench/lo-docs
  mkdir -p "$home/lo" "$cache"
  "$build/bench/text_read_tool" langs "$src" "$2"
  key=$(sha256sum "$src" | cut -c1-16)
  if [ ! -s "$cache/$1-$key.doc" ]; then
    echo "LibreOffice saves $1.doc (a minute or so)"
    # Its own profile and home: no user's settings, and no clash with a running office.
    HOME=$home/lo/home soffice -env:UserInstallation="file://$home/lo/profile" --headless \
      --infilter="Text (encoded):UTF8,LF,,," --convert-to doc:"MS Word 97" --outdir "$home/lo" "$src" >/dev/null
    mv "$home/lo/$1.doc" "$cache/$1-$key.doc"
  fi
  cp "$cache/$1-$key.doc" "$d/$1.doc"
}
if command -v soffice >/dev/null; then
  lo_doc langs 9.5
  lo_doc langs-small 1
else
  echo "soffice is not installed: the LibreOffice-made .doc files are left out"
fi
ls -l "$d"
source "$(dirname "$0")/headless_wux.sh"
start_builds
PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" python3 - "$home" "$d" "$rounds" "$new_pid" "$base_pid" <<'PY'
import json, os, resource, shutil, statistics, subprocess, sys, time
from page_client import connect, cpu_and_faults as wux_cpu
home, d, rounds, new_pid, base_pid = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
class App:
    def __init__(self, name, pid):
        self.name, self.pid, self.ids = name, pid, iter(range(1, 1 << 30))
        self.s = connect(f"{home}/{name}/page.sock")
        self.buf, self.got = bytearray(16 << 20), 0
    def line(self):
        # Looks for the end only in the bytes that came last: a scan of the whole buffer at
        # every receive would add the client's own quadratic time to the figure. Receives in
        # place into one buffer that doubles when full: appending each receive to a growing
        # one costs the client more than the app's whole answer takes to cross. Gives the
        # line, when its first byte came and when its end did: the copy of the line out of
        # the buffer is the client's work, not the app's.
        scanned = 0
        first = time.perf_counter() if self.got else None
        while True:
            nl = self.buf.find(b"\n", scanned, self.got)
            if nl >= 0:
                end = time.perf_counter()
                out = bytes(memoryview(self.buf)[:nl])
                rest = self.got - nl - 1
                self.buf[:rest] = self.buf[nl + 1:self.got]
                self.got = rest
                return out, first, end
            scanned = self.got
            if self.got == len(self.buf):
                self.buf.extend(bytes(len(self.buf)))
            n = self.s.recv_into(memoryview(self.buf)[self.got:])
            if not n:
                raise SystemExit(f"{self.name}: page socket closed")
            if first is None:
                first = time.perf_counter()
            self.got += n
    def read_text(self, path):
        i = next(self.ids)
        req = json.dumps({"id": i, "cmd": "read_file_text", "args": {"path": path, "offset": 0, "limit": 10**12}})
        c, f0 = wux_cpu(self.pid)
        t = time.perf_counter()
        self.s.sendall(req.encode() + b"\n")
        while True:
            l, first, end = self.line()
            if not l.startswith(b'{"event"'):  # the app's events may come before the answer
                break
        c1, f1 = wux_cpu(self.pid)
        if not l.startswith(b'{"id":%d,"ok":' % i):
            raise SystemExit(f"{self.name} read_file_text {path}: {l[:300]!r}")
        # The answer without its id, to compare between the builds.
        return (first - t, end - t, c1 - c, f1 - f0), l[l.index(b',"ok":'):]
def tool(cmd):
    c = children_cpu()
    t = time.perf_counter()
    subprocess.run(["bash", "-c", cmd], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t, children_cpu() - c
apps = [App("new", new_pid)] + ([App("base", base_pid)] if base_pid else [])
cases = [
    ("20 MB .doc", f"{d}/mixed.doc", "catdoc", f"catdoc -d utf-8 '{d}/mixed.doc'"),
] + [
    (f"{os.path.getsize(f'{d}/{n}.doc') / 1e6:.0f} MB LO .doc", f"{d}/{n}.doc", "catdoc", f"catdoc -d utf-8 '{d}/{n}.doc'")
    for n in ("langs", "langs-small") if os.path.exists(f"{d}/{n}.doc")
] + [
    ("3.6 MB .docx", f"{d}/mixed.docx", "docx2txt", f"docx2txt < '{d}/mixed.docx'"),
    ("10 MB UTF-8", f"{d}/mixed.txt", "uchardet+iconv", f"c=$(uchardet '{d}/mixed.txt'); iconv -f \"$c\" -t UTF-8 '{d}/mixed.txt'"),
]
have = {name: shutil.which(name.split("+")[0]) is not None for _, _, name, _ in cases}
keys = ("first", "wall", "cpu", "faults")
times = {c[0]: {f"{a.name}_{k}": [] for a in apps for k in keys} | {"peer": [], "peer_cpu": []} for c in cases}
load_before = os.getloadavg()
for r in range(rounds + 1):  # the first round warms up
    for label, path, peer, cmd in cases:
        answers = {}
        # Each round the order turns by one: every runner is first, in the middle and last
        # in turn.
        runners = apps + ([None] if have[peer] else [])
        for a in runners[r % len(runners):] + runners[:r % len(runners)]:
            if a is None:
                p = tool(cmd)
                if r:
                    times[label]["peer"].append(p[0])
                    times[label]["peer_cpu"].append(p[1])
                continue
            figures, answers[a.name] = a.read_text(path)
            if r:
                for k, v in zip(keys, figures):
                    times[label][f"{a.name}_{k}"].append(v)
        if base_pid and answers["new"] != answers["base"]:
            raise SystemExit(f"{label}: the two builds' answers differ")
# Time from the request to the answer's first byte (the work before the answer is written)
# and to the end of its line, and the CPU time the app and its helpers (or the tool and its
# shell) spent on it: on a loaded machine the last is the steadier figure. Page faults of the
# app and its helpers come last. The ratios are wux's time over the peer's: below 1 wux is
# the faster; the range is of the ratios of single rounds.
med = statistics.median
print("\nload average " + " ".join(f"{x:.2f}" for x in load_before) + " before, "
      + " ".join(f"{x:.2f}" for x in os.getloadavg()) + " after")
print(f"\nmedian of {rounds} (s)      wux first  wall   cpu            peer  wall   cpu   wall ratio (rounds)    cpu ratio  faults"
      + ("   base wall   cpu  base/wux" if base_pid else ""))
for label, path, peer, _ in cases:
    t = times[label]
    f, w, wc, faults = (med(t[f"new_{k}"]) for k in keys)
    line = f"{label:17} {f:8.3f} {w:6.3f} {wc:6.3f}  {peer:>14} "
    if t["peer"]:
        pw, pc = med(t["peer"]), med(t["peer_cpu"])
        each = [a / b for a, b in zip(t["new_wall"], t["peer"])]
        line += f"{pw:6.3f} {pc:6.3f}  {w / pw:6.2f}x ({min(each):.2f}-{max(each):.2f}) {wc / max(pc, 1e-3):8.2f}x {faults:7.0f}"
    else:
        line += f"(not installed){faults:44.0f}"
    if base_pid:
        bw = med(t["base_wall"])
        line += f"  {bw:10.3f} {med(t['base_cpu']):5.3f}  {bw / w:7.2f}x"
    print(line)
# The range of each runner's wall times over the rounds, beside its median.
print(f"\nwall, median (range) over {rounds} rounds (s)")
for label, path, peer, _ in cases:
    t = times[label]
    runs = [("wux", t["new_wall"])] + ([("base", t["base_wall"])] if base_pid else []) + ([(peer, t["peer"])] if t["peer"] else [])
    print(f"{label:17} " + "   ".join(f"{n} {med(v):.3f} ({min(v):.3f}-{max(v):.3f})" for n, v in runs))
if base_pid:
    print("the answers of the two builds are the same, byte for byte")
PY
