// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the page-end test: each
// page of the main window and of the companion reports when it listens for deep links (and,
// the main one, for the close question), each link it hears, and each close question; the
// main page answers the question by going to the tray, so that the companion takes over.
// Before it listens, a page reports the size it is laid out at.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  async function run() {
    var label = N.label;
    await window.__WUX__.deepLink.onOpenUrl(function (urls) { report(label + ' new-url ' + JSON.stringify(urls)); });
    if (label === 'main') {
      await window.__WUX_IPC__.listen('app:close-requested', function () {
        report('main close-asked');
        window.__WUX__.invoke('hide_main_window_to_tray', { remember: false });
      });
      await window.__WUX_IPC__.listen('pet:closed', function () { report('main pet-closed'); });
    }
    report(label + ' size ' + window.innerWidth + 'x' + window.innerHeight);
    report(label + ' listening');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
