// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the deep-link test: the
// main page reports each deep-link://new-url its deepLink.onOpenUrl handler gets, once it
// listens. After the first link a page hears it reloads once, and the new page reports that
// it listens again: what came before must not come again.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  var again = sessionStorage.getItem('wux-reloaded') === '1';
  async function run() {
    if (N.label !== 'main') return;
    await window.__WUX__.deepLink.onOpenUrl(function (urls) {
      report('new-url ' + JSON.stringify(urls));
      if (!again && sessionStorage.getItem('wux-reloaded') !== '1') {
        sessionStorage.setItem('wux-reloaded', '1');
        location.reload();
      }
    });
    report(again ? 'listening again' : 'listening');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
