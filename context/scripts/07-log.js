/* Logging from the page: the `log` namespace (levels 1 trace .. 5 error). */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var invoke = window.__WUX__.core.invoke;
  function at(level) {
    return function (message, options) {
      var o = options || {};
      return invoke('plugin:log|log', { level: level, message: String(message), location: o.location, file: o.file, line: o.line, keyValues: o.keyValues });
    };
  }
  window.__WUX__.log = { trace: at(1), debug: at(2), info: at(3), warn: at(4), error: at(5) };
})();
