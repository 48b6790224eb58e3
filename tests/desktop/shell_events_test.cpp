// The shell's side of the desktop: the setup hook's size restore, centring and titlebar,
// the saved window size, the second launch, and the titlebar, window-state and browser
// commands.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "desktop/support.h"
#include "src/data_store.h"
#include "src/lib/run.h"
#include "src/titlebar.h"
#include "src/window_state.h"

namespace wux::test {
namespace {

// A size is stored once either side passes its limit, 400 wide or 600 high, so 401x300 and 300x601
// are both kept while exactly 400x600 is not. The resize arrives in physical pixels and is stored
// in logical ones, divided by the scale and rounded: 799x1201 at scale 2 is 399.5x600.5 and is
// written as 400.0x601.0.
TEST(WindowSize, SavedOnlyBeyondTheThresholds) {
  struct Case {
    std::uint32_t w, h;
    double scale;
    std::optional<std::string> stored;
  } cases[] = {
      {382, 552, 1, std::nullopt},
      {400, 600, 1, std::nullopt},
      {401, 300, 1, R"({"width":401.0,"height":300.0})"},
      {300, 601, 1, R"({"width":300.0,"height":601.0})"},
      {801, 1, 2, R"({"width":401.0,"height":1.0})"},  // 400.5 rounds away from zero
      {799, 1201, 2, R"({"width":400.0,"height":601.0})"},
      // A scale that is no usable number counts as a failed query: 1.0.
      {801, 1, 0, R"({"width":801.0,"height":1.0})"},
      {801, 1, -2, R"({"width":801.0,"height":1.0})"},
      {801, 1, INFINITY, R"({"width":801.0,"height":1.0})"},
      {801, 1, NAN, R"({"width":801.0,"height":1.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.scale);
    // A fresh harness for each case keeps a stored size or a visibility event from one case out of
    // the next.
    Harness h(desktop_options());
    run_setup(h);
    // The scale is set before the resize is injected, because the handler needs it to turn these
    // pixels into logical units.
    h.app().sim_window("main")->set_scale(c.scale);
    h.app().inject_resize("main", c.w, c.h);
    auto v = data_store::device_get_result(h.app(), "window_state");
    // This checks that the read itself succeeded; the value inside may still be nullopt, which is
    // how a case with nothing stored passes.
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.stored);
    // Every resize is followed by a visibility sync (the first one always reports).
    EXPECT_EQ(events_named(h, "app:main-window-visibility").size(), 1u);
  }
}

// Sizes here are logical and positions physical. The default 382x552 covers 764x1104 pixels at
// scale 2, so on a 2560x1600 frame it lands at (2560 - 764) / 2 = 898 and (1600 - 1104) / 2 = 248.
// The stored text may be an object, where an unknown key is ignored, or an array of exactly two
// numbers. A missing or repeated key, a third element, trailing text or a quoted number drops the
// whole value, not just one side.
TEST(Setup, SizeRestoreAndCentringOnTheScale2Monitor) {
  struct Case {
    std::optional<std::string> stored;
    double w, h;
    std::int32_t x, y;
  } cases[] = {
      {std::nullopt, 382, 552, 898, 248},
      {R"({"width":1000,"height":700})", 1000, 700, 280, 100},
      {R"([1000,700])", 1000, 700, 280, 100},
      {R"({"height":700,"width":1000,"x":5})", 1000, 700, 280, 100},
      {R"({"width":1000})", 382, 552, 898, 248},
      {R"({"width":1000,"width":900,"height":700})", 382, 552, 898, 248},
      {R"([1000,700,1])", 382, 552, 898, 248},
      {R"([1000,700] x)", 382, 552, 898, 248},
      {R"({"width":"1000","height":700})", 382, 552, 898, 248},
      // A side that is no positive number: unusable, the configured size is centred.
      {R"({"width":-5,"height":700})", 382, 552, 898, 248},
      {R"({"width":0,"height":0})", 382, 552, 898, 248},
      // Bounded to the work area below the panel: 1280 x 775 points.
      {R"({"width":1e300,"height":1e300})", 1280, 775, 0, 25},
      {R"({"width":1e9,"height":700})", 1280, 700, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    Harness h(desktop_options());
    if (c.stored) {
      // The size has to be in the store before the setup hook runs, since the hook is what reads
      // it.
      ASSERT_TRUE(data_store::device_set(h.app(), "window_state", *c.stored));
    }
    run_setup(h);
    auto w = h.app().sim_window("main");
    EXPECT_EQ(w->logical_size().width, c.w);
    EXPECT_EQ(w->logical_size().height, c.h);
    auto pos = *w->outer_position();
    EXPECT_EQ(pos.x, c.x);
    EXPECT_EQ(pos.y, c.y);
  }
}

TEST(Setup, ARestoredSizeIsBoundedByTheMonitorsWorkArea) {
  using M = std::optional<platform::Monitor>;
  // The work area of 2560x1550 pixels at scale 2 gives the 1280x775 limit used in the cases below.
  const M panel{platform::Monitor{"p", {2560, 1600}, {0, 0}, 2.0, {2560, 1550}, {0, 50}}};
  // With an empty work area the whole frame is the limit: 1920 / 1.5 = 1280 by 1080 / 1.5 = 720.
  const M no_area{platform::Monitor{"n", {1920, 1080}, {0, 0}, 1.5, {0, 0}, {0, 0}}};
  const M bad_scale{platform::Monitor{"b", {1920, 1080}, {0, 0}, 0.0, {1920, 1040}, {0, 40}}};
  struct Case {
    const char* name;
    platform::LogicalSize saved;
    M monitor;
    std::optional<platform::LogicalSize> want;
  } cases[] = {
      {"fits", {1000, 700}, panel, platform::LogicalSize{1000, 700}},
      {"too wide", {5000, 700}, panel, platform::LogicalSize{1280, 700}},
      {"too tall", {401, 1e9}, panel, platform::LogicalSize{401, 775}},
      {"no work area: the whole frame", {1e9, 1e9}, no_area, platform::LogicalSize{1280, 720}},
      {"no usable scale: 1", {1e9, 1e9}, bad_scale, platform::LogicalSize{1920, 1040}},
      {"no monitor", {1e9, 300}, std::nullopt, platform::LogicalSize{window_state::kNoMonitorLimit, 300}},
      {"negative", {-5, 700}, panel, std::nullopt},
      {"zero", {1000, 0}, panel, std::nullopt},
      {"infinite", {INFINITY, 700}, panel, std::nullopt},
      {"not a number", {700, NAN}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = window_state::restorable(c.saved, c.monitor);
    // Presence is compared first and fatally, so reading c.want further down is valid whenever got
    // holds a size.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->width, c.want->width);
    EXPECT_EQ(got->height, c.want->height);
  }
}

TEST(Setup, CentringSaturatesAndNeedsAMonitor) {
  // The far origin pushes the sums past 32 bits: 2147483000 + 898 exceeds INT32_MAX, so x is
  // clamped there, while y moves 248 back towards zero and stays exact.
  platform::Monitor far{"far", {2560, 1600}, {2147483000, -2147483000}, 2.0, {2560, 1600}, {2147483000, -2147483000}};
  EXPECT_EQ(window_state::centred_on(far, {382, 552}).x, INT32_MAX);
  EXPECT_EQ(window_state::centred_on(far, {382, 552}).y, -2147483000 + 248);
  // The pixel width is itself clamped to 2147483647 before it is subtracted, so x is an ordinary
  // in-range sum and not a clamped one.
  EXPECT_EQ(window_state::centred_on(far, {1e300, 1e300}).x, 2147483000 + (2560 - 2147483647) / 2);
  platform::Monitor small{"s", {100, 100}, {-2147483600, 0}, 1.0, {100, 100}, {0, 0}};
  // The clamped width gives an offset of about -1073741773, which added to -2147483600 falls below
  // the range and stops at INT32_MIN.
  EXPECT_EQ(window_state::centred_on(small, {1e12, 10}).x, INT32_MIN);

  Harness h(desktop_options());
  // With no monitor there is nothing to centre on, so the position set beforehand must survive the
  // setup.
  h.app().set_monitors({});
  h.app().sim_window("main")->set_position({7, 9});
  run_setup(h);
  EXPECT_EQ(h.app().sim_window("main")->outer_position()->x, 7);
  EXPECT_EQ(h.app().sim_window("main")->outer_position()->y, 9);
}

TEST(Titlebar, LayoutOfTheThreeButtons) {
  auto buttons = [](double spacing, bool zoom) {
    auto t = std::make_shared<platform::sim::SimTitlebar>();
    t->window = {0, 0, 800, 600};
    t->container_frame = platform::Rect{0, 560, 800, 28};
    for (int i = 0; i < 3; ++i) t->buttons[i] = platform::Rect{7 + i * spacing, 6, 14, 16};
    if (!zoom) t->buttons[2].reset();
    return t;
  };
  {
    // The buttons start at x 7, 27 and 47. They move to 12, 32 and 52 with their spacing of 20
    // kept, and the result is the right edge of the last one, 52 + 14 = 66.
    auto t = buttons(20, true);
    EXPECT_EQ(titlebar::position_macos_traffic_lights(*t), 66.0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(t->buttons[i]->x, 12 + 20 * i);
      EXPECT_EQ(t->buttons[i]->y, 8);
      EXPECT_EQ(t->buttons[i]->width, 14);
    }
    // The container is 32 high and sits against the top edge of a window whose y grows upwards:
    // 600 - 32 = 568.
    EXPECT_EQ(t->container_frame->y, 568);
    EXPECT_EQ(t->container_frame->height, 32);
    EXPECT_EQ(t->container_frame->width, 800);
  }
  // A missing third button, or a spacing that is negative or zero, yields the fallback of 76 and
  // must leave the frames untouched.
  for (auto t : {buttons(20, false), buttons(-20, true), buttons(0, true)}) {
    // This is a copy, because the layout call changes the frames in place through the same object.
    const auto before = t->buttons[0];
    EXPECT_EQ(titlebar::position_macos_traffic_lights(*t), 76.0);
    EXPECT_EQ(t->buttons[0]->x, before->x);
    EXPECT_EQ(t->container_frame->y, 560);
  }
  auto no_container = buttons(20, true);
  no_container->container_frame.reset();
  EXPECT_EQ(titlebar::position_macos_traffic_lights(*no_container), 76.0);
  EXPECT_EQ(no_container->buttons[0]->x, 7);
}

TEST(Titlebar, MetricsAreTheFirstLayoutsResult) {
  {
    Harness h(desktop_options());
    EXPECT_FALSE(h.call("get_titlebar_metrics").ok) << "not managed before the setup hook";
    run_setup(h);  // Linux windows have no such buttons
    EXPECT_EQ(h.call("get_titlebar_metrics").value.dump(), R"({"trafficLightsRight":76.0})");
  }
  Harness h(desktop_options());
  auto t = std::make_shared<platform::sim::SimTitlebar>();
  t->window = {0, 0, 382, 552};
  t->container_frame = platform::Rect{0, 520, 382, 28};
  for (int i = 0; i < 3; ++i) t->buttons[i] = platform::Rect{7 + i * 20.0, 6, 14, 16};
  // The titlebar is attached before the setup, as the metric comes from the first layout, which
  // happens there.
  h.app().sim_window("main")->set_titlebar(t);
  run_setup(h);
  EXPECT_EQ(h.call("get_titlebar_metrics").value.dump(), R"({"trafficLightsRight":66.0})");
  // Later layouts follow resizes but do not change what the page reads.
  t->buttons[1]->x = t->buttons[0]->x + 30;
  // The new height is what shows that the resize ran another layout: the container's y goes from
  // 552 - 32 = 520 to 700 - 32 = 668.
  t->window.height = 700;
  h.app().inject_resize("main", 800, 1400);
  EXPECT_EQ(t->container_frame->y, 700 - 32);
  EXPECT_EQ(h.call("get_titlebar_metrics").value.dump(), R"({"trafficLightsRight":66.0})");
}

TEST(Commands, WindowStateAndBrowser) {
  LogCapture logs;
  Harness h(desktop_options());
  EXPECT_EQ(h.call("has_window_state").value, false);
  // Only the presence of the key counts, not whether its text can be parsed as a size.
  for (const char* stored : {R"({"width":500.0,"height":700.0})", "not json", ""}) {
    ASSERT_TRUE(data_store::device_set(h.app(), "window_state", stored));
    EXPECT_EQ(h.call("has_window_state").value, true) << stored;
  }
  EXPECT_EQ(h.call("clear_window_state").value, nullptr);
  EXPECT_EQ(h.call("has_window_state").value, false);
  EXPECT_EQ(h.call("clear_window_state").value, nullptr) << "an absent key is no error";
  EXPECT_EQ(h.call("detect_default_browser").value.dump(), R"({"is_ie":false,"prog_id":null})");
  EXPECT_TRUE(logs.has("INFO wux_agent_desktop_lib::browser [browser] default https handler prog_id=None is_ie=false"));
}

TEST(SecondLaunch, BringsTheMainWindowForwardFromTheListenerThread) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  // The window is hidden first, so that its being visible at the end can only come from the second
  // launch.
  h.app().sim_window("main")->hide();
  // Atomic because the listener thread writes it while the main thread polls it.
  std::atomic<bool> done{false};
  std::thread listener([&] {
    on_second_launch(h.app(), {"/usr/bin/wux", "--autostart"}, "/");
    // Set before the post, so that the loop finds the condition already true when it is woken.
    done = true;
    h.app().post([] {});  // wakes the loop
  });
  ASSERT_TRUE(h.app().pump_until([&] { return done.load(); }, std::chrono::seconds(10)));
  // The listener still uses the app for its post after setting the flag; the join ensures it has
  // finished before the window is inspected and destroyed.
  listener.join();
  EXPECT_TRUE(*h.app().window("main")->is_visible());
  EXPECT_TRUE(logs.has(R"(INFO wux_agent_desktop_lib [single-instance] second launch blocked, argv: ["/usr/bin/wux", "--autostart"])"));
  // With no main window there is nothing to bring forward, and that is no failure.
  h.app().destroy_window("main");
  // Without this reset the second pump would return at once on the first launch's result.
  done = false;
  std::thread again([&] {
    on_second_launch(h.app(), {"wux"}, "/");
    done = true;
    h.app().post([] {});  // wakes the loop
  });
  ASSERT_TRUE(h.app().pump_until([&] { return done.load(); }, std::chrono::seconds(10)));
  again.join();
  // The capture spans both launches, so this covers the one with a window as well as the one
  // without.
  EXPECT_FALSE(logs.has("[single-instance] failed to activate main window"));
}

}  // namespace
}  // namespace wux::test
