/* Launch at login: the `autostart` namespace. */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var invoke = window.__WUX__.core.invoke;
  window.__WUX__.autostart = {
    enable: function () { return invoke('plugin:autostart|enable'); },
    disable: function () { return invoke('plugin:autostart|disable'); },
    isEnabled: function () { return invoke('plugin:autostart|is_enabled'); }
  };
})();
