// The desktop integration through the real executable's page socket: the close question,
// the remembered answer, the quit paths and their exit status, and the companion hand-over.
#include <gtest/gtest.h>

#include "context/app_context.h"
#include "desktop/event_page.h"

namespace wux::test {
namespace {

TEST(DesktopBlackBox, CloseAsksThenTheRememberedAnswerHidesToTheTray) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EventPage page(w);
  EXPECT_EQ(page.call("plugin:window|close", {{"label", "main"}})["ok"], nullptr);
  ASSERT_TRUE(page.wait_event("app:close-requested"));
  EXPECT_EQ(page.named("app:close-requested"), (std::vector<std::string>{"main null"}));
  EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "main"}})["ok"], true);

  EXPECT_EQ(page.call("hide_main_window_to_tray", {{"remember", true}})["ok"], nullptr);
  EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "main"}})["ok"], false);
  // The companion takes over: created hidden, shown at its page's ready call.
  // The page of `pet` speaks once its window exists (it is created on the blocking pool).
  bool exists = false;
  for (int i = 0; i < 500 && !exists; ++i) {
    exists = page.call("plugin:window|is_visible", {{"label", "pet"}}).contains("ok");
    if (!exists) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exists);
  EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "pet"}})["ok"], false);
  EXPECT_EQ(page.call("pet_window_ready", json::object(), "pet")["ok"], true);
  ASSERT_TRUE(page.wait_event("pet:link"));
  EXPECT_EQ(page.named("pet:visibility"), (std::vector<std::string>{"main true", "pet true"}));
  auto status = page.call("pet_status");
  EXPECT_EQ(status["ok"].dump(), R"({"generation":1,"ready":true,"seq":1,"visible":true})");

  page.clear();
  EXPECT_EQ(page.call("pet_open_main_window", json::object(), "pet")["ok"], nullptr);
  ASSERT_TRUE(page.wait_event("app:main-window-restored"));
  EXPECT_EQ(page.named("pet:takeover"), (std::vector<std::string>{"main false"}));
  EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "main"}})["ok"], true);

  page.clear();
  page.call("plugin:window|close", {{"label", "main"}});
  EXPECT_EQ(page.call("plugin:window|is_visible", {{"label", "main"}})["ok"], false);
  EXPECT_TRUE(page.named("app:close-requested").empty());
  // The remembered answer outlives the process.
  ASSERT_TRUE(w.restart());
  EventPage again(w);
  again.call("plugin:window|close", {{"label", "main"}});
  EXPECT_EQ(again.call("plugin:window|is_visible", {{"label", "main"}})["ok"], false);
}

TEST(DesktopBlackBox, ExitRequestsAreHeldBackUnlessAQuitPathAllowsThem) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EventPage page(w);
  EXPECT_EQ(page.call("plugin:process|exit", {{"code", 0}})["ok"], nullptr);
  ASSERT_TRUE(page.wait_event("app:close-requested"));
  EXPECT_EQ(page.call("greet", {{"name", "still here"}})["ok"], "Hello, still here! You've been greeted from C++!");
  EXPECT_EQ(page.call("set_update_installing", {{"installing", true}})["ok"], nullptr);
  EXPECT_EQ(page.call("quit_from_close_dialog", {{"remember", false}})["ok"], nullptr);
  // A quit path: the process ends by itself with status 0.
  EXPECT_EQ(w.wait(20), 0);
  const auto log = read_file(w.log_file());
  EXPECT_NE(log.find("[update] installing flag set to true"), std::string::npos);
}

TEST(DesktopBlackBox, CommandsOfTheWindowStateTitlebarAndBrowser) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EventPage page(w);
  EXPECT_EQ(page.call("get_titlebar_metrics")["ok"].dump(), R"({"trafficLightsRight":76.0})");
  EXPECT_EQ(page.call("detect_default_browser")["ok"].dump(), R"({"is_ie":false,"prog_id":null})");
  EXPECT_EQ(page.call("has_window_state")["ok"], false);
  EXPECT_EQ(page.call("clear_window_state")["ok"], nullptr);
  EXPECT_EQ(page.call("has_window_state")["ok"], false);
  EXPECT_EQ(page.call("pet_quit", json::object(), "pet")["ok"], nullptr);
  EXPECT_EQ(w.wait(20), 0);
}

TEST(DesktopBlackBox, ASignalEndsTheProcessEvenWithTheMainWindowHidden) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EventPage page(w);
  EXPECT_EQ(page.call("hide_main_window_to_tray", {{"remember", false}})["ok"], nullptr);
  EXPECT_EQ(w.stop(), 0);
}

// ---- the command line ----

TEST(DesktopBlackBox, HelpAndVersionPrintAndEndWithoutStartingOrHandingOver) {
  HeadlessWux running;
  ASSERT_TRUE(running.start());
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--headless", "--autostart", "--help"}, true},
      {{"--version"}, false},
      {{"-V"}, false},
      {{"--autostart", "--version", "--help"}, false},  // the first one asked is answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{WUX_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The same user and runtime folder as the running one: no hand-over either.
    Proc p = spawn(argv, running.env());
    const std::string out = drain(p.out), err = drain(p.err);
    EXPECT_EQ(wait_exit(p.pid, 20), 0);
    close(p.out);
    close(p.err);
    EXPECT_EQ(err, "");
    if (c.help) {
      EXPECT_EQ(out.rfind("Usage: wux [OPTION]...\n", 0), 0u) << out;
      for (const char* option : {"--headless", "--page-socket PATH", "--sim-control PATH", "--virtual-clock",
                                 "--autostart", "--help", "--version"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    } else {
      EXPECT_EQ(out, std::string("wux ") + run::kVersion + "\n");
    }
  }
  EXPECT_EQ(running.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
  EXPECT_EQ(running.stop(), 0);
  EXPECT_EQ(read_file(running.log_file()).find("second launch"), std::string::npos);
}

// ---- the release build ----

TEST(DesktopBlackBox, TheReleaseBuildCarriesNoTestHooks) {
  // Neither the executable nor its desktop module knows the hooks' names.
  const std::string exe = WUX_BIN, module = exe.substr(0, exe.rfind('/') + 1) + "wux-gtk.so";
  for (const std::string& file : {exe, module}) {
    const std::string bytes = read_file(file);
    if (bytes.empty() && file == module) continue;  // built without the desktop backend
    ASSERT_FALSE(bytes.empty()) << file;
    for (const char* name : {"WUX_GTK_TEST_SCRIPT", "WUX_TEST_FAIL_CONTEXT"})
      EXPECT_EQ(bytes.find(name), std::string::npos) << file << " holds " << name;
  }
  // The environment that makes a test build fail its start changes nothing here.
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_TEST_FAIL_CONTEXT", "1"}, {"WUX_GTK_TEST_SCRIPT", "/dev/null"}});
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
  EXPECT_EQ(w.stop(), 0);
}

}  // namespace
}  // namespace wux::test
