#include "platform/gtk/gtk_app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/notify_libnotify.h"
#include "platform/spawn.h"

namespace wux::platform::gtk {
namespace {
constexpr std::string_view kTarget = "wux_agent_desktop_lib::platform::gtk";

std::string js_string(std::string_view s) { return dump_compact(json(std::string(s))); }

// How long the end waits for the engine's processes; a hung one is left behind after it.
constexpr gint64 kEngineEndWaitUs = 3'000'000;

// Whether a process is still our child of the web engine (running, or ended and not yet
// reaped): the engine's helpers are WebKitWebProcess, WebKitNetworkProcess and their kin.
bool engine_child(const ProcStat& st, pid_t self) { return st.ppid == self && st.comm.starts_with("WebKit"); }
bool engine_child(pid_t pid, pid_t self) {
  ProcStat st;
  return read_proc_stat(pid, st) && engine_child(st, self);
}

// The engine's processes that are our children now.
std::vector<pid_t> engine_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  each_process([&](pid_t pid, const ProcStat& st) {
    if (engine_child(st, self)) out.push_back(pid);
    return true;
  });
  return out;
}
}  // namespace

bool is_local_uri(std::string_view uri) {
  const std::string_view base = kLocalPrefix.substr(0, kLocalPrefix.size() - 1);  // "wux://localhost"
  if (uri.substr(0, base.size()) != base) return false;
  // The host ends here: "wux://localhost.evil/" is another host.
  return uri.size() == base.size() || uri[base.size()] == '/' || uri[base.size()] == '?' || uri[base.size()] == '#';
}

bool init_display(int* argc, char*** argv) {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return false;
  return gtk_init_check(argc, argv);
}

BackendFactory backend_factory() {
  return [](std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
            std::shared_ptr<Clock> clock, std::string key) -> std::unique_ptr<CoreApp> {
    return std::make_unique<GtkApp>(std::move(ctx), std::move(args), std::move(folders), std::move(clock),
                                    std::move(key));
  };
}

GtkApp::GtkApp(std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
               std::shared_ptr<Clock> clock, std::string invoke_key)
    : CoreApp(std::move(ctx), std::move(args), std::move(folders), std::move(clock), std::move(invoke_key)),
      main_id_(std::this_thread::get_id()) {
  // The windows' class is the product name, which the application's desktop entry names as
  // StartupWMClass: shells pair the windows with the entry (its name and icon) by it.
  gdk_set_program_class(ctx_->product_name.c_str());
  // Page storage beside the application's own data, so pages keep their local storage.
  const std::string data = folders_.data.empty() ? std::string() : folders_.data + "/webview";
  const std::string cache = folders_.cache.empty() ? std::string() : folders_.cache + "/webview";
  WebKitWebsiteDataManager* mgr =
      data.empty() ? webkit_website_data_manager_new_ephemeral()
                   : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
  web_ctx_ = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  webkit_web_context_register_uri_scheme(web_ctx_, kScheme, &GtkApp::serve_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  // Test builds only: a script added to every page.
  if (const std::string& p = ctx_->probe_script; !p.empty()) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    test_script_ = ss.str();
    if (test_script_.empty()) log::warn(kTarget, "test script {} is empty or unreadable", p);
  }
  // The application's icon: for its windows in task bars and switchers, its About window
  // and its notifications.
  Image icon = app_icon();
  if (!icon.rgba.empty()) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(icon_);
  }
  // The desktop notifier, for code that shows system notifications.
  manage<notify::Notifier>(make_libnotify_notifier(ctx_->product_name, std::move(icon)));
}

// The icon the application ships with its pages, else the built-in one; empty without both.
Image GtkApp::app_icon() const {
  if (ctx_->serve) {
    const Response r = ctx_->serve("/app-icon.png");
    if (r.status == 200 && r.mime.rfind("image/", 0) == 0)
      if (auto img = decode_image(r.body)) return std::move(*img);
  }
  Image img;
  const std::uint32_t w = ctx_->default_icon_width ? ctx_->default_icon_width : 32;
  const std::uint32_t h = ctx_->default_icon_height ? ctx_->default_icon_height : 32;
  if (ctx_->default_icon_rgba.size() == static_cast<std::size_t>(w) * h * 4) {
    img.width = w;
    img.height = h;
    img.rgba = ctx_->default_icon_rgba;
  }
  return img;
}

GtkApp::~GtkApp() {
  // Tasks still running on the runtime may post to the loop; stop them first.
  runtime_.reset();
  close_all_channels();
  windows_.take_all().clear();
  {
    std::lock_guard l(qm_);
    queue_.clear();
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
    drain_scheduled_ = true;  // nothing schedules the drain again
  }
  if (web_ctx_) g_object_unref(web_ctx_);
  if (icon_) g_object_unref(icon_);
}

// ---- loop ----

void GtkApp::post(std::function<void()> fn) {
  std::lock_guard l(qm_);
  queue_.push_back(std::move(fn));
  // One idle source drains the queue in order; g_idle_add is safe from any thread.
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain, this, nullptr);
  }
}

gboolean GtkApp::drain(gpointer p) {
  auto* self = static_cast<GtkApp*>(p);
  std::deque<std::function<void()>> now;
  {
    std::lock_guard l(self->qm_);
    now.swap(self->queue_);
    self->drain_scheduled_ = false;
    self->drain_source_ = 0;
  }
  for (auto& f : now) f();
  return G_SOURCE_REMOVE;
}

TimerRef GtkApp::post_after(Millis delay, std::function<void()> fn) {
  if (runtime().virtual_clock()) return CoreApp::post_after(delay, std::move(fn));
  // The source holds the task; the handle holds the source, so a cancel can withdraw it
  // from any thread, also after it fired.
  struct Pending {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
    GSource* source = nullptr;
    ~Pending() {
      if (source) g_source_unref(source);
    }
  };
  auto h = std::make_shared<TimerHandle>();
  auto p = std::make_shared<Pending>();
  p->fn = std::move(fn);
  p->cancelled = h->flag();
  p->source = g_timeout_source_new(static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT)));
  g_source_set_callback(
      p->source,
      [](gpointer d) -> gboolean {
        auto& pending = **static_cast<std::shared_ptr<Pending>*>(d);
        if (!pending.cancelled->load() && pending.fn) std::exchange(pending.fn, nullptr)();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Pending>(p), [](gpointer d) { delete static_cast<std::shared_ptr<Pending>*>(d); });
  g_source_attach(p->source, nullptr);
  h->on_cancel([p] { g_source_destroy(p->source); });
  return h;
}

int GtkApp::run_loop() {
  main_id_ = std::this_thread::get_id();
  post([this] {
    if (auto st = run_setup(); !st) {
      std::fprintf(stderr, "Failed to setup app: %s\n", st.error().c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  running_ = true;
  gtk_main();
  running_ = false;
  end_web_engine();
  return code_;
}

// The engine's web and network processes end only when it lets them go: at the process's
// exit they would linger on their own (a network process finishing its storage, a web
// process winding down), and nobody but init would reap them. So the pages go first, then
// the web context, and the loop runs until the engine has ended them and GLib has reaped them.
void GtkApp::end_web_engine() {
  if (ending_) return;
  ending_ = true;
  std::vector<pid_t> left = engine_children();
  // A page's web process holds nothing that must be written: it is ended at once. The network
  // process holds the pages' storage and ends once the context is gone and it has written it.
  for (auto& [label, w] : windows_.take_all()) {
    if (WebKitWebView* v = w->view()) webkit_web_view_terminate_web_process(v);
    w->discard();
  }
  if (web_ctx_) g_object_unref(std::exchange(web_ctx_, nullptr));
  const pid_t self = ::getpid();
  const gint64 until = g_get_monotonic_time() + kEngineEndWaitUs;
  while (!left.empty()) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::erase_if(left, [self](pid_t pid) { return !engine_child(pid, self); });
    if (left.empty()) break;
    if (g_get_monotonic_time() >= until) {
      log::warn(kTarget, "{} of the web engine's processes did not end in time; leaving them", left.size());
      break;
    }
    g_usleep(2000);
  }
}

void GtkApp::quit_loop(int code) {
  post([this, code] {
    code_ = code;
    if (running_) gtk_main_quit();
  });
}

void GtkApp::activate() {
  post([this] {
    if (auto w = gtk_window("main"); w && !w->destroyed()) {
      if (auto* win = static_cast<GtkWindow*>(w->native_handle()); win && gtk_widget_get_visible(GTK_WIDGET(win)))
        gtk_window_present(win);
    }
  });
}

// ---- windows ----

std::shared_ptr<GtkWin> GtkApp::gtk_window(std::string_view label) const { return windows_.find(label); }

WindowRef GtkApp::window(std::string_view label) const { return gtk_window(label); }

std::vector<WindowRef> GtkApp::windows() const { return windows_.live(); }

Result<WindowRef> GtkApp::create_window(const WindowConfig& cfg) {
  return run_on_main([this, cfg]() -> Result<WindowRef> {
    if (ending_ || !web_ctx_) return Err("the application is ending");
    WUX_TRY_ASSIGN(auto w, windows_.add(cfg.label, [&] { return std::make_shared<GtkWin>(*this, cfg); }));
    if (auto st = w->create(); !st) {
      windows_.remove(w);
      return Err(st.error());
    }
    return WindowRef(w);
  });
}

void GtkApp::window_destroyed(const std::shared_ptr<GtkWin>& w) {
  const bool last = windows_.remove(w);
  // With no window left the application asks to exit, as a desktop application does.
  if (last && running_) request_exit(std::nullopt);
}

std::vector<Monitor> GtkApp::monitors() const {
  return const_cast<GtkApp*>(this)->run_on_main([]() {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      if (!m) continue;
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      const int s = gdk_monitor_get_scale_factor(m);
      Monitor mon;
      const char* model = gdk_monitor_get_model(m);
      mon.name = model && *model ? model : fmt::format("monitor-{}", i);
      mon.size = {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
      mon.position = {r.x * s, r.y * s};
      mon.scale_factor = s;
      // Without panels and docks, as the window manager reports it.
      GdkRectangle wa;
      gdk_monitor_get_workarea(m, &wa);
      mon.work_area_size = {static_cast<std::uint32_t>(wa.width * s), static_cast<std::uint32_t>(wa.height * s)};
      mon.work_area_position = {wa.x * s, wa.y * s};
      if (gdk_monitor_is_primary(m))
        out.insert(out.begin(), mon);
      else
        out.push_back(mon);
    }
    return out;
  });
}

std::optional<Monitor> GtkApp::primary_monitor() const {
  auto all = monitors();
  if (all.empty()) return std::nullopt;
  return all.front();  // the primary one first, else the first one the display lists
}

Result<TrayRef> GtkApp::create_tray(TrayConfig cfg) {
  if (tray_by_id(cfg.id)) return Err(fmt::format("a tray icon with id `{}` already exists", cfg.id));
  auto r = run_on_main([this, cfg = std::move(cfg)]() mutable { return make_tray(*this, std::move(cfg)); });
  if (!r) return r;
  {
    std::lock_guard l(wm_);
    gtk_trays_.push_back(*r);
  }
  add_tray(*r);
  return r;
}

bool GtkApp::remove_tray(std::string_view id) {
  TrayRef gone;
  {
    std::lock_guard l(wm_);
    for (auto it = gtk_trays_.begin(); it != gtk_trays_.end(); ++it)
      if ((*it)->id() == id) {
        gone = *it;
        gtk_trays_.erase(it);
        break;
      }
  }
  {
    std::lock_guard l(mu_);
    trays_.erase(std::remove_if(trays_.begin(), trays_.end(), [&](auto& t) { return t->id() == id; }), trays_.end());
  }
  // The indicator leaves the bus when its last reference goes, on the main thread.
  if (gone) post([gone]() mutable { gone.reset(); });
  return gone != nullptr;
}

Result<PhysicalPosition> GtkApp::cursor_position() const {
  return const_cast<GtkApp*>(this)->run_on_main([]() -> Result<PhysicalPosition> {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Err("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{x * s, y * s};
  });
}

Result<Image> GtkApp::decode_image(std::string_view bytes) const {
  if (bytes.size() > kMaxImageFileBytes) return Err(fmt::format("the image file is larger than {} bytes", kMaxImageFileBytes));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The size comes from the header, before any pixel is decoded; a refused size stops there.
  struct Check {
    Status st = Ok();
  } check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer p) {
                     auto* c = static_cast<Check*>(p);
                     c->st = check_image_size(static_cast<std::uint64_t>(std::max(0, w)), static_cast<std::uint64_t>(std::max(0, h)));
                     if (!c->st) gdk_pixbuf_loader_set_size(l, 1, 1);
                   }),
                   &check);
  GError* err = nullptr;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size() && check.st;) {
    const std::size_t n = std::min<std::size_t>(65536, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &err);
    at += n;
  }
  const bool closed = gdk_pixbuf_loader_close(loader, ok && !err ? &err : nullptr);
  Result<Image> out = Err("the image could not be decoded");
  if (!check.st) {
    out = Err(check.st.error());
  } else if (!ok || !closed || err) {
    out = Err(fmt::format("the image could not be decoded: {}", err ? err->message : "unknown fault"));
  } else if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // Always RGBA, 8 bits per channel, rows packed.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba), stride = gdk_pixbuf_get_rowstride(rgba);
    if (gdk_pixbuf_get_bits_per_sample(rgba) == 8 && gdk_pixbuf_get_n_channels(rgba) == 4 && check_image_size(w, h)) {
      Image img;
      img.width = static_cast<std::uint32_t>(w);
      img.height = static_cast<std::uint32_t>(h);
      img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
      const guchar* px = gdk_pixbuf_read_pixels(rgba);
      for (int y = 0; y < h; ++y)
        std::memcpy(img.rgba.data() + static_cast<std::size_t>(y) * w * 4, px + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(w) * 4);
      out = std::move(img);
    }
    g_object_unref(rgba);
  }
  if (err) g_error_free(err);
  g_object_unref(loader);
  return out;
}

Status GtkApp::set_app_menu(std::shared_ptr<Menu> menu) {
  if (auto st = CoreApp::set_app_menu(menu); !st) return st;
  if (menu) {
    menu->watch([this] {
      post([this] {
        for (auto& w : windows()) static_cast<GtkWin*>(w.get())->refresh_app_menu();
      });
    });
  }
  post([this] {
    for (auto& w : windows()) static_cast<GtkWin*>(w.get())->refresh_app_menu();
  });
  return Ok();
}

namespace {
// The legal line that the application menu's About item carries, if any.
std::string about_line(const Menu& menu, int depth = 0) {
  for (const auto& it : menu.items) {
    if (it.kind == MenuItem::Kind::Predefined && it.predefined == "about") return it.about_copyright;
    if (it.submenu && depth < 16)
      if (auto s = about_line(*it.submenu, depth + 1); !s.empty()) return s;
  }
  return {};
}
}  // namespace

void GtkApp::predefined_action(const std::string& what) {
  if (what == "quit") {
    exit(0);
    return;
  }
  if (what == "about") {
    // The About window shows what the application provides, and the menu's legal line.
    GtkWidget* dlg = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dlg);
    gtk_about_dialog_set_program_name(about, name().c_str());
    gtk_about_dialog_set_version(about, version().c_str());
    // The application's own icon; without one GTK shows a "missing image" sign.
    if (icon_) gtk_about_dialog_set_logo(about, icon_);
    if (auto menu = app_menu()) {
      const std::string line = about_line(*menu);
      if (!line.empty()) gtk_about_dialog_set_copyright(about, line.c_str());
    }
    if (auto w = gtk_window("main"); w && !w->destroyed())
      gtk_window_set_transient_for(GTK_WINDOW(dlg), static_cast<GtkWindow*>(w->native_handle()));
    g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dlg);
    return;
  }
  // Edit actions go to the focused window's page.
  for (auto& w : windows()) {
    auto* gw = static_cast<GtkWin*>(w.get());
    auto* win = static_cast<GtkWindow*>(gw->native_handle());
    if (!win || !gtk_window_is_active(win)) continue;
    if (what == "minimize") {
      gtk_window_iconify(win);
    } else if (what == "close_window") {
      (void)gw->close();
    } else {
      const char* cmd = nullptr;
      if (what == "copy") cmd = WEBKIT_EDITING_COMMAND_COPY;
      else if (what == "cut") cmd = WEBKIT_EDITING_COMMAND_CUT;
      else if (what == "paste") cmd = WEBKIT_EDITING_COMMAND_PASTE;
      else if (what == "select_all") cmd = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      else if (what == "undo") cmd = WEBKIT_EDITING_COMMAND_UNDO;
      else if (what == "redo") cmd = WEBKIT_EDITING_COMMAND_REDO;
      if (cmd) webkit_web_view_execute_editing_command(gw->view(), cmd);
    }
    return;
  }
}

// ---- delivery to pages ----

std::string GtkApp::bootstrap_script(const std::string& label) const {
  // A message crosses to us as its JSON text: a string is cheaper to hand between the
  // processes than an object, and we would turn the object into that text anyway.
  return fmt::format(
      "(function(){{var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.{};"
      "var j=JSON.stringify;"
      "Object.defineProperty(window,'__WUX_NATIVE__',{{value:Object.freeze({{"
      "key:{},label:{},"
      "post:function(m){{return h.postMessage(typeof m==='string'?m:j(m));}}}}),"
      "configurable:false,enumerable:false,writable:false}});}})();",
      kHandlerName, js_string(invoke_key()), js_string(label));
}

void GtkApp::deliver_event(const std::string& label, std::string_view event, const std::string& payload_json,
                           std::uint64_t ticket) {
  std::string js = fmt::format("window.__WUX_IPC__&&window.__WUX_IPC__.event({},{}{});", js_string(event),
                               payload_json.empty() ? "null" : payload_json,
                               ticket ? fmt::format(",{}", ticket) : std::string());
  post([this, label, js = std::move(js)]() mutable {
    if (auto w = gtk_window(label)) w->run_script(std::move(js));
  });
}

void GtkApp::deliver_channel(const std::string& label, std::uint32_t id, std::string_view data, bool binary) {
  std::string js = binary ? fmt::format("window.__WUX_IPC__&&window.__WUX_IPC__.channel({},{},true);", id,
                                        js_string(base64::encode(data)))
                          : fmt::format("window.__WUX_IPC__&&window.__WUX_IPC__.channel({},{},false);", id,
                                        js_string(utf8::lossy(data)));
  post([this, label, js = std::move(js)]() mutable {
    if (auto w = gtk_window(label)) w->run_script(std::move(js));
  });
}

// ---- the asset scheme ----

void GtkApp::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->serve(request);
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the one host of the application's content is served.
  if (!uri || !is_local_uri(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  Response r{404, "text/plain", "not found"};
  if (ctx_->serve) r = ctx_->serve(path ? path : "/");
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.mime.empty() ? "application/octet-stream" : r.mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace wux::platform::gtk
