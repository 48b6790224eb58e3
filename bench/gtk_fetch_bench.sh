#!/usr/bin/env bash
# The page's fetch bridge on the desktop backend beside the web view's own fetch: a body of
# SIZE_MB (default 100) from a loopback server, taken by the page through
# plugin:cors-fetch|fetch, fetch_send and fetch_read_body, and by the page's own fetch() of
# the same URL into an ArrayBuffer, in turns, ROUNDS (default 5) of each after a warm-up;
# each figure is the median, timed in the page.
# Usage: gtk_fetch_bench.sh WUX_TEST_BINARY
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/gtk/session.sh"
WUX=$1
SIZE_MB=${SIZE_MB:-100}
ROUNDS=${ROUNDS:-5}
start_bus
start_xvfb

# The server: one file, with the header that lets the page read it cross-origin.
www="$GTK_TEST_TMP/www"
mkdir -p "$www"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$www/body"
cat >"$GTK_TEST_TMP/server.py" <<'PY'
import http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.allow_reuse_address = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a: H(*a, directory=sys.argv[1]))
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$GTK_TEST_TMP/server.py" "$www" >"$GTK_TEST_TMP/port" 2>"$GTK_TEST_TMP/server.err" &
GTK_TEST_PIDS+=($!)
wait_for 10 test -s "$GTK_TEST_TMP/port" || fail "the server did not start"
url="http://127.0.0.1:$(head -1 "$GTK_TEST_TMP/port")/body"

probe="$GTK_TEST_TMP/probe.js"
cat >"$probe" <<JS
(function () {
  if (window.top !== window) return;
  var report = function (l) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(l)); };
  var call = function (cmd, args) { return window.__WUX__.invoke(cmd, args); };
  var url = "$url", rounds = $ROUNDS, size = $SIZE_MB * 1024 * 1024;
  async function own() {
    var t0 = performance.now();
    var buf = await (await fetch(url)).arrayBuffer();
    var ms = performance.now() - t0;
    if (buf.byteLength !== size) throw 'own fetch: ' + buf.byteLength + ' bytes';
    return ms;
  }
  async function bridge() {
    var t0 = performance.now();
    var rid = await call('plugin:cors-fetch|fetch', { clientConfig: { method: 'GET', url: url } });
    await call('plugin:cors-fetch|fetch_send', { rid: rid });
    var body = await call('plugin:cors-fetch|fetch_read_body', { rid: rid });
    var ms = performance.now() - t0;
    var n = typeof body === 'string' ? body.length : (body && body.byteLength !== undefined ? body.byteLength : body.length);
    if (n !== size && n !== Math.ceil(size / 3) * 4) throw 'bridge: ' + n + ' units';
    return ms;
  }
  async function run() {
    try {
      await own(); await bridge();
      for (var i = 0; i < rounds; i++) {
        report('own ' + (await own()).toFixed(1));
        report('bridge ' + (await bridge()).toFixed(1));
      }
    } catch (e) { report('error ' + JSON.stringify(e instanceof Error ? e.message : e)); }
    report('done');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
JS
start_bg run env WUX_GTK_TEST_SCRIPT="$probe" "$WUX"
out="$GTK_TEST_TMP/run.out"
wait_line 600 "$out" 'WUX-GTK-PROBE (done|error)' || { tail -20 "$out" "$GTK_TEST_TMP/run.err"; fail "no report"; }
grep -q 'WUX-GTK-PROBE error' "$out" && { grep 'WUX-GTK-PROBE error' "$out"; fail "a fetch failed"; }
med() { grep -oE "WUX-GTK-PROBE $1 [0-9.]+" "$out" | awk '{print $3}' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
o=$(med own); b=$(med bridge)
echo "desktop fetch of ${SIZE_MB} MB: bridge ${b} ms, the web view's own fetch ${o} ms: $(awk -v b="$b" -v o="$o" 'BEGIN {printf "%.2f", b / o}') times (medians of $ROUNDS)"
