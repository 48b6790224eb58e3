// The companion window: hand-over with the main window, the ready handshake, its link
// record, placement and the throttled saving of its position.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/support.h"
#include "src/data_store.h"
#include "src/desktop_state.h"
#include "src/notification.h"
#include "src/pet_window.h"
#include "src/system_tray.h"

namespace wux::test {
namespace {

// The doubled braces are fmt's escape for literal ones: link(1, true, true, 1) gives
// {"seq":1,"ready":true,"visible":true,"generation":1}. The result is compared as text, so the
// order of the keys matters.
std::string link(int seq, bool ready, bool visible, int generation) {
  return fmt::format(R"({{"seq":{},"ready":{},"visible":{},"generation":{}}})", seq, ready, visible, generation);
}

// The link's seq goes up with each published change, 1 when shown, 2 when hidden and 3 when shown
// again, while its generation stays at 1 because there is a single handshake.
TEST(Companion, TakesOverWhileTheMainWindowIsInTheTrayAndHandsBack) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  EXPECT_EQ(h.call("pet_status").value.dump(), link(0, false, false, 0));
  EXPECT_TRUE(h.call("hide_main_window_to_tray", {{"remember", false}}));
  // The window is made by a task after the command has returned, so it has to be waited for before
  // it is looked up and dereferenced.
  ASSERT_TRUE(wait_for_pet(h));
  auto pet = h.app().sim_window("pet");
  EXPECT_FALSE(*pet->is_visible());  // shown only once its page is ready
  const auto& cfg = pet->config();
  EXPECT_EQ(cfg.width, 320);
  EXPECT_EQ(cfg.height, 240);
  EXPECT_EQ(cfg.url, "index.html");
  EXPECT_EQ(cfg.title, "Wux");
  EXPECT_FALSE(cfg.decorations);
  EXPECT_TRUE(cfg.transparent);
  EXPECT_TRUE(cfg.always_on_top);
  EXPECT_TRUE(cfg.visible_on_all_workspaces);
  EXPECT_FALSE(cfg.focus);
  EXPECT_TRUE(cfg.focusable);
  EXPECT_FALSE(cfg.shadow);
  EXPECT_TRUE(cfg.accept_first_mouse);
  // Joined with ||, so one false result proves that all three are off.
  EXPECT_FALSE(cfg.resizable || cfg.minimizable || cfg.maximizable);
  // The simulated display's work area is (0, 25) to (1280, 800) in points.
  EXPECT_EQ(*cfg.x, 1280 - 320 - 24);
  // The window sits 24 points in from the right and bottom edges of the work area: x is 936 and y
  // is 536, the pair that the log line below carries.
  EXPECT_EQ(*cfg.y, 800 - 240 - 24);
  // The creation task logs once the window is made, which is what wait_for_pet sees.
  EXPECT_TRUE(logs.wait_has(
      h, "INFO wux_agent_desktop_lib::pet_window [pet] desktop companion window created hidden at (936, 536)"));

  h.app().clear_delivered();
  EXPECT_EQ(h.call("pet_window_ready", {}, "pet").value, true);
  EXPECT_TRUE(*pet->is_visible());
  EXPECT_TRUE(logs.has("[pet] desktop companion window ready"));
  // The order counts: both windows hear of the visibility before the main window gets the new link
  // record.
  EXPECT_EQ(event_log(h), (std::vector<std::string>{"main pet:visibility true", "pet pet:visibility true",
                                                    "main pet:link " + link(1, true, true, 1)}));

  h.app().clear_delivered();
  h.app().click_tray_item("wux-main-tray", "show-main-window");
  EXPECT_FALSE(*pet->is_visible());
  EXPECT_TRUE(h.app().window("pet")) << "the companion stays alive, hidden and ready";
  EXPECT_TRUE(*h.app().window("main")->is_visible());
  EXPECT_EQ(event_log(h), (std::vector<std::string>{"main pet:visibility false", "pet pet:visibility false",
                                                    "main pet:link " + link(2, true, false, 1),
                                                    "main pet:takeover false", "main app:main-window-restored null"}));

  // The next turn shows the ready window at once.
  h.app().clear_delivered();
  h.call("hide_main_window_to_tray", {{"remember", false}});
  EXPECT_TRUE(*pet->is_visible());
  EXPECT_EQ(events_named(h, "pet:link"), (std::vector<Delivered>{{"main", link(3, true, true, 1)}}));
}

TEST(Companion, PreparedWindowStaysHiddenUntilAShowIsRequested) {
  Harness h(desktop_options());
  run_setup(h);
  EXPECT_EQ(h.call("pet_prepare").value, nullptr);
  ASSERT_TRUE(wait_for_pet(h));
  // The handshake's result tells whether the window was shown. Preparing asks for no show, so it
  // is false here and the link says ready but not visible.
  EXPECT_EQ(h.call("pet_window_ready", {}, "pet").value, false);
  EXPECT_FALSE(*h.app().window("pet")->is_visible());
  EXPECT_TRUE(events_named(h, "pet:visibility").empty());
  EXPECT_EQ(events_named(h, "pet:link"), (std::vector<Delivered>{{"main", link(1, true, false, 1)}}));
  // Detaching shows it beside the main window, which stays.
  EXPECT_EQ(h.call("pet_detach").value, nullptr);
  EXPECT_TRUE(*h.app().window("pet")->is_visible());
  EXPECT_TRUE(*h.app().window("main")->is_visible());
  EXPECT_EQ(events_named(h, "pet:takeover"), (std::vector<Delivered>{{"main", "true"}}));
  // Each handshake advances the generation and shows the window while a show is wanted.
  EXPECT_EQ(h.call("pet_window_ready", {}, "pet").value, true);
  // The first handshake published seq 1, the show by pet_detach seq 2 and this second handshake
  // seq 3, now with generation 2.
  EXPECT_EQ(h.call("pet_status").value.dump(), link(3, true, true, 2));
}

TEST(Companion, CloseHandsBackThenTheDestructionIsReported) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  h.call("pet_detach");
  ASSERT_TRUE(wait_for_pet(h));
  // The creation task's last line: none of it comes after the clear below.
  ASSERT_TRUE(logs.wait_has(h, "[pet] desktop companion window created hidden"));
  h.call("pet_window_ready", {}, "pet");
  h.app().clear_delivered();
  EXPECT_EQ(h.call("pet_close").value, nullptr);
  h.app().pump();
  EXPECT_FALSE(h.app().window("pet"));
  // Closing gives up the takeover first, then publishes a link that is neither ready nor visible
  // and keeps its generation, and reports pet:closed last. Unlike hiding, it sends no
  // pet:visibility event.
  EXPECT_EQ(event_log(h), (std::vector<std::string>{"main pet:takeover false", "main pet:link " + link(2, false, false, 1),
                                                    "main pet:closed null"}));
  EXPECT_TRUE(logs.has("INFO wux_agent_desktop_lib::pet_window [pet] desktop companion window closed"));
  auto& st = desktop_state(h.app());
  EXPECT_FALSE(st.pet_ready);
  EXPECT_FALSE(st.pet_show_requested);
  // Closing with no companion window clears the flags and says nothing.
  logs.clear();
  // Set by hand to leave a show request behind with no window, which pet_close has to clear
  // although there is nothing to close.
  st.pet_show_requested = true;
  h.call("pet_close");
  EXPECT_FALSE(st.pet_show_requested);
  EXPECT_FALSE(logs.has("[pet]"));
}

// The stored text is compared as it stands, with no trimming and no reading as a number or
// boolean: "00", " 0", "false" and the empty string all leave the companion on.
TEST(Companion, TheSettingSwitchesItOffOnlyForZero) {
  struct Case {
    const char* value;
    bool opens;
  } cases[] = {{"0", false}, {"00", true}, {"false", true}, {" 0", true}, {"", true}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    LogCapture logs;
    Harness h(desktop_options({"wux", "--autostart"}));
    // Written before run_setup, because an autostart launch decides during setup whether the
    // companion opens.
    ASSERT_TRUE(data_store::device_set(h.app(), "desktop_pet_enabled", c.value));
    run_setup(h);
    EXPECT_FALSE(*h.app().window("main")->is_visible());
    EXPECT_EQ(h.app().activations(), 0);
    EXPECT_TRUE(logs.has("INFO wux_agent_desktop_lib launched via autostart, staying hidden in tray"));
    // Tray and application menu exist on every launch.
    EXPECT_TRUE(h.app().tray_by_id("wux-main-tray"));
    EXPECT_TRUE(h.app().app_menu());
    if (c.opens) {
      ASSERT_TRUE(wait_for_pet(h));
      EXPECT_EQ(h.call("pet_window_ready", {}, "pet").value, true);
      EXPECT_TRUE(*h.app().window("pet")->is_visible());
    } else {
      // Creation runs in the background, so let the runtime go idle and then pump. Otherwise a
      // window still on its way could be missed and the check for its absence would pass too
      // early.
      h.app().runtime().wait_idle();
      h.app().pump();
      EXPECT_FALSE(h.app().window("pet"));
      EXPECT_TRUE(logs.has("INFO wux_agent_desktop_lib::pet_window [pet] desktop companion disabled, not opening"));
      for (auto& w : h.app().windows()) EXPECT_FALSE(*w->is_visible()) << w->label();
      // Detaching does not consult the setting.
      EXPECT_TRUE(h.call("pet_detach"));
      EXPECT_TRUE(wait_for_pet(h));
    }
  }
}

TEST(Companion, SwitchingTheSettingClosesAndPrepares) {
  Harness h(desktop_options());
  run_setup(h);
  h.call("pet_detach");
  ASSERT_TRUE(wait_for_pet(h));
  // The one command stores the value and acts on it: "0" closes a companion even though it was
  // detached, and "1" makes a new window that stays hidden.
  EXPECT_TRUE(h.call("set_app_setting", {{"key", "desktop_pet_enabled"}, {"value", "0"}}));
  h.app().pump();
  EXPECT_FALSE(h.app().window("pet"));
  EXPECT_TRUE(h.call("set_app_setting", {{"key", "desktop_pet_enabled"}, {"value", "1"}}));
  ASSERT_TRUE(wait_for_pet(h));
  EXPECT_FALSE(*h.app().window("pet")->is_visible());
}

TEST(Companion, PlacementUsesASavedPlaceOnlyWhenItsCentreIsOnADisplay) {
  // One display at scale 2 whose work area is (0, 25) to (1440, 875) in points.
  const platform::Monitor mac{"m", {2880, 1800}, {0, 0}, 2.0, {2880, 1700}, {0, 50}};
  struct Case {
    // A saved place needs x and y once each, as numbers. Its centre lies 160 right of and 120
    // below it, and the edges of the work area count as inside: (1280, 755) has its centre at
    // (1440, 875) and is kept, while x = 1280.5 puts it at 1440.5 and falls back to the default.
    std::optional<std::string> saved;
    bool monitor;
    double x, y;
  } cases[] = {
      {std::nullopt, true, 1096, 611},
      {R"({"x":100,"y":200})", true, 100, 200},
      {R"({"x":100.5,"y":200,"note":"kept"})", true, 100.5, 200},
      {R"({"x":1280,"y":755})", true, 1280, 755},      // centre exactly on the bottom-right edge
      {R"({"x":1280.5,"y":755})", true, 1096, 611},    // just beyond it
      {R"({"x":-160,"y":-95})", true, -160, -95},      // centre on the top-left edge
      {R"({"x":1,"x":2,"y":3})", true, 1096, 611},
      {R"({"x":1})", true, 1096, 611},
      {R"({"x":"1","y":3})", true, 1096, 611},
      {"not json", true, 1096, 611},
      {std::nullopt, false, 24, 24},
      {R"({"x":100,"y":200})", false, 24, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.value_or("(none)") + (c.monitor ? "" : " no monitor"));
    Harness h(desktop_options());
    // With an empty list there is no area to test against, so a saved place is ignored as well and
    // the result is (24, 24).
    h.app().set_monitors(c.monitor ? std::vector<platform::Monitor>{mac} : std::vector<platform::Monitor>{});
    if (c.saved) {
      ASSERT_TRUE(data_store::device_set(h.app(), "pet_position", *c.saved));
    }
    // Called without run_setup: the placement needs just the store and the monitors, and no
    // window.
    const auto p = pet_window::placement(h.app());
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

TEST(Companion, MovesAreSavedAtMostEvery500Milliseconds) {
  Harness h(desktop_options());
  run_setup(h);
  h.call("pet_detach");
  ASSERT_TRUE(wait_for_pet(h));
  auto* clock = h.clock();
  auto saved = [&] { return data_store::device_get_result(h.app(), "pet_position")->value_or("(none)"); };
  // The companion sits on the scale-2 display: physical pixels are halved.
  h.app().inject_move("pet", 200, 300);
  EXPECT_EQ(saved(), R"({"x":100.0,"y":150.0})") << "the first move of a run is saved at once";
  // These moves come 100, 200 and 300 ms after the save, inside the 500 ms, so they stay pending.
  for (int i = 1; i <= 3; ++i) {
    clock->advance(platform::Millis(100));
    h.app().inject_move("pet", 200 + 2 * i, 300);
  }
  EXPECT_EQ(saved(), R"({"x":100.0,"y":150.0})");
  clock->advance(platform::Millis(199));
  h.app().inject_move("pet", 210, 300);  // 499 ms after the save
  EXPECT_EQ(saved(), R"({"x":100.0,"y":150.0})");
  clock->advance(platform::Millis(1));
  // Now exactly 500 ms have passed, which is enough, and the newest place is written: 212 / 2 =
  // 106. The places in between are never stored.
  h.app().inject_move("pet", 212, 300);
  EXPECT_EQ(saved(), R"({"x":106.0,"y":150.0})");

  // A wall clock set back counts as no time passed; hiding still saves.
  clock->set_unix_ms(clock->unix_ms() - 60'000);
  clock->advance(platform::Millis(1000));
  h.app().inject_move("pet", 220, 300);
  EXPECT_EQ(saved(), R"({"x":106.0,"y":150.0})");
  h.app().click_tray_item("wux-main-tray", "show-main-window");
  EXPECT_EQ(saved(), R"({"x":110.0,"y":150.0})");

  // A failed scale query counts as 1.0; a pending move is saved when the window goes.
  clock->set_unix_ms(clock->unix_ms() + 120'000);
  h.app().sim_window("pet")->fail_scale(true);
  h.app().inject_move("pet", 300, 40);
  EXPECT_EQ(saved(), R"({"x":300.0,"y":40.0})");
  // No time has passed since the last save, so this move waits, and destroying the window writes
  // it.
  h.app().inject_move("pet", 302, 40);
  h.app().destroy_window("pet");
  EXPECT_EQ(saved(), R"({"x":302.0,"y":40.0})");
}

TEST(Companion, AFailedHideKeepsTheLastLinkState) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  h.call("pet_detach");
  ASSERT_TRUE(wait_for_pet(h));
  h.call("pet_window_ready", {}, "pet");
  h.app().sim_window("pet")->fail_hide("hide refused");
  h.app().clear_delivered();
  h.call("pet_open_main_window");
  // The hide was not confirmed, so neither pet:visibility nor a new link is sent, yet the main
  // window still comes back and the takeover ends.
  EXPECT_EQ(event_log(h), (std::vector<std::string>{"main pet:takeover false", "main app:main-window-restored null"}));
  EXPECT_TRUE(logs.has("WARN wux_agent_desktop_lib::pet_window [pet] failed to hide companion, keeping last confirmed "
                       "link state: hide refused"));
  // A show that fails at the handshake rejects it and publishes nothing.
  h.call("pet_detach");
  // Set after pet_detach, so that the show refused is the one made by the handshake.
  h.app().sim_window("pet")->fail_show("show refused");
  h.app().clear_delivered();
  auto r = h.call("pet_window_ready", {}, "pet");
  EXPECT_EQ(r.error, "show refused");
  EXPECT_TRUE(h.events().empty());
  // The page stays marked as ready although its show failed, so readiness does not depend on the
  // window being visible.
  EXPECT_TRUE(desktop_state(h.app()).pet_ready);
}

TEST(Activation, FromAWorkerThreadClosesTheCompanion) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  h.call("hide_main_window_to_tray", {{"remember", false}});
  ASSERT_TRUE(wait_for_pet(h));
  h.app().sim_window("main")->set_minimized(true);
  std::optional<Status> result;
  // The activation is scheduled on the main thread, which runs it only while it pumps. Joining the
  // worker before pumping could leave both threads waiting for each other.
  std::thread worker([&] { result = notification::activate_main_window_handle(h.app()); });
  ASSERT_TRUE(h.app().pump_until([&] { return !h.app().window("pet"); }, std::chrono::seconds(10)));
  worker.join();
  // Read after the join, so the worker's write is complete. The first test is that a result was
  // stored, the second that it is a success.
  ASSERT_TRUE(result && *result);
  h.app().pump();
  EXPECT_TRUE(*h.app().window("main")->is_visible());
  EXPECT_FALSE(*h.app().window("main")->is_minimized());
  EXPECT_EQ(events_named(h, "pet:closed").size(), 1u);
  std::vector<std::string> lines;
  // Other modules log during the activation too, so keep this module's lines and compare them in
  // order.
  for (auto& l : logs.lines())
    if (l.find("wux_agent_desktop_lib::notification") != std::string::npos) lines.push_back(l);
  const std::string t = "INFO wux_agent_desktop_lib::notification ";
  EXPECT_EQ(lines, (std::vector<std::string>{t + "[window-activation] scheduling main window activation on main thread",
                                             t + "[window-activation] running on main thread: main_window_found=true",
                                             t + "[XNotificationKit] activate main window via Cocoa",
                                             t + "[window-activation] main-thread activation task completed",
                                             t + "[window-activation] main window activation completed"}));
}

TEST(Activation, OnTheMainThreadAndWithoutAMainWindow) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  EXPECT_EQ(h.call("activate_main_window").value, nullptr);
  // The same steps are logged as from a worker thread. Of those five lines one carries another
  // tag, which leaves four with this one.
  EXPECT_EQ(logs.count("[window-activation]"), 4u);
  h.app().destroy_window("main");
  // A missing main window is noted in the log, and the command still succeeds.
  EXPECT_EQ(h.call("activate_main_window").value, nullptr);
  EXPECT_TRUE(logs.has("main_window_found=false"));
}

}  // namespace
}  // namespace wux::test
