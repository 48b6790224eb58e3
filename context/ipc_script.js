/*
 * The page side of the framework's IPC: invoke, events, channels, the invoke key.
 * It opens the framework's start-up script; the global API object follows it.
 *
 * What the backend provides before this script runs (one frozen global):
 *   window.__WUX_NATIVE__ = { key: <invoke key>, label: <window label>, post(message) }
 *
 * Page -> native, through post(message); `message` is a plain object:
 *   { cmd: "<name>", args: {...}, key: "<invoke key>", callback: <u32> }   a command call
 *   { new_channel: true, key: "<invoke key>", callback: <u32> }            a new IPC channel;
 *                                                     answered ok with "__CHANNEL__:<id>"
 *   `args` is JSON-safe: Channel objects are "__CHANNEL__:<id>", typed arrays and
 *   ArrayBuffers are arrays of byte values.
 *
 * Native -> page, exactly one reply per message, either way:
 *   - post() returns a Promise resolving to the JSON text (or object) {"ok": <value>} or
 *     {"err": <value>}; a rejected Promise counts as an error with its message; or
 *   - post() returns undefined and the backend later evaluates
 *       window.__WUX_IPC__.reply(<callback>, <true|false>, <JSON value>)
 * Native -> page, pushed by evaluating script in the window's top frame:
 *   window.__WUX_IPC__.event(<event name>, <payload JSON value>[, <ticket>])
 *     with a ticket the native side learns what became of the event: the page first posts
 *     { take: <ticket>, key, callback }, calls the listeners only when that is answered true
 *     (a question left past its bound is answered false), then posts
 *     { heard: <ticket>, listeners: <how many ran>, key, callback }.
 *   window.__WUX_IPC__.channel(<channel id>, <data string>, <binary>)
 *     binary: data is the Base64 of the bytes (the channel gets an ArrayBuffer);
 *     text: the channel gets the JSON-parsed value, or the text when it is not JSON.
 */
(function () {
  'use strict';
  if (window.__WUX_IPC__) return;
  var nativeSide = window.__WUX_NATIVE__;
  var label = nativeSide && typeof nativeSide.label === 'string' ? nativeSide.label : 'main';
  var nextCallback = 1;
  var nextHandler = 1;
  var pending = new Map();    // callback -> {resolve, reject}
  var listeners = new Map();  // event name -> Map(handler id -> {handler, eventId})
  var channels = new Map();   // channel id -> Channel
  var mock = null;

  function errorText(e) {
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function settle(callback, ok, value) {
    var p = pending.get(callback);
    if (!p) return false;
    pending.delete(callback);
    if (ok) p.resolve(value);
    else p.reject(value);
    return true;
  }

  function readReply(r) {
    if (typeof r === 'string') {
      try {
        r = JSON.parse(r);
      } catch (e) {
        return { ok: false, value: 'malformed reply from the native side' };
      }
    }
    if (r && typeof r === 'object' && Object.prototype.hasOwnProperty.call(r, 'ok')) return { ok: true, value: r.ok };
    if (r && typeof r === 'object' && Object.prototype.hasOwnProperty.call(r, 'err')) return { ok: false, value: r.err };
    return { ok: false, value: 'malformed reply from the native side' };
  }

  function post(message) {
    return new Promise(function (resolve, reject) {
      if (!nativeSide || typeof nativeSide.post !== 'function') {
        reject('IPC transport unavailable');
        return;
      }
      var callback = nextCallback++;
      message.key = nativeSide.key;
      message.callback = callback;
      pending.set(callback, { resolve: resolve, reject: reject });
      var r;
      try {
        r = nativeSide.post(message);
      } catch (e) {
        settle(callback, false, errorText(e));
        return;
      }
      if (r && typeof r.then === 'function') {
        r.then(function (v) {
          var rr = readReply(v);
          settle(callback, rr.ok, rr.value);
        }, function (e) {
          settle(callback, false, errorText(e));
        });
      }
    });
  }

  function Channel(onmessage) {
    this.id = 0;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    this._bound = null;
  }
  Channel.prototype._bind = function () {
    var self = this;
    if (!this._bound) {
      this._bound = post({ new_channel: true }).then(function (text) {
        var m = /^__CHANNEL__:(\d+)$/.exec(String(text));
        if (!m) throw 'malformed channel id from the native side';
        self.id = Number(m[1]);
        channels.set(self.id, self);
        return self;
      });
    }
    return this._bound;
  };
  Channel.prototype.toJSON = function () {
    return '__CHANNEL__:' + this.id;
  };

  function collectChannels(value, out, depth) {
    if (!value || typeof value !== 'object' || depth > 32) return;
    if (value instanceof Channel) {
      out.push(value._bind());
      return;
    }
    if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) return;
    for (var k in value) {
      if (Object.prototype.hasOwnProperty.call(value, k)) collectChannels(value[k], out, depth + 1);
    }
  }

  function jsonSafe(args) {
    return JSON.parse(JSON.stringify(args, function (k, v) {
      if (v instanceof ArrayBuffer) return Array.from(new Uint8Array(v));
      if (ArrayBuffer.isView(v)) return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
      return v;
    }));
  }

  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    if (mock) {
      try {
        return Promise.resolve(mock(String(cmd), args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    var binds = [];
    collectChannels(args, binds, 0);
    if (binds.length) {
      return Promise.all(binds).then(function () {
        return post({ cmd: String(cmd), args: jsonSafe(args) });
      });
    }
    // Nothing to bind first: the call goes out at once, not a microtask later.
    try {
      return post({ cmd: String(cmd), args: jsonSafe(args) });
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function listen(event, handler, options) {
    var name = String(event);
    var handlerId = nextHandler++;
    var entry = { handler: handler, eventId: null };
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(handlerId, entry);
    var target = options && options.target !== undefined
      ? (typeof options.target === 'string' ? { kind: 'WebviewWindow', label: options.target } : options.target)
      : { kind: 'Any' };
    return invoke('plugin:event|listen', { event: name, target: target, handler: handlerId }).then(function (id) {
      entry.eventId = id;
      return function () {
        return unlisten(name, handlerId);
      };
    }, function (e) {
      var m = listeners.get(name);
      if (m) m.delete(handlerId);
      throw e;
    });
  }

  function unlisten(event, handlerId) {
    var m = listeners.get(String(event));
    var entry = m && m.get(handlerId);
    if (!entry) return Promise.resolve();
    m.delete(handlerId);
    return invoke('plugin:event|unlisten', { event: String(event), eventId: entry.eventId });
  }

  function callListeners(name, payload) {
    var m = listeners.get(String(name));
    if (!m) return 0;
    var entries = Array.from(m.values());
    entries.forEach(function (entry) {
      try {
        entry.handler({ event: String(name), id: entry.eventId, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
    return entries.length;
  }

  function onEvent(name, payload, ticket) {
    if (!ticket) {
      callListeners(name, payload);
      return;
    }
    // Wux counts the event as this page's only once the page takes it, and as heard only
    // once its listeners ran: a page that ends in between leaves it for the next one.
    post({ take: Number(ticket) }).then(function (go) {
      if (go !== true) return;
      var n = callListeners(name, payload);
      post({ heard: Number(ticket), listeners: n }).catch(function () {});
    }, function () {});
  }

  function fromBase64(text) {
    var bin = atob(text);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes.buffer;
  }

  function onChannel(id, data, binary) {
    var ch = channels.get(Number(id));
    if (!ch) return;
    var value;
    if (binary) {
      value = fromBase64(String(data));
    } else {
      try {
        value = JSON.parse(data);
      } catch (e) {
        value = data;
      }
    }
    try {
      ch.onmessage(value);
    } catch (e) {
      setTimeout(function () { throw e; });
    }
  }

  var ipc = Object.freeze({
    invoke: invoke,
    listen: listen,
    unlisten: unlisten,
    Channel: Channel,
    label: label,
    metadata: Object.freeze({ currentWindow: { label: label }, currentWebview: { windowLabel: label, label: label } }),
    event: onEvent,
    channel: onChannel,
    reply: function (callback, ok, value) { return settle(Number(callback), !!ok, value); },
    setMock: function (fn) { mock = typeof fn === 'function' ? fn : null; }
  });
  Object.defineProperty(window, '__WUX_IPC__', { value: ipc, writable: false, configurable: false, enumerable: false });
})();
