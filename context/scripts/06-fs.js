/* File access within the granted scope: the `fs` namespace. */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var invoke = window.__WUX__.core.invoke;
  function withPath(cmd) {
    return function (path, options) { return invoke('plugin:fs|' + cmd, { path: String(path), options: options || {} }); };
  }
  window.__WUX__.fs = {
    exists: withPath('exists'),
    mkdir: withPath('mkdir'),
    readDir: withPath('read_dir'),
    readFile: function (path, options) {
      return invoke('plugin:fs|read_file', { path: String(path), options: options || {} }).then(function (bytes) {
        return new Uint8Array(bytes);
      });
    },
    readTextFile: withPath('read_text_file'),
    writeFile: function (path, data, options) {
      return invoke('plugin:fs|write_file', { path: String(path), data: data, options: options || {} });
    },
    writeTextFile: function (path, text, options) {
      return invoke('plugin:fs|write_file', { path: String(path), data: new TextEncoder().encode(String(text)), options: options || {} });
    }
  };
})();
