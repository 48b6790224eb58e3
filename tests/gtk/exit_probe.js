// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the exit test: the main
// page says when it runs, so the web engine's processes are all up.
(function () {
  if (window.top !== window || window.__WUX_NATIVE__.label !== 'main') return;
  window.webkit.messageHandlers.wuxTestReport.postMessage('page-running');
})();
