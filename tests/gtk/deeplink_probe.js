// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the deep-link test: the
// main page reports each deep-link://new-url it hears, once it listens.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  async function run() {
    if (N.label !== 'main') return;
    await window.__WUX_IPC__.listen('deep-link://new-url', function (e) {
      report('new-url ' + JSON.stringify(e.payload));
    });
    report('listening');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
