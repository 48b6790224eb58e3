/*
 * Checks the in-memory notifier, which stands in for a desktop's notification service and lets a
 * test play the user. show() hands out an id and keeps the callback; invoke_action, dismiss or
 * respond then closes that id and passes one Outcome to the callback. The tests cover a second
 * answer to a closed id, a failing show, a callback that shows the next notification, and the
 * notifier a simulated application gets.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/notify.h"
#include "support/harness.h"

namespace wux::platform::notify {
namespace {

struct Recorder {
  std::vector<Outcome> got;
  // The callback holds this Recorder's address, so the Recorder must stay in place until the
  // outcome has come.
  Done done() {
    return [this](Outcome o) { got.push_back(o); };
  }
};

TEST(MemoryNotifier, EachShownNotificationHasExactlyOneOutcome) {
  struct Case {
    const char* name;
    bool with_action;
    int user;  // 0 action, 1 dismiss, 2 expire
    bool first_ok;
    Outcome expected;
  };
  const Case cases[] = {
      {"action", true, 0, true, Outcome::Action},
      {"dismiss", true, 1, true, Outcome::Closed},
      {"expired", true, 2, true, Outcome::Closed},
      {"no action button", false, 0, false, Outcome::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNotifier n;
    Recorder r;
    // An empty action label means a notification without a button.
    auto id = n.show({"T", "B", c.with_action ? "Open" : "", false}, r.done());
    ASSERT_TRUE(id);
    bool ok = false;
    if (c.user == 0) ok = n.invoke_action(*id);
    if (c.user == 1) ok = n.dismiss(*id);
    if (c.user == 2) ok = n.respond(*id, {Outcome::Closed, "", "", CloseReason::Expired});
    EXPECT_EQ(ok, c.first_ok);
    // Without a button the action is refused and the notification stays open with nothing
    // reported, so it still takes a dismiss to get its one outcome.
    if (!c.first_ok) {
      EXPECT_TRUE(r.got.empty());
      ASSERT_TRUE(n.dismiss(*id));
    }
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0], c.expected);
    // Later user actions find it closed and report nothing more.
    EXPECT_FALSE(n.invoke_action(*id));
    EXPECT_FALSE(n.dismiss(*id));
    EXPECT_FALSE(n.respond(*id, {Outcome::Closed, "", "", CloseReason::Expired}));
    EXPECT_EQ(r.got.size(), 1u);
  }
}

TEST(MemoryNotifier, FailureIsReportedOnceAndNothingIsShown) {
  MemoryNotifier n;
  Recorder r;
  n.fail_next("org.freedesktop.DBus.Error.ServiceUnknown");
  auto id = n.show({"T", "B", "Open", false}, r.done());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_TRUE(n.shown().empty());
  // The failure was used up by the first call, so this one succeeds and is the only entry in
  // shown().
  EXPECT_TRUE(n.show({"T", "B", "Open", false}, r.done()));
  EXPECT_EQ(n.shown().size(), 1u);
}

TEST(MemoryNotifier, CallbackMayShowTheNextNotification) {
  MemoryNotifier n;
  std::vector<std::uint32_t> ids;
  // The callback calls show() while invoke_action is still running and passes itself on. The size
  // test bounds the chain at three ids; one action here brings it to two.
  std::function<void(Outcome)> chain = [&](Outcome) {
    if (ids.size() < 3) ids.push_back(*n.show({"T", "B", "Open", false}, chain));
  };
  ids.push_back(*n.show({"T", "B", "Open", false}, chain));
  ASSERT_TRUE(n.invoke_action(ids[0]));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(n.shown()[1].open);
}

// The simulation has no desktop notifier: the application gets one in-memory notifier,
// the same one every time.
TEST(MemoryNotifier, SimulatedAppGetsOneInMemoryNotifier) {
  test::Harness h;
  auto a = notifier(h.app());
  ASSERT_NE(a, nullptr);
  // Asking again must give the same object, or a test would answer notifications on a notifier
  // that never showed them.
  EXPECT_EQ(a, notifier(h.app()));
  auto* mem = dynamic_cast<MemoryNotifier*>(a.get());
  ASSERT_NE(mem, nullptr);
  Recorder r;
  auto id = a->show({"Wux", "Ready", "Open", false}, r.done());
  ASSERT_TRUE(id);
  ASSERT_TRUE(mem->invoke_action(*id));
  EXPECT_EQ(r.got, std::vector<Outcome>{Outcome::Action});
}

}  // namespace
}  // namespace wux::platform::notify
