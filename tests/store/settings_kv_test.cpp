/*
 * Checks the key-value settings kept per device and those kept per account. App settings are
 * written through data_store and read back as one JSON object; the setting desktop_pet_enabled
 * also closes or prepares the companion window, which the fixture's hooks count. The account tests
 * follow a value into the database of the current account, or into _pending when none is set.
 */
#include "store/store_fixture.h"

namespace wux::test {
namespace {

namespace fs = std::filesystem;
using Settings = StoreTest;

TEST_F(Settings, FreshDeviceHasNoSettings) {
  EXPECT_EQ(data_store::get_app_settings(app())->dump(), "{}");
}

// A second write to a key replaces the first, and an empty value is kept as a setting of its own.
// Quotes and line breaks return unchanged; the backslashes in the expected text are JSON escapes.
TEST_F(Settings, StoredValuesComeBackSortedAndUnchanged) {
  ASSERT_TRUE(data_store::set_app_setting(app(), "tutor_voice", "v1"));
  ASSERT_TRUE(data_store::set_app_setting(app(), "tutor_voice", "say \"hi\"\nnext é"));
  ASSERT_TRUE(data_store::set_app_setting(app(), "mic_device", ""));
  EXPECT_EQ(data_store::get_app_settings(app())->dump(), R"({"mic_device":"","tutor_voice":"say \"hi\"\nnext é"})");
  EXPECT_TRUE(logs.has("[data-store] app setting saved: mic_device="));
  // Writes every permitted key, so a key added to APP_SETTING_KEYS must also be added to the
  // sorted list below.
  for (auto key : data_store::APP_SETTING_KEYS) ASSERT_TRUE(data_store::set_app_setting(app(), key, "1"));
  std::vector<std::string> keys;
  // The object needs a name because items() refers to it and would dangle on a temporary.
  const json all = *data_store::get_app_settings(app());
  for (auto& [k, v] : all.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"autostart_default_applied", "desktop_pet_enabled",
                                            "download_notifications_enabled", "mic_device", "onboarding_completed",
                                            "sat-package-promo-seen", "tutor_memory", "tutor_voice"}));
}

// Only the exact text "0" closes the window. Anything else prepares it, including "false", an
// empty value and " 0" with a space.
TEST_F(Settings, CompanionSwitchFollowsTheExactValue) {
  struct Case {
    const char* value;
    int closes, prepares;
  } cases[] = {{"0", 1, 0}, {"false", 0, 1}, {"1", 0, 1}, {"", 0, 1}, {" 0", 0, 1}, {"00", 0, 1}};
  for (const auto& c : cases) {
    *hooks = RecordingHooks{};
    ASSERT_TRUE(data_store::set_app_setting(app(), "desktop_pet_enabled", c.value));
    EXPECT_EQ(hooks->closes, c.closes) << c.value;
    EXPECT_EQ(hooks->prepares, c.prepares) << c.value;
    EXPECT_EQ(dev("desktop_pet_enabled"), std::optional<std::string>(c.value));
  }
  *hooks = RecordingHooks{};
  ASSERT_TRUE(data_store::set_app_setting(app(), "tutor_memory", "0"));
  EXPECT_EQ(hooks->closes + hooks->prepares, 0);
}

// The value is stored and the call succeeds even though the window could not be prepared.
TEST_F(Settings, FailedCompanionPrepareIsOnlyLogged) {
  hooks->prepare_error = "no display";
  ASSERT_TRUE(data_store::set_app_setting(app(), "desktop_pet_enabled", "1"));
  EXPECT_TRUE(logs.has("[pet] failed to prepare enabled companion: no display"));
  EXPECT_TRUE(logs.has("[data-store] app setting saved: desktop_pet_enabled=1"));
}

// The 4096 bytes of x are no SQLite header, so the device database cannot be used. The value "0"
// would normally close the window; that closes stays 0 shows the window is touched only after the
// value was stored.
TEST_F(Settings, FailedStoreTouchesNoWindow) {
  fs::create_directories(root());
  write_file(root() + "/device.db", std::string(4096, 'x'));
  auto r = data_store::set_app_setting(app(), "desktop_pet_enabled", "0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file is not a database");
  EXPECT_EQ(hooks->closes, 0);
  EXPECT_EQ(logs.count_containing("app setting saved"), 0u);
  EXPECT_EQ(data_store::get_app_settings(app()).error(), "file is not a database");
}

using AccountKv = StoreTest;

// Even the first read creates the _pending database. An empty value reads back as null, like a key
// that was never written, but its row stays in kv.
TEST_F(AccountKv, ReadsNullUntilWrittenAndLandsInPending) {
  auto v = data_store::get_account_kv(app(), "test-prep-ui");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::nullopt);
  EXPECT_TRUE(fs::exists(account_path("_pending") + "/data.db"));
  ASSERT_TRUE(data_store::set_account_kv(app(), "test-prep-ui", "a"));
  ASSERT_TRUE(data_store::set_account_kv(app(), "test-prep-ui", "line\n\"q\" é"));
  ASSERT_TRUE(data_store::set_account_kv(app(), "test-prep-day-chat", ""));
  EXPECT_EQ(*data_store::get_account_kv(app(), "test-prep-ui"), std::optional<std::string>("line\n\"q\" é"));
  EXPECT_EQ(*data_store::get_account_kv(app(), "test-prep-day-chat"), std::nullopt);
  auto db = account("_pending");
  EXPECT_EQ(rows(db, "SELECT key FROM kv ORDER BY key"),
            (std::vector<std::string>{"test-prep-day-chat", "test-prep-ui"}));
}

// The device key current_account picks the database, and _pending is not even created.
TEST_F(AccountKv, FollowsTheActiveAccount) {
  set_dev("current_account", "acc1");
  ASSERT_TRUE(data_store::set_account_kv(app(), "test-prep-ui", "one"));
  EXPECT_TRUE(fs::exists(account_path("acc1") + "/data.db"));
  EXPECT_FALSE(fs::exists(account_path("_pending")));
}

}  // namespace
}  // namespace wux::test
