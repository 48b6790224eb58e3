// Runs the page start-up scripts (files given in order) in a stand-in page and prints one JSON
// object: {"checks": {name: true|false|"error"}, "namespaces": [...]}.
'use strict';
const vm = require('vm');
const fs = require('fs');

const files = process.argv.slice(2);
const checks = {};
const posted = [];
let deferred = false;

function page(withNative) {
  const win = {
    addEventListener() {}, location: { href: 'wux://localhost/index.html' },
    fetch() { return Promise.resolve('browser fetch'); },
    atob: (s) => Buffer.from(s, 'base64').toString('binary'),
    setTimeout, URL, Promise, JSON, Map, Array, Uint8Array, ArrayBuffer, Object, String, Number, Error, TypeError,
    TextEncoder, console,
  };
  win.window = win;
  if (withNative) {
    win.__WUX_NATIVE__ = Object.freeze({
      key: 'KEY', label: 'main',
      post(m) {
        posted.push(JSON.parse(JSON.stringify(m)));
        if (deferred) return undefined;
        if (m.new_channel) return Promise.resolve('{"ok":"__CHANNEL__:7"}');
        if (m.cmd === 'fail') return Promise.resolve({ err: 'nope' });
        if (m.cmd === 'broken') return Promise.reject(new Error('transport down'));
        if (m.cmd === 'plugin:event|listen') return Promise.resolve('{"ok":42}');
        // Ticket 5 is still the page's to take; any other was left past its bound.
        if (m.take !== undefined) return Promise.resolve(JSON.stringify({ ok: m.take === 5 }));
        if (m.heard !== undefined) return Promise.resolve('{"ok":null}');
        return Promise.resolve(JSON.stringify({ ok: { echo: m.cmd } }));
      }
    });
  }
  return vm.createContext(win);
}

async function main() {
  const texts = files.map((f) => fs.readFileSync(f, 'utf8'));
  // Scripts 2..11 alone, without the global API object: they do nothing and do not throw.
  const bare = page(false);
  let quiet = true;
  for (let i = 1; i < texts.length; i++) {
    try { vm.runInContext(texts[i], bare); } catch (e) { quiet = false; }
  }
  checks.plugins_without_global_do_nothing = quiet && bare.__WUX__ === undefined && bare.fetchNative === undefined;

  const win = page(true);
  const seen = [];
  for (let i = 0; i < texts.length; i++) {
    const before = new Set(Object.keys(win.__WUX__ || {}));
    vm.runInContext(texts[i], win, { filename: files[i] });
    seen.push(Object.keys(win.__WUX__ || {}).filter((k) => !before.has(k)));
  }
  const api = win.__WUX__;
  checks.core_namespaces = ['app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'resources', 'tray',
    'webview', 'webviewWindow', 'window'].every((n) => seen[0].includes(n));
  const expect = [null, 'autostart', null, 'deepLink', 'dialog', 'fs', 'log', 'opener', 'os', 'process', 'updater'];
  checks.plugin_namespaces_in_order = expect.every((n, i) => n === null ? (i === 0 || seen[i].length === 0)
    : seen[i].length === 1 && seen[i][0] === n);
  checks.fetch_bridge = typeof win.fetchNative === 'function' && win.fetch !== win.fetchNative &&
    (await win.fetchNative('https://x/')) === 'browser fetch';
  // Running the scripts again (a second injection) changes nothing.
  const again = win.fetch;
  for (const t of texts) vm.runInContext(t, win);
  checks.idempotent = win.fetch === again && win.__WUX__ === api;

  const r = await api.invoke('greet', { name: 'x', bytes: new Uint8Array([1, 2]) });
  const m = posted[posted.length - 1];
  checks.invoke_reply = r && r.echo === 'greet';
  checks.invoke_message = m.cmd === 'greet' && m.key === 'KEY' && typeof m.callback === 'number' &&
    m.args.name === 'x' && JSON.stringify(m.args.bytes) === '[1,2]';
  checks.invoke_error = await api.invoke('fail').then(() => false, (e) => e === 'nope');
  checks.transport_error = await api.invoke('broken').then(() => false, (e) => e === 'transport down');
  checks.plugin_command = (await api.app.getVersion()).echo === 'plugin:app|version';
  // Arguments that JSON cannot carry refuse the call through its promise; invoke never throws.
  let threw = false;
  let refused = Promise.resolve(false);
  try {
    refused = api.invoke('greet', { n: 1n }).then(() => false, () => true);
  } catch (e) {
    threw = true;
  }
  checks.unserialisable_args_reject = !threw && (await refused);

  const got = [];
  const ch = new api.Channel((v) => got.push(v));
  await api.invoke('mic_native_start', { onEvent: ch });
  const start = posted[posted.length - 1];
  checks.channel_id = posted.some((p) => p.new_channel === true && p.key === 'KEY') &&
    start.args.onEvent === '__CHANNEL__:7';
  win.__WUX_IPC__.channel(7, Buffer.from([9, 8, 7]).toString('base64'), true);
  win.__WUX_IPC__.channel(7, '{"code":"device_lost","type":"error"}', false);
  win.__WUX_IPC__.channel(7, 'plain', false);
  checks.channel_messages = got.length === 3 && got[0].byteLength === 3 && new Uint8Array(got[0])[0] === 9 &&
    got[1].code === 'device_lost' && got[2] === 'plain';

  const evs = [];
  const off = await api.listen('app:close-requested', (e) => evs.push(e));
  const listenMsg = posted.find((p) => p.cmd === 'plugin:event|listen');
  win.__WUX_IPC__.event('app:close-requested', { a: 1 });
  win.__WUX_IPC__.event('other', 1);
  await off();
  win.__WUX_IPC__.event('app:close-requested', { a: 2 });
  checks.events = evs.length === 1 && evs[0].event === 'app:close-requested' && evs[0].id === 42 &&
    evs[0].payload.a === 1 && listenMsg.args.event === 'app:close-requested' &&
    posted.some((p) => p.cmd === 'plugin:event|unlisten' && p.args.eventId === 42);

  // An event with a ticket reaches the listeners only once the page may take it, and Wux
  // then hears how many listeners ran.
  const links = [];
  const offLinks = await api.listen('deep-link://new-url', (e) => links.push(e.payload));
  win.__WUX_IPC__.event('deep-link://new-url', ['davrel://a'], 5);
  win.__WUX_IPC__.event('deep-link://new-url', ['davrel://late'], 6);
  await new Promise((r) => setTimeout(r, 0));
  checks.ticketed_events = links.length === 1 && links[0][0] === 'davrel://a' &&
    posted.some((p) => p.take === 5 && p.key === 'KEY') && posted.some((p) => p.take === 6) &&
    posted.some((p) => p.heard === 5 && p.listeners === 1 && p.key === 'KEY') && !posted.some((p) => p.heard === 6);
  await offLinks();

  deferred = true;
  const late = api.invoke('later');
  await new Promise((r) => setTimeout(r, 0));
  const cb = posted[posted.length - 1].callback;
  checks.reply_by_script = win.__WUX_IPC__.reply(cb, true, 5) === true && (await late) === 5 &&
    win.__WUX_IPC__.reply(cb, true, 6) === false;
  deferred = false;

  checks.os_values = api.os.platform() === 'linux' && api.os.family() === 'unix' && typeof api.os.version() === 'string';
  checks.alert_is_native = typeof win.alert === 'function' && typeof win.confirm === 'function';

  // The page-side classes over the framework's resources.
  const menu = await api.menu.Menu.new({ items: [{ id: 'a', text: 'A' }] });
  const made = posted[posted.length - 1];
  await menu.popup(new api.dpi.LogicalPosition(3, 4));
  const pop = posted[posted.length - 1];
  await menu.close();
  checks.menu_class = made.cmd === 'plugin:menu|new' && made.args.kind === 'Menu' && made.args.options.items[0].id === 'a' &&
    pop.cmd === 'plugin:menu|popup' && pop.args.at.type === 'Logical' && pop.args.at.x === 3 &&
    posted[posted.length - 1].cmd === 'plugin:resources|close';
  const stop = await api.fs.watch('/d', () => {});
  const watched = posted.find((p) => p.cmd === 'plugin:fs|watch');
  await stop();
  checks.fs_watch = watched.args.paths[0] === '/d' && posted[posted.length - 1].cmd === 'plugin:fs|unwatch';

  const nobody = page(false);
  vm.runInContext(texts[0], nobody);
  checks.no_transport = await nobody.__WUX__.invoke('greet').then(() => false, (e) => e === 'IPC transport unavailable');

  process.stdout.write(JSON.stringify({ checks, namespaces: seen }) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ checks: { crashed: String(e && e.stack || e) } }) + '\n');
});
