/* Process control: the `process` namespace. */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var invoke = window.__WUX__.core.invoke;
  window.__WUX__.process = {
    exit: function (code) { return invoke('plugin:process|exit', { code: code === undefined ? 0 : code }); },
    relaunch: function () { return invoke('plugin:process|restart'); }
  };
})();
