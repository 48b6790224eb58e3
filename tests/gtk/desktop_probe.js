// Test-only start-up script (loaded through WUX_GTK_TEST_SCRIPT) for the desktop test: the
// main page closes its window through the window command (Xvfb has no window manager),
// answers the close question with "hide to tray, remember", closes again, waits for the
// menu's quit shortcut, and closes once more while an update installs.
(function () {
  if (window.top !== window) return;
  var N = window.__WUX_NATIVE__;
  function report(line) { window.webkit.messageHandlers.wuxTestReport.postMessage(String(line)); }
  function call(cmd, args) { return window.__WUX__.invoke(cmd, args || {}); }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  // A hidden page's timers are throttled: the wait for the question counts round trips
  // to the native side, which the event would come before.
  async function closeAndWait(asked) {
    var before = asked.n;
    await call('plugin:window|close', { label: 'main' });
    for (var i = 0; i < 40 && asked.n === before; i++) await call('plugin:window|is_visible', { label: 'main' });
    return asked.n > before;
  }
  async function run() {
    report('label ' + JSON.stringify(N.label));
    if (N.label !== 'main') return;
    report('title ' + JSON.stringify(await call('plugin:window|title', { label: 'main' })));
    var asked = { n: 0 };
    await window.__WUX_IPC__.listen('app:close-requested', function () { asked.n++; });
    report('first-close asked=' + await closeAndWait(asked));
    report('visible-after-ask ' + await call('plugin:window|is_visible', { label: 'main' }));
    report('hide ' + JSON.stringify(await call('hide_main_window_to_tray', { remember: true })));
    report('visible-after-hide ' + await call('plugin:window|is_visible', { label: 'main' }));
    await call('plugin:window|show', { label: 'main' });
    report('second-close asked=' + await closeAndWait(asked));
    report('visible-after-second-close ' + await call('plugin:window|is_visible', { label: 'main' }));
    // The menu's quit shortcut (Ctrl+Q here) is the same close intent: with the answer
    // remembered it hides the window. The test presses it once this line is out.
    await call('plugin:window|show', { label: 'main' });
    await call('plugin:window|set_focus', { label: 'main' });
    report('press-quit-key');
    var hidden = false;
    for (var i = 0; i < 200 && !hidden; i++) {
      await sleep(50);
      hidden = !(await call('plugin:window|is_visible', { label: 'main' }));
    }
    report('quit-key hid=' + hidden + ' asked=' + (asked.n > 1));
    // While an update installs the close hides and the system notifier shows the notice.
    report('installing ' + JSON.stringify(await call('set_update_installing', { installing: true })));
    await call('plugin:window|show', { label: 'main' });
    report('install-close asked=' + await closeAndWait(asked));
    report('visible-after-install-close ' + await call('plugin:window|is_visible', { label: 'main' }));
    report('done');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run); else run();
})();
