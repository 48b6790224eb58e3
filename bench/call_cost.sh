#!/usr/bin/env bash
# The fixed cost of a page call through the headless page socket: `greet` (a sync command,
# answered on the main thread) beside three small file commands, `read_file_text` of an empty
# file and of a 54-byte file and `agent_grep` of an empty file, taken in turn on one
# connection, ROUNDS (201) times each after a warm-up. Each figure is the median time from
# sending the request to the end of its answer line, in milliseconds, with the app's CPU
# time per call (all its threads and helpers), the steadier figure on a loaded machine.
# With BEFORE=path/to/other/wux both builds run at once on the same fixtures and the calls
# take turns between them, so a change in the machine's load meets both alike; the last
# column is the difference. Two processes of one build differ by up to a tenth of a
# millisecond by where the system placed them, so each build runs in PAIRS (3) processes,
# started in turns, and its figure is the median of its processes' medians, with their
# range beside it.
# Usage: bench/call_cost.sh BUILD_DIR [ROUNDS]   (WUX=path/to/wux measures another build)
set -euo pipefail
build=${1:-build/default}
rounds=${2:-201}
wux=${WUX:-$build/wux}
before=${BEFORE:-}
pairs=${PAIRS:-3}
home=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$home"' EXIT
mkdir -p "$home/files"
: >"$home/files/empty.txt"
printf 'The quick brown fox jumps over the lazy dog, twice\nOK\n' >"$home/files/small.txt"
[ "$(stat -c %s "$home/files/small.txt")" = 54 ] || { echo "the small fixture is not 54 bytes" >&2; exit 1; }
source "$(dirname "$0")/headless_wux.sh"
sides=()
start() {  # NAME EXECUTABLE
  start_wux "$1" "$2"
  sides+=("$1 $home/$1/page.sock $started")
}
for ((k = 1; k <= pairs; k++)); do
  if [ -n "$before" ] && [ $((k % 2)) = 1 ]; then start "before.$k" "$before"; fi
  start "after.$k" "$wux"
  if [ -n "$before" ] && [ $((k % 2)) = 0 ]; then start "before.$k" "$before"; fi
done
PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" python3 - "$home/files" "$rounds" "${sides[@]}" <<'PY'
import json, os, statistics, sys, time
from page_client import connect, cpu_and_faults
files, rounds = sys.argv[1], int(sys.argv[2])
def cpu(pid):
    # CPU time of the app's threads, in seconds (its helpers do no work for these calls).
    return cpu_and_faults(pid, helpers=False)[0]
class Side:
    def __init__(self, spec):
        self.name, sock, self.pid = spec.split()
        self.s = connect(sock)
        self.buf, self.ids = b"", 0
    def call(self, cmd, args):
        self.ids += 1
        req = (json.dumps({"id": self.ids, "cmd": cmd, "args": args}) + "\n").encode()
        c0 = cpu(self.pid)
        t0 = time.perf_counter()
        self.s.sendall(req)
        while True:
            while b"\n" not in self.buf:
                got = self.s.recv(65536)
                if not got:
                    raise SystemExit(f"{self.name}: page socket closed")
                self.buf += got
            line, self.buf = self.buf.split(b"\n", 1)
            if not line.startswith(b'{"event"'):
                break
        t1 = time.perf_counter()
        c1 = cpu(self.pid)
        r = json.loads(line)
        if r.get("id") != self.ids or "ok" not in r:
            raise SystemExit(f"{self.name} {cmd}: {line[:300]!r}")
        return t1 - t0, c1 - c0
sides = [Side(s) for s in sys.argv[3:]]
cases = [
    ("greet", "greet", {"name": "bench"}),
    ("read_file_text empty", "read_file_text", {"path": f"{files}/empty.txt"}),
    ("read_file_text 54 B", "read_file_text", {"path": f"{files}/small.txt"}),
    ("agent_grep empty", "agent_grep", {"pattern": "fox", "path": f"{files}/empty.txt"}),
]
got = {(s.name, c[0]): ([], []) for s in sides for c in cases}
for r in range(rounds + 20):  # the first 20 rounds warm up (helpers, pool threads, caches)
    for label, cmd, args in cases:
        # Every process in turn, the order turning by one each round.
        for s in sides[r % len(sides):] + sides[:r % len(sides)]:
            w, c = s.call(cmd, args)
            if r >= 20:
                got[(s.name, label)][0].append(w)
                got[(s.name, label)][1].append(c)
med = statistics.median
builds = list(dict.fromkeys(s.name.split(".")[0] for s in sides))
print(f"median of {rounds} calls, of {len(sides) // len(builds)} processes each (ms)")
print(f"{'':26}" + "".join(f"{b + ' wall':>13}{'(processes)':>16}{b + ' cpu':>12}" for b in builds)
      + (f"{'wall diff':>11}" if len(builds) == 2 else ""))
for label, _, _ in cases:
    row, walls = f"{label:26}", []
    for b in builds:
        mine = [s for s in sides if s.name.split(".")[0] == b]
        w = [med(got[(s.name, label)][0]) * 1e3 for s in mine]
        c = [med(got[(s.name, label)][1]) * 1e3 for s in mine]
        walls.append(med(w))
        row += f"{med(w):13.3f}{f'({min(w):.3f}-{max(w):.3f})':>16}{med(c):12.3f}"
    if len(walls) == 2:
        row += f"{walls[1] - walls[0]:+11.3f}"
    print(row)
print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
PY
