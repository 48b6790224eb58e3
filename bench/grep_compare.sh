#!/usr/bin/env bash
# agent_grep over one 10 MiB text file beside GNU grep -n on the same file, with no hit and
# with 100 hits spread over the file (page cache warm). Wux's figures are per call, the
# median of CALLS calls in one process, once with the allocator's thresholds as the app sets
# them and once with the allocator's own sliding ones; grep's and the one-call wux process's
# are per process, start included (the empty file's row is the start alone); the ratio is
# of the two processes. CPU time is shown beside wall time: on a loaded machine it is the
# steadier figure. Every figure is the median of ROUNDS rounds in which the runs take
# turns, so a change in the machine's load meets them alike.
# Usage: bench/grep_compare.sh BUILD_DIR [ROUNDS] [CALLS]
set -euo pipefail
build=${1:?build dir}
rounds=${2:-7}
calls=${3:-9}
tool="$build/bench/tools_tool"
dir=$(mktemp -d /tmp/wux-grep-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
python3 - "$tool" "$dir" "$rounds" "$calls" <<'PY'
import os, random, resource, statistics, subprocess, sys, time
tool, d, rounds, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
size = 10 * 1024 * 1024
rng = random.Random(7)
words = "the quick brown fox jumps over lazy dog lorem ipsum dolor sit amet tempor incididunt labore".split()
lines = []
n = 0
while n < size:
    l = " ".join(rng.choice(words) for _ in range(rng.randint(4, 16))) + "\n"
    lines.append(l)
    n += len(l)
step = len(lines) // 100
hit_lines = list(lines)
for k in range(100):
    i = k * step + step // 2
    hit_lines[i] = "NEEDLE " + hit_lines[i]
for name, ls in (("nohit.txt", lines), ("hits.txt", hit_lines)):
    data = "".join(ls).encode()[:size]
    open(f"{d}/{name}", "wb").write(data)
open(f"{d}/empty.txt", "wb").close()
# The empty file shows what starting the process costs.
cases = [("no hit", "zzqxwv", f"{d}/nohit.txt"), ("100 hits", "NEEDLE", f"{d}/hits.txt"),
         ("empty file", "zzqxwv", f"{d}/empty.txt")]
env = dict(os.environ, LC_ALL="C.UTF-8")
def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
def wall(cmd):
    c = children_cpu()
    t = time.perf_counter()
    out = subprocess.run(cmd, check=False, stdout=subprocess.PIPE, env=env).stdout
    return (time.perf_counter() - t) * 1000, out, (children_cpu() - c) * 1000
def per_call(mode, pattern, path):
    out = subprocess.run([tool, "grep-calls", calls, mode, pattern, path], check=True, stdout=subprocess.PIPE).stdout
    med, best, cpu, hits = out.split()
    return float(med), float(cpu)
for _, pattern, path in cases:  # warm the cache; the answers agree
    _, g, _ = wall(["grep", "-n", "-m", "100", pattern, path])
    _, w, _ = wall([tool, "grep", pattern, path])
    want = [path + ":" + l for l in g.decode().splitlines()]
    if w.decode().splitlines() != want:
        raise SystemExit(f"answers differ for {pattern}")
load0 = os.getloadavg()
res = {c[0]: {k: [] for k in ("app", "sliding", "app cpu", "sliding cpu", "wux1", "wux1 cpu", "grep", "grep cpu")}
       for c in cases}
for r in range(rounds):
    for label, pattern, path in cases:
        for mode in ("app", "sliding"):
            w, c = per_call(mode, pattern, path)
            res[label][mode].append(w)
            res[label][mode + " cpu"].append(c)
        for key, cmd in (("wux1", [tool, "grep", pattern, path]), ("grep", ["grep", "-n", "-m", "100", pattern, path])):
            w, _, c = wall(cmd)
            res[label][key].append(w)
            res[label][key + " cpu"].append(c)
load1 = os.getloadavg()
med = statistics.median
print(f"10 MiB file, median of {rounds} rounds (ms); load {load0[0]:.1f} -> {load1[0]:.1f} on {os.cpu_count()} cores")
print("wall (cpu)   wux per call, app       sliding    wux process       grep -n process   ratio")
for label, _, _ in cases:
    m = {k: med(v) for k, v in res[label].items()}
    print(f"{label:10} {m['app']:9.2f} ({m['app cpu']:6.2f}) {m['sliding']:8.2f} ({m['sliding cpu']:6.2f}) "
          f"{m['wux1']:7.1f} ({m['wux1 cpu']:5.1f}) {m['grep']:8.1f} ({m['grep cpu']:5.1f}) {m['wux1'] / m['grep']:5.2f}x")
PY
