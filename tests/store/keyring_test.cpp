// The secret store over libsecret against a real gnome-keyring on a private session
// bus; run through tests/store/with_keyring.sh.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "platform/secrets.h"
#include "src/credentials.h"
#include "src/data_store.h"
#include "support/harness.h"

namespace wux::test {
namespace {

// Removing or reading an absent item is a success, not an error: get answers nullopt inside a good
// result. A second set on the same account replaces the text, an empty text stays distinct from no
// item, and account b must come through the changes to a untouched.
TEST(Keyring, ItemLifecycle) {
  auto s = platform::make_libsecret_store();
  ASSERT_TRUE(s->remove("wux.test", "a"));
  auto none = s->get("wux.test", "a");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(s->set("wux.test", "a", "first"));
  ASSERT_TRUE(s->set("wux.test", "b", "other account"));
  ASSERT_TRUE(s->set("wux.test", "a", "sécond\ttoken"));
  EXPECT_EQ(*s->get("wux.test", "a"), "sécond\ttoken");
  EXPECT_EQ(*s->get("wux.test", "b"), "other account");
  ASSERT_TRUE(s->set("wux.test", "a", ""));
  EXPECT_EQ(*s->get("wux.test", "a"), std::optional<std::string>(""));
  ASSERT_TRUE(s->remove("wux.test", "a"));
  ASSERT_TRUE(s->remove("wux.test", "a"));
  EXPECT_EQ(*s->get("wux.test", "a"), std::nullopt);
  EXPECT_EQ(*s->get("wux.test", "b"), "other account");
}

TEST(Keyring, TokenCommandsSurviveANewStore) {
  platform::set_secret_store(platform::make_libsecret_store());
  {
    Harness h;
    ASSERT_TRUE(h.call("set_stored_token", {{"token", "tok-on-keyring"}}));
  }
  // A second store object shares no memory with the first, so the token read below has to come
  // from the keyring itself.
  platform::set_secret_store(platform::make_libsecret_store());
  Harness h;
  EXPECT_EQ(h.call("get_stored_token").value, "tok-on-keyring");
  ASSERT_TRUE(h.call("clear_stored_token"));
  EXPECT_EQ(h.call("get_stored_token").value, nullptr);
  platform::set_secret_store(nullptr);
}

// A daemon that stops answering costs the caller the time-out, not a hang.
TEST(Keyring, StoppedDaemonTimesOut) {
  const char* pid_text = std::getenv("WUX_KEYRING_PID");
  if (!pid_text) GTEST_SKIP() << "needs with_keyring.sh";
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
  auto s = platform::make_libsecret_store(std::chrono::milliseconds(300));
  ASSERT_TRUE(s->set("wux.test", "t", "x"));  // the service is connected before the stop
  // A stopped process keeps its bus connection open, so the call gets no reply at all instead of a
  // quick error.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = s->get("wux.test", "t");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(pid, SIGCONT);
  // The checks on r wait until the daemon runs again: a failed ASSERT returns at once and would
  // otherwise leave it stopped.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "secret service did not answer within 300 ms");
  EXPECT_LT(took, std::chrono::seconds(3));
  // The same store object has to work again after a time-out.
  auto again = s->get("wux.test", "t");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "x");
}

}  // namespace
}  // namespace wux::test
