#pragma once
// The GTK backend's own types; included only by platform/gtk/*.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core.h"
#include "platform/window_registry.h"

namespace wux::platform::gtk {

// The scheme and host the application's own pages are served from.
inline constexpr const char* kScheme = "wux";
inline constexpr std::string_view kLocalPrefix = "wux://localhost/";

// Whether a URI names the application's own content: our scheme with exactly our host.
bool is_local_uri(std::string_view uri);

// Page-side names of the bridge (the IPC script's transport).
inline constexpr const char* kHandlerName = "wuxIpc";
// Only with a test build's probe script: the lines it reports.
inline constexpr const char* kTestReportHandler = "wuxTestReport";

// Most messages kept for a page that has not loaded yet; the oldest go first.
inline constexpr std::size_t kMaxPendingScripts = 4096;
inline constexpr std::size_t kMaxPendingBytes = 64u << 20;

class GtkApp;

// Renders a platform menu into a GtkMenu; activations call `on_item(id)` (main thread).
GtkWidget* build_gtk_menu(const Menu& menu, const std::function<void(const std::string&)>& on_item,
                          const std::function<void(const std::string&)>& on_predefined,
                          GtkAccelGroup* accel = nullptr);

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkApp& app, const WindowConfig& cfg);
  ~GtkWin() override;
  // Builds the widgets (main thread).
  Status create();

  const std::string& label() const override { return cfg_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status close() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_size(LogicalSize size) override;
  Status set_position(PhysicalPosition pos) override;
  Status set_position_logical(LogicalPosition pos) override;
  Status set_maximizable(bool on) override;
  Result<bool> is_maximizable() const override;
  Status set_title(std::string_view title) override;
  Status minimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status start_dragging() override;
  Status set_focusable(bool on) override;
  Status set_resizable(bool on) override;
  Result<WindowFlags> flags() const override;
  Result<std::string> current_title() const override;
  Result<std::string> theme() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> inner_position() const override;
  Status print() override;
  Status toggle_devtools() override;
  Status popup_menu(std::shared_ptr<Menu> menu, std::optional<PhysicalPosition> at) override;
  Status set_menu(std::shared_ptr<Menu> menu) override;
  Status focus_web_view() override;
  void* native_handle() const override { return window_; }
  bool page_answers() const override;

  bool destroyed() const { return destroyed_.load(); }
  // Lets the widgets and the page go without telling anyone: the application is ending.
  void discard();
  WebKitWebView* view() const { return view_; }
  // Runs script in the page now when it has loaded, else once it has (main thread).
  void run_script(std::string js);
  // Rebuilds the application-menu button from the app's current menu (main thread).
  void refresh_app_menu();
  // Whether the page now showing is the application's own content.
  bool local_page() const { return is_local_uri(committed_uri_); }
  const std::string& committed_uri() const { return committed_uri_; }

 private:
  void release_widgets();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_composited_changed(GdkScreen*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  // The page stopped for good: the window says so in place of the page, with a button that
  // loads it again (main thread).
  void show_stopped(std::string_view why);
  void load_again();
  void release_kept_view();
  std::string start_url() const;
  void load_page();
  void apply_functions();
  // Keeps a window meant for every workspace there (main thread).
  void hold_workspaces();
  void apply_see_through();
  void render_window_menu();
  void flush_pending();
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_parsed(JSCValue* value, WebKitScriptMessageReply* reply, Result<json> msg);
  void add_scripts();
  template <class F>
  auto live(F fn) const -> decltype(fn());

  GtkApp& app_;
  WindowConfig cfg_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* header_ = nullptr;
  GtkWidget* menu_button_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;  // the application menu's shortcuts; owned by the window
  WebKitUserContentManager* ucm_ = nullptr;
  std::atomic<bool> destroyed_{false};
  // Main-thread state.
  bool minimized_ = false;
  // The page's last button press, until its release is handled: a menu popped up for it
  // takes it as its trigger.
  guint pressed_button_ = 0;
  guint32 pressed_time_ = 0;
  bool fullscreen_ = false;
  bool devtools_open_ = false;
  GtkWidget* box_ = nullptr;      // holds the window menu above the view, once there is one
  GtkWidget* menubar_ = nullptr;
  std::shared_ptr<Menu> window_menu_;
  bool focused_ = false;
  bool see_through_ = false;  // the RGBA visual and a clear page background are in use
  bool maximizable_ = true;
  bool page_ready_ = false;
  bool committed_ = true;  // the new page's document exists (false between start and commit)
  int last_w_ = -1, last_h_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  int last_scale_ = 1;
  // Where hide() found the window's frame, until it is shown or placed again.
  std::optional<std::pair<int, int>> hidden_at_;
  std::string committed_uri_;
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  bool pending_overflow_logged_ = false;
  // The page ended past the bound and the notice stands in its place; the view is kept
  // aside (one reference of ours) until the user loads the page again.
  std::atomic<bool> page_stopped_{false};
  GtkWidget* stopped_notice_ = nullptr;
};

class GtkApp final : public CoreApp {
 public:
  GtkApp(std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
         std::shared_ptr<Clock> clock, std::string invoke_key);
  ~GtkApp() override;

  void post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }
  // A GLib timeout on the real clock; the runtime's timers on the virtual one.
  TimerRef post_after(Millis delay, std::function<void()> fn) override;
  int run_loop() override;
  // Once the loop has ended: the pages and the web context go, and the engine's processes
  // end and are reaped before this returns (bounded); no window can be made after it.
  void end_web_engine();

  WindowRef window(std::string_view label) const override;
  std::vector<WindowRef> windows() const override;
  Result<WindowRef> create_window(const WindowConfig& cfg) override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> monitors() const override;
  Result<TrayRef> create_tray(TrayConfig cfg) override;
  Status set_app_menu(std::shared_ptr<Menu> menu) override;
  void activate() override;
  bool remove_tray(std::string_view id) override;
  Result<PhysicalPosition> cursor_position() const override;
  // Through gdk-pixbuf: every format the desktop's loaders read, within the image limits.
  Result<Image> decode_image(std::string_view bytes) const override;

  WebKitWebContext* web_context() const { return web_ctx_; }
  std::shared_ptr<GtkWin> gtk_window(std::string_view label) const;
  // Called by a window whose widgets are gone.
  void window_destroyed(const std::shared_ptr<GtkWin>& w);
  // The page-side start-up script that tells the IPC script its transport, key and label.
  std::string bootstrap_script(const std::string& label) const;
  // A test build's probe script for every page, empty as released.
  const std::string& test_script() const { return test_script_; }
  // Performs a predefined menu action (copy, paste, quit, ...).
  void predefined_action(const std::string& what);
  // The application's icon, or null when it has none.
  GdkPixbuf* icon() const { return icon_; }
  // The loop has ended and the engine is being let go (main thread).
  bool ending() const { return ending_; }

 protected:
  void deliver_event(const std::string& label, std::string_view event, const std::string& payload_json,
                     std::uint64_t ticket) override;
  void deliver_channel(const std::string& label, std::uint32_t id, std::string_view data, bool binary) override;
  void quit_loop(int code) override;

 private:
  static gboolean drain(gpointer self);
  Image app_icon() const;
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);

  std::thread::id main_id_;
  WebKitWebContext* web_ctx_ = nullptr;
  GdkPixbuf* icon_ = nullptr;

  std::mutex qm_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  guint drain_source_ = 0;

  mutable std::mutex wm_;
  WindowRegistry<GtkWin> windows_;
  std::vector<TrayRef> gtk_trays_;

  int code_ = 0;
  bool running_ = false;
  bool ending_ = false;  // end_web_engine has begun (main thread)
  std::string test_script_;
};

// The tray (tray.cpp).
Result<TrayRef> make_tray(GtkApp& app, TrayConfig cfg);

}  // namespace wux::platform::gtk
