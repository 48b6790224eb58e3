// The kit before its first `xnk_init_kit`: this program's one test starts from a process
// in which the kit has never been initialised.
#include <gtest/gtest.h>

#include "tests/xnk/sim_kit.h"

using namespace xnk_test;

namespace {
std::vector<std::pair<void*, std::string>> g_received;
void record(void* ctx, const char* text) { g_received.emplace_back(ctx, text); }
}  // namespace

TEST(KitStartup, BeforeInitShowIsLoggedAndDroppedAndARegistrationWaitsForTheManager) {
  VirtualScheduler clock;
  auto host = make_host(clock);
  xnk::install_host(host);

  testing::internal::CaptureStderr();
  xnk_show_file_notification(payload(files(1)).c_str(), 0);
  xnk_dismiss_all_notifications();
  clock.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[XNotificationKit] xnk_show_file_notification called before xnk_init_kit; ignored\n");
  EXPECT_TRUE(host->panels().empty());

  // A registration before the first init reaches the manager that init makes.
  int context = 0;
  xnk_set_action_callback(record, &context);
  clock.run();
  xnk_init_kit(360, 10, 3, 10);
  // Called right after init on the same thread, the show finds the manager.
  xnk_show_file_notification(payload(files(1)).c_str(), 0);
  clock.run();
  auto panels = host->visible_panels();
  ASSERT_EQ(panels.size(), 1u);
  ASSERT_TRUE(panels[0]->click(*panels[0]->find(xnk::View::Kind::Button).at(0).view));
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].first, &context);
  EXPECT_EQ(g_received[0].second, R"({"action":"dismiss"})");
  xnk_set_action_callback(nullptr, nullptr);
  clock.advance(1000);
}
