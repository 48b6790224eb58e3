// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the exit test: the main
// page says when it runs, so the web engine's processes are all up, and has the document the
// test names (window.__WUX_EXIT_DOC__, set before this script) read, so an extraction helper
// that served a job is there too.
(function () {
  if (window.top !== window || window.__WUX_NATIVE__.label !== 'main') return;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  report('page-running');
  function read() {
    if (!window.__WUX_EXIT_DOC__) return;
    window.__WUX__.invoke('read_file_text', { path: window.__WUX_EXIT_DOC__ }).then(
      function (r) { report('helper-served ' + JSON.stringify(r)); },
      function (e) { report('helper-failed ' + JSON.stringify(e)); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', read); else read();
})();
