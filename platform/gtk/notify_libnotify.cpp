#include "platform/gtk/notify_libnotify.h"

#include <libnotify/notify.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"

namespace wux::platform::gtk {
namespace {

constexpr std::string_view kTarget = "wux_agent_desktop_lib::platform::notify";

class LibnotifyNotifier final : public notify::Notifier {
 public:
  LibnotifyNotifier(std::string app_name, Image icon) : app_name_(std::move(app_name)), icon_(std::move(icon)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      set_thread_name("wux-notify");
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      // Withdraw nothing at the end: the notifications belong to the desktop now.
      for (auto& [id, e] : open_) g_object_unref(e.n);
      open_.clear();
      if (inited_) notify_uninit();
      g_main_context_pop_thread_default(ctx_);
    });
  }

  ~LibnotifyNotifier() override {
    run([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // The desktop's convention: the application's name goes out as the sender, and its
  // identity (the name of its desktop entry) as the "desktop-entry" hint. The first
  // identity stands.
  Status set_application(std::string_view identity) override {
    static std::atomic<bool> taken{false};
    if (taken.exchange(true)) return Err("the notification sender already has its application identity");
    std::string id(identity);
    return call<Status>([&]() -> Status {
      desktop_entry_ = id;
      return Ok();
    });
  }

  Result<std::uint32_t> show(const notify::Notification& n, notify::Done done) override {
    return call<Result<std::uint32_t>>([&]() -> Result<std::uint32_t> { return show_here(n, std::move(done)); });
  }

 private:
  struct Entry {
    NotifyNotification* n = nullptr;
    notify::Done done;
  };
  // What a signal of one notification carries: looked up by id, so late signals are harmless.
  struct Tag {
    LibnotifyNotifier* self;
    std::uint32_t id;
  };
  static void free_tag(gpointer p) { delete static_cast<Tag*>(p); }
  static void free_tag_closure(gpointer p, GClosure*) { delete static_cast<Tag*>(p); }

  // Runs fn on the notifier's thread.
  void run(std::function<void()> fn) {
    auto* p = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }
  template <class R, class F>
  R call(F fn) {
    std::promise<R> pr;
    auto fut = pr.get_future();
    run([&] { pr.set_value(fn()); });
    return fut.get();
  }

  Result<std::uint32_t> show_here(const notify::Notification& n, notify::Done done) {
    if (!inited_) {
      if (!notify_init(app_name_.c_str())) return Err("the notification service could not be initialised");
      inited_ = true;
    }
    NotifyNotification* nn = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    const std::uint32_t id = next_++;
    Entry& e = open_[id];
    e.n = nn;
    e.done = std::move(done);
    if (n.persistent) notify_notification_set_timeout(nn, NOTIFY_EXPIRES_NEVER);
    if (!desktop_entry_.empty())
      notify_notification_set_hint(nn, "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    if (GVariant* image = image_data()) notify_notification_set_hint(nn, "image-data", image);
    // "default" is the click on the notification itself; the button has its own id. libnotify
    // refuses an empty label, and servers show the default action as no button.
    const char* click = n.click_label.empty() ? "Open" : n.click_label.c_str();
    notify_notification_add_action(nn, "default", click, &LibnotifyNotifier::on_action, new Tag{this, id},
                                   &LibnotifyNotifier::free_tag);
    if (!n.action_label.empty()) {
      const std::string aid = n.action_id.empty() || n.action_id == "default" ? "action" : n.action_id;
      notify_notification_add_action(nn, aid.c_str(), n.action_label.c_str(), &LibnotifyNotifier::on_action,
                                     new Tag{this, id}, &LibnotifyNotifier::free_tag);
    }
    g_signal_connect_data(nn, "closed", G_CALLBACK(&LibnotifyNotifier::on_closed), new Tag{this, id},
                          &LibnotifyNotifier::free_tag_closure, GConnectFlags(0));
    GError* err = nullptr;
    if (!notify_notification_show(nn, &err)) {
      std::string text = err ? err->message : "the notification could not be shown";
      if (err) g_error_free(err);
      g_object_unref(nn);
      open_.erase(id);
      log::warn(kTarget, "failed to show notification: {}", text);
      return Err(std::move(text));
    }
    return id;
  }

  static void on_action(NotifyNotification* nn, char* action, gpointer p) {
    auto* t = static_cast<Tag*>(p);
    notify::Response r;
    if (action && std::string_view(action) == "default") {
      r.outcome = notify::Outcome::Clicked;
    } else {
      r.outcome = notify::Outcome::Action;
      r.action_id = action ? action : "";
    }
    t->self->finish(t->id, std::move(r));
  }
  // The desktop's close reasons: 1 expired, 2 dismissed by the user, 3 closed by a call
  // (never ours: Wux withdraws nothing), which went without the user as an expiry does.
  static void on_closed(NotifyNotification* nn, gpointer p) {
    auto* t = static_cast<Tag*>(p);
    notify::Response r;
    r.outcome = notify::Outcome::Closed;
    const int why = notify_notification_get_closed_reason(nn);
    r.reason = why == 1 || why == 3 ? notify::CloseReason::Expired : notify::CloseReason::Dismissed;
    t->self->finish(t->id, std::move(r));
  }

  // Reports the first outcome of a notification; later signals for it find nothing.
  void finish(std::uint32_t id, notify::Response o) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    notify::Done done = std::move(it->second.done);
    NotifyNotification* nn = it->second.n;
    open_.erase(it);
    // Unref later on this thread's context: we are inside one of its signal handlers.
    GSource* src = g_idle_source_new();
    g_source_set_callback(
        src, [](gpointer d) -> gboolean { g_object_unref(d); return G_SOURCE_REMOVE; }, nn, nullptr);
    g_source_attach(src, ctx_);
    g_source_unref(src);
    if (done) done(o);
  }

  // The application's icon as the "image-data" hint (width, height, row stride, alpha,
  // bits per sample, channels, RGBA rows), under the name every current server reads;
  // null without an icon. A floating reference, taken by the hint.
  GVariant* image_data() const {
    const std::size_t w = icon_.width, h = icon_.height;
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || icon_.rgba.size() != w * h * 4) return nullptr;
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.rgba.data(), icon_.rgba.size(), 1);
    return g_variant_new("(iiibii@ay)", static_cast<gint32>(w), static_cast<gint32>(h), static_cast<gint32>(w * 4),
                         TRUE, 8, 4, bytes);
  }

  std::string app_name_;
  Image icon_;
  std::string desktop_entry_;  // notifier-thread state, like the rest below
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Notifier-thread state.
  bool inited_ = false;
  std::map<std::uint32_t, Entry> open_;
  std::uint32_t next_ = 1;
};

}  // namespace

std::shared_ptr<notify::Notifier> make_libnotify_notifier(const std::string& app_name, Image icon) {
  return std::make_shared<LibnotifyNotifier>(app_name, std::move(icon));
}

}  // namespace wux::platform::gtk
