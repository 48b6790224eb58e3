// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the companion test.
// The main page hides itself to the tray, and again each time it comes back (the test opens
// it from the tray), so the companion is shown once per round.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  function call(cmd, args) { return window.__WUX__.invoke(cmd, args || {}); }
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
  function run() { if (N.label === 'main') main(); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
