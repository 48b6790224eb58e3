/* Deep links: the `deepLink` namespace. */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var api = window.__WUX__;
  api.deepLink = {
    getCurrent: function () { return api.core.invoke('plugin:deep-link|get_current'); },
    isRegistered: function (scheme) { return api.core.invoke('plugin:deep-link|is_registered', { protocol: scheme }); },
    onOpenUrl: function (handler) {
      return api.listen('deep-link://new-url', function (e) { handler(e.payload); });
    }
  };
})();
