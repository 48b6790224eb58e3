/*
 * Plays a user's answers to notifications held by MemoryNotifier and checks what the callback
 * reports. show() takes the notification and a callback and yields an id; respond() feeds an
 * answer to that id, and an accepted one reaches the callback on another thread. The callback
 * writes to the test's locals, so they are read only after respond() has waited for it, or through
 * a promise.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/notify.h"

namespace wux::platform::notify {
namespace {

TEST(Notifier, TellsEachKindOfAnswerApartOnItsOwnThread) {
  struct Case {
    const char* name;
    Response answer;
    bool accepted;
    Response expected;
  };
  const Case cases[] = {
      {"click", {Outcome::Clicked, "", "", CloseReason::Dismissed}, true, {Outcome::Clicked, "", "", CloseReason::Dismissed}},
      {"action by id", {Outcome::Action, "open", "", CloseReason::Dismissed}, true, {Outcome::Action, "open", "", CloseReason::Dismissed}},
      {"action, default id", {Outcome::Action, "", "", CloseReason::Dismissed}, true, {Outcome::Action, "open", "", CloseReason::Dismissed}},
      {"unknown action", {Outcome::Action, "delete", "", CloseReason::Dismissed}, false, {}},
      {"reply", {Outcome::Replied, "", "on my way", CloseReason::Dismissed}, true, {Outcome::Replied, "", "on my way", CloseReason::Dismissed}},
      {"dismissed", {Outcome::Closed, "", "", CloseReason::Dismissed}, true, {Outcome::Closed, "", "", CloseReason::Dismissed}},
      {"expired", {Outcome::Closed, "", "", CloseReason::Expired}, true, {Outcome::Closed, "", "", CloseReason::Expired}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNotifier n;
    std::vector<Response> got;
    std::thread::id where;
    auto id = n.show({"T", "B", "Open", false, "open"}, [&](const Response& r) {
      got.push_back(r);
      where = std::this_thread::get_id();
    });
    ASSERT_TRUE(id);
    EXPECT_EQ(n.respond(*id, c.answer), c.accepted);
    // A refused answer must not use the notification up: the callback stays unrun and the entry
    // stays open.
    if (!c.accepted) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(n.shown()[0].open);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outcome, c.expected.outcome);
    EXPECT_EQ(got[0].action_id, c.expected.action_id);
    EXPECT_EQ(got[0].reply, c.expected.reply);
    // The reason counts only for Closed; the other rows carry Dismissed just to fill the field.
    if (c.expected.outcome == Outcome::Closed) {
      EXPECT_EQ(got[0].reason, c.expected.reason);
    }
    EXPECT_NE(where, std::this_thread::get_id());
    // One answer per notification.
    EXPECT_FALSE(n.respond(*id, c.answer));
    EXPECT_EQ(got.size(), 1u);
  }
}

TEST(Notifier, AnswerWithoutWaitingLetsTheReportWaitForTheCaller) {
  MemoryNotifier n;
  std::promise<void> caller_done;
  auto caller = caller_done.get_future().share();
  std::promise<Outcome> reported;
  auto id = n.show({"T", "B", "", false}, [&, caller](const Response& r) {
    caller.wait();  // as a report that needs the main thread would
    reported.set_value(r.outcome);
  });
  ASSERT_TRUE(id);
  // The last argument, false, makes respond() return without waiting for the callback. Waiting
  // here would deadlock, since the callback blocks until caller_done is set on the next line.
  ASSERT_TRUE(n.respond(*id, {Outcome::Clicked, "", "", CloseReason::Dismissed}, false));
  caller_done.set_value();
  EXPECT_EQ(reported.get_future().get(), Outcome::Clicked);
}

TEST(Notifier, TakesTheApplicationIdentityOnce) {
  MemoryNotifier n;
  EXPECT_TRUE(n.set_application("com.davrel.wuxagent"));
  auto again = n.set_application("com.example.other");
  ASSERT_FALSE(again);
  EXPECT_EQ(n.application(), "com.davrel.wuxagent");
}

}  // namespace
}  // namespace wux::platform::notify
