/* Native dialogs: the `dialog` namespace; alert and confirm become the native message and
 * confirm dialogs (they answer with a Promise). */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var invoke = window.__WUX__.core.invoke;
  function opts(o) { return o && typeof o === 'object' ? o : {}; }
  window.__WUX__.dialog = {
    open: function (o) { return invoke('plugin:dialog|open', { options: opts(o) }); },
    save: function (o) { return invoke('plugin:dialog|save', { options: opts(o) }); },
    message: function (message, o) {
      var a = opts(typeof o === 'string' ? { title: o } : o);
      return invoke('plugin:dialog|message', { message: String(message), title: a.title, kind: a.kind, okLabel: a.okLabel });
    },
    ask: function (message, o) {
      var a = opts(typeof o === 'string' ? { title: o } : o);
      return invoke('plugin:dialog|ask', { message: String(message), title: a.title, kind: a.kind });
    },
    confirm: function (message, o) {
      var a = opts(typeof o === 'string' ? { title: o } : o);
      return invoke('plugin:dialog|confirm', { message: String(message), title: a.title, kind: a.kind });
    }
  };
  window.alert = function (message) { return window.__WUX__.dialog.message(message === undefined ? '' : message); };
  window.confirm = function (message) { return window.__WUX__.dialog.confirm(message === undefined ? '' : message); };
})();
