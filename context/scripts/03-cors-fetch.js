/*
 * The fetch bridge: http(s) requests of the page run on the native side, free of
 * cross-origin limits. The browser's own fetch stays available as `fetchNative`.
 * Protocol: fetch {clientConfig: {method, url, headers: [[name, value]], data: [bytes] | null}}
 * -> request id; fetch_send {rid} -> {status, statusText, url, headers: [[name, value]]};
 * fetch_read_body {rid} -> Base64 text or array of bytes; fetch_cancel {rid} on abort.
 * A request lives from fetch until its body is read or it is cancelled; redirects are followed
 * natively (never from https to http) and `url` is the final address.
 */
(function () {
  'use strict';
  var ipc = window.__WUX_IPC__;
  if (!ipc || typeof window.fetch !== 'function' || window.fetchNative) return;
  var nativeFetch = window.fetch.bind(window);
  Object.defineProperty(window, 'fetchNative', { value: nativeFetch, writable: false, configurable: false });

  function internal(url) {
    return url.hostname === 'ipc.localhost';
  }
  function toBytes(body) {
    if (body === null || body === undefined) return new Uint8Array(0);
    if (typeof body === 'string') {
      var bin = atob(body);
      var out = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    }
    return new Uint8Array(body);
  }

  window.fetch = function (input, init) {
    var req;
    try {
      req = new Request(input, init);
    } catch (e) {
      return nativeFetch(input, init);
    }
    var url = new URL(req.url, window.location.href);
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || internal(url)) return nativeFetch(input, init);
    var signal = req.signal;
    return req.arrayBuffer().then(function (buf) {
      var headers = [];
      req.headers.forEach(function (v, k) { headers.push([k, v]); });
      var data = buf.byteLength ? Array.from(new Uint8Array(buf)) : null;
      return ipc.invoke('plugin:cors-fetch|fetch', {
        clientConfig: { method: req.method, url: url.href, headers: headers, data: data }
      });
    }).then(function (rid) {
      if (signal) {
        if (signal.aborted) throw new DOMException('The operation was aborted.', 'AbortError');
        signal.addEventListener('abort', function () { ipc.invoke('plugin:cors-fetch|fetch_cancel', { rid: rid }); });
      }
      return ipc.invoke('plugin:cors-fetch|fetch_send', { rid: rid }).then(function (head) {
        return ipc.invoke('plugin:cors-fetch|fetch_read_body', { rid: rid }).then(function (body) {
          var nullBody = head.status === 101 || head.status === 204 || head.status === 205 || head.status === 304;
          var res = new Response(nullBody ? null : toBytes(body), {
            status: head.status, statusText: head.statusText || '', headers: head.headers || []
          });
          try { Object.defineProperty(res, 'url', { value: head.url || url.href }); } catch (e) {}
          return res;
        });
      });
    }).catch(function (e) {
      if (e instanceof DOMException) throw e;
      if (signal && signal.aborted) throw new DOMException('The operation was aborted.', 'AbortError');
      throw new TypeError(typeof e === 'string' ? e : String(e && e.message || e));
    });
  };
})();
