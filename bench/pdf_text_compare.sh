#!/usr/bin/env bash
# Page text of whole manual-like PDFs (50, 120 and 300 pages, written by pdf_text_gen) through
# the headless page socket, `pdf_extract_text` from page 1 to the last, beside
# `mutool draw -F txt` on the same files. Wux's figure runs from sending the request to the
# end of the answer line; each figure is the median of ROUNDS after a warm-up round, and
# the two take turns in every round so a change in the machine's load meets them alike.
# CPU time (the app and its helpers; the tool) is shown beside wall time.
# With BASE=path/to/other/wux a second build answers the same requests in the same rounds,
# its answers are compared with this build's, and its figures are shown beside.
# EXTRA="a.pdf b.pdf" adds documents of one's own to the generated ones.
# Usage: bench/pdf_text_compare.sh BUILD_DIR [ROUNDS]   (mutool on PATH: apt-get install mupdf-tools)
set -euo pipefail
build=${1:-build/default}
rounds=${2:-5}
wux=${WUX:-$build/wux}
base=${BASE:-}
home=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$home"' EXIT
d=$home/docs
mkdir -p "$d"
for n in 50 120 300; do "$build/bench/pdf_text_gen" "$n" "$d/manual$n.pdf"; done
ls -l "$d"
source "$(dirname "$0")/headless_wux.sh"
start_builds
PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" python3 - "$home" "$d" "$rounds" "$new_pid" "$base_pid" "${EXTRA:-}" <<'PY'
import json, os, resource, shutil, statistics, subprocess, sys, time
from page_client import connect, cpu_and_faults
home, d, rounds, new_pid, base_pid, extra = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
def cpu_of(pid):
    # CPU time of the app's threads and of its extraction helpers, in seconds.
    return cpu_and_faults(pid)[0]
class App:
    def __init__(self, name, pid):
        self.name, self.pid, self.ids = name, pid, iter(range(1, 1 << 30))
        self.s = connect(f"{home}/{name}/page.sock")
        self.f = self.s.makefile("rb", buffering=1 << 20)
    def call(self, cmd, args):
        req = json.dumps({"id": next(self.ids), "cmd": cmd, "args": args}).encode() + b"\n"
        c = cpu_of(self.pid)
        t = time.perf_counter()
        self.s.sendall(req)
        while True:
            l = self.f.readline()
            if not l:
                raise SystemExit(f"{self.name}: page socket closed")
            if not l.startswith(b'{"event"'):  # the app's events may come before the answer
                break
        dt = time.perf_counter() - t
        r = json.loads(l)
        if "ok" not in r:
            raise SystemExit(f"{self.name} {cmd}: {l[:300]!r}")
        return r["ok"], dt, cpu_of(self.pid) - c
def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
def tool(path):
    c = children_cpu()
    t = time.perf_counter()
    subprocess.run(["mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t, children_cpu() - c
apps = [App("new", new_pid)] + ([App("base", base_pid)] if base_pid else [])
have_peer = shutil.which("mutool") is not None
cases = []
for label, path in [(f"{n} pages", f"{d}/manual{n}.pdf") for n in (50, 120, 300)] + \
        [(os.path.basename(p)[:10], os.path.abspath(p)) for p in extra.split()]:
    total, _, _ = apps[0].call("pdf_page_count", {"path": path})
    cases.append((label, path, total))
times = {c[0]: {k: [] for k in ("new", "new_cpu", "base", "base_cpu", "peer", "peer_cpu")} for c in cases}
for r in range(rounds + 1):  # the first round warms up
    for label, path, total in cases:
        answers = []
        for a in apps:
            ok, w, c = a.call("pdf_extract_text", {"path": path, "start": 1, "end": total})
            answers.append(ok)
            if r:
                times[label][a.name].append(w)
                times[label][a.name + "_cpu"].append(c)
        if len(answers) == 2 and answers[0] != answers[1]:
            raise SystemExit(f"{label}: the two builds answer differently")
        if have_peer:
            w, c = tool(path)
            if r:
                times[label]["peer"].append(w)
                times[label]["peer_cpu"].append(c)
med = lambda x: statistics.median(x) if x else float("nan")
spread = lambda x: f"{min(x):.3f}-{max(x):.3f}" if x else "-"
print(f"\nmedian of {rounds} (s)   wux wall (spread)        cpu    mutool wall   cpu   mutool/wux"
      + ("   base wall   cpu   base/wux" if base_pid else ""))
for label, _, _ in cases:
    t = times[label]
    w, pw = med(t["new"]), med(t["peer"])
    line = f"{label:10} {w:12.3f} ({spread(t['new'])}) {med(t['new_cpu']):6.3f}  {pw:11.3f} {med(t['peer_cpu']):6.3f}  {pw / w:9.2f}x"
    if base_pid:
        bw = med(t["base"])
        line += f"  {bw:10.3f} {med(t['base_cpu']):6.3f}  {bw / w:8.2f}x"
    print(line)
PY
