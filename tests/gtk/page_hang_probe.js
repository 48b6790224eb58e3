// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the hung-page test: the
// main page reports when it listens for deep links and the close question, each link it
// hears and each close question it is asked; it answers no question, so its window stays.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  async function run() {
    var label = N.label;
    await window.__WUX__.deepLink.onOpenUrl(function (urls) { report(label + ' new-url ' + JSON.stringify(urls)); });
    if (label === 'main') await window.__WUX_IPC__.listen('app:close-requested', function () { report('main close-asked'); });
    report(label + ' listening');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
