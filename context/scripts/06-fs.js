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
    },
    // An async iterator over the file's lines, without their line breaks.
    readTextFileLines: function (path) {
      return invoke('plugin:fs|read_text_file_lines', { path: String(path) }).then(function (rid) {
        var it = {
          rid: rid,
          next: function () {
            return invoke('plugin:fs|read_text_file_lines_next', { rid: rid }).then(function (r) {
              return r.done ? { value: undefined, done: true } : { value: r.line, done: false };
            });
          },
          close: function () { return invoke('plugin:resources|close', { rid: rid }); }
        };
        if (typeof Symbol === 'function' && Symbol.asyncIterator) it[Symbol.asyncIterator] = function () { return it; };
        return it;
      });
    },
    // A file handle: write(bytes) answers the number of bytes written; close() releases it.
    open: function (path, options) {
      return invoke('plugin:fs|open', { path: String(path), options: options || {} }).then(function (rid) {
        return {
          rid: rid,
          write: function (data) {
            var bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
            return invoke('plugin:fs|write', { rid: rid, data: bytes });
          },
          close: function () { return invoke('plugin:resources|close', { rid: rid }); }
        };
      });
    },
    // Calls cb({kind, paths}) for changes below `paths`; resolves to the function that stops it.
    watch: function (paths, cb, options) {
      var list = Array.isArray(paths) ? paths.map(String) : [String(paths)];
      var api = window.__WUX__;
      return invoke('plugin:fs|watch', { paths: list, options: options || {} }).then(function (rid) {
        return api.listen('fs://watch', function (e) {
          if (e.payload && e.payload.id === rid) cb({ kind: e.payload.kind, paths: e.payload.paths });
        }).then(function (off) {
          return function () {
            return Promise.resolve(off()).then(function () { return invoke('plugin:fs|unwatch', { rid: rid }); });
          };
        });
      });
    }
  };
})();
