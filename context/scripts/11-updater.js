/* Updates: the `updater` namespace. */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var invoke = window.__WUX__.core.invoke;
  window.__WUX__.updater = {
    check: function (options) { return invoke('plugin:updater|check', options || {}); },
    download: function (rid, onEvent) {
      var ch = new window.__WUX__.Channel(onEvent);
      return invoke('plugin:updater|download', { rid: rid, onEvent: ch });
    },
    install: function (rid) { return invoke('plugin:updater|install', { rid: rid }); },
    downloadAndInstall: function (rid, onEvent) {
      var ch = new window.__WUX__.Channel(onEvent);
      return invoke('plugin:updater|download_and_install', { rid: rid, onEvent: ch });
    }
  };
})();
