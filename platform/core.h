#pragma once
// The backend-independent part of the framework: page invocations and their one answer,
// the invoke key, plugin services, IPC channels, events, and the handlers the shell
// registers. A backend derives from CoreApp and supplies windows, the loop and delivery.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/app.h"
#include "platform/context.h"
#include "platform/runtime.h"

namespace wux::platform {

class CoreApp;
class MessageReader;

// Answers one page call exactly once; later answers are ignored.
class ReplyOnce {
 public:
  // ok, and the JSON text of the value (or of the error string).
  using Sink = std::function<void(bool ok, std::string json_text)>;
  explicit ReplyOnce(Sink sink) : sink_(std::move(sink)) {}
  ~ReplyOnce();
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  bool resolve(const ordered_json& value);
  bool resolve_text(std::string json_text);
  bool reject(std::string_view text);
  bool answered() const { return done_.load(); }

 private:
  bool send(bool ok, std::string text);
  Sink sink_;
  std::atomic<bool> done_{false};
};
using ReplyRef = std::shared_ptr<ReplyOnce>;

// One call from a page.
struct Invocation {
  std::string window;   // caller's window label
  std::string webview;  // caller's webview label (one webview per window)
  Origin origin;
  std::string cmd;
  json args = json::object();  // an object, or a binary value for a raw request body
  ReplyRef reply;
  // The page connection that made the call, as its channels are tagged (0: the window's own page).
  std::uintptr_t page = 0;
};

// A page that went away while its window stays: a window's own page (reloaded, or navigated
// away), every page that one page connection played (`owner`), or, when the window's page
// itself ended (`every`), whatever played that window.
struct GonePage {
  std::string window;
  std::uintptr_t owner = 0;
  bool every = false;
  // Whether a call of `window` tagged `page` came from it.
  bool made(std::string_view call_window, std::uintptr_t page) const {
    if (every) return call_window == window;
    return owner ? page == owner : page == 0 && call_window == window;
  }
};

// How a window's page ended with its web process.
enum class PageEnd { Crashed, OverMemory, Ended };
// "crashed", "went over its memory limit", "was ended".
std::string_view page_end_text(PageEnd why);
// A page that ends is loaded again, at most this many times within kPageReloadSpan; one more
// end within that span leaves it stopped until the user asks for it again.
inline constexpr std::size_t kPageReloads = 4;
inline constexpr Millis kPageReloadSpan{60'000};

// What becomes of an event sent to a page that says what it did with it. Each runs at most
// once, on the main thread.
struct PageDelivery {
  std::function<void()> taken;                       // the page took it: its listeners run now
  std::function<void(std::size_t listeners)> heard;  // they ran, this many
  std::function<void()> lost;                        // the page went before it heard it
};

// A platform service: initialised in registration order when the application is built;
// answers the page's `plugin:<name>|<command>` calls that pass the access check.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  virtual Status init(CoreApp& app) { return Ok(); }
  // False when the service has no such command (the framework answers "not found").
  virtual bool handle(CoreApp& app, std::string_view command, Invocation& inv) { return false; }
  // The window `label` is gone, and its page with it (main thread).
  virtual void window_closed(CoreApp& app, const std::string& label) {}
  // A page is gone, its window not (main thread).
  virtual void page_gone(CoreApp& app, const GonePage& page) {}
};

struct Handlers {
  std::function<bool(CoreApp&, Invocation&)> invoke;
  std::function<void(CoreApp&, const std::string& item_id)> menu;
  std::function<Status(CoreApp&)> setup;
  std::function<void(CoreApp&, const WindowRef&, const WindowEvent&)> window_event;
  std::function<void(CoreApp&, const RunEvent&)> run_event;
};

// The framework's own texts for a call it refuses.
std::string not_found_text(std::string_view cmd);
std::string acl_refusal_text(std::string_view cmd);

// 16 random bytes from the system's entropy source, Z85-encoded (20 characters).
Result<std::string> make_invoke_key();
std::string z85_encode(std::string_view bytes);  // size must be a multiple of 4

// The id in a channel argument as the page's IPC library writes it ("__CHANNEL__:<id>").
std::optional<std::uint32_t> parse_channel_id(const json& v);

class CoreApp : public App {
 public:
  CoreApp(std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
          std::shared_ptr<Clock> clock, std::string invoke_key);
  ~CoreApp() override;

  const Context& context() const { return *ctx_; }
  const std::string& invoke_key() const { return invoke_key_; }

  // Set up by the builder before build().
  void add_service(std::unique_ptr<Service> s) { services_.push_back(std::move(s)); }
  Service* service(std::string_view name) const;
  Handlers handlers;

  // Initialises the services in order; the first failure ends the build.
  Status init_services();

  // A page's call arriving on the main thread. `key` is the invoke key the page carried.
  void page_invoke(Invocation inv, std::string_view key);

  // Channels made by a page; messages go back to that window. `owner` tags the page
  // connection that made it (0: the window's own page). A page keeps at most
  // kChannelsPerPage open: past that its oldest channel that nothing sends on is closed.
  ChannelRef new_channel(const std::string& window, std::uintptr_t owner = 0);
  static constexpr std::size_t kChannelsPerPage = 4096;
  ChannelRef channel(std::uint32_t id) const;
  // Closes channels as their page goes away; a send on a closed channel fails. False when
  // no such channel is open.
  bool close_channel(std::uint32_t id);
  void close_channels_of_window(std::string_view window);
  void close_channels_of_owner(std::uintptr_t owner);
  void close_all_channels();
  std::vector<std::uint32_t> open_channels() const;
  // A page went away while its window stays (main thread): its channels close, and the
  // services drop what it made.
  void page_gone(const GonePage& page);

  // The page of window `label` ended with its web process (main thread): what it made goes,
  // as on a reload. The answer says whether the backend loads it again: not once it has
  // ended more than kPageReloads times within kPageReloadSpan. The log says which.
  bool page_ended(const std::string& label, PageEnd why);
  // The user asked a window whose page stopped to load it again: its ends count anew.
  void page_load_asked(const std::string& label);
  // An event to the page of `label` that the page takes, then says how many of its listeners
  // heard; `lost` when that page goes first (it ended, loaded again, or its window closed).
  // Main thread. The ticket, or an error when there is no such window.
  virtual Result<std::uint64_t> emit_tracked(std::string_view label, std::string_view event, const json& payload,
                                             PageDelivery d);
  // The page may no longer take that event: one that comes to it later drops it unheard.
  void withdraw(std::uint64_t ticket);
  // A question goes to the page until it takes it, to a new page when the one asked went
  // first, and is withdrawn when `bound` passes: that page then counts as not answering.
  Status ask_page(std::string_view label, std::string_view event, const json& payload, Millis bound,
                  std::function<void(bool taken)> done) override;
  // From the page of `label` (main thread): whether it may take that event now; that it heard it.
  bool page_take(const std::string& label, std::uint64_t ticket);
  void page_heard(const std::string& label, std::uint64_t ticket, std::size_t listeners);
  // The page of `label` was heard from: one that left a question past its bound answers again.
  void page_alive(const std::string& label);
  // False once the page of `label` left a question untaken past its bound, until it is heard
  // from or goes.
  bool page_answering(std::string_view label) const;

  // Window and run events from the backend (main thread). Return whether they were prevented.
  bool window_event(const WindowRef& w, const WindowEvent& ev);
  // An exit request: passes unless the run-event handler prevents it. A permitted one
  // (the system's: a signal) passes always.
  void request_exit(std::optional<int> code, bool permitted = false);
  void reopen(bool has_visible_windows);
  void menu_event(const std::string& item_id);
  // Runs the setup hook once; the error is fatal to the start.
  Status run_setup();
  // Runs the event loop until the application exits; gives the exit code. The loop first
  // runs the setup hook (a failure ends the process with "Failed to setup app: ...").
  virtual int run_loop() = 0;

  // App
  const std::string& name() const override { return ctx_->product_name; }
  const std::string& version() const override { return ctx_->version; }
  const std::string& identifier() const override { return ctx_->identifier; }
  const Folders& folders() const override { return folders_; }
  const std::vector<std::string>& args() const override { return args_; }
  Status emit(std::string_view event, const json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const json& payload) override;
  Status emit_ordered(std::string_view event, const ordered_json& payload) override;
  Status emit_to_ordered(std::string_view label, std::string_view event, const ordered_json& payload) override;
  Runtime& runtime() override { return *runtime_; }
  // Reads the pages' messages within what they may cost, for every backend.
  MessageReader& message_reader() { return *reader_; }
  void exit(int code) override { request_exit(code); }
  void restart() override { request_exit(kRestartCode); }
  std::shared_ptr<Menu> app_menu() const override;
  Status set_app_menu(std::shared_ptr<Menu> menu) override;
  TrayRef tray_by_id(std::string_view id) const override;

  // The code the loop ended with (kRestartCode for a restart).
  std::optional<int> exit_code() const;

 protected:
  // Backend delivery. `payload_json` is compact JSON.
  // `ticket` (0: none) asks the page to take the event before its listeners run and to say
  // when they ran (page_take, page_heard).
  virtual void deliver_event(const std::string& label, std::string_view event, const std::string& payload_json,
                             std::uint64_t ticket) = 0;
  virtual void deliver_channel(const std::string& label, std::uint32_t id, std::string_view data, bool binary) = 0;
  // Ends the event loop with this code.
  virtual void quit_loop(int code) = 0;
  void add_tray(TrayRef t);

  friend class CoreChannel;
  std::shared_ptr<const Context> ctx_;
  std::vector<std::string> args_;
  Folders folders_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<MessageReader> reader_;
  std::string invoke_key_;
  std::vector<std::unique_ptr<Service>> services_;
  mutable std::mutex mu_;
  struct ChannelSlot {
    ChannelRef channel;
    std::string window;
    std::uintptr_t owner = 0;
  };
  void close_channels_where(const std::function<bool(const ChannelSlot&)>& pred);
  std::map<std::uint32_t, ChannelSlot> channels_;
  std::map<std::pair<std::string, std::uintptr_t>, std::size_t> page_channels_;  // open ones by page
  std::uint32_t next_channel_ = 1;
  std::shared_ptr<Menu> app_menu_;
  std::vector<TrayRef> trays_;
  std::optional<int> exit_code_;
  bool setup_done_ = false;
  // When each window's page last ended (the clock's milliseconds), within kPageReloadSpan.
  std::map<std::string, std::deque<std::int64_t>> page_ends_;

 private:
  struct Question;
  Status send_question(const std::shared_ptr<Question>& q);
  // The window's page went: what it had not heard is lost to it (main thread).
  void lose_tickets(std::string_view window);
  struct Ticket {
    std::string window;
    PageDelivery delivery;
    bool taken = false;
  };
  std::map<std::uint64_t, Ticket> tickets_;  // main thread
  std::uint64_t next_ticket_ = 1;
  std::set<std::string, std::less<>> unanswered_;  // pages that left a question past its bound
};

}  // namespace wux::platform
