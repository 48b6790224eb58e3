/* Operating-system information: the `os` namespace. The native side fills in the values. */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var info = /*@OS_INFO@*/{};
  var invoke = window.__WUX__.core.invoke;
  window.__WUX__.os = {
    type: function () { return info.os_type; },
    platform: function () { return info.platform; },
    family: function () { return info.family; },
    version: function () { return info.version; },
    arch: function () { return info.arch; },
    exeExtension: function () { return info.exe_extension; },
    eol: function () { return info.eol; },
    locale: function () { return invoke('plugin:os|locale'); }
  };
})();
