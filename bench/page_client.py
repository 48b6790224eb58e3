"""What the benchmarks that drive a headless Wux share: a connection to its page socket, and
the CPU time and page faults of the app and its extraction helpers."""
import glob
import socket
import subprocess
import time


def connect(path):
    """A connection to the page socket at `path` once the app listens (30 s at most)."""
    s = socket.socket(socket.AF_UNIX)
    for _ in range(600):
        try:
            s.connect(path)
            return s
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"no page socket at {path}")


def cpu_and_faults(pid, helpers=True):
    """CPU time in seconds of the app's threads, and of its helpers' unless `helpers` is
    false, and their page faults (a count the machine's load does not move)."""
    pid = str(pid)
    pids = [pid]
    if helpers:
        pids += subprocess.run(["pgrep", "-P", pid], capture_output=True, text=True).stdout.split()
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
