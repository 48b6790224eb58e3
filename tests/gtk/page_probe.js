// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT): the page calls two
// commands and an unknown one, and reports each answer through the test report handler.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  function call(cmd, args) {
    if (window.__WUX__ && typeof window.__WUX__.invoke === 'function') return window.__WUX__.invoke(cmd, args);
    return Promise.resolve(N.post({ cmd: cmd, args: args || {}, key: N.key, callback: 0 })).then(function (r) {
      if (typeof r === 'string') r = JSON.parse(r);
      if (r && 'ok' in r) return r.ok;
      throw r.err;
    });
  }
  async function one(name, cmd, args) {
    try {
      report(name + ' ok ' + JSON.stringify(await call(cmd, args)));
    } catch (e) {
      report(name + ' err ' + JSON.stringify(e instanceof Error ? e.message : e));
    }
  }
  async function run() {
    if (!N) { report('no-transport'); return; }
    report('label ' + JSON.stringify(N.label));
    report('first-invoke-ms ' + Date.now());
    await one('greet', 'greet', { name: 'gtk' });
    await one('maximizable', 'set_main_window_maximizable', { maximizable: false });
    await one('unknown', 'no_such_command', {});
    // An event to this window reaches the page's listener.
    var ipc = window.__WUX_IPC__;
    if (ipc && typeof ipc.listen === 'function') {
      try {
        var resolveGot;
        var got = new Promise(function (resolve) { resolveGot = resolve; });
        await ipc.listen('wux-probe', function (e) { resolveGot(e.payload); });
        await call('plugin:event|emit_to', { target: { kind: 'WebviewWindow', label: N.label }, event: 'wux-probe', payload: { n: 7 } });
        var timeout = new Promise(function (r) { setTimeout(function () { r('timeout'); }, 5000); });
        report('event ' + JSON.stringify(await Promise.race([got, timeout])));
      } catch (e) {
        report('event err ' + JSON.stringify(e instanceof Error ? e.message : e));
      }
    } else {
      report('event skipped');
    }
    var bad = N.post({ cmd: 'greet', args: { name: 'x' }, key: 'not-the-key', callback: 0 });
    try {
      var r = await bad;
      if (typeof r === 'string') r = JSON.parse(r);
      report('badkey ' + JSON.stringify(r));
    } catch (e) { report('badkey threw ' + JSON.stringify(String(e))); }
    if (window.__WUX_BENCH_CALLS__) {
      // The native side stamps each call's arrival between the two reports; the gap between
      // two arrivals is one round trip.
      var n = window.__WUX_BENCH_CALLS__;
      report('bench-start');
      for (var i = 0; i <= n; i++) await call('greet', { name: 'b' + i });
      report('bench-end n=' + n);
    }
    // A page with nothing to show (a placeholder dist/) gets a marker, so the screenshot
    // still proves that the view paints; the test says so.
    var body = document.body;
    if (body && !body.innerText.trim() && !body.querySelector('img,svg,canvas,div')) {
      var m = document.createElement('div');
      m.style.cssText = 'position:fixed;left:20px;top:20px;width:120px;height:120px;background:#2a7ae2';
      body.appendChild(m);
      report('page-empty');
    }
    await new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); });
    report('done');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
