#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/page_messages.h"

namespace wux::platform::gtk {
namespace {

constexpr std::string_view kTarget = "wux_agent_desktop_lib::platform::gtk";

std::unexpected<std::string> gone() { return Err("window not found"); }

// A menu a page built sends its clicks to that page; the shell's go to the menu-event handler.
void route_click(GtkApp* app, const std::shared_ptr<Menu>& menu, const std::string& id) {
  if (menu && menu->on_item)
    menu->on_item(id);
  else
    app->menu_event(id);
}

}  // namespace

// On the main thread; a window that is gone answers so without touching its widgets.
template <class F>
auto GtkWin::live(F fn) const -> decltype(fn()) {
  return app_.run_on_main([this, fn = std::move(fn)]() mutable -> decltype(fn()) {
    if (destroyed_) return gone();
    return fn();
  });
}

GtkWin::GtkWin(GtkApp& app, const WindowConfig& cfg) : app_(app), cfg_(cfg), maximizable_(cfg.maximizable) {}

GtkWin::~GtkWin() { release_widgets(); }

void GtkWin::discard() {
  if (destroyed_.exchange(true)) return;
  release_widgets();
}

// A view kept aside while the notice stands in its place belongs to no window.
void GtkWin::release_kept_view() {
  if (!stopped_notice_) return;
  stopped_notice_ = nullptr;
  if (!view_widget_) return;
  g_signal_handlers_disconnect_by_data(view_widget_, this);
  gtk_widget_destroy(view_widget_);
  g_object_unref(view_widget_);
}

// The widgets must not call into a window object that is gone.
void GtkWin::release_widgets() {
  if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
  if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  release_kept_view();
  if (ucm_) g_object_unref(ucm_);
  window_ = view_widget_ = header_ = menu_button_ = box_ = menubar_ = nullptr;
  view_ = nullptr;
  accel_ = nullptr;
  ucm_ = nullptr;
  pending_.clear();
}

Status GtkWin::create() {
  ucm_ = webkit_user_content_manager_new();
  add_scripts();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandlerName, nullptr))
    return Err("the page bridge could not be registered");
  g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&GtkWin::on_message), this);
  if (!app_.test_script().empty()) {
    // A test build's probe: its reports go to what the build gave the context.
    webkit_user_content_manager_register_script_message_handler(ucm_, kTestReportHandler);
    g_signal_connect(ucm_, (std::string("script-message-received::") + kTestReportHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                       char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                       static_cast<GtkWin*>(self)->app_.context().probe_report(s ? s : "");
                       g_free(s);
                     }),
                     this);
  }

  view_widget_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                         "user-content-manager", ucm_, nullptr));
  view_ = WEBKIT_WEB_VIEW(view_widget_);
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, std::getenv("WUX_DEVTOOLS") != nullptr);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWin::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWin::on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWin::on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkWin::on_button), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWin::on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, cfg_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(cfg_.width)), static_cast<int>(std::lround(cfg_.height)));
  gtk_window_set_resizable(w, cfg_.resizable);
  gtk_window_set_decorated(w, cfg_.decorations);
  gtk_window_set_deletable(w, cfg_.closable);
  gtk_window_set_keep_above(w, cfg_.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, cfg_.skip_taskbar);
  gtk_window_set_focus_on_map(w, cfg_.focus);
  gtk_window_set_accept_focus(w, cfg_.focusable);
  // On every workspace: a stuck window, held at each map (see hold_workspaces).
  // accept_first_mouse has no counterpart here: a click that activates a GTK window always
  // reaches its content as well.
  hold_workspaces();
  if (cfg_.x && cfg_.y)
    gtk_window_move(w, static_cast<int>(std::lround(*cfg_.x)), static_cast<int>(std::lround(*cfg_.y)));
  else if (cfg_.center)
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (cfg_.transparent) {
    // See-through only where the screen composites; the compositor may come and go.
    apply_see_through();
    g_signal_connect(gtk_widget_get_screen(window_), "composited-changed", G_CALLBACK(&GtkWin::on_composited_changed),
                     this);
  }
  // A hidden title: a header bar with no title text, holding the window buttons and the
  // application menu.
  if (cfg_.decorations && (cfg_.hidden_title || cfg_.overlay_titlebar)) {
    header_ = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_), TRUE);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header_), gtk_label_new(nullptr));
    // The window takes its title from the header bar it is given: the bar holds the title
    // (its custom title widget keeps it from being drawn), so task bars still show it.
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_), cfg_.title.c_str());
    gtk_window_set_titlebar(w, header_);
    gtk_window_set_title(w, cfg_.title.c_str());
    gtk_widget_show_all(header_);
    // The menu's shortcuts work while the window has the keyboard.
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(w, accel_);
    g_object_unref(accel_);
  }
  gtk_container_add(GTK_CONTAINER(window_), view_widget_);
  gtk_widget_show(view_widget_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWin::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWin::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWin::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWin::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWin::on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWin::on_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkWin::on_scale), this);
  g_signal_connect(window_, "realize", G_CALLBACK(&GtkWin::on_realize), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&GtkWin::on_map), this);
  gtk_widget_realize(window_);
  last_scale_ = gtk_widget_get_scale_factor(window_);
  refresh_app_menu();

  webkit_web_view_load_uri(view_, start_url().c_str());
  if (cfg_.visible) gtk_widget_show(window_);
  return Ok();
}

std::string GtkWin::start_url() const {
  const std::string& url = cfg_.url;
  if (url.find("://") != std::string::npos) return url;
  return std::string(kLocalPrefix) + (url.rfind('/', 0) == 0 ? url.substr(1) : url);
}

// What the page showed last, in a new web process; the start's page when it never showed one.
void GtkWin::load_page() {
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri && *uri)
    webkit_web_view_reload(view_);
  else
    webkit_web_view_load_uri(view_, start_url().c_str());
}

void GtkWin::add_scripts() {
  auto add = [this](const std::string& src) {
    WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, us);
    webkit_user_script_unref(us);
  };
  // Only the top frame gets the invoke key: a framed page of another origin never sees it.
  add(app_.bootstrap_script(cfg_.label));
  for (const auto& s : app_.context().scripts) add(s);
  if (!app_.test_script().empty()) add(app_.test_script());
}

void GtkWin::on_realize(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // A window made anew (a compositor came or went) starts on no workspace of its own.
  w->hold_workspaces();
  w->apply_functions();
}

gboolean GtkWin::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  // Mapped: the window manager is asked once more, for one that took no notice of the hint.
  static_cast<GtkWin*>(self)->hold_workspaces();
  return FALSE;
}

gboolean GtkWin::on_button(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  if (ev->type == GDK_BUTTON_PRESS) {
    w->pressed_button_ = ev->button;
    w->pressed_time_ = ev->time;
  } else if (ev->type == GDK_BUTTON_RELEASE && ev->button == w->pressed_button_) {
    w->pressed_button_ = 0;
  }
  return FALSE;  // the page handles it as ever
}

// GTK keeps a window stuck across a hide only while the window manager reports it stuck, and
// a manager that speaks of workspaces only through _NET_WM_DESKTOP (openbox) never does: the
// next map would put it on the current workspace alone. So each map is asked for anew.
void GtkWin::hold_workspaces() {
  if (window_ && cfg_.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window_));
}

// A see-through window needs a compositor: without one its empty pixels are black. There the
// window keeps the opaque visual and the page's own background.
void GtkWin::apply_see_through() {
  if (!window_ || !view_) return;
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
  const bool want = cfg_.transparent && rgba && gdk_screen_is_composited(screen);
  GdkVisual* visual = want ? rgba : (screen ? gdk_screen_get_system_visual(screen) : nullptr);
  if (gtk_widget_get_visual(window_) == visual && see_through_ == want) return;
  // The visual is chosen when the window is realised: a realised one is made anew, where it was.
  const bool realized = gtk_widget_get_realized(window_);
  const bool shown = gtk_widget_get_visible(window_);
  int x = 0, y = 0;
  if (realized) {
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    if (shown) gtk_widget_hide(window_);
    gtk_widget_unrealize(window_);
  }
  if (visual) gtk_widget_set_visual(window_, visual);
  gtk_widget_set_app_paintable(window_, want);
  const GdkRGBA clear{0, 0, 0, 0}, opaque{1, 1, 1, 1};
  webkit_web_view_set_background_color(view_, want ? &clear : &opaque);
  see_through_ = want;
  if (realized) {
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_widget_realize(window_);
    if (shown) gtk_widget_show(window_);
  }
}

void GtkWin::on_composited_changed(GdkScreen*, gpointer self) { static_cast<GtkWin*>(self)->apply_see_through(); }

void GtkWin::apply_functions() {
  if (!window_) return;
  if (header_) {
    // The header bar draws the window buttons itself; it shows only the allowed ones.
    std::string layout = ":";
    auto add = [&layout](const char* b) {
      if (layout.size() > 1) layout += ",";
      layout += b;
    };
    if (cfg_.minimizable) add("minimize");
    if (maximizable_ && cfg_.resizable) add("maximize");
    if (cfg_.closable) add("close");
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header_), layout.c_str());
  }
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return;
  // GDK_FUNC_ALL with other bits means "all but these".
  int off = 0;
  if (!maximizable_) off |= GDK_FUNC_MAXIMIZE;
  if (!cfg_.minimizable) off |= GDK_FUNC_MINIMIZE;
  if (!cfg_.closable) off |= GDK_FUNC_CLOSE;
  if (!cfg_.resizable) off |= GDK_FUNC_RESIZE;
  gdk_window_set_functions(gw, static_cast<GdkWMFunction>(off ? (GDK_FUNC_ALL | off) : GDK_FUNC_ALL));
}

void GtkWin::refresh_app_menu() {
  if (!header_) return;
  auto menu = app_.app_menu();
  if (menu_button_) {
    gtk_widget_destroy(menu_button_);
    menu_button_ = nullptr;
  }
  if (!menu || menu->items.empty()) return;
  GtkApp* app = &app_;
  std::weak_ptr<Menu> weak = menu;
  GtkWidget* gm = build_gtk_menu(
      *menu, [app, weak](const std::string& id) { route_click(app, weak.lock(), id); },
      [app](const std::string& what) { app->predefined_action(what); }, accel_);
  menu_button_ = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(menu_button_), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(menu_button_), gm);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header_), menu_button_);
  gtk_widget_show_all(menu_button_);
}

// ---- operations (any thread; GTK work happens on the main thread) ----

Status GtkWin::show() {
  return live([this]() -> Status {
    // GTK places a window anew each time it is mapped (centred, or where the window manager
    // likes): a window we hid comes back where it was. Both calls speak of the frame's origin.
    if (hidden_at_ && !gtk_widget_get_visible(window_))
      gtk_window_move(GTK_WINDOW(window_), hidden_at_->first, hidden_at_->second);
    hidden_at_.reset();
    hold_workspaces();
    gtk_widget_show(window_);
    if (cfg_.focus) gtk_window_present(GTK_WINDOW(window_));
    return Ok();
  });
}
Status GtkWin::hide() {
  return live([this]() -> Status {
    if (gtk_widget_get_mapped(window_)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      hidden_at_.emplace(x, y);
    }
    gtk_widget_hide(window_);
    focused_ = false;
    return Ok();
  });
}
Status GtkWin::unminimize() {
  return live([this]() -> Status {
    gtk_window_deiconify(GTK_WINDOW(window_));
    minimized_ = false;
    return Ok();
  });
}
Status GtkWin::set_focus() {
  return live([this]() -> Status {
    gtk_window_present(GTK_WINDOW(window_));
    return Ok();
  });
}
Status GtkWin::focus_web_view() {
  return live([this]() -> Status {
    if (stopped_notice_) return Ok();
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return Ok();
  });
}
Status GtkWin::close() {
  if (destroyed_) return gone();
  // Closing goes through the close request, like the close button.
  std::weak_ptr<GtkWin> weak = shared_from_this();
  app_.post([weak] {
    auto self = weak.lock();
    if (!self || self->destroyed_) return;
    if (!on_delete(self->window_, nullptr, self.get())) gtk_widget_destroy(self->window_);
  });
  return Ok();
}
Result<bool> GtkWin::is_visible() const {
  return live([this]() -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(window_));
  });
}
Result<bool> GtkWin::is_minimized() const {
  return live([this]() -> Result<bool> {
    return minimized_;
  });
}
Result<bool> GtkWin::is_focused() const {
  return live([this]() -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  });
}
Result<double> GtkWin::scale_factor() const {
  return live([this]() -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}
Result<PhysicalSize> GtkWin::inner_size() const {
  return live([this]() -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const int s = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, w * s)), static_cast<std::uint32_t>(std::max(0, h * s))};
  });
}
Result<PhysicalPosition> GtkWin::outer_position() const {
  return live([this]() -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int s = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * s, y * s};
  });
}
Status GtkWin::set_size(LogicalSize size) {
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width <= 0 || size.height <= 0)
    return Err(fmt::format("invalid window size {}x{}", size.width, size.height));
  return live([this, size]() -> Status {
    const int w = std::max(1, static_cast<int>(std::lround(size.width)));
    const int h = std::max(1, static_cast<int>(std::lround(size.height)));
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return Ok();
  });
}
Status GtkWin::set_position(PhysicalPosition pos) {
  return live([this, pos]() -> Status {
    const int s = std::max(1, gtk_widget_get_scale_factor(window_));
    hidden_at_.reset();
    gtk_window_move(GTK_WINDOW(window_), pos.x / s, pos.y / s);
    return Ok();
  });
}
Status GtkWin::set_position_logical(LogicalPosition pos) {
  return live([this, pos]() -> Status {
    hidden_at_.reset();
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(pos.x)), static_cast<int>(std::lround(pos.y)));
    return Ok();
  });
}
Status GtkWin::set_maximizable(bool on) {
  return live([this, on]() -> Status {
    maximizable_ = on;
    apply_functions();
    return Ok();
  });
}
Result<bool> GtkWin::is_maximizable() const {
  return live([this]() -> Result<bool> {
    return maximizable_;
  });
}
Status GtkWin::set_title(std::string_view title) {
  return live([this, t = std::string(title)]() -> Status {
    gtk_window_set_title(GTK_WINDOW(window_), t.c_str());
    return Ok();
  });
}

Status GtkWin::minimize() {
  return live([this]() -> Status {
    gtk_window_iconify(GTK_WINDOW(window_));
    return Ok();
  });
}
Status GtkWin::maximize() {
  return live([this]() -> Status {
    if (maximizable_ && gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_window_maximize(GTK_WINDOW(window_));
    return Ok();
  });
}
Status GtkWin::unmaximize() {
  return live([this]() -> Status {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return Ok();
  });
}
Status GtkWin::start_dragging() {
  return live([this]() -> Status {
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkSeat* seat = gw ? gdk_display_get_default_seat(gdk_window_get_display(gw)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Err("there is no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The press that started the drag: the page asks while its button is down.
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gw, nullptr, &mask);
    const int button = (mask & GDK_BUTTON3_MASK) ? 3 : (mask & GDK_BUTTON2_MASK) ? 2 : 1;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), button, x, y, gtk_get_current_event_time());
    pressed_button_ = 0;  // the window manager takes its release
    return Ok();
  });
}
Status GtkWin::set_focusable(bool on) {
  return live([this, on]() -> Status {
    cfg_.focusable = on;
    gtk_window_set_accept_focus(GTK_WINDOW(window_), on);
    return Ok();
  });
}
Status GtkWin::set_resizable(bool on) {
  return live([this, on]() -> Status {
    cfg_.resizable = on;
    gtk_window_set_resizable(GTK_WINDOW(window_), on);
    apply_functions();
    return Ok();
  });
}
Result<WindowFlags> GtkWin::flags() const {
  return live([this]() -> Result<WindowFlags> {
    GtkWindow* w = GTK_WINDOW(window_);
    WindowFlags f;
    f.maximized = gtk_window_is_maximized(w);
    f.fullscreen = fullscreen_;
    f.resizable = gtk_window_get_resizable(w);
    f.minimizable = cfg_.minimizable;
    f.closable = gtk_window_get_deletable(w);
    f.decorated = gtk_window_get_decorated(w);
    f.enabled = gtk_widget_get_sensitive(window_);
    f.always_on_top = cfg_.always_on_top;
    f.focusable = gtk_window_get_accept_focus(w);
    return f;
  });
}
Result<std::string> GtkWin::current_title() const {
  return live([this]() -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t ? t : "");
  });
}
Result<std::string> GtkWin::theme() const {
  return live([this]() -> Result<std::string> {
    GtkSettings* s = gtk_widget_get_settings(window_);
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string n = name ? name : "";
    g_free(name);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(prefer_dark || n.find("dark") != std::string::npos ? "dark" : "light");
  });
}
Result<PhysicalSize> GtkWin::outer_size() const {
  return live([this]() -> Result<PhysicalSize> {
    const int s = gtk_widget_get_scale_factor(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkRectangle r{0, 0, 0, 0};
    if (gw && gtk_widget_get_mapped(window_)) {
      gdk_window_get_frame_extents(gw, &r);
    } else {
      gtk_window_get_size(GTK_WINDOW(window_), &r.width, &r.height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, r.width * s)), static_cast<std::uint32_t>(std::max(0, r.height * s))};
  });
}
Result<PhysicalPosition> GtkWin::inner_position() const {
  return live([this]() -> Result<PhysicalPosition> {
    const int s = gtk_widget_get_scale_factor(window_);
    GdkWindow* gw = view_widget_ ? gtk_widget_get_window(view_widget_) : nullptr;
    int x = 0, y = 0;
    if (gw) {
      gdk_window_get_origin(gw, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    }
    return PhysicalPosition{x * s, y * s};
  });
}
Status GtkWin::print() {
  if (destroyed_) return gone();
  // The print dialog runs its own loop; the page's call is answered before it opens.
  std::weak_ptr<GtkWin> weak = shared_from_this();
  app_.post([weak] {
    auto self = weak.lock();
    if (!self || self->destroyed_ || !self->view_) return;
    WebKitPrintOperation* op = webkit_print_operation_new(self->view_);
    webkit_print_operation_run_dialog(op, GTK_WINDOW(self->window_));
    g_object_unref(op);
  });
  return Ok();
}
Status GtkWin::toggle_devtools() {
  return live([this]() -> Status {
    if (!view_) return gone();
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    WebKitWebInspector* in = webkit_web_view_get_inspector(view_);
    if (devtools_open_)
      webkit_web_inspector_close(in);
    else
      webkit_web_inspector_show(in);
    devtools_open_ = !devtools_open_;
    return Ok();
  });
}
Status GtkWin::popup_menu(std::shared_ptr<Menu> menu, std::optional<PhysicalPosition> at) {
  return live([this, menu, at]() -> Status {
    if (!menu) return Err("no menu to show");
    GtkApp* app = &app_;
    GtkWidget* gm = build_gtk_menu(
        *menu, [app, menu](const std::string& id) { route_click(app, menu, id); },
        [app](const std::string& what) { app->predefined_action(what); });
    gtk_menu_attach_to_widget(GTK_MENU(gm), window_, nullptr);
    // An item's activation comes after the menu's deactivation: release it later.
    g_signal_connect(gm, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       g_idle_add(+[](gpointer w) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         return G_SOURCE_REMOVE;
                       }, shell);
                     }),
                     nullptr);
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkSeat* seat = gw ? gdk_display_get_default_seat(gdk_window_get_display(gw)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gw || !pointer) {
      gtk_widget_destroy(gm);
      return Err("the window is not shown");
    }
    GdkRectangle r{0, 0, 1, 1};
    if (at) {
      // Inside the page: the view's offset in the window comes first.
      const int s = std::max(1, gtk_widget_get_scale_factor(window_));
      int vx = 0, vy = 0;
      if (view_widget_) gtk_widget_translate_coordinates(view_widget_, window_, 0, 0, &vx, &vy);
      r.x = vx + at->x / s;
      r.y = vy + at->y / s;
    } else {
      gdk_window_get_device_position(gw, pointer, &r.x, &r.y, nullptr);
    }
    // The page's call is not a GDK event; the menu still needs one to take the pointer.
    // While the press that led to the call is still down, the menu is its: the release that
    // follows at once keeps it open, as for a menu opened by the press itself. Otherwise a
    // release handled after the popup (a busy machine) would close it at once.
    GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
    ev->button.window = GDK_WINDOW(g_object_ref(gw));
    ev->button.time = pressed_button_ ? pressed_time_ : GDK_CURRENT_TIME;
    ev->button.button = pressed_button_ ? pressed_button_ : 3;
    pressed_button_ = 0;  // the menu takes its release
    gdk_event_set_device(ev, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(gm), gw, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, ev);
    gdk_event_free(ev);
    return Ok();
  });
}
Status GtkWin::set_menu(std::shared_ptr<Menu> menu) {
  return live([this, menu]() -> Status {
    window_menu_ = menu;
    if (menu) {
      std::weak_ptr<GtkWin> weak = shared_from_this();
      GtkApp* app = &app_;
      menu->on_change = [weak, app] {
        app->post([weak] {
          if (auto self = weak.lock(); self && !self->destroyed_) self->render_window_menu();
        });
      };
    }
    render_window_menu();
    return Ok();
  });
}

// The window menu as a menu bar above the page: the view moves into a box the first time.
void GtkWin::render_window_menu() {
  if (!window_ || !view_widget_) return;
  if (menubar_) {
    gtk_widget_destroy(menubar_);
    menubar_ = nullptr;
  }
  if (!window_menu_) return;
  if (!box_) {
    // What the window shows: the page, or the notice in its place.
    GtkWidget* content = stopped_notice_ ? stopped_notice_ : view_widget_;
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref(content);
    gtk_container_remove(GTK_CONTAINER(window_), content);
    gtk_box_pack_end(GTK_BOX(box_), content, TRUE, TRUE, 0);
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show(box_);
  }
  GtkApp* app = &app_;
  std::weak_ptr<Menu> weak = window_menu_;
  GtkWidget* gm = build_gtk_menu(
      *window_menu_, [app, weak](const std::string& id) { route_click(app, weak.lock(), id); },
      [app](const std::string& what) { app->predefined_action(what); });
  // The rendered items move from the menu into a bar.
  menubar_ = gtk_menu_bar_new();
  GList* children = gtk_container_get_children(GTK_CONTAINER(gm));
  for (GList* c = children; c; c = c->next) {
    auto* w = GTK_WIDGET(c->data);
    g_object_ref(w);
    gtk_container_remove(GTK_CONTAINER(gm), w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar_), w);
    g_object_unref(w);
  }
  g_list_free(children);
  gtk_widget_destroy(gm);
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menubar_);
}

// ---- window events ----

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  auto keep = self->shared_from_this();
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  // TRUE keeps the window.
  return self->app_.window_event(keep, ev) ? TRUE : FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  auto keep = self->shared_from_this();
  if (self->destroyed_.exchange(true)) return;
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(self->window_), self);
  self->release_kept_view();
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->view_widget_ = nullptr;
  self->header_ = nullptr;
  self->menu_button_ = nullptr;
  self->accel_ = nullptr;
  self->box_ = nullptr;
  self->menubar_ = nullptr;
  self->pending_.clear();
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  self->app_.window_event(keep, ev);
  self->app_.window_destroyed(keep);
}

gboolean GtkWin::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  auto keep = self->shared_from_this();
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  const int s = gtk_widget_get_scale_factor(widget);
  if (w != self->last_w_ || h != self->last_h_) {
    self->last_w_ = w;
    self->last_h_ = h;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Resized;
    ev.size = {static_cast<std::uint32_t>(std::max(0, w * s)), static_cast<std::uint32_t>(std::max(0, h * s))};
    self->app_.window_event(keep, ev);
  }
  if (x != self->last_x_ || y != self->last_y_) {
    self->last_x_ = x;
    self->last_y_ = y;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Moved;
    ev.position = {x * s, y * s};
    self->app_.window_event(keep, ev);
  }
  return FALSE;
}

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  auto keep = self->shared_from_this();
  if (!self->focused_) {
    self->focused_ = true;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.focused = true;
    self->app_.window_event(keep, ev);
  }
  return FALSE;
}

gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  auto keep = self->shared_from_this();
  if (self->focused_) {
    self->focused_ = false;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.focused = false;
    self->app_.window_event(keep, ev);
  }
  return FALSE;
}

gboolean GtkWin::on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  self->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void GtkWin::on_scale(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  if (!self->window_) return;
  const int s = gtk_widget_get_scale_factor(self->window_);
  if (s == self->last_scale_) return;
  self->last_scale_ = s;
  auto keep = self->shared_from_this();
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::ScaleFactorChanged;
  self->app_.window_event(keep, ev);
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  // Pages never open windows of their own; links to other sites go through the opener.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

// ---- the page's web process ----

// The engine starts no new process for a page whose process ended: the window would stay
// blank, and nothing could ask its page to close it.
void GtkWin::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  if (self->destroyed_ || !self->view_ || self->app_.ending()) return;
  auto keep = self->shared_from_this();
  self->page_ready_ = false;
  self->committed_ = false;
  const PageEnd why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::OverMemory
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? PageEnd::Ended
                                                                         : PageEnd::Crashed;
  if (self->app_.page_ended(self->cfg_.label, why))
    self->load_page();
  else
    self->show_stopped(page_end_text(why));
}

void GtkWin::show_stopped(std::string_view why) {
  GtkWidget* holder = window_ && view_widget_ ? gtk_widget_get_parent(view_widget_) : nullptr;
  if (!holder || stopped_notice_) return;
  page_stopped_ = true;
  // What waited for the page is not for one the user may load much later.
  pending_.clear();
  pending_bytes_ = 0;
  g_object_ref(view_widget_);
  gtk_container_remove(GTK_CONTAINER(holder), view_widget_);

  GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  // Drawn on the theme's background: a see-through window shows it too.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "box { background-color: @theme_bg_color; padding: 18px; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(notice), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The texts wrap at whatever width the window has, a long word too.
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<b>This window's page stopped</b>");
  gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(title), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_justify(GTK_LABEL(title), GTK_JUSTIFY_CENTER);
  const std::string body = fmt::format(
      "Its web process {}, and it ended {} times within a minute, so it is not loaded again by itself. Load it "
      "again, close this window, or quit Wux from the tray.",
      why, kPageReloads + 1);
  GtkWidget* text = gtk_label_new(body.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 48);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label("Load Again");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer w) {
                     // After the click's own handling: the button goes with the notice.
                     std::weak_ptr<GtkWin> weak = static_cast<GtkWin*>(w)->weak_from_this();
                     static_cast<GtkWin*>(w)->app_.post([weak] {
                       if (auto self = weak.lock(); self && !self->destroyed_) self->load_again();
                     });
                   }),
                   this);
  gtk_widget_set_valign(title, GTK_ALIGN_END);
  gtk_widget_set_vexpand(title, TRUE);
  gtk_widget_set_valign(button, GTK_ALIGN_START);
  gtk_widget_set_vexpand(button, TRUE);
  gtk_box_pack_start(GTK_BOX(notice), title, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(notice), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(notice), button, TRUE, TRUE, 0);
  // The notice asks the window for no size: a window that is not resizable takes its content's
  // natural size, and the texts' would widen it. Held in a scrolled window, the notice gets the
  // window's width (its own least width when that is wider) and scrolls when it is too tall.
  stopped_notice_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(stopped_notice_), GTK_POLICY_EXTERNAL, GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(stopped_notice_), notice);
  if (holder == box_)
    gtk_box_pack_end(GTK_BOX(box_), stopped_notice_, TRUE, TRUE, 0);
  else
    gtk_container_add(GTK_CONTAINER(window_), stopped_notice_);
  gtk_widget_show_all(stopped_notice_);
  gtk_widget_grab_focus(button);
}

bool GtkWin::page_answers() const { return !page_stopped_ && app_.page_answering(cfg_.label); }

void GtkWin::load_again() {
  if (!stopped_notice_ || !window_ || !view_widget_) return;
  GtkWidget* holder = gtk_widget_get_parent(stopped_notice_);
  gtk_widget_destroy(std::exchange(stopped_notice_, nullptr));
  if (holder == box_)
    gtk_box_pack_end(GTK_BOX(box_), view_widget_, TRUE, TRUE, 0);
  else
    gtk_container_add(GTK_CONTAINER(window_), view_widget_);
  g_object_unref(view_widget_);  // the window holds it again
  gtk_widget_show(view_widget_);
  page_stopped_ = false;
  app_.page_load_asked(cfg_.label);
  load_page();
  gtk_widget_grab_focus(view_widget_);
}

// ---- the page ----

void GtkWin::on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  switch (e) {
    case WEBKIT_LOAD_STARTED:
      self->page_ready_ = false;
      self->committed_ = false;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      // The origin of the page's messages from now on: what was committed, never a
      // provisional address that the old page could still speak under.
      const char* uri = webkit_web_view_get_uri(v);
      self->committed_uri_ = uri ? uri : "";
      self->committed_ = true;
      // The old document is gone, and so is what its page made: channels, requests.
      self->app_.page_gone({.window = self->cfg_.label});
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      self->page_ready_ = true;
      self->flush_pending();
      break;
    default:
      break;
  }
}

void GtkWin::run_script(std::string js) {
  if (destroyed_ || !view_) return;
  if (page_ready_) {
    webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  // Held until the page has loaded; bounded, so a page that never loads cannot grow it.
  pending_bytes_ += js.size();
  pending_.push_back(std::move(js));
  while (!pending_.empty() && (pending_.size() > kMaxPendingScripts || pending_bytes_ > kMaxPendingBytes)) {
    pending_bytes_ -= pending_.front().size();
    pending_.pop_front();
    if (!pending_overflow_logged_) {
      pending_overflow_logged_ = true;
      log::warn(kTarget, "page of window {} not loaded; dropping its oldest queued messages", cfg_.label);
    }
  }
}

void GtkWin::flush_pending() {
  auto now = std::move(pending_);
  pending_.clear();
  pending_bytes_ = 0;
  pending_overflow_logged_ = false;
  for (auto& js : now)
    webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

namespace {

// A reply waiting for its command's answer; answered and released on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
};

void answer(PendingReply* p, bool ok, const std::string& json_text) {
  // The IPC script gets one envelope, {"ok": value} or {"err": value}, and settles from it.
  std::string env = (ok ? "{\"ok\":" : "{\"err\":") + json_text + "}";
  JSCValue* v = jsc_value_new_from_json(p->ctx, env.c_str());
  if (!v) v = jsc_value_new_null(p->ctx);
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->ctx);
  delete p;
}

// Answers a message at once with the envelope `env`, in the message's own context.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& env) {
  JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(value), env.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

void refuse(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  reply_now(reply, value, "{\"err\":" + dump_compact(json(text)) + "}");
}

}  // namespace

gboolean GtkWin::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  static_cast<GtkWin*>(p)->handle_message(value, reply);
  return TRUE;
}

void GtkWin::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (const auto heard = app_.context().probe_message) heard();
  // A message is an object (or its JSON text): {"cmd", "args", "key", "callback"}, or
  // {"new_channel": true, "key", "callback"}. A large one is read off the main thread, and
  // the window's messages go on in the order they came.
  std::unique_ptr<char, decltype(&g_free)> text(
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0), &g_free);
  struct Held {
    JSCValue* value;
    WebKitScriptMessageReply* reply;
    ~Held() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(value);
    }
  };
  // Made in place: a copy's end would give its references back twice.
  auto held = std::shared_ptr<Held>(new Held{JSC_VALUE(g_object_ref(value)), webkit_script_message_reply_ref(reply)});
  std::weak_ptr<GtkWin> self = weak_from_this();
  GtkApp* app = &app_;
  app_.message_reader().read(
      caller_key(cfg_.label, 0), text ? std::string(text.get()) : std::string(),
      [self, held, app](MessageReader::InTurn turn, std::string, Result<json> msg) {
        auto box = std::make_shared<std::pair<MessageReader::InTurn, Result<json>>>(std::move(turn), std::move(msg));
        auto go = [self, held, box] {
          auto w = self.lock();
          if (!w || w->destroyed_) return;
          w->handle_parsed(held->value, held->reply, std::move(box->second));
          box->first = {};
        };
        if (app->on_main_thread())
          go();
        else
          app->post(go);
      });
}

void GtkWin::handle_parsed(JSCValue* value, WebKitScriptMessageReply* reply, Result<json> msg) {
  if (!msg && MessageReader::refused(msg.error())) {
    refuse(reply, value, msg.error());
    return;
  }
  if (!msg || !msg->is_object()) {
    refuse(reply, value, "invalid invoke message");
    return;
  }
  std::string key;
  if (auto k = msg->find("key"); k != msg->end() && k->is_string()) key = k->get<std::string>();
  // Whether the page answers is learnt from the page itself, by what it sends.
  if (key == app_.invoke_key()) app_.page_alive(cfg_.label);
  // What the page did with an event that asked: {"take": ticket} is answered whether it may
  // take it now, {"heard": ticket, "listeners": n} tells that its listeners ran.
  const auto take = msg->find("take"), heard = msg->find("heard");
  if (take != msg->end() || heard != msg->end()) {
    const auto ticket = json_u64(take != msg->end() ? *take : *heard);
    if (key != app_.invoke_key() || !ticket) {
      refuse(reply, value, "invalid ticket message");
      return;
    }
    if (take != msg->end()) {
      reply_now(reply, value, app_.page_take(cfg_.label, *ticket) ? "{\"ok\":true}" : "{\"ok\":false}");
      return;
    }
    const auto n = msg->contains("listeners") ? json_u64((*msg)["listeners"]) : std::nullopt;
    app_.page_heard(cfg_.label, *ticket, static_cast<std::size_t>(n.value_or(0)));
    reply_now(reply, value, "{\"ok\":null}");
    return;
  }
  if (auto nc = msg->find("new_channel"); nc != msg->end() && nc->is_boolean() && nc->get<bool>()) {
    if (key != app_.invoke_key()) {
      refuse(reply, value, "invalid invoke key for command new_channel");
      return;
    }
    auto ch = app_.new_channel(cfg_.label);
    reply_now(reply, value, "{\"ok\":" + dump_compact(json(fmt::format("__CHANNEL__:{}", ch->id()))) + "}");
    return;
  }
  auto cmd = msg->find("cmd");
  if (cmd == msg->end() || !cmd->is_string()) {
    refuse(reply, value, "invalid invoke message");
    return;
  }
  // The first message also tells us the page runs: flush what waited for it.
  if (!page_ready_ && committed_) {
    page_ready_ = true;
    flush_pending();
  }
  Invocation inv;
  inv.window = cfg_.label;
  inv.webview = cfg_.label;
  inv.origin.local = local_page();
  if (!inv.origin.local) inv.origin.url = committed_uri_;
  inv.cmd = std::move(cmd->get_ref<std::string&>());
  if (auto a = msg->find("args"); a != msg->end() && !a->is_null()) inv.args = std::move(*a);

  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  GtkApp* app = &app_;
  inv.reply = std::make_shared<ReplyOnce>([app, pending](bool ok, std::string json_text) {
    if (app->on_main_thread()) {
      answer(pending, ok, json_text);
      return;
    }
    app->post([pending, ok, t = std::move(json_text)] { answer(pending, ok, t); });
  });
  app_.page_invoke(std::move(inv), key);
}

}  // namespace wux::platform::gtk
