// What the kit's cards cannot produce: action texts that are not JSON, not objects or not
// UTF-8, and failures around them; restore steps with the main window gone; the update
// body's one-pass replacement.
#include <gtest/gtest.h>

#include "desktop/support.h"
#include "src/apns.h"
#include "src/kit_notification.h"
#include "src/language.h"
#include "src/notification.h"
#include "src/update_notification.h"

namespace wux::test {
namespace {

// Each case whose payload is null adds nothing to `want`, so comparing the sizes of `got` and
// `want` shows that the unparsable texts sent no event. A bare string and an array do go out: what
// decides is whether the whole text parses, not whether it is an object.
TEST(KitBridge, EveryParsedActionGoesToThePageAndNothingElse) {
  Harness h(desktop_options());
  run_setup(h);
  kit_notification::AppHandle handle{&h.app()};
  struct Case {
    std::string text;
    const char* payload;  // null: nothing is sent
  };
  const Case cases[] = {
      {"not json", nullptr},
      {R"({"action":"dismiss"} trailing)", nullptr},
      {"", nullptr},
      {R"("just a string")", R"("just a string")"},
      {"[1,2]", "[1,2]"},
      {std::string(R"({"action":"reveal","path":"/a/b)") + "\xff" + R"(.pdf"})",
       R"({"action":"reveal","path":"/a/b\ufffd.pdf"})"},
      {R"({"path":"/x","action":"reveal"})", R"({"path":"/x","action":"reveal"})"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    kit_notification::on_notification_action(&handle, c.text.c_str());
    if (c.payload) want.push_back(c.payload);
  }
  h.app().pump();
  std::vector<std::string> got;
  for (auto& e : events_named(h, "xnk:notification-action")) {
    EXPECT_EQ(e.window, "main");
    got.push_back(e.payload);
  }
  // The replacement character as the page receives it.
  ASSERT_EQ(got.size(), want.size());
  // Comparing parsed values lets the payload carry the replacement character either as raw UTF-8
  // or as the escape written in `want`.
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(ordered_json::parse(got[i]), ordered_json::parse(want[i])) << i;
  // Index 3 counts payloads sent, not cases: the three null cases are skipped, so the seventh case
  // lands here.
  EXPECT_EQ(got[3], want[3]);  // member order as the kit wrote it

  // Neither a failed emit nor a missing context or text reaches the kit.
  LogCapture log;
  // Armed just before a valid action, so that this action's emit is the one that fails.
  ASSERT_TRUE(h.control({{"id", 1}, {"op", "fail.next"}, {"what", "emit"}, {"text", "gone"}}).contains("ok"));
  kit_notification::on_notification_action(&handle, R"({"action":"dismiss"})");
  kit_notification::on_notification_action(nullptr, R"({"action":"dismiss"})");
  kit_notification::on_notification_action(&handle, nullptr);
  h.app().pump();
  // The count covers the whole test, so it stays at the four events sent earlier.
  EXPECT_EQ(events_named(h, "xnk:notification-action").size(), want.size());
  EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST(KitBridge, RestoreStepsWithoutTheMainWindowLogTheirFailureAndGoOn) {
  HarnessOptions o = desktop_options();
  // Delays pass only through `advance`, which lets the checks sit one millisecond either side of a
  // step.
  o.virtual_clock = true;
  Harness h(o);
  run_setup(h);
  LogCapture log;
  h.app().destroy_window("main");
  notification::schedule_restore_main_webview_interaction_state(h.app(), {80, 220, 520, 900});
  // An empty list ends at once.
  notification::schedule_restore_main_webview_interaction_state(h.app(), {});
  // At 899 ms the steps at 80, 220 and 520 have run and the one at 900 has not, hence three
  // failures.
  h.advance(899);
  EXPECT_EQ(log.count("failed to restore main webview interaction state: main window not found"), 3u);
  h.advance(1);
  EXPECT_EQ(log.count("failed to restore main webview interaction state: main window not found"), 4u);
  EXPECT_EQ(log.count("[XNotificationKit] restore main webview interaction state after 900ms"), 1u);
  // Far past the last delay the total is still four, so no step repeats and the empty list added
  // none.
  h.advance(10'000);
  EXPECT_EQ(log.count("restore main webview interaction state after"), 4u);
}

TEST(Push, SetUpRunsOncePerApplication) {
  // Capturing starts before the harness exists, so the line logged during setup is counted along
  // with anything the second `init` would add.
  LogCapture log;
  Harness h(desktop_options());
  run_setup(h);
  apns::init(h.app());
  EXPECT_EQ(log.count("[APNs] "), 1u) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.count("[APNs] not running from an .app bundle (development run), push registration skipped"), 1u);
  EXPECT_EQ(h.call("get_apns_token").value, nullptr);
  EXPECT_EQ(h.call("take_pending_apns_click").value, nullptr);
}

TEST(UpdateBody, TheVersionIsPutInOnceAsText) {
  // A version of `{version}` must come out unchanged, which fails if inserted text is scanned
  // again. In the last row `<` becomes `&lt;`, and that new ampersand must not be escaped a second
  // time.
  const struct {
    const char* version;
    const char* body;
  } cases[] = {
      {"1.2.3", "Version 1.2.3 is ready. Click to update now."},
      {"", "Version  is ready. Click to update now."},
      {"{version}", "Version {version} is ready. Click to update now."},
      {"<i>&'\"", "Version &lt;i&gt;&amp;&apos;&quot; is ready. Click to update now."},
  };
  // The language is shared by the whole process, so the old value is kept and put back at the end.
  // The checks between are EXPECT, which carry on after a failure and so still reach that restore.
  const AppLanguage before = language::CURRENT.replace(AppLanguage::En);
  for (const auto& c : cases) EXPECT_EQ(update_notification::body_text(c.version), c.body) << c.version;
  language::CURRENT.replace(AppLanguage::Ja);
  EXPECT_EQ(update_notification::body_text("2"), "バージョン 2 の準備ができました。クリックして今すぐ更新してください。");
  language::CURRENT.replace(before);
}

}  // namespace
}  // namespace wux::test
