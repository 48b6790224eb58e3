#!/usr/bin/env bash
# How long Wux's process group outlives a quit on the desktop: Wux (the test build, with the
# exit test's page probe) starts in a group of its own under Xvfb and a private bus with the
# fake tray host; once its page runs it is ended by SIGTERM or by the tray's Quit, and the
# figures are the time from that request to the main process's exit as its parent sees it,
# to the moment none of the group runs any more (the rest wait to be reaped), and to the moment
# no process of the group is left (the web engine's web and network processes, zombies
# included; an orphan is reaped by init, at init's pace), each as the median and the largest of
# ROUNDS (default 5) runs, with how many processes of the group were left when the exit was seen.
# Usage: gtk_exit_bench.sh WUX_TEST_BINARY FAKE_SNI_WATCHER; BEFORE=WUX_TEST_BINARY (an
# earlier build, with its modules beside it) takes turns with it for a before/after figure.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/gtk/session.sh"
WUX=$1
WATCHER=$2
export ROUNDS=${ROUNDS:-5}
start_bus
start_bg watcher "$WATCHER"
wait_line 30 "$GTK_TEST_TMP/watcher.out" '^WATCHING' || fail "the fake watcher did not take its name"
start_xvfb
python3 - "$here/../tests/gtk/exit_probe.js" "$GTK_TEST_TMP" "wux=$WUX" ${BEFORE:+"before=$BEFORE"} <<'PY'
import os, re, signal, statistics, subprocess, sys, time

probe, tmp, kinds = sys.argv[1], sys.argv[2], [a.split("=", 1) for a in sys.argv[3:]]
rounds = int(os.environ["ROUNDS"])
watcher = os.path.join(tmp, "watcher.out")

def members(pgid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        state, _, pgrp = s[s.rfind(")") + 2:].split()[:3]
        if int(pgrp) == pgid:
            out.append(state)
    return out

def tray_items():
    with open(watcher) as f:
        return [l.split() for l in f if l.startswith("ITEM ") and "wux_main_tray" in l]

def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True).stdout

def quit_from_tray(sender, item):
    menu = re.search(r"objectpath '([^']+)'", gdbus("--dest", sender, "--object-path", item, "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")).group(1)
    for _ in range(100):
        layout = gdbus("--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        m = re.search(r"\((\d+), \{[^}]*'label': <'Quit'>", layout)
        if m:
            break
        time.sleep(0.1)
    t0 = time.monotonic()
    subprocess.Popen(["gdbus", "call", "--session", "--dest", sender, "--object-path", menu, "--method",
                      "com.canonical.dbusmenu.Event", "--", m.group(1), "clicked", "<int32 0>", "0"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return t0

def run(binary, how):
    before = len(tray_items())
    out = open(os.path.join(tmp, "bench.out"), "w+")
    err = open(os.path.join(tmp, "bench.err"), "w+")
    env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="", LC_MESSAGES="", WUX_GTK_TEST_SCRIPT=probe)
    p = subprocess.Popen([binary], stdout=out, stderr=err, env=env, start_new_session=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        out.seek(0)
        if "WUX-GTK-PROBE page-running" in out.read() and (how == "sigterm" or len(tray_items()) > before):
            break
        time.sleep(0.05)
    else:
        p.kill()
        p.wait()
        out.seek(0); err.seek(0)
        print(f"{how}: no page or no tray from {binary}, tried again:\n{out.read()[-1000:]}\n{err.read()[-1000:]}")
        return None
    time.sleep(1.0)  # let the start-up settle
    if how == "sigterm":
        t0 = time.monotonic()
        os.kill(p.pid, signal.SIGTERM)
    else:
        _, sender, item = tray_items()[-1]
        t0 = quit_from_tray(sender, item)
    p.wait()
    t1 = time.monotonic()
    left, t2, ended = None, t1, None
    while time.monotonic() - t1 < 30:
        m = members(p.pid)
        if left is None:
            left = len(m)
        if ended is None and all(st == "Z" for st in m):
            ended = t2
        if not m:
            break
        time.sleep(0.001)
        t2 = time.monotonic()  # a scan that still finds some starts after this
    return (t1 - t0) * 1000, (t2 - t0) * 1000, left, (ended - t0) * 1000

for how in ("sigterm", "tray-quit"):
    res = {k: [] for k, _ in kinds}
    for _ in range(rounds):
        for k, b in kinds:  # in turns, so a change in the machine's load hits both alike
            for _ in range(3):  # a start whose tray found no bus (seen on a loaded machine) is tried again
                r = run(b, how)
                if r:
                    res[k].append(r)
                    break
            else:
                sys.exit(f"{how}: {b} did not start")
    for k, _ in kinds:
        main, group, left, ended = ([r[i] for r in res[k]] for i in range(4))
        print(f"{how:9} {k:6} exit seen: median {statistics.median(main):5.0f} ms, max {max(main):5.0f} ms;"
              f" none running: median {statistics.median(ended):5.0f} ms, max {max(ended):5.0f} ms;"
              f" group gone: median {statistics.median(group):5.0f} ms, max {max(group):5.0f} ms;"
              f" left at exit: {left}")
PY
