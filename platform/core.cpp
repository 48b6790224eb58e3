/*
 * Carries calls, events and channel data between web pages and the application, on top of a
 * derived backend that owns windows, loop and delivery. A call enters through page_invoke, is
 * checked by key and then by access rules or origin, goes to a plugin service or the application's
 * handler, and is answered through a ReplyOnce. Traffic to a page leaves through deliver_event and
 * deliver_channel; a tracked event also carries a ticket that the page takes and later reports as
 * heard. Channels and pages that stopped answering are guarded by mu_, while tickets are kept to
 * the main thread instead. Handlers and ticket callbacks run with mu_ released, so they may call
 * back in.
 */
#include "platform/core.h"
#include "platform/page_messages.h"

#include <sys/random.h>

#include <cerrno>
#include <exception>

#include "base/log.h"
#include "base/os_error.h"

namespace wux::platform {

// A call whose last reference goes without an answer is refused here, so the page is not left
// waiting.
ReplyOnce::~ReplyOnce() {
  if (!done_.load()) send(false, json("the call was dropped without an answer").dump());
}

// The exchange lets one caller through even when several threads answer at once; the others get
// false and their text is discarded.
bool ReplyOnce::send(bool ok, std::string text) {
  bool expected = false;
  if (!done_.compare_exchange_strong(expected, true)) return false;
  if (sink_) sink_(ok, std::move(text));
  return true;
}
bool ReplyOnce::resolve(const ordered_json& value) { return send(true, dump_compact(value)); }
// The text must already be JSON, since it goes to the sink as it stands.
bool ReplyOnce::resolve_text(std::string text) { return send(true, std::move(text)); }
bool ReplyOnce::reject(std::string_view text) { return send(false, dump_compact(json(std::string(text)))); }

std::string not_found_text(std::string_view cmd) { return fmt::format("command {} not found", cmd); }
std::string acl_refusal_text(std::string_view cmd) { return fmt::format("Command {} not allowed by ACL", cmd); }

// Each 4 bytes are read as one big-endian number and written as five base-85 digits, enough
// because 85^5 exceeds 2^32. Bytes 00 00 00 56 are 86 = 1*85 + 1 and give "00011". One to three
// bytes left over at the end are not encoded, hence the multiple of 4 asked of callers.
std::string z85_encode(std::string_view bytes) {
  static constexpr char kZ85[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[i + k]);
    char chunk[5];
    // Filled from the back, because the remainder yields the lowest digit first.
    for (int k = 4; k >= 0; --k) {
      chunk[k] = kZ85[v % 85];
      v /= 85;
    }
    out.append(chunk, 5);
  }
  return out;
}

Result<std::string> make_invoke_key() {
  char buf[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full. Any other error ends it, and no partly filled key is returned.
  while (got < sizeof buf) {
    const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  return z85_encode(std::string_view(buf, sizeof buf));
}

std::optional<std::uint32_t> parse_channel_id(const json& v) {
  std::optional<std::uint64_t> id;
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (s.rfind(prefix, 0) == 0) {
      const auto digits = s.substr(prefix.size());
      // Ten digits hold every 32-bit id and keep stoull from overflowing. "4294967296" passes this
      // test but is refused by the range check below, as is "0"; leading zeros are accepted, so
      // "007" gives 7.
      if (!digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos)
        id = std::stoull(digits);
    }
  } else {
    id = json_u64(v);
  }
  if (!id || *id == 0 || *id > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

// A channel reaches its application only while it is open: closing it (its page went
// away, or the application ended) cuts that link, so a worker that keeps the channel
// holds nothing that is gone.
class CoreChannel final : public Channel {
 public:
  CoreChannel(CoreApp& app, std::string window, std::uint32_t id) : app_(&app), window_(std::move(window)), id_(id) {}
  std::uint32_t id() const override { return id_; }
  Status send_binary(std::string_view bytes) override { return send(bytes, true); }
  Status send_text(std::string_view text) override { return send(text, false); }
  // Waits on m_ for a send in progress; once it returns, no send reaches the application through
  // this channel.
  void close() {
    std::lock_guard l(m_);
    app_ = nullptr;
  }

 private:
  // The lock is held through the delivery, so the application cannot finish closing this channel,
  // and go away, in the middle of it. The mutex is not recursive: deliver_channel must not close
  // or send on the same channel from the same thread.
  Status send(std::string_view data, bool binary) {
    std::lock_guard l(m_);
    if (!app_) return Err(fmt::format("channel {} is closed", id_));
    app_->deliver_channel(window_, id_, data, binary);
    return Ok();
  }
  std::mutex m_;
  CoreApp* app_;
  std::string window_;
  std::uint32_t id_;
};

// Members are initialised in the order they are declared, so clock_ must stay before runtime_, and
// runtime_ before reader_, which is built on it.
CoreApp::CoreApp(std::shared_ptr<const Context> ctx, std::vector<std::string> args, Folders folders,
                 std::shared_ptr<Clock> clock, std::string invoke_key)
    : ctx_(std::move(ctx)),
      args_(std::move(args)),
      folders_(std::move(folders)),
      clock_(std::move(clock)),
      runtime_(std::make_unique<Runtime>(clock_)),
      reader_(std::make_unique<MessageReader>(*runtime_)),
      invoke_key_(std::move(invoke_key)) {
  // Called only once the backend is built, so the calls reach its loop.
  runtime_->set_main_thread({[this](std::function<void()> fn) { post(std::move(fn)); },
                             [this] { return on_main_thread(); }, nullptr});
}

CoreApp::~CoreApp() {
  // The runtime runs what it still holds first, messages being read among them.
  runtime_.reset();
  // Reset by hand after the runtime: left to the members' own reverse order, the reader would go
  // first, while the runtime could still hold work that uses it.
  reader_.reset();
  // Others may hold a ChannelRef longer than the application lives; after this their sends return
  // an error instead of following a dangling pointer.
  close_all_channels();
}

std::vector<std::uint32_t> CoreApp::open_channels() const {
  std::lock_guard l(mu_);
  std::vector<std::uint32_t> out;
  for (auto& [id, slot] : channels_) out.push_back(id);
  return out;
}

void CoreApp::close_all_channels() {
  close_channels_where([](const ChannelSlot&) { return true; });
}

// Gives the service registered first when two share a name, and null when none matches.
Service* CoreApp::service(std::string_view name) const {
  for (auto& s : services_)
    if (s->name() == name) return s.get();
  return nullptr;
}

// Stops at the first failure; the services before it stay initialised and those after it are not
// touched.
Status CoreApp::init_services() {
  for (auto& s : services_) {
    auto st = s->init(*this);
    if (!st) return Err(fmt::format("failed to set up plugin `{}`: {}", s->name(), st.error()));
  }
  return Ok();
}

// The key comes first, so a call without it learns nothing about access rules or commands. A
// "plugin:" command then needs the access check, and with no AccessControl set it is refused.
// Other commands skip that check and depend on the origin being local.
void CoreApp::page_invoke(Invocation inv, std::string_view key) {
  if (key != invoke_key_) {
    inv.reply->reject(fmt::format("invalid invoke key for command {}", inv.cmd));
    return;
  }
  constexpr std::string_view plugin_prefix = "plugin:";
  if (inv.cmd.rfind(plugin_prefix, 0) == 0) {
    // The channel-data fetch is the framework's own and passes without a check.
    if (inv.cmd == "plugin:__WUX_CHANNEL__|fetch") {
      inv.reply->resolve(nullptr);
      return;
    }
    if (!ctx_->acl) {
      inv.reply->reject(acl_refusal_text(inv.cmd));
      return;
    }
    if (auto st = ctx_->acl->check(inv.cmd, inv.window, inv.webview, inv.origin); !st) {
      inv.reply->reject(st.error());
      return;
    }
    // For "plugin:a|b" the rest is "a|b", which gives service "a" and command "b". These are views
    // into inv.cmd, so a service must leave that string alone while it uses its command. A missing
    // bar, an unknown service and a service that returns false all end in the same "not found"
    // answer.
    const std::string_view rest = std::string_view(inv.cmd).substr(plugin_prefix.size());
    const auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      if (Service* s = service(rest.substr(0, bar))) {
        // A service body that throws answers with a refusal; the loop goes on.
        auto reply = inv.reply;
        try {
          // True means the service has taken the call over; it may answer later through a copy of
          // the reply.
          if (s->handle(*this, rest.substr(bar + 1), inv)) return;
        } catch (const std::exception& e) {
          reply->reject(fmt::format("command {} failed: {}", inv.cmd, e.what()));
          return;
        } catch (...) {
          reply->reject(fmt::format("command {} failed", inv.cmd));
          return;
        }
      }
    }
    inv.reply->reject(not_found_text(inv.cmd));
    return;
  }
  // Own commands are answered only for the application's own content.
  if (!inv.origin.local) {
    inv.reply->reject(fmt::format("command {} not allowed from a remote origin", inv.cmd));
    return;
  }
  // The handler gets inv by reference and may move its parts away, so the command and reply are
  // copied for the refusals below. Rejecting after the handler has already answered has no effect.
  const std::string cmd = inv.cmd;
  auto reply = inv.reply;
  try {
    if (!handlers.invoke || !handlers.invoke(*this, inv)) reply->reject(not_found_text(cmd));
  } catch (const std::exception& e) {
    reply->reject(fmt::format("command {} failed: {}", cmd, e.what()));
  } catch (...) {
    reply->reject(fmt::format("command {} failed", cmd));
  }
}

ChannelRef CoreApp::new_channel(const std::string& window, std::uintptr_t owner) {
  ChannelRef evicted;
  ChannelRef ch;
  {
    std::lock_guard l(mu_);
    // Creates the page's count at zero on its first channel. The reference stays valid below
    // because only channels_ is changed.
    auto& count = page_channels_[{window, owner}];
    if (count >= kChannelsPerPage) {
      // The page's oldest channel that only this table holds: no command sends on it.
      for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        // Ids ascend in the map, so the first match is the page's oldest. A use count of 1 can be
        // relied on here, as channel() needs mu_ to hand out another reference. If all of the
        // page's channels are held elsewhere, none is evicted and the page goes over the limit.
        if (it->second.window != window || it->second.owner != owner || it->second.channel.use_count() != 1) continue;
        evicted = std::move(it->second.channel);
        channels_.erase(it);
        --count;
        break;
      }
    }
    const auto id = next_channel_++;
    ch = std::make_shared<CoreChannel>(*this, window, id);
    channels_[id] = ChannelSlot{ch, window, owner};
    ++count;
  }
  // Closed and released after mu_ is let go, as in close_channels_where.
  if (evicted) static_cast<CoreChannel*>(evicted.get())->close();
  return ch;
}

// Null for an id that is not open. The returned reference shields the channel from eviction but
// not from being closed with its page.
ChannelRef CoreApp::channel(std::uint32_t id) const {
  std::lock_guard l(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.channel;
}

// The predicate runs with mu_ held, so it must not call anything that locks mu_.
void CoreApp::close_channels_where(const std::function<bool(const ChannelSlot&)>& pred) {
  std::vector<ChannelRef> closing;
  {
    std::lock_guard l(mu_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (pred(it->second)) {
        auto c = page_channels_.find({it->second.window, it->second.owner});
        // A count that reaches zero is removed, so the table does not grow with pages that are
        // gone.
        if (c != page_channels_.end() && --c->second == 0) page_channels_.erase(c);
        closing.push_back(std::move(it->second.channel));
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the table's lock: a send in progress finishes first.
  for (auto& c : closing) static_cast<CoreChannel*>(c.get())->close();
}

bool CoreApp::close_channel(std::uint32_t id) {
  bool found = false;
  // Goes through the shared routine, although it scans the whole table, so that the page's count
  // is kept in step.
  close_channels_where([&](const ChannelSlot& s) {
    if (s.channel->id() != id) return false;
    found = true;
    return true;
  });
  return found;
}

void CoreApp::close_channels_of_window(std::string_view window) {
  close_channels_where([&](const ChannelSlot& s) { return s.window == window; });
}

void CoreApp::page_gone(const GonePage& page) {
  // Without an owner, every channel of the window closes, including those tagged with a page
  // connection.
  if (page.owner) close_channels_of_owner(page.owner);
  else close_channels_of_window(page.window);
  for (auto& s : services_) s->page_gone(*this, page);
  // The window's own page went; a connection that played it leaves it to the others.
  if (!page.owner || page.every) lose_tickets(page.window);
}

std::string_view page_end_text(PageEnd why) {
  switch (why) {
    case PageEnd::Crashed: return "crashed";
    case PageEnd::OverMemory: return "went over its memory limit";
    case PageEnd::Ended: return "was ended";
  }
  return "ended";
}

namespace {
constexpr std::string_view kWindowTarget = "wux_agent_desktop_lib::platform";
}

bool CoreApp::page_ended(const std::string& label, PageEnd why) {
  // With no owner and `every` set, this also loses the window's tickets, so pending questions may
  // be sent again before the reload is decided.
  page_gone({.window = label, .every = true});
  const std::int64_t now = clock_->mono_ms();
  auto& ends = page_ends_[label];
  while (!ends.empty() && now - ends.front() >= kPageReloadSpan.count()) ends.pop_front();
  ends.push_back(now);
  // With a limit of 4 in 60 s, ends at 0, 10, 20 and 30 s are each followed by a reload, and a
  // fifth at 40 s is not. Had the fifth come at 60 s, the one at 0 would have been dropped above
  // and the page loaded again.
  if (ends.size() <= kPageReloads) {
    log::warn(kWindowTarget, "[window] the page of window {} ended: its web process {}; loading it again", label,
              page_end_text(why));
    return true;
  }
  log::warn(kWindowTarget,
            "[window] the page of window {} ended: its web process {}, {} times within {} s; it stays stopped until "
            "the user loads it again",
            label, page_end_text(why), ends.size(), kPageReloadSpan.count() / 1000);
  return false;
}

void CoreApp::page_load_asked(const std::string& label) {
  page_ends_.erase(label);
  log::info(kWindowTarget, "[window] the page of window {} is loaded again at the user's request", label);
}

// ---- events a page says what it did with ----

Result<std::uint64_t> CoreApp::emit_tracked(std::string_view label, std::string_view event, const json& payload,
                                            PageDelivery d) {
  if (!window(label)) return Err(fmt::format("no window {}", label));
  // Tickets start at 1 because 0 tells deliver_event that there is none. The entry must be in the
  // table before the delivery, or an immediate page_take would find nothing.
  const std::uint64_t ticket = next_ticket_++;
  tickets_[ticket] = Ticket{std::string(label), std::move(d)};
  // The page may answer at once, from inside the delivery.
  deliver_event(std::string(label), event, dump_compact(payload), ticket);
  return ticket;
}

// Drops the callbacks uncalled, so neither `heard` nor `lost` follows; a later page_take gets
// false. An unknown ticket is ignored.
void CoreApp::withdraw(std::uint64_t ticket) { tickets_.erase(ticket); }

bool CoreApp::page_take(const std::string& label, std::uint64_t ticket) {
  // Any message from the page shows it is alive, even about a ticket it can no longer take.
  page_alive(label);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || it->second.window != label || it->second.taken) return false;
  it->second.taken = true;
  // Marked and moved out before the call, since the callback may remove the ticket and leave `it`
  // invalid.
  if (auto taken = std::move(it->second.delivery.taken)) taken();
  return true;
}

void CoreApp::page_heard(const std::string& label, std::uint64_t ticket, std::size_t listeners) {
  page_alive(label);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || it->second.window != label) return;
  auto heard = std::move(it->second.delivery.heard);
  // Removed before the callback runs, so `lost` can no longer fire for an event that was heard.
  tickets_.erase(it);
  if (heard) heard(listeners);
}

void CoreApp::lose_tickets(std::string_view window) {
  {
    std::lock_guard l(mu_);
    if (auto it = unanswered_.find(window); it != unanswered_.end()) unanswered_.erase(it);
  }
  // Called once they are out of the table: a lost one may be sent again at once.
  std::vector<std::function<void()>> lost;
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (it->second.window != window) {
      ++it;
      continue;
    }
    // A ticket that was taken but not yet heard counts as lost too.
    if (it->second.delivery.lost) lost.push_back(std::move(it->second.delivery.lost));
    it = tickets_.erase(it);
  }
  for (auto& f : lost) f();
}

void CoreApp::page_alive(const std::string& label) {
  {
    std::lock_guard l(mu_);
    auto it = unanswered_.find(label);
    if (it == unanswered_.end()) return;
    // Erased under the lock, so the message below appears once for each time the page was marked.
    unanswered_.erase(it);
  }
  log::info(kWindowTarget, "[window] the page of window {} answers again", label);
}

bool CoreApp::page_answering(std::string_view label) const {
  std::lock_guard l(mu_);
  return unanswered_.find(label) == unanswered_.end();
}

// One question shared by its timer and its ticket callbacks. Whichever ends it first sets `over`,
// which makes the others do nothing, so `done` runs at most once.
struct CoreApp::Question {
  std::string window, event;
  json payload;
  std::function<void(bool)> done;
  std::uint64_t ticket = 0;
  TimerRef timer;
  bool over = false;
};

Status CoreApp::ask_page(std::string_view label, std::string_view event, const json& payload, Millis bound,
                         std::function<void(bool taken)> done) {
  auto q = std::make_shared<Question>();
  q->window = std::string(label);
  q->event = std::string(event);
  q->payload = payload;
  q->done = std::move(done);
  // Set first: the page may take it from inside the delivery.
  q->timer = post_after(bound, [this, q, bound] {
    if (q->over) return;
    q->over = true;
    // From here a late page_take returns false, so the page cannot act on a question already
    // answered with false.
    withdraw(q->ticket);
    bool first = false;
    {
      std::lock_guard l(mu_);
      // True just for the question that first marks the window, so several that expire together
      // log one warning.
      first = unanswered_.insert(q->window).second;
    }
    if (first)
      log::warn(kWindowTarget, "[window] the page of window {} stopped answering: it did not take {} within {:g} s",
                q->window, q->event, static_cast<double>(bound.count()) / 1000);
    if (auto d = std::move(q->done)) d(false);
  });
  auto st = send_question(q);
  // The caller learns of this failure from the returned status; `done` is not called.
  if (!st) {
    q->over = true;
    q->timer->cancel();
  }
  return st;
}

// Sent again when the page asked went before it took it: its next page is asked, within
// the same bound.
Status CoreApp::send_question(const std::shared_ptr<Question>& q) {
  // Also reached through `lost` after the page took the question but went before reporting it
  // heard; `over` then stops a second asking. If a resend fails, its error is dropped and the
  // timer still ends the question with false.
  if (q->over) return Ok();
  auto t = emit_tracked(q->window, q->event, q->payload,
                        {.taken =
                             [this, q] {
                               if (q->over) return;
                               q->over = true;
                               q->timer->cancel();
                               if (auto d = std::move(q->done)) d(true);
                             },
                         .heard = nullptr,
                         .lost = [this, q] { (void)send_question(q); }});
  WUX_TRY(t);
  // Set after the delivery, in which the page may already have taken the question; the ticket is
  // then no longer needed, as the timer is cancelled.
  q->ticket = *t;
  return Ok();
}

void CoreApp::close_channels_of_owner(std::uintptr_t owner) {
  // Zero marks the own page of every window, so letting it through would close channels across all
  // of them.
  if (owner == 0) return;
  close_channels_where([&](const ChannelSlot& s) { return s.owner == owner; });
}

Status CoreApp::emit(std::string_view event, const json& payload) {
  // Serialised once and shared by all windows; ticket 0 asks for no report.
  const std::string text = dump_compact(payload);
  for (auto& w : windows()) deliver_event(w->label(), event, text, 0);
  return Ok();
}

Status CoreApp::emit_ordered(std::string_view event, const ordered_json& payload) {
  const std::string text = dump_compact(payload);
  for (auto& w : windows()) deliver_event(w->label(), event, text, 0);
  return Ok();
}

Status CoreApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  if (!window(label)) return Ok();  // an event to a window that does not exist reaches nobody
  deliver_event(std::string(label), event, dump_compact(payload), 0);
  return Ok();
}

Status CoreApp::emit_to_ordered(std::string_view label, std::string_view event, const ordered_json& payload) {
  if (!window(label)) return Ok();
  deliver_event(std::string(label), event, dump_compact(payload), 0);
  return Ok();
}

// On destruction the channels close before the handler runs, so its sends on them fail, while
// tickets and services are cleaned up after it. The handler gets a const event but can still
// prevent it through the `prevented` pointer, which is read last.
bool CoreApp::window_event(const WindowRef& w, const WindowEvent& ev) {
  // A destroyed window's page is gone, and so are its channels.
  if (ev.kind == WindowEvent::Kind::Destroyed) close_channels_of_window(w->label());
  if (handlers.window_event) handlers.window_event(*this, w, ev);
  // What the page held goes with it.
  if (ev.kind == WindowEvent::Kind::Destroyed) {
    lose_tickets(w->label());
    for (auto& s : services_) s->window_closed(*this, w->label());
    // A later window with the same label starts with a fresh count of page ends.
    page_ends_.erase(w->label());
  }
  return *ev.prevented;
}

// Posted to the loop rather than run in the caller. The handler may prevent the exit unless it is
// permitted; a prevented one leaves no exit code and sends no Exit event.
void CoreApp::request_exit(std::optional<int> code, bool permitted) {
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.exit_code = code;
  ev.permitted = permitted;
  auto deliver = [this, ev] {
    if (handlers.run_event) handlers.run_event(*this, ev);
    if (*ev.prevented && !ev.permitted) return;
    const int c = ev.exit_code.value_or(0);
    {
      std::lock_guard l(mu_);
      // Stored before the Exit event, so that handler can already read exit_code(); the lock is
      // released first because exit_code() takes it too.
      exit_code_ = c;
    }
    RunEvent done;
    done.kind = RunEvent::Kind::Exit;
    if (handlers.run_event) handlers.run_event(*this, done);
    quit_loop(c);
  };
  post(std::move(deliver));
}

void CoreApp::reopen(bool has_visible_windows) {
  RunEvent ev;
  ev.kind = RunEvent::Kind::Reopen;
  ev.has_visible_windows = has_visible_windows;
  if (handlers.run_event) handlers.run_event(*this, ev);
}

void CoreApp::menu_event(const std::string& item_id) {
  if (handlers.menu) handlers.menu(*this, item_id);
}

Status CoreApp::run_setup() {
  if (setup_done_) return Ok();
  // Set before the hook runs, so neither a nested call nor a failed setup runs it again; later
  // calls return Ok whatever the first one gave.
  setup_done_ = true;
  if (handlers.setup) return handlers.setup(*this);
  return Ok();
}

std::shared_ptr<Menu> CoreApp::app_menu() const {
  std::lock_guard l(mu_);
  return app_menu_;
}
Status CoreApp::set_app_menu(std::shared_ptr<Menu> menu) {
  std::lock_guard l(mu_);
  app_menu_ = std::move(menu);
  return Ok();
}
TrayRef CoreApp::tray_by_id(std::string_view id) const {
  // The lock covers the search, as trays may be added meanwhile; with equal ids the one added
  // first is found.
  std::lock_guard l(mu_);
  for (auto& t : trays_)
    if (t->id() == id) return t;
  return nullptr;
}
void CoreApp::add_tray(TrayRef t) {
  std::lock_guard l(mu_);
  trays_.push_back(std::move(t));
}

// Empty until an exit request has gone through.
std::optional<int> CoreApp::exit_code() const {
  std::lock_guard l(mu_);
  return exit_code_;
}

}  // namespace wux::platform
