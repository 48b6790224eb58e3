// The GTK backend in this process under Xvfb (tests/gtk/with_display.sh): windows and their
// events, the page bridge's origin and key checks, and delivery to a page that has not
// loaded yet. The page side is a small script of the test's own in place of the IPC script.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "platform/builder.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_internal.h"

namespace wux::platform {
namespace {

// Delivered events, channel data and replies come back as calls of `plugin:probe|got`,
// which a page of any origin may make (the test's access table allows it).
constexpr const char* kPageScript = R"JS(
(function () {
  var N = window.__WUX_NATIVE__;
  function send(cmd, args, key) { return N.post({ cmd: cmd, args: args, key: key === undefined ? N.key : key, callback: 0 }); }
  window.__WUX_IPC__ = {
    event: function (name, payload) { send('plugin:probe|got', { kind: 'event', name: name, payload: payload }); },
    channel: function (id, data, binary) { send('plugin:probe|got', { kind: 'channel', id: id, data: data, binary: binary }); }
  };
  window.__probe = function (cmd, args, key) {
    Promise.resolve(send(cmd, args, key)).then(function (r) { send('plugin:probe|got', { kind: 'reply', cmd: cmd, reply: r }); });
  };
  if (location.href.indexOf('probe=remote') >= 0 || location.protocol === 'data:') window.__probe('greet', {});
  send('plugin:probe|got', { kind: 'loaded', href: location.href });
})();
)JS";

// One call of `plugin:probe|got` as the service received it: the calling window's label, the
// arguments and the origin the backend gave the page. args["kind"] is "event", "channel", "reply"
// or "loaded", and the other keys in args depend on it.
struct Record {
  std::string window;
  json args;
  bool local = false;
  std::string url;
};

class ProbeAcl final : public AccessControl {
 public:
  // rfind with start position 0 can match just at the front, so this is a prefix test:
  // "plugin:probe|got" passes, and "greet" gets the error with its name in it. The origin is not
  // looked at, which lets a remote page report what it was answered.
  Status check(std::string_view command, std::string_view, std::string_view, const Origin&) const override {
    if (command.rfind("plugin:probe|", 0) == 0) return Ok();
    return Err(fmt::format("Command {} not allowed by ACL", command));
  }
  json scopes(std::string_view, std::string_view, std::string_view, const Origin&) const override {
    return json::array();
  }
};

// Turns what the page reports into entries the tests can wait for. It writes through references
// straight into the fixture's vectors, so a record shows up there while pump_until runs the loop.
class ProbeService final : public Service {
 public:
  ProbeService(std::vector<Record>& out, std::vector<GonePage>& gone) : out_(out), gone_(gone) {}
  std::string name() const override { return "probe"; }
  bool handle(CoreApp&, std::string_view command, Invocation& inv) override {
    // Another command name is left unhandled, with its reply untouched.
    if (command != "got") return false;
    out_.push_back({inv.window, inv.args, inv.origin.local, inv.origin.url});
    // The page drops the answer to its reports, so resolving one does not cause a further report.
    inv.reply->resolve(nullptr);
    return true;
  }
  void page_gone(CoreApp&, const GonePage& page) override { gone_.push_back(page); }

 private:
  std::vector<Record>& out_;
  std::vector<GonePage>& gone_;
};

class GtkBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // A function-local static runs the lambda once per process, so the display is opened for the
    // first test and the later ones reuse the result.
    static bool have_display = [] {
      int argc = 0;
      char** argv = nullptr;
      return gtk::init_display(&argc, &argv);
    }();
    // GTEST_SKIP returns from SetUp and the test body is not run, so no test meets the null app.
    if (!have_display) GTEST_SKIP() << "no display";
    auto ctx = std::make_shared<Context>();
    ctx->product_name = "WuxTest";
    ctx->version = "0.0.1";
    ctx->identifier = "com.davrel.wuxtests";
    ctx->scripts = {kPageScript};
    ctx->acl = std::make_shared<ProbeAcl>();
    // The application's icon: one colour, so that what shows it can be told.
    ctx->default_icon_rgba.clear();
    // 32 * 32 pixels of four bytes, red, green, blue and alpha, make 4096 bytes. The About test
    // compares the logo's centre pixel with these same four values.
    for (int i = 0; i < 32 * 32; ++i) ctx->default_icon_rgba.insert(ctx->default_icon_rgba.end(), {0x4f, 0x46, 0xe5, 0xff});
    ctx->default_icon_width = ctx->default_icon_height = 32;
    // Whatever path is asked for gets a small page, so the main window has something to load and
    // kPageScript has a page to run in.
    ctx->serve = [](std::string_view path) {
      return Response{200, "text/html", "<!doctype html><title>t</title><p>page " + std::string(path) + "</p>"};
    };
    WindowConfig main;
    main.label = "main";
    main.title = "WuxTest";
    main.width = 382;
    main.height = 552;
    main.center = true;
    // The window starts hidden, so a test that needs it on screen calls show() itself.
    main.visible = false;
    main.hidden_title = true;
    ctx->windows.push_back(main);

    auto b = Builder::create();
    ASSERT_TRUE(b);
    const char* home = std::getenv("HOME");
    Folders f;
    f.home = home ? home : "/tmp";
    f.data = f.home + "/gtktest/data";
    f.cache = f.home + "/gtktest/cache";
    b->folders(f);
    b->plugin(std::make_unique<ProbeService>(records, gone));
    // The one command of the application's own. A page that gets past the key and origin checks is
    // answered "hi"; returning false for another name says that it was not handled here.
    b->invoke_handler([this](CoreApp&, Invocation& inv) {
      if (inv.cmd == "greet") {
        inv.reply->resolve(ordered_json("hi"));
        return true;
      }
      return false;
    });
    b->on_menu_event([this](CoreApp&, const std::string& id) { menu_clicks.push_back(id); });
    // The event is recorded before the flag is read, so a refused close is still seen in `events`.
    // The flag is read for each event, which lets a test refuse one close and allow the next.
    b->on_window_event([this](CoreApp&, const WindowRef& w, const WindowEvent& ev) {
      events.push_back({w->label(), ev.kind});
      if (ev.kind == WindowEvent::Kind::CloseRequested && prevent_close) ev.prevent();
    });
    // Exit requests are counted and, with prevent_exit at its default of true, refused, so that a
    // test can go on checking after its last window has closed.
    b->on_run_event([this](CoreApp&, const RunEvent& ev) {
      if (ev.kind == RunEvent::Kind::ExitRequested) exit_requests++;
      if (ev.kind == RunEvent::Kind::ExitRequested && prevent_exit) ev.prevent_exit();
    });
    auto a = b->build(ctx, gtk::backend_factory(), {"gtk_backend_test"});
    ASSERT_TRUE(a) << a.error();
    app = std::move(*a);
  }

  // Runs the loop until pred() holds or 30 s pass.
  bool pump_until(const std::function<bool()>& pred) {
    // The steady clock does not jump when the system time is set, so the limit stays 30 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A ticking source bounds each blocking iteration.
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    // The predicate is asked before the first iteration: a condition that already holds returns
    // true without running the loop.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) {
        ok = false;
        break;
      }
      // TRUE blocks until some source is ready. The 20 ms tick is such a source, so the predicate
      // and the deadline are looked at again even when nothing else happens.
      g_main_context_iteration(nullptr, TRUE);
    }
    // The tick returns G_SOURCE_CONTINUE and would run on after this call, one more for each
    // pump_until, if it were not removed here.
    g_source_remove(tick);
    return ok;
  }
  // Returns the nth record of a kind, counted from 0, or null. nth goes down just on records of
  // that kind, since && stops before it otherwise: find("event", 1) passes the first event with 1
  // == 0 false and returns the second. The pointer goes into `records`, so it must not be kept
  // across a pump, where a new record may move the vector's contents.
  const Record* find(const std::string& kind, std::size_t nth = 0) const {
    for (const auto& r : records)
      if (r.args.value("kind", "") == kind && nth-- == 0) return &r;
    return nullptr;
  }
  // Looks through the whole test so far, as `events` is not cleared between steps. A second event
  // of the same kind can't be told from the first this way.
  bool has_event(const std::string& label, WindowEvent::Kind k) const {
    for (auto& [l, kind] : events)
      if (l == label && kind == k) return true;
    return false;
  }

  std::unique_ptr<CoreApp> app;
  std::vector<Record> records;
  std::vector<GonePage> gone;  // pages the services were told are gone
  // Window label and event kind, in the order the handler was called.
  std::vector<std::pair<std::string, WindowEvent::Kind>> events;
  std::vector<std::string> menu_clicks;
  bool prevent_close = false;
  // On by default, unlike prevent_close: a test has to clear it to let the application exit.
  bool prevent_exit = true;
  int exit_requests = 0;
};

TEST_F(GtkBackend, MainWindowStartsHiddenWithItsSizeAndShowsOnRequest) {
  auto w = app->window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(app->windows().size(), 1u);
  EXPECT_FALSE(*w->is_visible());
  EXPECT_TRUE(*w->is_maximizable());
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(*w->is_visible());
  // inner_size() counts device pixels while the configuration counts logical ones: 382 by 552 is
  // 764 by 1104 at a scale factor of 2.
  const double s = *w->scale_factor();
  auto size = w->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, static_cast<std::uint32_t>(382 * s));
  EXPECT_EQ(size->height, static_cast<std::uint32_t>(552 * s));
  ASSERT_TRUE(w->set_maximizable(false));
  EXPECT_FALSE(*w->is_maximizable());
  ASSERT_TRUE(w->hide());
  EXPECT_FALSE(*w->is_visible());
  // A second window with the same label is refused.
  WindowConfig again;
  again.label = "main";
  EXPECT_FALSE(app->create_window(again));
}

TEST_F(GtkBackend, ResizeAndMoveReachTheWindowEventHandler) {
  auto w = app->window("main");
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_size({500, 640}));
  // The new size is reached through the window system, so it is polled for and not read right
  // after set_size(). The first wait is for the size itself, the second for the event that reports
  // it.
  ASSERT_TRUE(pump_until([&] {
    auto s = w->inner_size();
    return s && s->width == 500 * *w->scale_factor();
  }));
  EXPECT_TRUE(pump_until([&] { return has_event("main", WindowEvent::Kind::Resized); }));
  ASSERT_TRUE(w->set_position({40, 60}));
  EXPECT_TRUE(pump_until([&] { return has_event("main", WindowEvent::Kind::Moved); }));
}

TEST_F(GtkBackend, PreventedCloseKeepsTheWindowAndAnAllowedOneDestroysIt) {
  auto w = app->window("main");
  ASSERT_TRUE(w->show());
  prevent_close = true;
  // close() reports success even though the handler refuses the close, so the outcome has to be
  // read from the events and from whether the window is still there.
  ASSERT_TRUE(w->close());
  ASSERT_TRUE(pump_until([&] { return has_event("main", WindowEvent::Kind::CloseRequested); }));
  EXPECT_TRUE(app->window("main"));
  EXPECT_FALSE(has_event("main", WindowEvent::Kind::Destroyed));

  prevent_close = false;
  ASSERT_TRUE(w->close());
  // Destroyed was absent after the refused close, so finding it now can only come from the second
  // one.
  ASSERT_TRUE(pump_until([&] { return has_event("main", WindowEvent::Kind::Destroyed); }));
  EXPECT_FALSE(app->window("main"));
  EXPECT_TRUE(app->windows().empty());
  // Operations on the closed window fail instead of touching freed widgets.
  EXPECT_EQ(w->show().error(), "window not found");
  EXPECT_EQ(w->is_visible().error(), "window not found");
}

TEST_F(GtkBackend, EventsSentBeforeThePageLoadedArriveInOrderAfterIt) {
  // Sent at once, while the page is still loading.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->emit_to("main", "early", json{{"n", i}}));
  // Sent without a label, so it goes to the main window too and must queue behind the three events
  // before it.
  ASSERT_TRUE(app->emit("to-all", json("x")));
  // A label without a window is no error: the call succeeds and the event reaches nobody.
  ASSERT_TRUE(app->emit_to("nobody", "lost", json(nullptr)));
  // Indexes start at 0, so index 3 is the fourth event: three "early" and then "to-all".
  ASSERT_TRUE(pump_until([&] { return find("event", 3) != nullptr; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(find("event", i)->args["name"], "early");
    EXPECT_EQ(find("event", i)->args["payload"]["n"], i);
  }
  EXPECT_EQ(find("event", 3)->args["name"], "to-all");
  EXPECT_EQ(find("event", 3)->window, "main");
  // A fifth event would mean that "lost" had reached this page or that one had been delivered
  // twice.
  EXPECT_EQ(find("event", 4), nullptr);
}

TEST_F(GtkBackend, ChannelsCarryExactBytesAndLossyText) {
  ASSERT_TRUE(pump_until([&] { return find("loaded") != nullptr; }));
  EXPECT_TRUE(find("loaded")->local);
  auto ch = app->new_channel("main");
  // The length is given because the first byte is NUL, where a string built from the bare literal
  // would end. The bytes are also not valid UTF-8, so they could not pass as plain text.
  const std::string bytes("\x00\xff\x01\x80zz", 6);
  ASSERT_TRUE(ch->send_binary(bytes));
  ASSERT_TRUE(ch->send_text("caf\xc3\xa9 \xff!"));
  // Both deliveries are waited for before a pointer into `records` is taken, so `b` and `t` stay
  // good to the end of the test.
  ASSERT_TRUE(pump_until([&] { return find("channel", 1) != nullptr; }));
  const auto* b = find("channel", 0);
  EXPECT_EQ(b->args["id"], ch->id());
  EXPECT_TRUE(b->args["binary"].get<bool>());
  // Binary data reaches the page as base64 text with the binary flag set; decoding it must give
  // back all six bytes.
  EXPECT_EQ(base64::decode(b->args["data"].get<std::string>()), bytes);
  const auto* t = find("channel", 1);
  EXPECT_FALSE(t->args["binary"].get<bool>());
  // The valid two-byte é is kept, while the lone 0xff, which no UTF-8 text contains, arrives as
  // U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(t->args["data"], "caf\xc3\xa9 \xef\xbf\xbd!");
}

// A reload ends the old page while its window stays: its channels close, and the services hear
// of it, so that what the page made (its fetch requests) goes with it.
TEST_F(GtkBackend, AReloadedPageTakesWhatItMadeWithIt) {
  ASSERT_TRUE(pump_until([&] { return find("loaded") != nullptr; }));
  auto ch = app->new_channel("main");
  // Taken as a baseline, so the check below counts only what the reload adds.
  const std::size_t before = gone.size();
  auto* view = static_cast<GtkWindow*>(app->window("main")->native_handle());
  // The web view is the window's single child, which gtk_bin_get_child returns.
  webkit_web_view_reload(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(view))));
  // The script reports "loaded" once for each page it runs in, so the second report shows that the
  // new page has taken over.
  ASSERT_TRUE(pump_until([&] { return find("loaded", 1) != nullptr; }));
  ASSERT_EQ(gone.size(), before + 1);
  // The page that went is tied to the window label it lived in, so the question for another label
  // must be answered with no.
  EXPECT_TRUE(gone.back().made("main", 0));
  EXPECT_FALSE(gone.back().made("notification", 0));
  EXPECT_EQ(app->channel(ch->id()), nullptr);
  // The test still holds its pointer to the channel, so the object exists, but sending on it now
  // fails.
  EXPECT_FALSE(ch->send_text("late"));
}

TEST_F(GtkBackend, ThePageNeedsTheKeyAndOnlyOwnContentIsLocal) {
  ASSERT_TRUE(pump_until([&] { return find("loaded") != nullptr; }));
  auto* view = static_cast<GtkWindow*>(app->window("main")->native_handle());
  ASSERT_NE(view, nullptr);
  // A call with another key is refused before any handler sees it.
  const std::string js = "window.__probe('greet', {}, 'wrong-key');";
  auto* web = GTK_WIDGET(gtk_bin_get_child(GTK_BIN(view)));
  // A length of -1 means the script ends at its NUL. No callback is passed, because the answer
  // comes back as a "reply" record.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(pump_until([&] { return find("reply") != nullptr; }));
  EXPECT_EQ(find("reply")->args["reply"], json::parse(R"({"err":"invalid invoke key for command greet"})"));

  // A page that is not ours (here: content under another site's address) speaks as a
  // remote origin.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(web), "<p>remote</p>", "https://example.invalid/?probe=remote");
  // The page script sees probe=remote in its address and calls greet by itself, this time with the
  // right key, so the refusal can only be due to the origin. On a timeout the lambda lists the
  // records so far.
  ASSERT_TRUE(pump_until([&] { return find("reply", 1) != nullptr; })) << [&] {
    std::string all;
    for (auto& r : records) all += r.args.dump() + (r.local ? " local\n" : " remote\n");
    return all;
  }();
  EXPECT_EQ(find("reply", 1)->args["reply"], json::parse(R"({"err":"command greet not allowed from a remote origin"})"));
  // The script sends "loaded" right after greet and before the reply to greet can be reported, so
  // this record is expected by now. Index 0 is the window's first page.
  const auto* loaded = find("loaded", 1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(loaded->local);
  EXPECT_EQ(loaded->url, "https://example.invalid/?probe=remote");
}

// Plays the user of the next dialog that opens: answers it with `response`.
void answer_next_dialog(int response) {
  // The timer callback is passed as a plain C function pointer, so its lambda can't capture and
  // the response goes through a static. One answer can be pending at a time: a second call would
  // overwrite the first.
  static int r;
  r = response;
  g_timeout_add(10, [](gpointer) -> gboolean {
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* d = nullptr;
    for (GList* t = tops; t; t = t->next)
      if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) d = GTK_WIDGET(t->data);
    // The list belongs to the caller, the windows in it do not, so just the list is freed.
    g_list_free(tops);
    // No visible dialog yet: the timer stays and looks again in 10 ms.
    if (!d) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(d), r);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

TEST_F(GtkBackend, MessageDialogGivesTheButtonPressedOrNothing) {
  gtk::MessageDialogSpec spec;
  spec.title = "Wux";
  spec.message = "<b>not markup</b> 100%s";
  spec.buttons = {"Cancel", "Quit"};
  // Has to be set up before message_dialog, which returns only when the dialog has been answered.
  // The timer fires from the loop that runs meanwhile.
  answer_next_dialog(1);
  // The result is the index into spec.buttons, so 1 is "Quit".
  EXPECT_EQ(gtk::message_dialog(*app, spec), std::optional<std::size_t>(1));
  // GTK sends this response when a dialog's window is closed without a button, and it maps to no
  // value.
  answer_next_dialog(GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(gtk::message_dialog(*app, spec), std::nullopt);
  // From a worker thread it runs on the main thread while the worker waits.
  std::optional<std::size_t> got;
  bool done = false;
  answer_next_dialog(0);
  std::thread worker([&] {
    got = gtk::message_dialog(*app, spec);
    // `done` is set on the main thread, after the worker has stored its result, so pump_until
    // reads it on the thread that writes it.
    app->post([&] { done = true; });
  });
  // The loop must run before the join: the worker waits for a dialog on this thread, and joining
  // first would leave both waiting for each other.
  ASSERT_TRUE(pump_until([&] { return done; }));
  worker.join();
  EXPECT_EQ(got, std::optional<std::size_t>(0));
}

TEST(GtkLocalContent, OnlyOurSchemeWithExactlyOurHostIsLocal) {
  struct Case {
    const char* uri;
    bool local;
  };
  const Case cases[] = {
      {"wux://localhost/index.html", true},
      {"wux://localhost/", true},
      {"wux://localhost", true},
      {"wux://localhost?x=1", true},
      {"wux://localhost.evil/index.html", false},
      {"wux://localhostx/", false},
      {"wux://other/", false},
      {"WUX://localhost/", false},
      {"https://localhost/", false},
      {"wuxx://localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk::is_local_uri(c.uri), c.local) << c.uri;
}

// A menu whose first item is the submenu "Wux" holding only "Quit Wux" (`app-quit`).
std::shared_ptr<Menu> menu_with_quit_submenu(const std::shared_ptr<Menu>& sub) {
  MenuItem quit;
  quit.id = "app-quit";
  quit.text = "Quit Wux";
  sub->items.push_back(quit);
  MenuItem top;
  top.kind = MenuItem::Kind::Submenu;
  top.text = "Wux";
  // The menu shares the caller's submenu and does not copy it, so a later sub->set_text() changes
  // the very submenu that was handed to the application.
  top.submenu = sub;
  auto menu = std::make_shared<Menu>();
  menu->items.push_back(top);
  return menu;
}
// The application menu behind the header bar's menu button, once there is one.
GtkMenu* app_menu_popup(GtkWindow* win) {
  GtkWidget* header = gtk_window_get_titlebar(win);
  // Without a header bar there is no popup to find; null lets the callers poll until there is one.
  if (!header) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(header));
  GtkMenu* found = nullptr;
  for (GList* k = kids; k; k = k->next)
    if (GTK_IS_MENU_BUTTON(k->data)) found = gtk_menu_button_get_popup(GTK_MENU_BUTTON(k->data));
  g_list_free(kids);
  return found;
}
// The items in menu order. Separators count as well, being GtkMenuItems themselves, so indexes
// match the rows of the Menu they came from.
std::vector<GtkMenuItem*> menu_items(GtkMenu* m) {
  std::vector<GtkMenuItem*> out;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(m));
  for (GList* k = kids; k; k = k->next) out.push_back(GTK_MENU_ITEM(k->data));
  g_list_free(kids);
  return out;
}

// The application menu sits behind a menu button in the header bar; its items reach the
// menu-event handler by id, and a changed text is redrawn.
TEST_F(GtkBackend, AppMenuItemsReachTheMenuHandler) {
  auto sub = std::make_shared<Menu>();
  auto menu = menu_with_quit_submenu(sub);
  MenuItem help;
  help.id = "help-website";
  help.text = "Website_1";
  menu->items.push_back(help);
  ASSERT_TRUE(app->set_app_menu(menu));

  auto* win = static_cast<GtkWindow*>(app->window("main")->native_handle());
  // The popup is polled for, as set_app_menu() returning does not yet mean that the widgets are
  // there.
  ASSERT_TRUE(pump_until([&] { return app_menu_popup(win) != nullptr; }));
  auto top_items = menu_items(app_menu_popup(win));
  ASSERT_EQ(top_items.size(), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(top_items[1]), "Website__1");  // a literal underscore
  auto* submenu = GTK_MENU(gtk_menu_item_get_submenu(top_items[0]));
  ASSERT_NE(submenu, nullptr);
  // Activating an item emits its signal within the call, so the clicks are compared below without
  // running the loop.
  gtk_menu_item_activate(menu_items(submenu)[0]);
  gtk_menu_item_activate(top_items[1]);
  EXPECT_EQ(menu_clicks, (std::vector<std::string>{"app-quit", "help-website"}));

  ASSERT_TRUE(menu->set_text("help-website", "Site"));
  ASSERT_TRUE(pump_until([&] {
    // Looked up afresh in each round, because the redraw may replace the widgets and a pointer
    // from before the change could be stale.
    auto* m = app_menu_popup(win);
    return m && menu_items(m).size() == 2 && std::string(gtk_menu_item_get_label(menu_items(m)[1])) == "Site";
  }));
}

// A window with a hidden title still has its title: task bars and switchers show it, and
// the page reads it back.
TEST_F(GtkBackend, HiddenTitleStaysTheWindowsTitle) {
  auto w = app->window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->current_title(), "WuxTest");
  auto* win = static_cast<GtkWindow*>(w->native_handle());
  // GTK gives a widget its GdkWindow when it is realized, so this shows that the main window is
  // realized although it has not been shown.
  ASSERT_NE(gtk_widget_get_window(GTK_WIDGET(win)), nullptr);
  ASSERT_TRUE(w->set_title("Other"));
  EXPECT_EQ(*w->current_title(), "Other");
}

// The Edit items show the shortcuts the page's editing answers; the About window shows the
// application's icon, not GTK's "missing image".
TEST_F(GtkBackend, EditItemsShowTheirShortcutsAndAboutShowsTheIcon) {
  auto edit = std::make_shared<Menu>();
  // Seven rows with the separator at index 2, which is why the table below goes from row 1 to row
  // 3.
  for (const char* p : {"undo", "redo", "separator", "cut", "copy", "paste", "select_all"}) {
    MenuItem it;
    it.kind = MenuItem::Kind::Predefined;
    it.predefined = p;
    edit->items.push_back(it);
  }
  auto menu = std::make_shared<Menu>();
  MenuItem about;
  about.kind = MenuItem::Kind::Predefined;
  about.predefined = "about";
  about.text = "About WuxTest";
  menu->items.push_back(about);
  MenuItem top;
  top.kind = MenuItem::Kind::Submenu;
  top.text = "Edit";
  top.submenu = edit;
  menu->items.push_back(top);
  ASSERT_TRUE(app->set_app_menu(menu));
  auto* win = static_cast<GtkWindow*>(app->window("main")->native_handle());
  ASSERT_TRUE(pump_until([&] { return app_menu_popup(win) != nullptr; }));
  auto items = menu_items(app_menu_popup(win));
  ASSERT_EQ(items.size(), 2u);
  auto edit_items = menu_items(GTK_MENU(gtk_menu_item_get_submenu(items[1])));
  ASSERT_EQ(edit_items.size(), 7u);
  struct Case {
    std::size_t row;
    const char* label;
    guint key;
    GdkModifierType mods;
  };
  const auto ctrl = GDK_CONTROL_MASK;
  const Case cases[] = {
      {0, "Undo", GDK_KEY_z, ctrl},
      {1, "Redo", GDK_KEY_z, static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK)},
      {3, "Cut", GDK_KEY_x, ctrl},
      {4, "Copy", GDK_KEY_c, ctrl},
      {5, "Paste", GDK_KEY_v, ctrl},
      {6, "Select All", GDK_KEY_a, ctrl},
  };
  for (const auto& c : cases) {
    GtkMenuItem* mi = edit_items[c.row];
    EXPECT_STREQ(gtk_menu_item_get_label(mi), c.label);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(mi));
    // The shortcut is kept in the item's accelerator label, so a plain label here would mean that
    // none is shown.
    ASSERT_TRUE(child && GTK_IS_ACCEL_LABEL(child)) << c.label;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);
    EXPECT_EQ(key, c.key) << c.label;
    EXPECT_EQ(mods, c.mods) << c.label;
  }

  gtk_menu_item_activate(items[0]);
  GtkAboutDialog* dlg = nullptr;
  ASSERT_TRUE(pump_until([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
      if (GTK_IS_ABOUT_DIALOG(t->data)) dlg = GTK_ABOUT_DIALOG(t->data);
    g_list_free(tops);
    return dlg != nullptr;
  }));
  GdkPixbuf* logo = gtk_about_dialog_get_logo(dlg);
  ASSERT_NE(logo, nullptr) << "icon name: " << (gtk_about_dialog_get_logo_icon_name(dlg) ? gtk_about_dialog_get_logo_icon_name(dlg) : "");
  ASSERT_EQ(gdk_pixbuf_get_n_channels(logo), 4);
  // The centre pixel. Rows are stepped by the rowstride, as a row may be padded beyond width * 4
  // bytes: a 32 by 32 logo with a stride of 128 gives 16 * 128 + 16 * 4 = 2112.
  const guchar* px = gdk_pixbuf_read_pixels(logo) + (gdk_pixbuf_get_height(logo) / 2) * gdk_pixbuf_get_rowstride(logo) +
                     (gdk_pixbuf_get_width(logo) / 2) * 4;
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0x4f, 0x46, 0xe5, 0xff}));
  // Toplevels are listed for the whole process, so an About window left open could be found by a
  // later test.
  gtk_widget_destroy(GTK_WIDGET(dlg));
}

TEST_F(GtkBackend, DelayedMainThreadTaskRunsOnTheLoopAndCancelHolds) {
  bool ran = false, cancelled_ran = false;
  // Due at 1 ms, well before the 30 ms task. Once that one has run, this one would have had its
  // turn, so no further wait is needed to see that the cancel held.
  auto c = app->post_after(Millis(1), [&] { cancelled_ran = true; });
  c->cancel();
  app->post_after(Millis(30), [&] {
    EXPECT_TRUE(app->on_main_thread());
    ran = true;
  });
  ASSERT_TRUE(pump_until([&] { return ran; }));
  EXPECT_FALSE(cancelled_ran);
}

TEST_F(GtkBackend, MonitorsHaveAWorkAreaInsideThem) {
  auto all = app->monitors();
  ASSERT_FALSE(all.empty());
  for (const auto& m : all) {
    EXPECT_GT(m.work_area_size.width, 0u);
    EXPECT_GE(m.work_area_position.x, m.position.x);
    EXPECT_GE(m.work_area_position.y, m.position.y);
    // Widened to 64 bits so that an unsigned size added to a negative position stays signed: a
    // monitor at x = -1920 with a width of 1920 ends at 0.
    EXPECT_LE(m.work_area_position.x + static_cast<std::int64_t>(m.work_area_size.width),
              m.position.x + static_cast<std::int64_t>(m.size.width));
    EXPECT_LE(m.work_area_position.y + static_cast<std::int64_t>(m.work_area_size.height),
              m.position.y + static_cast<std::int64_t>(m.size.height));
  }
}

TEST_F(GtkBackend, TextChangeInASubmenuReachesTheRenderedMenu) {
  auto sub = std::make_shared<Menu>();
  ASSERT_TRUE(app->set_app_menu(menu_with_quit_submenu(sub)));
  auto* main = static_cast<GtkWindow*>(app->window("main")->native_handle());
  // Gives an empty string as long as the popup, the submenu or its item is not there, so it can be
  // polled while the menu is being built or replaced.
  auto quit_label = [&]() -> std::string {
    GtkMenu* popup = app_menu_popup(main);
    if (!popup) return "";
    auto top = menu_items(popup);
    auto* s = top.empty() ? nullptr : gtk_menu_item_get_submenu(top[0]);
    auto inner = s ? menu_items(GTK_MENU(s)) : std::vector<GtkMenuItem*>{};
    return inner.empty() ? "" : gtk_menu_item_get_label(inner[0]);
  };
  // The first rendering is waited for, so that the new text has to come from a change to a menu
  // already on display and not from a late first build.
  ASSERT_TRUE(pump_until([&] { return quit_label() == "Quit Wux"; }));
  // Changed through the submenu itself, as the language switch does.
  ASSERT_TRUE(sub->set_text("app-quit", "Beenden"));
  EXPECT_TRUE(pump_until([&] { return quit_label() == "Beenden"; }));
}

}  // namespace
}  // namespace wux::platform
