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
    await one('greet', 'greet', { name: 'gtk' });
    await one('maximizable', 'set_main_window_maximizable', { maximizable: false });
    await one('unknown', 'no_such_command', {});
    var bad = N.post({ cmd: 'greet', args: { name: 'x' }, key: 'not-the-key', callback: 0 });
    try {
      var r = await bad;
      if (typeof r === 'string') r = JSON.parse(r);
      report('badkey ' + JSON.stringify(r));
    } catch (e) { report('badkey threw ' + JSON.stringify(String(e))); }
    if (window.__WUX_BENCH_CALLS__) {
      var n = window.__WUX_BENCH_CALLS__, t = [];
      for (var i = 0; i < n; i++) {
        var t0 = performance.now();
        await call('greet', { name: 'b' + i });
        t.push(performance.now() - t0);
      }
      t.sort(function (a, b) { return a - b; });
      report('bench n=' + n + ' p50_ms=' + t[Math.floor(n * 0.5)].toFixed(3) + ' p99_ms=' +
             t[Math.min(n - 1, Math.floor(n * 0.99))].toFixed(3));
    }
    report('done');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
