#!/usr/bin/env python3
"""Mixed traffic from eight page connections against one headless Wux, for minutes.

Each connection loops over saves, loads, reads, greps, fetches from a loopback server,
microphone starts and stops, and cards. Every ten seconds the process's resident memory,
threads and descriptors are read from /proc; at the end the script compares the level
after the first minute with the last readings and exits non-zero when one of them grew.

    bench/soak.py build/default/wux [--minutes 5] [--connections 8] [--fresh-channels]
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def proc_usage(pid):
    rss_kb = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb / 1024.0, threads, fds


class Body(http.server.BaseHTTPRequestHandler):
    payload = b"x" * (256 * 1024)

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(self.payload)))
        self.end_headers()
        self.wfile.write(self.payload)

    def log_message(self, *args):
        pass


class Page:
    """One page connection: commands out, the matching answers back."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.next_id = 1
        self.answers = 0
        self.errors = {}

    def send(self, obj):
        self.sock.sendall((json.dumps(obj) + "\n").encode())

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("page socket closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def request(self, obj):
        rid = self.next_id
        self.next_id += 1
        obj["id"] = rid
        self.send(obj)
        while True:
            m = self.line()
            if m.get("id") == rid:
                self.answers += 1
                if "err" in m:
                    key = str(m["err"])[:60]
                    self.errors[key] = self.errors.get(key, 0) + 1
                return m

    def call(self, cmd, args=None):
        return self.request({"window": "main", "cmd": cmd, "args": args or {}})


def traffic(page, n, folder, url, stop, fresh_channels):
    text = os.path.join(folder, f"notes-{n}.txt")
    with open(text, "w") as f:
        f.write(("line of notes %d\n" % n) * 2000)
    card = json.dumps({"files": [{"id": str(i), "fileName": f"f{i}.pdf", "filePath": f"/tmp/f{i}.pdf",
                                  "docType": "pdf", "extension": "pdf"} for i in range(20)]})
    channel = None
    step = 0
    while not stop.is_set():
        step += 1
        sessions = {"state": {"sessions": [{"id": f"c{n}-{k}", "messages": [{"role": "user", "text": "hi %d" % step}] * 20}
                                           for k in range(5)]}, "version": step}
        page.call("save_sessions", {"data": json.dumps(sessions)})
        page.call("load_sessions")
        page.call("read_file_text", {"path": text, "offset": 0, "limit": 1000})
        page.call("agent_grep", {"pattern": "notes", "path": folder})
        rid = page.call("plugin:cors-fetch|fetch", {"clientConfig": {"method": "GET", "url": url, "headers": [], "data": None}})
        if "ok" in rid:
            page.call("plugin:cors-fetch|fetch_send", {"rid": rid["ok"]})
            page.call("plugin:cors-fetch|fetch_read_body", {"rid": rid["ok"]})
        if fresh_channels or channel is None:
            channel = page.request({"new_channel": True}).get("ok")
        if channel is not None:
            page.call("mic_native_start", {"channel": channel, "requestId": step, "muted": False})
            page.call("mic_native_stop", {"requestId": step})
        page.call("xnk_show_notification", {"payload": card})
        page.call("xnk_dismiss_all_notifications")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wux")
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--connections", type=int, default=8)
    ap.add_argument("--every", type=float, default=10.0)
    # A new channel for every microphone start; the page keeps each until it goes (a bounded
    # number a page), so resident memory grows with them up to that bound.
    ap.add_argument("--fresh-channels", action="store_true")
    opt = ap.parse_args()

    root = tempfile.mkdtemp(prefix="wux-soak-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = os.path.join(root, "home")
    for k, d in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                 ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
        env[k] = os.path.join(root, d)
        os.makedirs(env[k], mode=0o700)
    os.makedirs(env["HOME"])
    files = os.path.join(root, "files")
    os.makedirs(files)
    sock = os.path.join(root, "page.sock")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Body)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/body"

    proc = subprocess.Popen([opt.wux, "--headless", "--page-socket", sock], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            if os.path.exists(sock):
                break
            time.sleep(0.02)
        pages = [Page(sock) for _ in range(opt.connections)]
        stop = threading.Event()
        workers = [threading.Thread(target=traffic, args=(p, i, files, url, stop, opt.fresh_channels), daemon=True)
                   for i, p in enumerate(pages)]
        for w in workers:
            w.start()
        readings = []
        start = time.monotonic()
        end = start + opt.minutes * 60
        while time.monotonic() < end and proc.poll() is None:
            time.sleep(opt.every)
            t = time.monotonic() - start
            rss, threads, fds = proc_usage(proc.pid)
            readings.append((t, rss, threads, fds))
            print(f"{t:6.0f} s  rss {rss:7.1f} MiB  threads {threads:4d}  fds {fds:4d}  answers "
                  f"{sum(p.answers for p in pages)}", flush=True)
        stop.set()
        for w in workers:
            w.join(timeout=30)
        if proc.poll() is not None:
            print("wux ended during the soak", file=sys.stderr)
            return 1
        errors = {}
        for p in pages:
            for k, v in p.errors.items():
                errors[k] = errors.get(k, 0) + v
        if errors:
            print("refusals:", json.dumps(errors, ensure_ascii=False))
        after_first = [r for r in readings if r[0] >= 60]
        if len(after_first) < 2:
            print("too short to judge")
            return 0
        first, last = after_first[0], after_first[-1]
        minutes = max((last[0] - first[0]) / 60.0, 1e-9)
        growth = (last[1] - first[1]) / minutes
        print(f"after the first minute: rss {first[1]:.1f} -> {last[1]:.1f} MiB ({growth:+.2f} MiB/min), "
              f"threads {first[2]} -> {last[2]}, fds {first[3]} -> {last[3]}")
        # Flat: under a megabyte a minute; threads and descriptors at their level, give or take
        # the transfers and commands in flight at the moment of a reading.
        flat = growth < 1.0 and last[3] <= first[3] + 8 and last[2] <= first[2] + 8
        return 0 if flat else 1
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
