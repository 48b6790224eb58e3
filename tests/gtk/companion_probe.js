// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the companion test.
// The main page hides itself to the tray, and again each time it comes back (the test opens
// it from the tray), so the companion is shown once per round. The companion page reports
// where its texts lie once its identity and status have been filled in.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  function call(cmd, args) { return window.__WUX__.invoke(cmd, args || {}); }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function main() {
    var shows = 0;
    await window.__WUX_IPC__.listen('pet:visibility', function (e) {
      if (e.payload) { report('companion-shown ' + (++shows)); return; }
      call('hide_main_window_to_tray', { remember: false }).then(function (r) {
        report('hidden ' + JSON.stringify(r));
      }, function (err) { report('hide-failed ' + err); });
    });
    report('hide ' + JSON.stringify(await call('hide_main_window_to_tray', { remember: false })));
  }
  async function pet() {
    var ids = ['product', 'version', 'pet-status'];
    for (var i = 0; i < 400; i++) {
      var v = document.getElementById('version'), s = document.getElementById('pet-status');
      if (v && s && /^Version /.test(v.textContent) && !/Getting ready/.test(s.textContent)) break;
      await sleep(25);
    }
    // Two frames so that what was filled in has been painted.
    await new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); });
    ids.forEach(function (id) {
      var el = document.getElementById(id);
      var range = document.createRange();
      range.selectNodeContents(el);
      // The box of the text itself, not of its block.
      var b = range.getBoundingClientRect();
      report('text ' + id + ' ' + [b.left, b.top, b.width, b.height].map(Math.round).join(' ') + ' ' +
             JSON.stringify(el.textContent));
    });
    report('pet-painted');
  }
  function run() { if (N.label === 'main') main(); else if (N.label === 'pet') pet(); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
