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
    title: 'title', theme: 'theme', currentMonitor: 'current_monitor',
    internalToggleMaximize: 'internal_toggle_maximize'
  };
  var webviewMethods = {
    position: 'webview_position', size: 'webview_size', print: 'print', toggleDevtools: 'internal_toggle_devtools'
  };

  // Objects the native side keeps for this page, by resource id; close() releases one.
  function Resource(rid) { this.rid = rid; }
  Resource.prototype.close = function () { return invoke('plugin:resources|close', { rid: this.rid }); };
  function extend(Sub) {
    Sub.prototype = Object.create(Resource.prototype);
    Sub.prototype.constructor = Sub;
    return Sub;
  }
  function ridOf(v) { return v && typeof v === 'object' && 'rid' in v ? v.rid : v; }
  // A command of `area` on the resource `self`, with more arguments.
  function resourceCall(area) {
    return function (cmd, self, extra) {
      var a = { rid: self.rid };
      Object.keys(extra || {}).forEach(function (k) { a[k] = extra[k]; });
      return invoke('plugin:' + area + '|' + cmd, a);
    };
  }
  // Items as the native side reads them: resource ids, or the options of new items.
  function itemArgs(items) {
    return (Array.isArray(items) ? items : [items]).map(function (i) { return i instanceof Resource ? i.rid : i; });
  }

  var Image = extend(function Image(rid) { Resource.call(this, rid); });
  Image.new = function (rgba, width, height) {
    return invoke('plugin:image|new', { rgba: rgba, width: width, height: height }).then(function (r) { return new Image(r); });
  };
  Image.fromBytes = function (bytes) {
    return invoke('plugin:image|from_bytes', { bytes: bytes }).then(function (r) { return new Image(r); });
  };
  Image.fromPath = function (path) {
    return invoke('plugin:image|from_path', { path: String(path) }).then(function (r) { return new Image(r); });
  };
  Image.prototype.rgba = function () {
    return invoke('plugin:image|rgba', { rid: this.rid }).then(function (b) { return new Uint8Array(b); });
  };
  Image.prototype.size = function () { return invoke('plugin:image|size', { rid: this.rid }); };

  // Menus and their items. Item clicks arrive as the event "menu://click" with the item's id.
  var MenuItem = extend(function MenuItem(rid, id, kind) { Resource.call(this, rid); this.id = id; this.kind = kind; });
  var menuCall = resourceCall('menu');
  function wrap(r) {
    if (!r) return null;
    return r.kind === 'Menu' || r.kind === 'Submenu' ? new Menu(r.rid, r.id, r.kind) : new MenuItem(r.rid, r.id, r.kind);
  }
  MenuItem.new = function (kind, options) {
    return invoke('plugin:menu|new', { kind: kind, options: options || {} }).then(function (r) {
      return wrap({ rid: r.rid, id: r.id, kind: kind });
    });
  };
  MenuItem.prototype.text = function () { return menuCall('text', this); };
  MenuItem.prototype.setText = function (text) { return menuCall('set_text', this, { text: text }); };
  MenuItem.prototype.isEnabled = function () { return menuCall('is_enabled', this); };
  MenuItem.prototype.setEnabled = function (on) { return menuCall('set_enabled', this, { enabled: on }); };
  MenuItem.prototype.isChecked = function () { return menuCall('is_checked', this); };
  MenuItem.prototype.setChecked = function (on) { return menuCall('set_checked', this, { checked: on }); };
  MenuItem.prototype.setAccelerator = function (a) { return menuCall('set_accelerator', this, { accelerator: a }); };
  MenuItem.prototype.setIcon = function (icon) { return menuCall('set_icon', this, { icon: ridOf(icon) }); };

  var Menu = function Menu(rid, id, kind) { MenuItem.call(this, rid, id, kind || 'Menu'); };
  Menu.prototype = Object.create(MenuItem.prototype);
  Menu.prototype.constructor = Menu;
  Menu.new = function (options) { return MenuItem.new('Menu', options); };
  Menu.submenu = function (options) { return MenuItem.new('Submenu', options); };
  Menu.default = function () {
    return invoke('plugin:menu|create_default', {}).then(function (r) { return new Menu(r.rid, r.id, 'Menu'); });
  };
  Menu.prototype.append = function (items) { return menuCall('append', this, { items: itemArgs(items) }); };
  Menu.prototype.prepend = function (items) { return menuCall('prepend', this, { items: itemArgs(items) }); };
  Menu.prototype.insert = function (items, position) {
    return menuCall('insert', this, { items: itemArgs(items), position: position });
  };
  Menu.prototype.remove = function (item) { return menuCall('remove', this, { item: ridOf(item) }); };
  Menu.prototype.removeAt = function (position) { return menuCall('remove_at', this, { position: position }).then(wrap); };
  Menu.prototype.items = function () {
    return menuCall('items', this).then(function (list) { return list.map(wrap); });
  };
  Menu.prototype.get = function (id) { return menuCall('get', this, { id: id }).then(wrap); };
  // at: a LogicalPosition or PhysicalPosition inside the window; the pointer when left out.
  Menu.prototype.popup = function (at, window) { return menuCall('popup', this, { at: at, window: window }); };
  Menu.prototype.setAsAppMenu = function () { return menuCall('set_as_app_menu', this); };
  Menu.prototype.setAsWindowMenu = function (window) { return menuCall('set_as_window_menu', this, { window: window }); };
  Menu.prototype.setAsHelpMenuForNSApp = function () { return menuCall('set_as_help_menu_for_nsapp', this); };
  Menu.prototype.setAsWindowsMenuForNSApp = function () { return menuCall('set_as_windows_menu_for_nsapp', this); };

  // Tray icons the page makes; icon clicks arrive as "tray://click" with the tray's id.
  var TrayIcon = extend(function TrayIcon(rid, id) { Resource.call(this, rid); this.id = id; });
  var trayCall = resourceCall('tray');
  TrayIcon.new = function (options) {
    var o = {};
    Object.keys(options || {}).forEach(function (k) { o[k] = k === 'icon' || k === 'menu' ? ridOf(options[k]) : options[k]; });
    return invoke('plugin:tray|new', { options: o }).then(function (r) { return new TrayIcon(r.rid, r.id); });
  };
  TrayIcon.getById = function (id) { return invoke('plugin:tray|get_by_id', { id: id }); };
  TrayIcon.removeById = function (id) { return invoke('plugin:tray|remove_by_id', { id: id }); };
  TrayIcon.prototype.setIcon = function (icon) { return trayCall('set_icon', this, { icon: ridOf(icon) }); };
  TrayIcon.prototype.setMenu = function (menu) { return trayCall('set_menu', this, { menu: ridOf(menu) }); };
  TrayIcon.prototype.setTooltip = function (t) { return trayCall('set_tooltip', this, { tooltip: t }); };
  TrayIcon.prototype.setTitle = function (t) { return trayCall('set_title', this, { title: t }); };
  TrayIcon.prototype.setVisible = function (v) { return trayCall('set_visible', this, { visible: v }); };
  TrayIcon.prototype.setIconAsTemplate = function (v) { return trayCall('set_icon_as_template', this, { asTemplate: v }); };
  TrayIcon.prototype.setShowMenuOnLeftClick = function (v) {
    return trayCall('set_show_menu_on_left_click', this, { onLeft: v });
  };
  TrayIcon.prototype.setTempDirPath = function (p) { return trayCall('set_temp_dir_path', this, { path: p }); };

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
      getBundleType: call('app', 'bundle_type'), getFrameworkVersion: call('app', 'framework_version'),
      registerListener: function (event) { return invoke('plugin:app|register_listener', { event: event }); },
      removeListener: function (event, id) { return invoke('plugin:app|remove_listener', { event: event, id: id }); }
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
      rgba: call('image', 'rgba'), size: call('image', 'size'), Image: Image
    },
    menu: {
      newMenu: call('menu', 'new'), append: call('menu', 'append'), prepend: call('menu', 'prepend'),
      insert: call('menu', 'insert'), remove: call('menu', 'remove'), removeAt: call('menu', 'remove_at'),
      items: call('menu', 'items'), get: call('menu', 'get'), popup: call('menu', 'popup'),
      createDefault: call('menu', 'create_default'), setAsAppMenu: call('menu', 'set_as_app_menu'),
      text: call('menu', 'text'), setText: call('menu', 'set_text'), isEnabled: call('menu', 'is_enabled'),
      setEnabled: call('menu', 'set_enabled'), isChecked: call('menu', 'is_checked'),
      setChecked: call('menu', 'set_checked'), setAccelerator: call('menu', 'set_accelerator'),
      setIcon: call('menu', 'set_icon'), setAsWindowMenu: call('menu', 'set_as_window_menu'),
      Menu: Menu, MenuItem: MenuItem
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
      setMenu: call('tray', 'set_menu'), setIcon: call('tray', 'set_icon'), TrayIcon: TrayIcon
    },
    resources: { Resource: Resource, close: function (rid) { return invoke('plugin:resources|close', { rid: rid }); } },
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
