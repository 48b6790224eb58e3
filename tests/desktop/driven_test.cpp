// The desktop integration of the real executable, driven as a user would: the page through
// the page socket, the desktop (windows, monitors, tray, menus, notifications) and the
// virtual clock through the control socket. One process serves many cases where the state
// allows; the setup hook's cases need a start each.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "context/app_context.h"
#include "src/sqlite.h"
#include "desktop/event_page.h"

namespace wux::test {
namespace {

// A headless Wux with its control socket and virtual clock, played as page and desktop.
class Driven {
 public:
  explicit Driven(std::vector<std::string> args = {}) : w_({}, control_args(std::move(args))) {}

  // Starts (or, when running, restarts with the same home) and connects both sockets.
  bool start() {
    if (w_.pid() > 0) w_.stop();
    page_.clear();
    if (!w_.start()) return false;
    return connect_control();
  }
  // Connects again to a process that restarted itself in place.
  bool start_again_in_place() {
    page_.clear();
    if (!w_.reconnect()) return false;
    return connect_control();
  }
  // Waits for the process to end by itself.
  int wait_exit(int seconds = 20) {
    control_.reset();
    return w_.wait(seconds);
  }

  // A page command from `window`; the whole answer line. Events read meanwhile are kept.
  json call(const std::string& cmd, const json& args = json::object(), const std::string& window = "main") {
    return page_.call(cmd, args, window);
  }
  json ok(const std::string& cmd, const json& args = json::object(), const std::string& window = "main") {
    json r = call(cmd, args, window);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
  // Every event sent before this call has reached the page: its answer comes after them.
  void sync() { call("pet_status"); }

  SimControl& ctl() { return *control_; }
  json window(const std::string& label = "main") { return ctl().ok("window.state", {{"window", label}}); }
  bool has_window(const std::string& label) {
    for (auto& w : ctl().ok("window.list"))
      if (w["window"] == label) return true;
    return false;
  }
  // The companion is made on the blocking pool; bounded wait for it to come or go.
  bool wait_window(const std::string& label, bool exists) {
    for (int i = 0; i < 2000; ++i) {
      if (has_window(label) == exists) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Events named `name` since the last clear(), as "window payload" (keys in sent order).
  std::vector<std::string> events(const std::string& name) {
    sync();
    return page_.named(name);
  }
  // Events of the given names in the order they came, as "name window payload".
  std::vector<std::string> sequence(const std::set<std::string>& names) {
    sync();
    std::vector<std::string> out;
    for (auto& e : page_.events())
      if (names.count(e["event"].get<std::string>()))
        out.push_back(e["event"].get<std::string>() + " " + e["window"].get<std::string>() + " " + e["payload"].dump());
    return out;
  }
  void clear() {
    sync();
    page_.clear();
  }
  // For what reaches the main thread after the command's answer: a bounded wait.
  bool wait_event(const std::string& name) { return page_.wait_event(name); }

  std::string log() const { return read_file(w_.log_file()); }
  std::size_t log_count(std::string_view text) const {
    const std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
    return n;
  }
  // The log is written by the logging service's own thread: a bounded wait for a line.
  bool wait_log(std::string_view text, std::size_t times = 1) const {
    for (int i = 0; i < 2000; ++i) {
      if (log_count(text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The device store as a later start (or an earlier version) finds it.
  std::optional<std::string> device(const std::string& key) {
    auto db = sqlite::Db::open(w_.home() + "/.wux-agent/device.db");
    EXPECT_TRUE(db) << db.error();
    if (!db) return std::nullopt;
    auto st = db->prepare("SELECT value FROM kv WHERE key = ?1");
    EXPECT_TRUE(st);
    if (!st) return std::nullopt;
    st->bind(1, key);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->text(0);
  }
  void set_device(const std::string& key, std::optional<std::string> value) {
    auto db = sqlite::Db::open(w_.home() + "/.wux-agent/device.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    auto st = value ? db->prepare("INSERT INTO kv (key, value) VALUES (?1, ?2) "
                                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
                    : db->prepare("DELETE FROM kv WHERE key = ?1");
    ASSERT_TRUE(st);
    st->bind(1, key);
    if (value) st->bind(2, *value);
    ASSERT_TRUE(st->run());
  }

  HeadlessWux& process() { return w_; }

 private:
  // The sockets open before the setup hook runs; a first answer from the main thread comes
  // after it.
  bool connect_control() {
    control_ = std::make_unique<SimControl>();
    return control_->connect_to(control_path_) && control_->call("clock.get").contains("ok");
  }
  std::vector<std::string> control_args(std::vector<std::string> args) {
    std::vector<std::string> out{"--sim-control", control_path_, "--virtual-clock"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  TempDir dir_;
  std::string control_path_ = dir_ / "control.sock";
  HeadlessWux w_;
  EventPage page_{w_};
  std::unique_ptr<SimControl> control_;
};

// A log line's tail as the log file writes it: "[target][LEVEL] message".
std::string line(std::string_view target, std::string_view level, std::string_view msg) {
  return fmt::format("[{}][{}] {}", target, level, msg);
}
constexpr std::string_view kTray = "wux_agent_desktop_lib::system_tray";
constexpr std::string_view kPet = "wux_agent_desktop_lib::pet_window";
constexpr std::string_view kNotification = "wux_agent_desktop_lib::notification";

// ---- the test process itself ----

// Each log line goes to standard output too: 1 MiB of them would fill any pipe that
// nobody reads, and the process would stop at its next line.
TEST(HeadlessProcess, AChattyProcessIsNeverBlockedByItsOutput) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const std::string big(256 * 1024, 'v');
  for (int i = 0; i < 4; ++i) {
    auto r = w.call("set_app_setting", {{"key", "tutor_voice"}, {"value", big}}, "main", 20);
    ASSERT_EQ(r["ok"], nullptr) << r.dump().substr(0, 200);
  }
  EXPECT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
  EXPECT_EQ(w.stop(), 0);
  EXPECT_NE(w.output().find("[data-store] app setting saved: tutor_voice=vvvv"), std::string::npos);
  // Its folders are its own: the log is under the XDG state folder it was given.
  EXPECT_EQ(w.env().at("XDG_STATE_HOME"), w.home() + "/.local/state");
  EXPECT_NE(read_file(w.log_file()).find("tutor_voice=vvvv"), std::string::npos);
}

// ---- the close policy and the exit protocol ----

TEST(DrivenDesktop, TheStoredCloseRecordDecidesWhatTheCloseButtonDoes) {
  Driven d;
  ASSERT_TRUE(d.start());
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool hides;  // else the page is asked
  } cases[] = {
      {"no record", std::nullopt, false},
      {"hide-to-tray", R"({"close_action":"hide-to-tray"})", true},
      {"hide-to-tray beside another member", R"({"other":1,"close_action":"hide-to-tray"})", true},
      {"another action", R"({"close_action":"minimize"})", false},
      {"null action", R"({"close_action":null})", false},
      {"no action", R"({})", false},
      {"a second close_action", R"({"close_action":"hide-to-tray","close_action":"hide-to-tray"})", false},
      {"a bare string", R"("hide-to-tray")", false},
      {"not JSON", "hide-to-tray", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.ok("plugin:window|show", {{"label", "main"}});
    // A minimised window asked again is brought back and focused.
    d.ctl().ok("window.minimize");
    d.set_device("close_notice", c.stored);
    d.clear();
    EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
    auto main = d.window();
    if (c.hides) {
      EXPECT_FALSE(main["visible"]);
      EXPECT_TRUE(d.events("app:close-requested").empty());
    } else {
      EXPECT_TRUE(main["visible"]);
      EXPECT_FALSE(main["minimized"]);
      EXPECT_TRUE(main["focused"]);
      EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));
    }
  }
  // The application menu's quit item is the same close intent: asked, not quit.
  d.set_device("close_notice", std::nullopt);
  d.clear();
  EXPECT_EQ(d.ctl().ok("menu.click", {{"item", "app-quit"}}), nullptr);
  EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));
  EXPECT_EQ(d.ok("greet", {{"name", "x"}}), "Hello, x! You've been greeted from C++!");
}

// A window's page that ends with its web process comes back, as a reload would: what it
// listened for goes with it, and a link that comes meanwhile waits for the new page and
// reaches it once. One that keeps ending stays stopped past the bound, and then the close
// button hides the main window to the tray instead of asking a page that is not there; so
// does a page that does not answer. The companion's close closes it whatever its page does.
TEST(DrivenDesktop, AWindowWhosePageEndsComesBackAndItsCloseStillWorks) {
  Driven d;
  ASSERT_TRUE(d.start());
  const std::string kWindow = "wux_agent_desktop_lib::platform";
  ASSERT_TRUE(d.ok("plugin:event|listen", {{"event", "deep-link://new-url"}}).is_number());
  EXPECT_EQ(d.ctl().ok("window.page_end")["page"], "running");
  ASSERT_TRUE(d.wait_log(line(kWindow, "WARN", "[window] the page of window main ended: its web process crashed; loading it again")));
  d.clear();
  Proc second = spawn({WUX_BIN, "--headless", "davrel://study/after-the-end"}, d.process().env());
  EXPECT_EQ(wait_exit(second.pid, 20), 0);
  close(second.out);
  close(second.err);
  ASSERT_TRUE(d.wait_log("[single-instance] second launch blocked"));
  EXPECT_TRUE(d.events("deep-link://new-url").empty());
  // The new page listens: the link comes once, right after the answer.
  ASSERT_TRUE(d.ok("plugin:event|listen", {{"event", "deep-link://new-url"}}).is_number());
  EXPECT_EQ(d.events("deep-link://new-url"), (std::vector<std::string>{R"(main ["davrel://study/after-the-end"])"}));
  d.clear();
  EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
  EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));

  // Three more ends within the minute come back; the fifth leaves the page stopped.
  for (const char* reason : {"memory", "ended", "crashed"}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(d.ctl().ok("window.page_end", {{"reason", reason}})["page"], "running");
  }
  EXPECT_TRUE(d.wait_log("[window] the page of window main ended: its web process went over its memory limit; loading it again"));
  EXPECT_TRUE(d.wait_log("[window] the page of window main ended: its web process was ended; loading it again"));
  EXPECT_EQ(d.ctl().ok("window.page_end")["page"], "stopped");
  EXPECT_TRUE(d.wait_log(line(kWindow, "WARN",
                              "[window] the page of window main ended: its web process crashed, 5 times within 60 s; it "
                              "stays stopped until the user loads it again")));
  EXPECT_TRUE(d.ctl().call("window.page_end").contains("err"));
  d.clear();
  EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
  EXPECT_FALSE(d.window()["visible"]);
  EXPECT_TRUE(d.events("app:close-requested").empty());
  EXPECT_TRUE(d.wait_log(line(kTray, "INFO", "[close] the main window's page cannot be asked; hiding the window to the tray")));
  // The companion takes over as for any hide; its close closes it, its page ended or not.
  ASSERT_TRUE(d.wait_window("pet", true));
  EXPECT_EQ(d.ctl().ok("window.page_end", {{"window", "pet"}})["page"], "running");
  EXPECT_TRUE(d.wait_log("[window] the page of window pet ended: its web process crashed; loading it again"));
  EXPECT_EQ(d.ctl().ok("window.close_request", {{"window", "pet"}}), (json{{"closed", true}}));

  // The user loads the stopped page again: it is asked once more, and its ends count anew.
  EXPECT_EQ(d.ctl().ok("window.page_load")["page"], "running");
  EXPECT_TRUE(d.wait_log("[window] the page of window main is loaded again at the user's request"));
  d.ok("plugin:window|show", {{"label", "main"}});
  d.clear();
  EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
  EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.ctl().ok("window.page_end")["page"], "running");
  // Ends older than the minute no longer count.
  d.ctl().ok("clock.advance", {{"ms", 60'000}});
  EXPECT_EQ(d.ctl().ok("window.page_end")["page"], "running");

  // A page that hangs (its script stuck in a loop) does not take the close question: the
  // window waits for it within the bound, a second close asks nothing more, and then it goes
  // to the tray. Shown again, it goes at once; the page drops the question when it runs again.
  const std::string kUnasked = "[close] the main window's page cannot be asked; hiding the window to the tray";
  const std::size_t unasked = d.log_count(kUnasked);
  EXPECT_EQ(d.ctl().ok("window.page_answers", {{"answers", false}})["page_runs"], false);
  d.clear();
  EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
  EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
  d.ctl().ok("clock.advance", {{"ms", 2999}});
  EXPECT_TRUE(d.window()["visible"]);
  EXPECT_TRUE(d.window()["page_answers"]);
  d.ctl().ok("clock.advance", {{"ms", 1}});
  EXPECT_FALSE(d.window()["visible"]);
  EXPECT_FALSE(d.window()["page_answers"]);
  EXPECT_TRUE(d.wait_log(line(kWindow, "WARN",
                              "[window] the page of window main stopped answering: it did not take app:close-requested "
                              "within 3 s")));
  EXPECT_TRUE(d.wait_log(line(kTray, "INFO", kUnasked), unasked + 1));
  d.ok("plugin:window|show", {{"label", "main"}});
  EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
  EXPECT_FALSE(d.window()["visible"]);
  EXPECT_TRUE(d.wait_log(kUnasked, unasked + 2));
  EXPECT_EQ(d.log_count("answers again"), 0u);
  EXPECT_EQ(d.log_count("stopped answering"), 1u);
  EXPECT_EQ(d.ctl().ok("window.page_answers", {{"answers", true}})["page_answers"], true);
  EXPECT_TRUE(d.wait_log(line(kWindow, "INFO", "[window] the page of window main answers again")));
  EXPECT_TRUE(d.events("app:close-requested").empty());
  d.ok("plugin:window|show", {{"label", "main"}});
  d.clear();
  EXPECT_EQ(d.ctl().ok("window.close_request"), (json{{"closed", false}}));
  EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));
  // One that takes it within the bound is asked as ever: the bound passing changes nothing.
  d.ctl().ok("clock.advance", {{"ms", 5000}});
  EXPECT_TRUE(d.window()["visible"]);
  EXPECT_EQ(d.log_count(kUnasked), unasked + 2);
  EXPECT_EQ(d.process().stop(), 0);
}

// A link counts as heard only once a listener of a page ran with it: one sent to a page that
// hangs and then ends waits for the next page, which hears it once; one that a hung page
// takes when it runs again is heard once, and by no later page.
TEST(DrivenDesktop, ALinkReachesAPageOnceItsListenerRan) {
  Driven d;
  ASSERT_TRUE(d.start());
  auto open_link = [&](const std::string& url) {
    Proc second = spawn({WUX_BIN, "--headless", url}, d.process().env());
    EXPECT_EQ(wait_exit(second.pid, 20), 0);
    close(second.out);
    close(second.err);
  };
  ASSERT_TRUE(d.ok("plugin:event|listen", {{"event", "deep-link://new-url"}}).is_number());
  EXPECT_EQ(d.ctl().ok("window.page_answers", {{"answers", false}})["page_runs"], false);
  d.clear();
  open_link("davrel://study/during-the-hang");
  ASSERT_TRUE(d.wait_log("[single-instance] second launch blocked"));
  EXPECT_TRUE(d.events("deep-link://new-url").empty());
  EXPECT_EQ(d.ctl().ok("window.page_end")["page_runs"], true);
  EXPECT_TRUE(d.events("deep-link://new-url").empty());
  ASSERT_TRUE(d.ok("plugin:event|listen", {{"event", "deep-link://new-url"}}).is_number());
  EXPECT_EQ(d.events("deep-link://new-url"), (std::vector<std::string>{R"(main ["davrel://study/during-the-hang"])"}));

  d.ctl().ok("window.page_answers", {{"answers", false}});
  d.clear();
  open_link("davrel://study/taken-late");
  ASSERT_TRUE(d.wait_log("[single-instance] second launch blocked", 2));
  EXPECT_TRUE(d.events("deep-link://new-url").empty());
  d.ctl().ok("window.page_answers", {{"answers", true}});
  EXPECT_EQ(d.events("deep-link://new-url"), (std::vector<std::string>{R"(main ["davrel://study/taken-late"])"}));
  d.ctl().ok("window.page_end");
  ASSERT_TRUE(d.ok("plugin:event|listen", {{"event", "deep-link://new-url"}}).is_number());
  EXPECT_EQ(d.events("deep-link://new-url"), (std::vector<std::string>{R"(main ["davrel://study/taken-late"])"}));
  EXPECT_EQ(d.process().stop(), 0);
}

TEST(DrivenDesktop, RememberedAnswersAreStoredAndQuitEndsWithZero) {
  Driven d;
  ASSERT_TRUE(d.start());
  // Not remembered: nothing stored.
  EXPECT_EQ(d.ok("hide_main_window_to_tray", {{"remember", false}}), nullptr);
  EXPECT_EQ(d.device("close_notice"), std::nullopt);
  EXPECT_EQ(d.ok("hide_main_window_to_tray", {{"remember", true}}), nullptr);
  EXPECT_EQ(d.device("close_notice"), R"({"close_action":"hide-to-tray"})");
  EXPECT_FALSE(d.window()["visible"]);

  // A remembered "quit", also beside a member of another name, ends on the close button.
  for (const char* stored : {R"({"close_action":"quit"})", R"({"close_action":"quit","asked_at":12})"}) {
    SCOPED_TRACE(stored);
    d.set_device("close_notice", stored);
    d.ok("plugin:window|show", {{"label", "main"}});
    d.ctl().call("window.close_request");
    EXPECT_EQ(d.wait_exit(), 0);
    ASSERT_TRUE(d.start());
  }
  EXPECT_EQ(d.ok("quit_from_close_dialog", {{"remember", true}}), nullptr);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.device("close_notice"), R"({"close_action":"quit"})");
}

TEST(DrivenDesktop, AnAnswerThatCannotBeStoredCancelsTheHideAndTheQuit) {
  Driven d;
  ASSERT_TRUE(d.start());
  // The device store cannot be opened any more: a folder stands where its file was.
  const std::string db = d.process().home() + "/.wux-agent/device.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  std::filesystem::create_directory(db);
  for (const char* cmd : {"hide_main_window_to_tray", "quit_from_close_dialog"}) {
    SCOPED_TRACE(cmd);
    auto r = d.call(cmd, {{"remember", true}});
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_FALSE(r["err"].get<std::string>().empty());
    EXPECT_TRUE(d.window()["visible"]);
  }
  // Still running; an unreadable store asks the page on the next close.
  d.clear();
  d.ctl().ok("window.close_request");
  EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));
}

TEST(DrivenDesktop, DuringAnInstallCloseHidesWithOneNoticePerRun) {
  Driven d;
  ASSERT_TRUE(d.start());
  d.set_device("close_notice", R"({"close_action":"quit"})");
  EXPECT_EQ(d.ctl().ok("notify.application"), nullptr);
  EXPECT_EQ(d.ok("set_update_installing", {{"installing", true}}), nullptr);
  ASSERT_TRUE(d.wait_log(line(kTray, "INFO", "[update] installing flag set to true")));
  // Every way of closing hides while the install runs, even with "quit" remembered.
  const std::function<void()> closes[] = {
      [&] { d.ctl().ok("window.close_request"); },
      [&] { d.ctl().ok("menu.click", {{"item", "app-quit"}}); },
      [&] { d.ctl().ok("app.exit", {{"code", 0}}); },
  };
  for (const auto& close : closes) {
    d.ctl().ok("tray.click", {{"tray", "wux-main-tray"}, {"item", "show-main-window"}});
    ASSERT_TRUE(d.window()["visible"]);
    close();
    EXPECT_FALSE(d.window()["visible"]);
  }
  EXPECT_EQ(d.log_count("[update] close intent during install, hiding main window to tray"), 3u);
  // A later install in the same run sends no second notice.
  d.ok("set_update_installing", {{"installing", false}});
  d.ok("set_update_installing", {{"installing", true}});
  d.ctl().ok("tray.click", {{"tray", "wux-main-tray"}, {"item", "show-main-window"}});
  d.ctl().ok("window.close_request");
  EXPECT_FALSE(d.window()["visible"]);
  EXPECT_TRUE(d.events("app:close-requested").empty());

  auto shown = d.ctl().ok("notify.list");
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["title"], "Wux Update in Progress");
  EXPECT_EQ(shown[0]["body"], "Wux is installing an update in the background and will restart when finished.");
  EXPECT_EQ(shown[0]["actions"], json::array());
  // A click on it opens Wux, as the tray says it.
  EXPECT_EQ(shown[0]["click_label"], "Open Wux");
  // Through the system notifier, under the application's identity.
  EXPECT_EQ(d.ctl().ok("notify.application"), "com.davrel.wuxagent");
  ASSERT_TRUE(d.wait_log(line(kTray, "INFO", "[update] background install notification shown")));
  EXPECT_EQ(d.log_count("[update] background install notification shown"), 1u);
  EXPECT_EQ(d.log_count("failed to set macOS notification application"), 0u);

  // The tray's quit warns while an update installs and ends the process all the same.
  d.ctl().call("tray.click", {{"tray", "wux-main-tray"}, {"item", "quit"}});  // the answer may not outlive the process
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(d.log_count(line(kTray, "WARN", "[update] quitting while update install is in progress")), 1u);
}

TEST(DrivenDesktop, TheNoticeIsInTheLanguageOfTheMomentItIsSent) {
  Driven d;
  ASSERT_TRUE(d.start());
  d.ok("set_app_language", {{"language", "de"}, {"persist", false}});
  d.ok("set_update_installing", {{"installing", true}});
  d.ctl().ok("window.close_request");
  auto shown = d.ctl().ok("notify.list");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "Wux-Update läuft");
  EXPECT_EQ(shown[0]["body"], "Wux installiert ein Update im Hintergrund und startet nach Abschluss neu.");
  EXPECT_EQ(shown[0]["click_label"], "Wux öffnen");
}

TEST(DrivenDesktop, AFailedNoticeIsLoggedAndNotRetried) {
  Driven d;
  ASSERT_TRUE(d.start());
  d.ctl().ok("fail.next", {{"what", "notification"}, {"text", "no notification server"}});
  d.ok("set_update_installing", {{"installing", true}});
  for (int i = 0; i < 2; ++i) {
    d.ok("plugin:window|show", {{"label", "main"}});
    d.ctl().ok("window.close_request");
    EXPECT_FALSE(d.window()["visible"]);
  }
  EXPECT_EQ(d.ctl().ok("notify.list"), json::array());
  EXPECT_TRUE(d.wait_log(
      line(kTray, "WARN", "[update] failed to show background install notification: no notification server")));
  EXPECT_EQ(d.log_count("[update] failed to show background install notification"), 1u);
}

TEST(DrivenDesktop, TheExitGateLetsOnlyAllowedExitsAndTheRestartCodePass) {
  Driven d;
  ASSERT_TRUE(d.start());
  // Held back: each becomes a close intent that asks the page.
  const json held[] = {json::object(), {{"code", nullptr}}, {{"code", 0}}, {{"code", 1}}, {{"code", -1}}};
  for (const auto& req : held) {
    SCOPED_TRACE(req.dump());
    d.clear();
    d.ctl().ok("app.exit", req);
    EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));
  }
  // The page's own exit request is held back the same way.
  d.clear();
  EXPECT_EQ(d.ok("plugin:process|exit", {{"code", 0}}), nullptr);
  ASSERT_TRUE(d.wait_event("app:close-requested"));
  EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));

  // The restart code passes without the flag: the executable starts again in the same
  // process, with a setup hook of its own.
  const pid_t pid = d.process().pid();
  d.ctl().call("app.exit", {{"code", 2147483647}});
  ASSERT_TRUE(d.wait_log("app started, version", 2));
  ASSERT_TRUE(d.start_again_in_place());
  EXPECT_EQ(d.process().pid(), pid);
  EXPECT_EQ(d.ok("greet", {{"name", "again"}}), "Hello, again! You've been greeted from C++!");
  // A quit path ends the restarted process with 0.
  EXPECT_EQ(d.ok("pet_quit", json::object(), "pet"), nullptr);
  EXPECT_EQ(d.wait_exit(), 0);
}

// ---- the main window's visibility ----

TEST(DrivenDesktop, VisibilityIsReportedOncePerChange) {
  Driven d;
  ASSERT_TRUE(d.start());
  // The window shown at start is focused, and that focus made the first report, which
  // always comes; the same state again is not reported.
  EXPECT_TRUE(d.window()["focused"]);
  d.clear();
  d.ctl().ok("window.resize", {{"width", 900}, {"height", 1200}});
  d.ctl().ok("window.resize", {{"width", 1000}, {"height", 1200}});
  d.ctl().ok("window.focus", {{"focused", false}});
  EXPECT_EQ(d.events("app:main-window-visibility"), (std::vector<std::string>{}));
  // Minimised counts as not visible.
  d.ctl().ok("window.minimize");
  d.ctl().ok("window.focus", {{"focused", false}});
  d.ctl().ok("window.resize", {{"width", 1000}, {"height", 1100}});
  d.ctl().ok("window.minimize", {{"minimized", false}});
  d.ctl().ok("window.focus");
  d.ctl().ok("window.focus");
  // Hidden to the tray: reported by the hide itself, not again by later events.
  d.ok("hide_main_window_to_tray", {{"remember", false}});
  d.ctl().ok("window.focus", {{"focused", false}});
  d.ctl().ok("window.resize", {{"width", 1000}, {"height", 1200}});
  d.ctl().ok("tray.click", {{"tray", "wux-main-tray"}, {"item", "show-main-window"}});
  d.ctl().ok("window.focus");
  EXPECT_EQ(d.events("app:main-window-visibility"),
            (std::vector<std::string>{"main false", "main true", "main false", "main true"}));
}

// As on the desktop, the window manager focuses a window that is shown or raised, and that
// focus event is what tells the page the window is back.
TEST(DrivenDesktop, ARestoreOrAnActivationFocusesTheMainWindowAndTellsThePage) {
  Driven d;
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(d.window()["focused"]);  // shown at start
  struct Case {
    const char* name;
    std::function<void()> away, back;
  } cases[] = {
      {"the tray's open item", [&] { d.ok("hide_main_window_to_tray", {{"remember", false}}); },
       [&] { d.ctl().ok("tray.click", {{"tray", "wux-main-tray"}, {"item", "show-main-window"}}); }},
      {"the page's activation", [&] { d.ok("hide_main_window_to_tray", {{"remember", false}}); },
       [&] { d.ok("activate_main_window"); }},
      {"a reopen of a minimised window",
       [&] {
         d.ctl().ok("window.minimize");
         d.ctl().ok("window.focus", {{"focused", false}});
       },
       [&] { d.ctl().ok("app.reopen"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.clear();
    c.away();
    EXPECT_EQ(d.events("app:main-window-visibility"), (std::vector<std::string>{"main false"}));
    EXPECT_FALSE(d.window()["focused"]);
    c.back();
    EXPECT_EQ(d.events("app:main-window-visibility"), (std::vector<std::string>{"main false", "main true"}));
    auto main = d.window();
    EXPECT_TRUE(main["visible"]);
    EXPECT_FALSE(main["minimized"]);
    EXPECT_TRUE(main["focused"]);
  }
}

TEST(DrivenDesktop, TheCompanionIsMadeFixedInSizeAndNotFocusedWhenItAppears) {
  Driven d;
  ASSERT_TRUE(d.start());
  d.ok("hide_main_window_to_tray", {{"remember", false}});
  ASSERT_TRUE(d.wait_window("pet", true));
  EXPECT_EQ(d.ok("plugin:window|is_resizable", json::object(), "pet"), false);
  EXPECT_EQ(d.ok("plugin:window|is_maximizable", json::object(), "pet"), false);
  EXPECT_EQ(d.ok("plugin:window|is_resizable", json::object(), "main"), true);
  EXPECT_EQ(d.ok("pet_window_ready", json::object(), "pet"), true);
  EXPECT_TRUE(d.window("pet")["visible"]);
  EXPECT_FALSE(d.window("pet")["focused"]);
}

TEST(DrivenDesktop, ReopenShowsAVisibleMainWindowAndRestoresAHiddenOne) {
  Driven d;
  ASSERT_TRUE(d.start());
  struct Case {
    const char* name;
    std::function<void()> before;
    bool visible;
  } cases[] = {
      {"shown", [] {}, true},
      {"minimised, still visible", [&] { d.ctl().ok("window.minimize"); }, true},
      {"in the tray", [&] { d.ok("hide_main_window_to_tray", {{"remember", false}}); }, false},
      {"hidden by its page", [&] { d.ok("plugin:window|hide", {{"label", "main"}}); }, false},
  };
  std::size_t said[2] = {0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.ok("plugin:window|show", {{"label", "main"}});
    c.before();
    d.clear();
    d.ctl().ok("app.reopen");
    const std::string text = fmt::format("[dock] reopen, main window visible: {}", c.visible);
    EXPECT_TRUE(d.wait_log(line(kTray, "INFO", text), ++said[c.visible]));
    EXPECT_EQ(d.events("app:main-window-restored"),
              c.visible ? std::vector<std::string>{} : std::vector<std::string>{"main null"});
    auto main = d.window();
    EXPECT_TRUE(main["visible"]);
    EXPECT_FALSE(main["minimized"]);
    EXPECT_TRUE(main["focused"]);
  }
}

// ---- the companion window ----

TEST(DrivenDesktop, TheCompanionTakesOverWhileTheMainWindowIsInTheTrayAndHandsBack) {
  Driven d;
  ASSERT_TRUE(d.start());
  const std::set<std::string> kinds{"pet:visibility", "pet:link", "pet:takeover", "pet:closed",
                                    "app:main-window-restored"};
  const auto link = [](int seq, bool ready, bool visible, int generation) {
    return fmt::format(R"(pet:link main {{"seq":{},"ready":{},"visible":{},"generation":{}}})", seq, ready, visible,
                       generation);
  };
  using Seq = std::vector<std::string>;
  EXPECT_EQ(d.ok("pet_status"), (json{{"seq", 0}, {"ready", false}, {"visible", false}, {"generation", 0}}));

  // Into the tray: the companion is made hidden, 24 points inside the work area's corner.
  d.clear();
  d.ok("hide_main_window_to_tray", {{"remember", false}});
  ASSERT_TRUE(d.wait_window("pet", true));
  ASSERT_TRUE(d.wait_log(line(kPet, "INFO", "[pet] desktop companion window created hidden at (936, 536)")));
  auto pet = d.window("pet");
  EXPECT_FALSE(pet["visible"]);
  EXPECT_EQ(pet["x"], 1872);
  EXPECT_EQ(pet["y"], 1072);
  EXPECT_EQ(pet["width"], 640);
  EXPECT_EQ(pet["height"], 480);
  EXPECT_EQ(pet["title"], "Wux");
  EXPECT_FALSE(pet["focused"]);
  EXPECT_EQ(d.sequence(kinds), Seq{});

  // Its page's ready call shows it and tells every window.
  EXPECT_EQ(d.ok("pet_window_ready", json::object(), "pet"), true);
  EXPECT_TRUE(d.window("pet")["visible"]);
  EXPECT_FALSE(d.window()["visible"]);
  EXPECT_EQ(d.sequence(kinds), (Seq{"pet:visibility main true", "pet:visibility pet true", link(1, true, true, 1)}));
  EXPECT_TRUE(d.wait_log(line(kPet, "INFO", "[pet] desktop companion window ready")));

  // Back from the tray through the companion: hidden, not closed; the main window takes over.
  d.clear();
  EXPECT_EQ(d.ok("pet_open_main_window", json::object(), "pet"), nullptr);
  EXPECT_EQ(d.sequence(kinds), (Seq{"pet:visibility main false", "pet:visibility pet false", link(2, true, false, 1),
                                    "pet:takeover main false", "app:main-window-restored main null"}));
  EXPECT_FALSE(d.window("pet")["visible"]);
  EXPECT_TRUE(d.window()["visible"]);

  // Into the tray again: the ready companion is shown at once.
  d.clear();
  d.ok("hide_main_window_to_tray", {{"remember", false}});
  EXPECT_EQ(d.sequence(kinds), (Seq{"pet:visibility main true", "pet:visibility pet true", link(3, true, true, 1)}));

  // Detached: the companion has taken over (it shows again, being ready and asked for).
  d.clear();
  EXPECT_EQ(d.ok("pet_detach"), nullptr);
  EXPECT_EQ(d.sequence(kinds), (Seq{"pet:visibility main true", "pet:visibility pet true", link(4, true, true, 1),
                                    "pet:takeover main true"}));

  // Closed by its page: the takeover goes back first, then the destruction is reported.
  d.clear();
  EXPECT_EQ(d.ok("pet_close", json::object(), "pet"), nullptr);
  ASSERT_TRUE(d.wait_window("pet", false));
  EXPECT_EQ(d.sequence(kinds), (Seq{"pet:takeover main false", link(5, false, false, 1), "pet:closed main null"}));
  EXPECT_TRUE(d.wait_log(line(kPet, "INFO", "[pet] desktop companion window closed")));
  EXPECT_EQ(d.ok("pet_status"), (json{{"seq", 5}, {"ready", false}, {"visible", false}, {"generation", 1}}));

  // Made ahead by the main page: stays hidden at its ready call, which still counts.
  d.clear();
  EXPECT_EQ(d.ok("pet_prepare"), nullptr);
  ASSERT_TRUE(d.wait_window("pet", true));
  EXPECT_EQ(d.ok("pet_window_ready", json::object(), "pet"), false);
  EXPECT_FALSE(d.window("pet")["visible"]);
  EXPECT_EQ(d.sequence(kinds), (Seq{link(6, true, false, 2)}));
  // Each ready call advances the generation; with a show asked for it shows each time.
  d.clear();
  EXPECT_EQ(d.ok("pet_detach"), nullptr);
  EXPECT_EQ(d.ok("pet_window_ready", json::object(), "pet"), true);
  EXPECT_EQ(d.ok("pet_window_ready", json::object(), "pet"), true);
  EXPECT_EQ(d.sequence(kinds),
            (Seq{"pet:visibility main true", "pet:visibility pet true", link(7, true, true, 2), "pet:takeover main true",
                 "pet:visibility main true", "pet:visibility pet true", link(8, true, true, 3),
                 "pet:visibility main true", "pet:visibility pet true", link(9, true, true, 4)}));
}

TEST(DrivenDesktop, CompanionFailuresAreLoggedAndLeaveTheLastLinkState) {
  Driven d;
  ASSERT_TRUE(d.start());
  const std::set<std::string> kinds{"pet:visibility", "pet:link", "pet:takeover"};
  using Seq = std::vector<std::string>;
  // A failed creation is only logged; the next open makes the window.
  d.ctl().ok("fail.next", {{"what", "create_window"}, {"text", "no display"}});
  d.ok("pet_detach");
  EXPECT_TRUE(d.wait_log(line(kPet, "WARN", "[pet] failed to create desktop companion window: no display")));
  EXPECT_FALSE(d.has_window("pet"));
  d.ok("pet_detach");
  ASSERT_TRUE(d.wait_window("pet", true));

  // The ready call whose show fails answers the error and publishes nothing...
  d.clear();
  d.ctl().ok("fail.next", {{"what", "show"}, {"text", "cannot map"}});
  EXPECT_EQ(d.call("pet_window_ready", json::object(), "pet")["err"], "cannot map");
  EXPECT_TRUE(d.wait_log(line(kPet, "WARN", "[pet] failed to show desktop companion window: cannot map")));
  EXPECT_EQ(d.sequence(kinds), Seq{});
  EXPECT_EQ(d.ok("pet_status"), (json{{"seq", 0}, {"ready", false}, {"visible", false}, {"generation", 0}}));
  // ...but the page counts as ready: the next open shows the window.
  d.ok("hide_main_window_to_tray", {{"remember", false}});
  EXPECT_TRUE(d.window("pet")["visible"]);
  EXPECT_EQ(d.sequence(kinds),
            (Seq{"pet:visibility main true", "pet:visibility pet true",
                 R"(pet:link main {"seq":1,"ready":true,"visible":true,"generation":0})"}));

  // A failed link event is logged; the state moves on all the same.
  d.clear();
  d.ctl().ok("fail.next", {{"what", "emit"}, {"text", "page gone"}});
  EXPECT_EQ(d.ok("pet_window_ready", json::object(), "pet"), true);
  // The visibility event took the failure here; the link went out.
  EXPECT_TRUE(d.wait_log(line(kPet, "WARN", "[pet] failed to notify companion of visibility: page gone")));
  EXPECT_EQ(d.sequence(kinds), (Seq{R"(pet:link main {"seq":2,"ready":true,"visible":true,"generation":1})"}));

  // Back to the main window with a hide that fails: the takeover goes back, the link stays.
  d.clear();
  d.ctl().ok("fail.next", {{"what", "hide"}, {"text", "cannot unmap"}});
  d.ctl().ok("tray.click", {{"tray", "wux-main-tray"}, {"item", "show-main-window"}});
  EXPECT_TRUE(d.wait_log(
      line(kPet, "WARN", "[pet] failed to hide companion, keeping last confirmed link state: cannot unmap")));
  EXPECT_EQ(d.sequence(kinds), (Seq{"pet:takeover main false"}));
  EXPECT_TRUE(d.window("pet")["visible"]);
  EXPECT_TRUE(d.window()["visible"]);
  EXPECT_EQ(d.ok("pet_status"), (json{{"seq", 2}, {"ready", true}, {"visible", true}, {"generation", 1}}));
}

TEST(DrivenDesktop, TheSettingSwitchesTheCompanionOffOnlyForZero) {
  Driven d;
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.ok("set_app_setting", {{"key", "desktop_pet_enabled"}, {"value", "0"}}), nullptr);
  d.ok("hide_main_window_to_tray", {{"remember", false}});
  EXPECT_TRUE(d.wait_log(line(kPet, "INFO", "[pet] desktop companion disabled, not opening")));
  EXPECT_EQ(d.ok("pet_prepare"), nullptr);
  d.sync();
  EXPECT_FALSE(d.has_window("pet"));
  // The main page may still detach it.
  EXPECT_EQ(d.ok("pet_detach"), nullptr);
  ASSERT_TRUE(d.wait_window("pet", true));
  // Switching it off closes it.
  EXPECT_EQ(d.ok("set_app_setting", {{"key", "desktop_pet_enabled"}, {"value", "0"}}), nullptr);
  ASSERT_TRUE(d.wait_window("pet", false));
  // Any other value is on: the window is made ahead, hidden.
  for (const char* on : {"1", "00", "false", " 0", ""}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(d.ok("set_app_setting", {{"key", "desktop_pet_enabled"}, {"value", on}}), nullptr);
    ASSERT_TRUE(d.wait_window("pet", true));
    EXPECT_FALSE(d.window("pet")["visible"]);
    d.ok("pet_close", json::object(), "pet");
    ASSERT_TRUE(d.wait_window("pet", false));
  }
}

TEST(DrivenDesktop, CompanionMovesAreSavedAtMostEvery500Milliseconds) {
  Driven d;
  ASSERT_TRUE(d.start());
  d.ok("pet_prepare");
  ASSERT_TRUE(d.wait_window("pet", true));
  // Physical pixels at scale 2; the saved place is in points.
  const auto move = [&](int x) { d.ctl().ok("window.move", {{"window", "pet"}, {"x", x}, {"y", 100}}); };
  const auto saved = [&](double x) { return fmt::format(R"({{"x":{:.1f},"y":50.0}})", x); };
  const auto advance = [&](int ms) { d.ctl().ok("clock.advance", {{"ms", ms}}); };

  // The first move of a run is saved at once; the next ones wait out the 500 ms.
  move(200);
  EXPECT_EQ(d.device("pet_position"), saved(100));
  for (int x : {300, 400, 500}) {
    advance(100);
    move(x);
  }
  advance(199);
  move(520);
  EXPECT_EQ(d.device("pet_position"), saved(100));
  advance(1);
  move(600);
  EXPECT_EQ(d.device("pet_position"), saved(300));

  // A wall clock set back: moves wait until it has passed the last save by 500 ms...
  const std::int64_t now = d.ctl().ok("clock.get")["unix_ms"];
  d.ctl().ok("clock.set_wall", {{"unix_ms", now - 60'000}});
  move(700);
  advance(1000);
  move(720);
  EXPECT_EQ(d.device("pet_position"), saved(300));
  // ...while hiding the companion saves what waits.
  d.ok("pet_detach");
  d.ok("pet_window_ready", json::object(), "pet");
  d.ok("plugin:window|hide", {{"label", "main"}});
  d.ctl().ok("tray.click", {{"tray", "wux-main-tray"}, {"item", "show-main-window"}});
  EXPECT_FALSE(d.window("pet")["visible"]);
  EXPECT_EQ(d.device("pet_position"), saved(360));
  // Counted from that save, on the clock as it now reads.
  advance(499);
  move(800);
  EXPECT_EQ(d.device("pet_position"), saved(360));
  advance(1);
  move(820);
  EXPECT_EQ(d.device("pet_position"), saved(410));
  // A move still waiting is saved when the companion is destroyed.
  advance(100);
  move(900);
  d.ctl().ok("window.destroy", {{"window", "pet"}});
  EXPECT_EQ(d.device("pet_position"), saved(450));
  EXPECT_EQ(d.events("pet:closed"), (std::vector<std::string>{"main null"}));
}

TEST(DrivenDesktop, TheCompanionIsPlacedAtItsSavedPlaceOnlyWhenItsCentreIsOnADisplay) {
  Driven d;
  ASSERT_TRUE(d.start());
  const json standard = d.ctl().ok("monitors.get");
  // Beside the standard one, a display on the left at scale 1.
  json two = standard;
  two[0]["primary"] = true;
  two.push_back({{"name", "left"}, {"x", -1920}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1.0}});
  // A display whose work area spans (0, 25) to (1440, 875) in points.
  const json laptop = json::array({{{"name", "laptop"},
                                    {"x", 0},
                                    {"y", 0},
                                    {"width", 2880},
                                    {"height", 1800},
                                    {"scale", 2.0},
                                    {"work_area", {{"x", 0}, {"y", 50}, {"width", 2880}, {"height", 1700}}}}});
  const char* corner = "(936, 536)";
  struct Case {
    const char* name;
    json monitors;
    std::optional<std::string> stored;
    const char* at;
  } cases[] = {
      {"nothing saved", standard, std::nullopt, corner},
      {"centre on the right and bottom edges", standard, R"({"x":1120,"y":680})", "(1120, 680)"},
      {"centre on the left and top edges", standard, R"({"x":-160,"y":-95})", "(-160, -95)"},
      {"centre just beyond the right edge", standard, R"({"x":1120.5,"y":680})", corner},
      {"centre just beyond the bottom edge", standard, R"({"x":1120,"y":680.25})", corner},
      {"centre above the work area", standard, R"({"x":500,"y":-96})", corner},
      {"on the second display", two, R"({"x":-1000,"y":300})", "(-1000, 300)"},
      {"a further key", standard, R"({"x":100,"y":200,"z":1})", "(100, 200)"},
      {"x twice", standard, R"({"x":100,"x":100,"y":200})", corner},
      {"no y", standard, R"({"x":100})", corner},
      {"x as text", standard, R"({"x":"100","y":200})", corner},
      {"not JSON", standard, "100,200", corner},
      {"a display with a menu bar", laptop, std::nullopt, "(1096, 611)"},
      {"no display", json::array(), std::nullopt, "(24, 24)"},
      {"no display and a saved place", json::array(), R"({"x":100,"y":200})", "(24, 24)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.ctl().ok("monitors.set", {{"monitors", c.monitors}});
    d.set_device("pet_position", c.stored);
    const std::string text = line(kPet, "INFO", std::string("[pet] desktop companion window created hidden at ") + c.at);
    const std::size_t before = d.log_count(text);
    EXPECT_EQ(d.ok("pet_prepare"), nullptr);
    ASSERT_TRUE(d.wait_window("pet", true));
    EXPECT_TRUE(d.wait_log(text, before + 1));
    d.ok("pet_close", json::object(), "pet");
    ASSERT_TRUE(d.wait_window("pet", false));
    // Placing reads the saved place and leaves it as it was.
    EXPECT_EQ(d.device("pet_position"), c.stored);
  }
}

// ---- the tray and the application menu ----

// A menu as lines: "kind id text [accelerator]", submenus' items indented.
std::vector<std::string> menu_lines(const json& items, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& it : items) {
    std::string l = indent + it["kind"].get<std::string>() + " " + it["id"].get<std::string>() + " " +
                    it["text"].get<std::string>();
    if (it.contains("accelerator")) l += " [" + it["accelerator"].get<std::string>() + "]";
    if (!it.value("enabled", true)) l += " (disabled)";
    out.push_back(l);
    if (it.contains("items"))
      for (auto& sub : menu_lines(it["items"], indent + "  ")) out.push_back(sub);
  }
  return out;
}

std::vector<std::string> app_menu(const std::string& quit) {
  return {"submenu  Wux",
          "  predefined  About Wux",
          "  separator  ",
          "  text app-quit " + quit + " [Cmd+Q]",
          "submenu  Edit",
          "  predefined  ",
          "  predefined  ",
          "  separator  ",
          "  predefined  ",
          "  predefined  ",
          "  predefined  ",
          "  predefined  ",
          "submenu  Help",
          "  text help-website Davrel",
          "  text help-terms Terms of Service",
          "  text help-privacy Privacy Policy"};
}

TEST(DrivenDesktop, TrayAndMenuFollowTheLanguageAndTheirItemsAct) {
  Driven d;
  ASSERT_TRUE(d.start());
  const auto tray = [&] {
    auto trays = d.ctl().ok("tray.list");
    EXPECT_EQ(trays.size(), 1u) << trays.dump();
    return trays.empty() ? json() : trays[0];
  };
  auto t = tray();
  EXPECT_EQ(t["id"], "wux-main-tray");
  EXPECT_EQ(t["tooltip"], "Wux");
  EXPECT_EQ(t["title"], nullptr);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(menu_lines(t["items"]), (Lines{"text show-main-window Open Wux", "separator  ", "text quit Quit"}));
  EXPECT_EQ(menu_lines(d.ctl().ok("menu.tree")), app_menu("Quit Wux"));

  EXPECT_EQ(d.ok("set_app_language", {{"language", "de"}, {"persist", true}}), nullptr);
  EXPECT_EQ(menu_lines(tray()["items"]), (Lines{"text show-main-window Wux öffnen", "separator  ", "text quit Beenden"}));
  EXPECT_EQ(menu_lines(d.ctl().ok("menu.tree")), app_menu("Wux beenden"));

  // The help items open the service's pages; the quit item asks the page.
  for (const char* item : {"help-website", "help-terms", "help-privacy"}) d.ctl().ok("menu.click", {{"item", item}});
  EXPECT_EQ(d.ctl().ok("opener.calls"), (json::array({{{"program", "xdg-open"}, {"args", {run::kWebsiteUrl}}},
                                                      {{"program", "xdg-open"}, {"args", {run::kTermsUrl}}},
                                                      {{"program", "xdg-open"}, {"args", {run::kPrivacyUrl}}}})));
  d.clear();
  d.ctl().ok("menu.click", {{"item", "app-quit"}});
  EXPECT_EQ(d.events("app:close-requested"), (std::vector<std::string>{"main null"}));
  // The tray's open item tells the page of the restore even with the window shown.
  d.clear();
  d.ctl().ok("tray.click", {{"tray", "wux-main-tray"}, {"item", "show-main-window"}});
  EXPECT_EQ(d.events("app:main-window-restored"), (std::vector<std::string>{"main null"}));

  // The stored language builds both in German at the next start.
  ASSERT_TRUE(d.start());
  EXPECT_EQ(menu_lines(tray()["items"]), (Lines{"text show-main-window Wux öffnen", "separator  ", "text quit Beenden"}));
  EXPECT_EQ(menu_lines(d.ctl().ok("menu.tree")), app_menu("Wux beenden"));
  EXPECT_TRUE(d.wait_log("[language] initialized: de"));
  d.ctl().call("tray.click", {{"tray", "wux-main-tray"}, {"item", "quit"}});  // the answer may not outlive the process
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST(DrivenDesktop, AHelpPageTheOpenerFailsToOpenIsLogged) {
  Driven d;
  ASSERT_TRUE(d.start());
  const auto failed = [](const char* url, int status) {
    return line(kTray, "WARN", fmt::format("[menu] failed to open url {}: xdg-open exited with status {}", url, status));
  };
  // The opener starts, then ends with "no browser": told after the click has been handled.
  d.ctl().ok("opener.exit", {{"code", 3}});
  EXPECT_EQ(d.ctl().ok("menu.click", {{"item", "help-terms"}}), nullptr);
  EXPECT_TRUE(d.wait_log(failed(run::kTermsUrl, 3)));
  // A successful end says nothing; each failure is told once, with its own page and status.
  d.ctl().ok("opener.exit", {{"code", 0}});
  d.ctl().ok("menu.click", {{"item", "help-privacy"}});
  d.ctl().ok("opener.exit", {{"code", 4}});
  d.ctl().ok("menu.click", {{"item", "help-website"}});
  EXPECT_TRUE(d.wait_log(failed(run::kWebsiteUrl, 4)));
  EXPECT_EQ(d.log_count("[menu] failed to open url"), 2u);
  EXPECT_EQ(d.ctl().ok("opener.calls").size(), 3u);
  EXPECT_FALSE(d.ctl().call("opener.exit", {{"code", 256}}).contains("ok"));
  EXPECT_EQ(d.ok("greet", {{"name", "x"}}), "Hello, x! You've been greeted from C++!");
}

// ---- the main window's size ----

TEST(DrivenDesktop, TheMainWindowSizeIsStoredOnlyBeyondTheThresholds) {
  Driven d;
  ASSERT_TRUE(d.start());
  struct Case {
    double scale;
    unsigned width, height;  // physical
    std::optional<std::string> stored;
  } cases[] = {
      {1, 382, 552, std::nullopt},
      {1, 400, 600, std::nullopt},
      {1, 401, 300, R"({"width":401.0,"height":300.0})"},
      {1, 300, 601, R"({"width":300.0,"height":601.0})"},
      {2, 801, 1, R"({"width":401.0,"height":1.0})"},  // 400.5 rounds up
      {2, 799, 1201, R"({"width":400.0,"height":601.0})"},
      {2, 800, 1200, std::nullopt},
      {2, 764, 1104, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.scale);
    EXPECT_EQ(d.ok("clear_window_state"), nullptr);
    d.ctl().ok("window.scale", {{"scale", c.scale}});
    d.ctl().ok("window.resize", {{"width", c.width}, {"height", c.height}});
    EXPECT_EQ(d.ok("has_window_state"), c.stored.has_value());
    EXPECT_EQ(d.device("window_state"), c.stored);
  }
  // Whatever is stored there counts for the question, even a text that is not JSON.
  d.set_device("window_state", "not json");
  EXPECT_EQ(d.ok("has_window_state"), true);
  EXPECT_EQ(d.ok("clear_window_state"), nullptr);
  EXPECT_EQ(d.ok("has_window_state"), false);
}

TEST(DrivenDesktop, SetupRestoresTheSizeAndCentresOnTheScale2Monitor) {
  Driven d;
  ASSERT_TRUE(d.start());
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    unsigned width, height;  // physical; 0: not looked at
    int x, y;
  } cases[] = {
      {"nothing stored", std::nullopt, 764, 1104, 898, 248},
      {"an object", R"({"width":1000,"height":700})", 2000, 1400, 280, 100},
      {"an array", "[1000,700]", 2000, 1400, 280, 100},
      {"a further key", R"({"width":1000,"height":700,"maximized":true})", 2000, 1400, 280, 100},
      {"no height", R"({"width":1000})", 764, 1104, 898, 248},
      {"width twice", R"({"width":1000,"width":1000,"height":700})", 764, 1104, 898, 248},
      {"three numbers", "[1000,700,1]", 764, 1104, 898, 248},
      {"a text after the value", R"({"width":1000,"height":700} x)", 764, 1104, 898, 248},
      {"a width as text", R"({"width":"1000","height":700})", 764, 1104, 898, 248},
      // A side that is no positive number: a damaged record, as unusable as a missing one.
      {"a negative width", R"({"width":-5,"height":700})", 764, 1104, 898, 248},
      {"a zero height", R"({"width":1000,"height":0})", 764, 1104, 898, 248},
      // Bounded to the work area (2560 x 1550 below the panel), each side on its own.
      {"a huge size", R"({"width":1e9,"height":1e9})", 2560, 1550, 0, 25},
      {"too wide", R"({"width":5000,"height":300})", 2560, 600, 0, 500},
      {"too tall", "[300,3000]", 600, 1550, 980, 25},
      {"exactly the work area", "[1280,775]", 2560, 1550, 0, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.set_device("window_state", c.stored);
    ASSERT_TRUE(d.start());
    auto main = d.window();
    if (c.width) {
      EXPECT_EQ(main["width"], c.width);
      EXPECT_EQ(main["height"], c.height);
    }
    EXPECT_EQ(main["x"], c.x);
    EXPECT_EQ(main["y"], c.y);
    EXPECT_TRUE(main["visible"]);
  }
}

TEST(DrivenDesktop, AnAutostartLaunchStaysHiddenWithTrayAndMenu) {
  Driven d({"--autostart"});
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(d.wait_log("[wux_agent_desktop_lib][INFO] launched via autostart, staying hidden in tray"));
  EXPECT_FALSE(d.window()["visible"]);
  EXPECT_FALSE(d.window()["focused"]);
  EXPECT_EQ(d.ctl().ok("tray.list").size(), 1u);
  EXPECT_EQ(d.ctl().ok("menu.tree").size(), 3u);
  // The companion comes up in its place.
  ASSERT_TRUE(d.wait_window("pet", true));
  EXPECT_EQ(d.ok("pet_window_ready", json::object(), "pet"), true);
  EXPECT_TRUE(d.window("pet")["visible"]);
  EXPECT_FALSE(d.window()["visible"]);

  // With the companion switched off nothing at all is visible; tray and menu are there.
  d.ok("set_app_setting", {{"key", "desktop_pet_enabled"}, {"value", "0"}});
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(d.wait_log(line(kPet, "INFO", "[pet] desktop companion disabled, not opening")));
  for (auto& w : d.ctl().ok("window.list")) EXPECT_FALSE(w["visible"]) << w.dump();
  EXPECT_FALSE(d.has_window("pet"));
  EXPECT_EQ(d.ctl().ok("tray.list").size(), 1u);
  EXPECT_EQ(d.ctl().ok("menu.tree").size(), 3u);

  // Only the whole word counts, anywhere in the list, also twice.
  const std::vector<std::string> fixed(d.process().args().begin(), d.process().args().begin() + 3);
  struct Case {
    std::vector<std::string> args;
    bool autostart;
  } cases[] = {
      {{"--AUTOSTART"}, false},
      {{"--autostart=1"}, false},
      {{"-autostart"}, false},
      {{"--autostart", "--later", "--autostart"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    d.process().args() = fixed;
    d.process().args().insert(d.process().args().end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.window()["visible"], !c.autostart);
  }
}

TEST(DrivenDesktop, TheLaunchAtLoginEntryIsRegisteredAgainOnlyWhenEnabled) {
  Driven d;
  ASSERT_TRUE(d.start());
  const std::string entry = d.process().home() + "/.config/autostart/com.davrel.wuxagent.desktop";
  const auto exec_line = [&] {
    const std::string text = read_file(entry);
    const auto at = text.find("\nExec=");
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  // Not enabled: a start writes nothing.
  ASSERT_TRUE(d.start());
  struct stat st {};
  EXPECT_NE(::stat(entry.c_str(), &st), 0);
  // Enabled: each start registers it anew, with the argument that marks a launch at login.
  EXPECT_EQ(d.ok("plugin:autostart|enable"), nullptr);
  const std::string written = exec_line();
  EXPECT_EQ(written, "Exec=" + std::filesystem::canonical(WUX_BIN).string() + " --autostart");
  write_file(entry, "[Desktop Entry]\nType=Application\nName=Wux\nExec=/opt/old/wux --autostart\n");
  ASSERT_TRUE(d.start());
  EXPECT_EQ(exec_line(), written);
  EXPECT_EQ(d.log_count("failed to refresh autostart entry"), 0u);
}

// ---- activation from any thread ----

TEST(DrivenDesktop, ASecondLaunchBringsTheMainWindowForwardAndClosesTheCompanion) {
  Driven d;
  ASSERT_TRUE(d.start());
  d.ok("hide_main_window_to_tray", {{"remember", false}});
  ASSERT_TRUE(d.wait_window("pet", true));
  d.ok("pet_window_ready", json::object(), "pet");
  d.clear();

  // The second launch hands its arguments over and ends; the first answers on a worker
  // thread of its runtime, which has the main thread do the activation.
  Proc second = spawn({WUX_BIN, "--headless", "--autostart"}, d.process().env());
  EXPECT_EQ(wait_exit(second.pid, 20), 0);
  close(second.out);
  close(second.err);
  const std::string blocked = std::string("[wux_agent_desktop_lib][INFO] [single-instance] second launch blocked, argv: [\"") +
                              WUX_BIN + "\", \"--headless\", \"--autostart\"]";
  ASSERT_TRUE(d.wait_log(blocked));
  ASSERT_TRUE(d.wait_log("[window-activation] main window activation completed"));
  ASSERT_TRUE(d.wait_window("pet", false));
  const std::string log = d.log();
  std::size_t at = log.find(blocked);
  for (const std::string& next : {
           line(kNotification, "INFO", "[window-activation] scheduling main window activation on main thread"),
           line(kNotification, "INFO", "[window-activation] running on main thread: main_window_found=true"),
           line(kPet, "INFO", "[pet] desktop companion window closed"),
           line(kNotification, "INFO", "[XNotificationKit] activate main window via Cocoa"),
           line(kNotification, "INFO", "[window-activation] main-thread activation task completed"),
           line(kNotification, "INFO", "[window-activation] main window activation completed"),
       }) {
    SCOPED_TRACE(next);
    ASSERT_NE(at, std::string::npos);
    at = log.find(next, at);
    EXPECT_NE(at, std::string::npos);
  }
  auto main = d.window();
  EXPECT_TRUE(main["visible"]);
  EXPECT_TRUE(main["focused"]);
  // Closed, not hidden: the destruction is reported; no restore notice.
  EXPECT_EQ(d.sequence({"pet:link", "pet:closed", "pet:visibility", "app:main-window-restored"}),
            (std::vector<std::string>{R"(pet:link main {"seq":2,"ready":false,"visible":false,"generation":1})",
                                      "pet:closed main null"}));
  // The page's command does the same on the main thread.
  EXPECT_EQ(d.ok("activate_main_window"), nullptr);
  EXPECT_TRUE(d.wait_log("[window-activation] main window activation completed", 2));
  EXPECT_EQ(d.log_count("[single-instance] failed to activate main window"), 0u);
}

}  // namespace
}  // namespace wux::test
