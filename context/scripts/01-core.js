/* The framework's global API object with its namespaces. */
(function () {
  'use strict';
  var ipc = window.__WUX_IPC__;
  if (!ipc || window.__WUX__) return;
  var invoke = ipc.invoke;

  function call(area, cmd) {
    return function (args) { return invoke('plugin:' + area + '|' + cmd, args || {}); };
  }
  // A handle on a window (or webview) whose methods pass its label along.
  function handle(area, label, methods) {
    var h = { label: label };
    Object.keys(methods).forEach(function (name) {
      var cmd = methods[name];
      h[name] = function (args) {
        var a = { label: label };
        if (args && typeof args === 'object') Object.keys(args).forEach(function (k) { a[k] = args[k]; });
        else if (args !== undefined) a.value = args;
        return invoke('plugin:' + area + '|' + cmd, a);
      };
    });
    h.listen = function (event, cb) { return ipc.listen(event, cb, { target: label }); };
    h.emit = function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); };
    return h;
  }

  var windowMethods = {
    show: 'show', hide: 'hide', close: 'close', center: 'center', maximize: 'maximize', minimize: 'minimize',
    toggleMaximize: 'toggle_maximize', setFocus: 'set_focus', setFocusable: 'set_focusable', setSize: 'set_size',
    setPosition: 'set_position', setResizable: 'set_resizable', startDragging: 'start_dragging',
    isVisible: 'is_visible', isMinimized: 'is_minimized', isMaximized: 'is_maximized', isFocused: 'is_focused',
    isMaximizable: 'is_maximizable', isMinimizable: 'is_minimizable', isClosable: 'is_closable',
    isResizable: 'is_resizable', isDecorated: 'is_decorated', isEnabled: 'is_enabled', isFullscreen: 'is_fullscreen',
    isAlwaysOnTop: 'is_always_on_top', innerSize: 'inner_size', outerSize: 'outer_size',
    innerPosition: 'inner_position', outerPosition: 'outer_position', scaleFactor: 'scale_factor',
    title: 'title', theme: 'theme', currentMonitor: 'current_monitor'
  };
  var webviewMethods = { position: 'webview_position', size: 'webview_size', print: 'print' };

  function Size(kind) {
    return function (width, height) { this.type = kind; this.width = width; this.height = height; };
  }
  function Position(kind) {
    return function (x, y) { this.type = kind; this.x = x; this.y = y; };
  }

  var api = {
    core: { invoke: invoke, Channel: ipc.Channel },
    app: {
      getName: call('app', 'name'), getVersion: call('app', 'version'), getIdentifier: call('app', 'identifier'),
      getBundleType: call('app', 'bundle_type'), getFrameworkVersion: call('app', 'framework_version')
    },
    dpi: {
      LogicalSize: Size('Logical'), PhysicalSize: Size('Physical'),
      LogicalPosition: Position('Logical'), PhysicalPosition: Position('Physical')
    },
    event: {
      listen: ipc.listen,
      once: function (event, cb, options) {
        var off = null;
        return ipc.listen(event, function (e) { if (off) off(); cb(e); }, options).then(function (u) { off = u; return u; });
      },
      emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
      }
    },
    image: {
      fromBytes: call('image', 'from_bytes'), fromPath: call('image', 'from_path'), newImage: call('image', 'new'),
      rgba: call('image', 'rgba'), size: call('image', 'size')
    },
    menu: {
      newMenu: call('menu', 'new'), append: call('menu', 'append'), prepend: call('menu', 'prepend'),
      insert: call('menu', 'insert'), remove: call('menu', 'remove'), removeAt: call('menu', 'remove_at'),
      items: call('menu', 'items'), get: call('menu', 'get'), popup: call('menu', 'popup'),
      createDefault: call('menu', 'create_default'), setAsAppMenu: call('menu', 'set_as_app_menu'),
      text: call('menu', 'text'), setText: call('menu', 'set_text'), isEnabled: call('menu', 'is_enabled'),
      setEnabled: call('menu', 'set_enabled'), isChecked: call('menu', 'is_checked'),
      setChecked: call('menu', 'set_checked'), setAccelerator: call('menu', 'set_accelerator'),
      setIcon: call('menu', 'set_icon')
    },
    mocks: {
      mockIPC: function (fn) { ipc.setMock(fn); },
      clearMocks: function () { ipc.setMock(null); }
    },
    path: {
      basename: function (path, ext) { return invoke('plugin:path|basename', { path: path, ext: ext }); },
      dirname: function (path) { return invoke('plugin:path|dirname', { path: path }); },
      extname: function (path) { return invoke('plugin:path|extname', { path: path }); },
      isAbsolute: function (path) { return invoke('plugin:path|is_absolute', { path: path }); },
      join: function () { return invoke('plugin:path|join', { paths: Array.prototype.slice.call(arguments) }); },
      normalize: function (path) { return invoke('plugin:path|normalize', { path: path }); },
      resolve: function () { return invoke('plugin:path|resolve', { paths: Array.prototype.slice.call(arguments) }); },
      resolveDirectory: function (directory, path) {
        return invoke('plugin:path|resolve_directory', { directory: directory, path: path });
      },
      homeDir: function () { return invoke('plugin:path|resolve_directory', { directory: 'home' }); },
      appDataDir: function () { return invoke('plugin:path|resolve_directory', { directory: 'appData' }); },
      appLogDir: function () { return invoke('plugin:path|resolve_directory', { directory: 'appLog' }); },
      appCacheDir: function () { return invoke('plugin:path|resolve_directory', { directory: 'appCache' }); },
      downloadDir: function () { return invoke('plugin:path|resolve_directory', { directory: 'download' }); },
      sep: function () { return '/'; },
      delimiter: function () { return ':'; }
    },
    tray: {
      getById: call('tray', 'get_by_id'), newTray: call('tray', 'new'), removeById: call('tray', 'remove_by_id'),
      setTooltip: call('tray', 'set_tooltip'), setTitle: call('tray', 'set_title'), setVisible: call('tray', 'set_visible'),
      setMenu: call('tray', 'set_menu'), setIcon: call('tray', 'set_icon')
    },
    webview: {
      getCurrentWebview: function () { return handle('webview', ipc.label, webviewMethods); },
      getAllWebviews: call('webview', 'get_all_webviews')
    },
    webviewWindow: {
      getCurrentWebviewWindow: function () { return handle('window', ipc.label, windowMethods); }
    },
    window: {
      getCurrentWindow: function () { return handle('window', ipc.label, windowMethods); },
      getAllWindows: call('window', 'get_all_windows'),
      primaryMonitor: call('window', 'primary_monitor'),
      availableMonitors: call('window', 'available_monitors'),
      cursorPosition: call('window', 'cursor_position')
    },
    // Shortcuts the page uses most.
    invoke: invoke,
    listen: ipc.listen,
    unlisten: ipc.unlisten,
    Channel: ipc.Channel
  };
  Object.defineProperty(window, '__WUX__', { value: api, writable: false, configurable: false, enumerable: true });
})();
