// The built-in page: product name and version, a greeting, the close dialog, and the
// companion window's ready call. It talks to the native side only through window.__WUX__.
(function () {
  'use strict';
  var api = window.__WUX__;
  var $ = function (id) { return document.getElementById(id); };
  var label = window.__WUX_IPC__ ? window.__WUX_IPC__.label : 'main';

  function invoke(cmd, args) {
    if (!api) return Promise.reject('not running inside Wux');
    return api.invoke(cmd, args || {});
  }
  function text(e) { return typeof e === 'string' ? e : (e && e.message) || String(e); }

  function showIdentity() {
    Promise.all([invoke('plugin:app|name'), invoke('plugin:app|version')]).then(function (r) {
      $('product').textContent = r[0];
      $('version').textContent = 'Version ' + r[1];
      document.title = r[0];
    }, function () { /* outside Wux the defaults stay */ });
  }

  function setupGreeting() {
    $('greet-form').addEventListener('submit', function (e) {
      e.preventDefault();
      var out = $('greeting');
      out.classList.remove('error');
      invoke('greet', { name: $('name').value.trim() || 'friend' }).then(function (msg) {
        out.textContent = msg;
      }, function (err) {
        out.classList.add('error');
        out.textContent = text(err);
      });
    });
  }

  function setupCloseDialog() {
    var dlg = $('close-dialog');
    function choose(cmd) {
      var err = $('close-error');
      err.hidden = true;
      invoke(cmd, { remember: $('remember').checked }).then(function () {
        dlg.hidden = true;
      }, function (e) {
        // Until the desktop side answers these commands, say so and let the user go on.
        err.textContent = text(e);
        err.hidden = false;
      });
    }
    $('to-tray').addEventListener('click', function () { choose('hide_main_window_to_tray'); });
    $('quit').addEventListener('click', function () { choose('quit_from_close_dialog'); });
    dlg.addEventListener('click', function (e) { if (e.target === dlg) dlg.hidden = true; });
    document.addEventListener('keydown', function (e) { if (e.key === 'Escape') dlg.hidden = true; });
    if (api) {
      api.listen('app:close-requested', function () {
        $('close-error').hidden = true;
        dlg.hidden = false;
        $('to-tray').focus();
      }).catch(function () {});
    }
  }

  function setupPet() {
    document.body.classList.add('pet');
    $('pet-card').hidden = false;
    invoke('pet_window_ready').then(function () {
      $('pet-status').textContent = 'Ready when you are.';
    }, function () {
      $('pet-status').textContent = 'Companion is resting.';
    });
  }

  document.addEventListener('DOMContentLoaded', function () {
    showIdentity();
    setupGreeting();
    setupCloseDialog();
    if (label === 'pet') setupPet();
  });
})();
