/*
 * Checks how a user id becomes an account id and what a switch to that account does to the stored
 * data. The switch tests write rows straight into the pending and account databases, make the
 * switch, then read back tables, folders and log lines. Pending data moves into the account, and
 * where both hold the same key the account's value stays.
 */
#include "src/session.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

namespace fs = std::filesystem;
using AccountSwitch = StoreTest;

TEST(AccountId, Md5OfTheTrimmedUserId) {
  EXPECT_EQ(data_store::account_id_for(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(data_store::account_id_for("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // White space in the Unicode sense: tab, line feed, no-break space, ideographic space.
  EXPECT_EQ(data_store::account_id_for(" \t\nabc\u00a0\u3000"), data_store::account_id_for("abc"));
  EXPECT_EQ(data_store::account_id_for(" \u2003 "), data_store::account_id_for(""));
  // Trimming touches the ends alone: white space inside an id counts, so these are two accounts.
  EXPECT_NE(data_store::account_id_for("a bc"), data_store::account_id_for("abc"));
}

TEST_F(AccountSwitch, FirstSwitchThenSameUserAgain) {
  auto first = data_store::set_active_account(app(), "user-1");
  ASSERT_TRUE(first) << first.error();
  // True means the active account changed. The same user again, trimmed to the same id, succeeds
  // with false and logs no switch.
  EXPECT_TRUE(*first);
  const auto id = data_store::account_id_for("user-1");
  EXPECT_TRUE(logs.has(fmt::format("[data-store] active account switched: (none) -> '{}'", id)));
  EXPECT_EQ(dev("current_account"), id);
  EXPECT_TRUE(fs::exists(account_path(id) + "/data.db"));
  logs.clear();
  EXPECT_FALSE(*data_store::set_active_account(app(), "  user-1\t"));
  EXPECT_EQ(logs.count_containing("active account switched"), 0u);
  EXPECT_TRUE(*data_store::set_active_account(app(), "user-2"));
  EXPECT_TRUE(logs.has(fmt::format("[data-store] active account switched: {} -> '{}'", id,
                                   data_store::account_id_for("user-2"))));
}

TEST_F(AccountSwitch, PendingIsFoldedInWithoutOverwritingTheAccount) {
  const auto id = data_store::account_id_for("u");
  {
    // Each table gets one key that both stores hold with different values (s2, version,
    // test-prep-ui) and one that only the pending store has (s1, autoAccept, other). Both handles
    // go out of scope before the switch works on the same databases.
    auto pending = account("_pending");
    ASSERT_TRUE(pending.exec(
        "INSERT INTO sessions VALUES ('s1', 5, 1, '{\"id\":\"s1\"}', 11);"
        "INSERT INTO sessions VALUES ('s2', 6, 2, '{\"id\":\"s2\",\"from\":\"pending\"}', 12);"
        "INSERT INTO meta VALUES ('version', '4'); INSERT INTO meta VALUES ('autoAccept', 'true');"
        "INSERT INTO kv VALUES ('test-prep-ui', 'pending-ui'); INSERT INTO kv VALUES ('other', 'o');"));
    auto acct = account(id);
    ASSERT_TRUE(acct.exec(
        "INSERT INTO sessions VALUES ('s2', 0, 9, '{\"id\":\"s2\",\"from\":\"account\"}', 99);"
        "INSERT INTO meta VALUES ('version', '8'); INSERT INTO kv VALUES ('test-prep-ui', 'account-ui');"));
  }
  ASSERT_TRUE(data_store::set_active_account(app(), "u"));
  EXPECT_FALSE(fs::exists(account_path("_pending")));
  auto acct = account(id);
  // s1 arrives with its pending values. s2 keeps the account's position 0, count 9 and time 99,
  // not the pending 6, 2 and 12, so a row is kept whole and never mixed.
  EXPECT_EQ(rows(acct, "SELECT id, seq, msg_count, data, updated_at FROM sessions ORDER BY id"),
            (std::vector<std::string>{R"(s1|5|1|{"id":"s1"}|11)", R"(s2|0|9|{"id":"s2","from":"account"}|99)"}));
  EXPECT_EQ(rows(acct, "SELECT key, value FROM meta ORDER BY key"),
            (std::vector<std::string>{"autoAccept|true", "version|8"}));
  EXPECT_EQ(rows(acct, "SELECT key, value FROM kv ORDER BY key"),
            (std::vector<std::string>{"other|o", "test-prep-ui|account-ui"}));
  // The log says 2 although s1 alone was added, since s2 was already in the account.
  EXPECT_TRUE(logs.has(fmt::format("[data-store] merged 2 pending session(s) into account '{}'", id)));
  EXPECT_TRUE(logs.has(fmt::format("[data-store] pending migration data merged into account '{}'", id)));
  // Saves go to the account from now on; `_pending` is not created again.
  ASSERT_TRUE(session::save_sessions(app(), R"({"state":{"sessions":[{"id":"n","messages":[1]}]}})"));
  EXPECT_FALSE(fs::exists(account_path("_pending")));
}

TEST_F(AccountSwitch, PendingFolderWithoutDatabaseIsLeftAlone) {
  // With no data.db in it there is nothing to merge, and the switch must not delete a folder whose
  // contents it did not take over.
  fs::create_directories(account_path("_pending"));
  write_file(account_path("_pending") + "/note", "x");
  ASSERT_TRUE(data_store::set_active_account(app(), "u"));
  EXPECT_TRUE(fs::exists(account_path("_pending") + "/note"));
}

TEST_F(AccountSwitch, RepeatedMergeAddsOnlyWhatIsMissing) {
  for (int round = 0; round < 2; ++round) {
    auto pending = account("_pending");
    ASSERT_TRUE(pending.exec("INSERT INTO sessions VALUES ('s1', 0, 1, '{}', 1)"));
    if (round == 1) {
      ASSERT_TRUE(pending.exec("INSERT INTO sessions VALUES ('s2', 1, 1, '{}', 1)"));
    }
    // In round 1 `u` is already active, yet pending data must still be folded in: s1 is there, s2
    // is new, and the count ends at 2. The assertion checks that the call succeeded, not that the
    // account changed, so a returned false passes.
    ASSERT_TRUE(data_store::set_active_account(app(), "u"));
  }
  EXPECT_EQ(sessions(data_store::account_id_for("u")).size(), 2u);
}

}  // namespace
}  // namespace wux::test
