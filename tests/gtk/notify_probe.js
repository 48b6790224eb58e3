// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the notification test:
// the main page shows a file card and two update notifications (the second one in German, its
// version holding markup), and reports each app:update-notification-clicked and card action it
// hears.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  function call(cmd, args) { return window.__WUX__.invoke(cmd, args || {}); }
  async function one(name, cmd, args) {
    try {
      report(name + ' ok ' + JSON.stringify(await call(cmd, args)));
    } catch (e) {
      report(name + ' err ' + JSON.stringify(e instanceof Error ? e.message : e));
    }
  }
  async function run() {
    if (N.label !== 'main') return;
    var clicks = 0;
    await window.__WUX_IPC__.listen('app:update-notification-clicked', function (e) {
      clicks++;
      report('clicked ' + clicks + ' ' + JSON.stringify(e.payload === undefined ? null : e.payload));
    });
    await window.__WUX_IPC__.listen('xnk:notification-action', function (e) {
      report('card-action ' + JSON.stringify(e.payload));
    });
    await one('card', 'xnk_show_persistent_notification', {
      payload: JSON.stringify({ subtitle: 'Wux card', files: [
        { id: 'a', fileName: 'notes.pdf', filePath: '/tmp/notes.pdf', docType: 'pdf', extension: 'pdf' },
        { id: 'b', fileName: 'plan.md', filePath: '/tmp/plan.md', docType: 'markdown', extension: 'md' }] })
    });
    await one('update', 'show_update_notification', { version: '2.0.0' });
    await one('german', 'set_app_language', { language: 'de', persist: false });
    await one('markup', 'show_update_notification', { version: '<b>9</b> <a href="https://x.example">x</a>' });
    report('done');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
