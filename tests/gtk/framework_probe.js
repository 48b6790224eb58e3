// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT): the page makes a tray and a
// context menu, drags its window on a press, and maximizes, minimizes or hides it to the tray
// on a key, reporting each step through the test report handler. Only the main window's page.
(function () {
  if (window.top !== window || window.__WUX_NATIVE__.label !== 'main') return;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  function err(e) { return JSON.stringify(e instanceof Error ? e.message : e); }
  async function run() {
    var api = window.__WUX__;
    if (!api) { report('no-api'); return; }
    try {
      var tray = await api.tray.TrayIcon.new({ id: 'probe-tray', tooltip: 'Probe' });
      report('tray ok ' + tray.id);
    } catch (e) { report('tray err ' + err(e)); }
    var menu;
    try {
      menu = await api.menu.Menu.new({ items: [{ id: 'probe-item', text: 'Probe item' }, { id: 'other', text: 'Other' }] });
      await api.listen('menu://click', function (e) { report('menu-click ' + e.payload.id); });
      report('menu ready');
    } catch (e) { report('menu err ' + err(e)); }
    document.addEventListener('contextmenu', function (ev) {
      ev.preventDefault();
      menu.popup().then(function () { report('popup shown'); }, function (e) { report('popup err ' + err(e)); });
    });
    document.addEventListener('mousedown', function (ev) {
      if (ev.button !== 0) return;
      api.invoke('plugin:window|start_dragging', {}).then(function () { report('drag started'); },
        function (e) { report('drag err ' + err(e)); });
    });
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'h') {
        api.invoke('hide_main_window_to_tray', { remember: false }).then(function (r) { report('hide ' + JSON.stringify(r)); },
          function (e) { report('hide err ' + err(e)); });
        return;
      }
      var cmd = { m: 'maximize', u: 'toggle_maximize', n: 'minimize' }[ev.key];
      if (!cmd) return;
      api.invoke('plugin:window|' + cmd, {}).then(function () {
        return api.invoke('plugin:window|is_maximized', {});
      }).then(function (max) { report(cmd + ' done maximized=' + max); }, function (e) { report(cmd + ' err ' + err(e)); });
    });
    report('ready');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
