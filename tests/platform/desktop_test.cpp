/*
 * Drives a simulated desktop through its control verbs and checks three things against each other:
 * the answer to the verb, the events that reach the application's handlers, and the state the
 * application reports. `ok` and `err` unwrap an answer and fail the test when it is of the other
 * sort, while `Events` hooks into the handlers to record what arrives. Tests that depend on queued
 * work pump the application before they look. The fixture at the end adds the plugin services and
 * follows the registry of event listeners as windows and pages go away.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/menu.h"
#include "platform/services/framework.h"
#include "support/harness.h"

namespace wux {
namespace {

using platform::RunEvent;
using platform::WindowEvent;
using test::Harness;

// The answer keeps its key order and the caller gets plain `json`, so the value goes through text.
// A missing `ok` is a non-fatal failure and gives null, because gtest's fatal assertions cannot be
// used in a function that returns a value.
json ok(const ordered_json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return json::parse(answer.contains("ok") ? answer["ok"].dump() : "null");
}

// An answer without `err` gives an empty text, so the caller's comparison with the expected
// message fails as well.
std::string err(const ordered_json& answer) {
  EXPECT_TRUE(answer.contains("err")) << answer.dump();
  return answer.contains("err") ? answer["err"].get<std::string>() : "";
}

// Records the run and window events that reach the application's handlers, after the
// shell's own.
struct Events {
  std::vector<RunEvent> runs;
  std::vector<WindowEvent::Kind> windows;
  // Both lambdas capture `this`, so the recorder must stay at its address while its handlers are
  // installed.
  explicit Events(platform::CoreApp& app, bool prevent_exit = false) {
    // The earlier handler is copied before the slot is overwritten. Calling through the slot from
    // inside the new handler would call itself without end.
    auto run = app.handlers.run_event;
    app.handlers.run_event = [this, run, prevent_exit](platform::CoreApp& a, const RunEvent& ev) {
      if (run) run(a, ev);
      runs.push_back(ev);
      // Prevention comes after recording, so a prevented request still shows in `runs`. Requests
      // already marked as permitted are prevented here too, which the test of permitted exits
      // relies on.
      if (prevent_exit && ev.kind == RunEvent::Kind::ExitRequested) ev.prevent_exit();
    };
    auto win = app.handlers.window_event;
    app.handlers.window_event = [this, win](platform::CoreApp& a, const platform::WindowRef& w, const WindowEvent& ev) {
      if (win) win(a, w, ev);
      // Only the kind is kept, which lets a test compare the whole sequence with a plain list.
      windows.push_back(ev.kind);
    };
  }
};

TEST(Desktop, WindowVerbsChangeStateAndReachTheHandlers) {
  Harness h;
  Events events(h.app());
  ok(h.control({{"id", 1}, {"op", "window.scale"}, {"scale", 1.5}}));
  auto moved = ok(h.control({{"id", 2}, {"op", "window.move"}, {"x", -300}, {"y", 40}}));
  EXPECT_EQ(moved["x"], -300);
  EXPECT_EQ(moved["y"], 40);
  // The scale is 1.5 by now, yet the size comes back as sent: 1500 stays 1500 and is not
  // multiplied to 2250.
  auto resized = ok(h.control({{"id", 3}, {"op", "window.resize"}, {"width", 1500}, {"height", 900}}));
  EXPECT_EQ(resized["width"], 1500);
  EXPECT_EQ(resized["height"], 900);
  EXPECT_EQ(resized["scale"], 1.5);
  ok(h.control({{"id", 4}, {"op", "window.focus"}, {"focused", true}}));
  // Minimizing takes the focus away in the reported state, although the verb did not ask for that.
  auto min = ok(h.control({{"id", 5}, {"op", "window.minimize"}, {"minimized", true}}));
  EXPECT_TRUE(min["minimized"]);
  EXPECT_FALSE(min["focused"]);
  // The whole sequence is compared, so it also shows that minimizing sent no event of these
  // handlers: the one `Focused` belongs to the focus verb before it.
  EXPECT_EQ(events.windows, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::ScaleFactorChanged, WindowEvent::Kind::Moved,
                                                            WindowEvent::Kind::Resized, WindowEvent::Kind::Focused}));
  EXPECT_EQ(err(h.control({{"id", 6}, {"op", "window.state"}, {"window", "nope"}})), "no window `nope`");
  // Positions may be negative, as -300 above, but a fraction is refused rather than rounded.
  EXPECT_EQ(err(h.control({{"id", 7}, {"op", "window.move"}, {"x", 1.5}, {"y", 0}})), "`x` must be a whole number");
  EXPECT_EQ(err(h.control({{"id", 8}, {"op", "no.such"}})), "unknown op: no.such");
  // The id comes back as it was given, so a text serves as well as a number.
  EXPECT_EQ(h.control({{"id", "text id"}, {"op", "clock.get"}})["id"], "text id");
}

TEST(Desktop, LastWindowClosedAsksToExitUnlessPrevented) {
  for (bool prevent : {false, true}) {
    SCOPED_TRACE(prevent ? "prevented" : "passes");
    // The framework's own rule, without the shell's exit gate.
    test::HarnessOptions o;
    o.shell = false;
    Harness h(o);
    Events events(h.app(), prevent);
    auto closed = ok(h.control({{"id", 1}, {"op", "window.close_request"}}));
    EXPECT_TRUE(closed["closed"]);
    // Pumped first, so that work queued by the close has run before the recorded events are read.
    h.app().pump();
    ASSERT_FALSE(events.runs.empty());
    EXPECT_EQ(events.runs[0].kind, RunEvent::Kind::ExitRequested);
    // An exit that follows from closing the last window carries no code, unlike the `app.exit`
    // verb, which can bring one.
    EXPECT_FALSE(events.runs[0].exit_code.has_value());
    EXPECT_EQ(h.app().quit(), !prevent);
  }
}

// The handler prevents every exit request, so the ordinary one is stopped and only the one made
// with the permission flag gets through.
TEST(Desktop, PermittedExitPassesAPreventingHandler) {
  Harness h;
  Events events(h.app(), true);
  ok(h.control({{"id", 1}, {"op", "app.exit"}, {"code", 3}}));
  EXPECT_FALSE(h.app().quit());
  // The second argument is what the handler later sees as `permitted`; the absent code leaves the
  // exit code at its default.
  h.app().request_exit(std::nullopt, true);
  h.app().pump();
  EXPECT_TRUE(h.app().quit());
  ASSERT_EQ(events.runs.size(), 3u);  // prevented, permitted, exit
  EXPECT_EQ(events.runs[0].exit_code, 3);
  EXPECT_TRUE(events.runs[1].permitted);
  EXPECT_EQ(events.runs[2].kind, RunEvent::Kind::Exit);
  // The code is 0 and not 3: the prevented request leaves nothing behind for the exit that finally
  // happens.
  EXPECT_EQ(h.app().exit_code(), 0);
}

TEST(Desktop, ChannelsCloseWithTheirPageAndSendsThenFail) {
  Harness h;
  // Two channels of the same window tell the two ways of closing apart: the first is closed by its
  // id, the second goes with its window.
  auto a = h.app().new_channel("main");
  auto b = h.app().new_channel("main");
  ASSERT_TRUE(a->send_text("before"));
  ok(h.control({{"id", 1}, {"op", "channel.close"}, {"channel", a->id()}}));
  auto sent = a->send_text("after");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), fmt::format("channel {} is closed", a->id()));
  // The test still holds the channel object, but the application no longer finds it by id, so a
  // second close is refused as well.
  EXPECT_EQ(h.app().channel(a->id()), nullptr);
  EXPECT_EQ(err(h.control({{"id", 2}, {"op", "channel.close"}, {"channel", a->id()}})),
            fmt::format("no open channel {}", a->id()));
  ASSERT_TRUE(b->send_binary("still"));
  h.app().destroy_window("main");
  EXPECT_FALSE(b->send_binary("gone"));
}

TEST(Desktop, ChannelOutlivesItsApplication) {
  // Declared outside the block so that the reference survives the harness that made the channel.
  platform::ChannelRef kept;
  {
    Harness h;
    kept = h.app().new_channel("main");
  }
  // A worker that still holds it gets an error, not a dangling application.
  EXPECT_FALSE(kept->send_text("late"));
}

// Each row arms one failure and then makes the same call twice. The first call must return the
// armed text and the second must succeed, which shows that the failure was used up.
TEST(Desktop, FailuresHitTheNextCallOnly) {
  Harness h;
  auto& app = h.app();
  auto fail = [&](const char* what, const char* text) {
    ok(h.control({{"id", 1}, {"op", "fail.next"}, {"what", what}, {"text", text}}));
  };
  auto main = app.window("main");
  struct Case {
    const char* what;
    // Calls that return a window or a tray are reduced to a `Status` in their lambdas, so that all
    // rows share this one type.
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"emit", [&] { return app.emit("e", nullptr); }},
      {"emit", [&] { return app.emit_to("main", "e", nullptr); }},
      {"show", [&] { return main->show(); }},
      {"hide", [&] { return main->hide(); }},
      {"create_window",
       [&]() -> Status {
         platform::WindowConfig c;
         // The label is built at each call from the number of open windows, for example `extra-1`
         // with one window open. The tray's id is made the same way from the number of trays.
         c.label = std::string("extra-") + std::to_string(app.windows().size());
         auto r = app.create_window(c);
         return r ? Status(Ok()) : Status(Err(r.error()));
       }},
      {"tray",
       [&]() -> Status {
         platform::TrayConfig c;
         c.id = "tray-" + std::to_string(app.sim_trays().size());
         auto r = app.create_tray(c);
         return r ? Status(Ok()) : Status(Err(r.error()));
       }},
      {"menu", [&] { return app.set_app_menu(std::make_shared<platform::Menu>()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fail(c.what, "the desktop said no");
    auto first = c.call();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "the desktop said no");
    EXPECT_TRUE(c.call());
  }
  EXPECT_EQ(err(h.control({{"id", 2}, {"op", "fail.next"}, {"what", "everything"}, {"text", "x"}})),
            "unknown failure `everything`");
}

TEST(Desktop, MenusAndTraysAsTheUserSeesThem) {
  Harness h;
  auto& app = h.app();
  std::vector<std::string> clicks;
  app.handlers.menu = [&](platform::CoreApp&, const std::string& id) { clicks.push_back(id); };
  // Without an application menu the tree is null, while a desktop without trays gives an empty
  // list.
  EXPECT_TRUE(ok(h.control({{"id", 1}, {"op", "menu.tree"}})).is_null());
  EXPECT_EQ(ok(h.control({{"id", 2}, {"op", "tray.list"}})), json::array());

  auto item = [](platform::MenuItem::Kind kind, const char* id, const char* text, bool enabled = true) {
    platform::MenuItem it;
    it.kind = kind;
    it.id = id;
    it.text = text;
    it.enabled = enabled;
    return it;
  };
  // The same menu object serves as the File submenu here and as the tray's menu further down, so
  // the tray shows the same two items.
  auto sub = std::make_shared<platform::Menu>();
  sub->items.push_back(item(platform::MenuItem::Kind::Text, "app-quit", "Quit"));
  sub->items.push_back(item(platform::MenuItem::Kind::Text, "off", "Greyed", false));
  auto menu = std::make_shared<platform::Menu>();
  platform::MenuItem submenu = item(platform::MenuItem::Kind::Submenu, "file", "File");
  submenu.submenu = sub;
  menu->items.push_back(submenu);
  int redraws = 0;
  menu->watch([&] { ++redraws; });
  ASSERT_TRUE(app.set_app_menu(menu));
  // Lookup by id reaches the submenu, and a change there reaches the menu's backend.
  ASSERT_TRUE(menu->set_text("app-quit", "Beenden"));
  EXPECT_TRUE(sub->set_text("off", "Still greyed"));
  // One redraw for the change made through the outer menu and one for the change made directly on
  // the submenu. Installing the menu adds none, though the watcher was already set.
  EXPECT_EQ(redraws, 2);
  auto tree = ok(h.control({{"id", 3}, {"op", "menu.tree"}}));
  EXPECT_EQ(tree[0]["items"][0]["text"], "Beenden");
  EXPECT_EQ(tree[0]["items"][1]["enabled"], false);
  ok(h.control({{"id", 4}, {"op", "menu.click"}, {"item", "app-quit"}}));
  EXPECT_EQ(err(h.control({{"id", 5}, {"op", "menu.click"}, {"item", "off"}})), "menu item `off` is disabled");
  EXPECT_EQ(err(h.control({{"id", 6}, {"op", "menu.click"}, {"item", "file"}})), "menu item `file` cannot be clicked");
  // Compared after all three clicks, so it also proves that the disabled item and the submenu
  // never reached the handler.
  EXPECT_EQ(clicks, std::vector<std::string>{"app-quit"});

  platform::TrayConfig tc;
  tc.id = "wux-main-tray";
  tc.tooltip = "Wux";
  tc.menu = sub;
  std::vector<std::string> tray_clicks;
  tc.on_menu = [&](const std::string& id) { tray_clicks.push_back(id); };
  ASSERT_TRUE(app.create_tray(tc));
  auto trays = ok(h.control({{"id", 7}, {"op", "tray.list"}}));
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0]["id"], "wux-main-tray");
  EXPECT_EQ(trays[0]["tooltip"], "Wux");
  // The tray's configuration set no icon, and the list says so with false.
  EXPECT_EQ(trays[0]["icon"], false);
  EXPECT_EQ(trays[0]["items"].size(), 2u);
  ok(h.control({{"id", 8}, {"op", "tray.click"}, {"tray", "wux-main-tray"}, {"item", "app-quit"}}));
  EXPECT_EQ(err(h.control({{"id", 9}, {"op", "tray.click"}, {"tray", "other"}, {"item", "app-quit"}})), "no tray `other`");
  // A click on a tray arrives at that tray's own callback, and the one for an unknown tray at
  // none.
  EXPECT_EQ(tray_clicks, std::vector<std::string>{"app-quit"});
}

TEST(Desktop, ClockVerbsNeedTheVirtualClock) {
  test::HarnessOptions o;
  o.virtual_clock = true;
  Harness h(o);
  int fired = 0;
  // The delay equals the later advance, so this also checks that a task due exactly at the new
  // time runs.
  h.app().post_after(platform::Millis(1500), [&] { ++fired; });
  auto before = ok(h.control({{"id", 1}, {"op", "clock.get"}}));
  EXPECT_TRUE(before["virtual"]);
  auto after = ok(h.control({{"id", 2}, {"op", "clock.advance"}, {"ms", 1500}}));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(after["mono_ms"].get<std::int64_t>(), before["mono_ms"].get<std::int64_t>() + 1500);
  EXPECT_EQ(after["unix_ms"].get<std::int64_t>(), before["unix_ms"].get<std::int64_t>() + 1500);
  // Setting the wall clock moves only that clock, even to before 1970, and leaves the monotonic
  // one where the advance put it.
  auto wall = ok(h.control({{"id", 3}, {"op", "clock.set_wall"}, {"unix_ms", -5}}));
  EXPECT_EQ(wall["unix_ms"], -5);
  EXPECT_EQ(wall["mono_ms"], after["mono_ms"]);
  EXPECT_EQ(err(h.control({{"id", 4}, {"op", "clock.advance"}, {"ms", -1}})), "`ms` must not be negative");

  // A second harness with the default options, where the same verb is refused.
  Harness real;
  EXPECT_EQ(err(real.control({{"id", 5}, {"op", "clock.advance"}, {"ms", 1}})),
            "the clock is not virtual (start with --virtual-clock)");
}

}  // namespace
}  // namespace wux

namespace wux {
namespace {

// The framework's areas on a simulated app, and its registry of event listeners.
class PageGone : public testing::Test {
 protected:
  // Static, because it is called to initialise `h` while the fixture is still being constructed.
  static test::HarnessOptions with_plugins() {
    test::HarnessOptions o;
    o.with_plugins = true;
    return o;
  }
  void SetUp() override {
    // The cast gives null when the service is missing or of another type, and the fatal check then
    // keeps the test body from running.
    events = dynamic_cast<platform::EventAreaService*>(h.app().service("event"));
    ASSERT_NE(events, nullptr);
  }
  test::Harness h{with_plugins()};
  // Borrowed from the application inside `h`, so it must not be used beyond it.
  platform::EventAreaService* events = nullptr;
};

TEST_F(PageGone, ItsEventListenersGoWithItsWindow) {
  platform::WindowConfig pet;
  pet.label = "pet";
  // The window is made only when the harness did not already open one with this label.
  if (!h.app().window("pet")) {
    ASSERT_TRUE(h.app().create_window(pet));
  }
  // Listening three times for the same event counts as three listeners, not one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "e"}}, "pet").ok);
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "e"}}, "main").ok);
  EXPECT_EQ(events->listeners("pet", "e"), 3u);
  h.app().destroy_window("pet");
  h.app().pump();
  EXPECT_EQ(events->listeners("pet", "e"), 0u);
  EXPECT_EQ(events->listeners("main", "e"), 1u);
}

// A page's listeners go with the page, its window staying: a window's own page that reloads,
// or a page connection that played the window; another page's stay.
TEST_F(PageGone, ItsEventListenersGoWithThePage) {
  constexpr std::uintptr_t kConnection = 42;
  // Builds the invocation by hand in order to choose its `page`: 0 stands for the window's own
  // page, another number for a page connection.
  auto listen_as = [&](std::uintptr_t page) {
    platform::Invocation inv;
    inv.window = inv.webview = "main";
    inv.origin.local = true;
    inv.page = page;
    inv.cmd = "plugin:event|listen";
    inv.args = {{"event", "e"}};
    // Shared with the reply's callback, which may outlive this call. The value is read as soon as
    // `page_invoke` returns, so an answer that came later would count as false.
    auto ok = std::make_shared<bool>(false);
    inv.reply = std::make_shared<platform::ReplyOnce>([ok](bool answered, std::string) { *ok = answered; });
    h.app().page_invoke(std::move(inv), h.app().invoke_key());
    return *ok;
  };
  ASSERT_TRUE(listen_as(0));
  ASSERT_TRUE(listen_as(kConnection));
  ASSERT_TRUE(listen_as(kConnection));
  EXPECT_EQ(events->listeners("main", "e"), 3u);
  // Naming the window alone drops the listener of page 0, and the count goes from 3 to 2. Naming
  // the owner then drops the connection's two.
  h.app().page_gone({.window = "main"});
  EXPECT_EQ(events->listeners("main", "e"), 2u);
  EXPECT_TRUE(events->listening("main", "e"));
  h.app().page_gone({.window = {}, .owner = kConnection});
  EXPECT_EQ(events->listeners("main", "e"), 0u);
  EXPECT_FALSE(events->listening("main", "e"));
  // A page that reloads again and again can still listen.
  for (std::size_t i = 0; i < platform::kMaxListenersPerPage + 1; i += 2500) {
    // The rounds together make at least one listen more than a page may hold, for the steps of
    // 2500 run until they pass the limit. If a reload left any listeners counted, they would add
    // up and a late call would be refused.
    for (int k = 0; k < 2500; ++k) ASSERT_TRUE(listen_as(0));
    h.app().page_gone({.window = "main"});
  }
  EXPECT_TRUE(listen_as(0));
}

}  // namespace
}  // namespace wux
