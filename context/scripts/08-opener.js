/* The opener: the `opener` namespace, and links that leave the page (target "_blank", or
 * clicked with Ctrl or Shift) open in their default application. */
(function () {
  'use strict';
  if (!window.__WUX__) return;
  var invoke = window.__WUX__.core.invoke;
  window.__WUX__.opener = {
    openUrl: function (url, openWith) { return invoke('plugin:opener|open_url', { url: String(url), with: openWith }); },
    openPath: function (path, openWith) { return invoke('plugin:opener|open_path', { path: String(path), with: openWith }); },
    revealItemInDir: function (path) { return invoke('plugin:opener|reveal_item_in_dir', { paths: [].concat(path) }); }
  };
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === 'A' && path[i].href) { a = path[i]; break; }
    }
    if (!a && e.target && typeof e.target.closest === 'function') a = e.target.closest('a[href]');
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, window.location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) === -1) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href });
  });
})();
