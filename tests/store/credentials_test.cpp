/*
 * Checks how the stored token moves between the secret store and the clear `current_token` row of
 * the device store, and what the log says about it. Most tests use the shared fixture: they plant
 * a clear copy with `set_dev`, call the credentials functions, then look at both places directly.
 * A non-empty clear copy outranks the secret item until a read has moved it or a set has replaced
 * it. Later tests search files and log lines for token text, and use a wrapper store whose changes
 * land although they are reported as failed.
 */
#include "src/credentials.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

namespace fs = std::filesystem;
using Token = StoreTest;

// Reads the item straight from the memory store, so the check does not trigger the move that
// `get_stored_token` makes. The outer result is dereferenced unchecked: call it only while no
// `get` failure is set.
std::optional<std::string> held(platform::MemorySecretStore& s) {
  return *s.get(credentials::kService, credentials::kAccount);
}

// The length counts bytes, not characters: "é" is one character but two bytes in UTF-8, hence 2.
TEST(TokenHint, ByteLengthOnly) {
  EXPECT_EQ(credentials::token_hint(""), "(len=0)");
  EXPECT_EQ(credentials::token_hint("é"), "(len=2)");
  EXPECT_EQ(credentials::token_hint(std::string(36, 'a')), "(len=36)");
}

TEST_F(Token, NothingStored) {
  EXPECT_EQ(credentials::get_stored_token(app()), std::nullopt);
  EXPECT_TRUE(logs.has("[credentials] no stored token found"));
}

TEST_F(Token, SetThenGetThenClear) {
  const std::string token(36, 't');
  ASSERT_TRUE(credentials::set_stored_token(app(), token));
  EXPECT_TRUE(logs.has("[credentials] token persisted, (len=36)"));
  EXPECT_EQ(credentials::get_stored_token(app()), token);
  EXPECT_TRUE(logs.has("[credentials] stored token loaded, (len=36)"));
  ASSERT_TRUE(credentials::clear_stored_token(app()));
  EXPECT_TRUE(logs.has("[credentials] stored token cleared"));
  EXPECT_EQ(credentials::get_stored_token(app()), std::nullopt);
  ASSERT_TRUE(credentials::clear_stored_token(app()));  // nothing stored: still succeeds
}

// An empty token is accepted and logged with length 0, yet a read cannot tell it from nothing
// stored.
TEST_F(Token, EmptyTokenIsStoredButReadsAsNull) {
  ASSERT_TRUE(credentials::set_stored_token(app(), ""));
  EXPECT_TRUE(logs.has("[credentials] token persisted, (len=0)"));
  EXPECT_EQ(credentials::get_stored_token(app()), std::nullopt);
}

// The clear copy wins even over an existing item: in the second case "older" is overwritten by
// "legacy-token".
TEST_F(Token, ClearCopyIsMovedOnFirstRead) {
  struct Case {
    const char* name;
    std::optional<std::string> item;
  } cases[] = {{"no item", std::nullopt}, {"a different item", "older"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.item) {
      ASSERT_TRUE(secrets->set(credentials::kService, credentials::kAccount, *c.item));
    }
    set_dev("current_token", "legacy-token");
    EXPECT_EQ(credentials::get_stored_token(app()), "legacy-token");
    EXPECT_EQ(held(*secrets), "legacy-token");
    EXPECT_EQ(dev("current_token"), std::nullopt);
    // The row is gone by now, so this second read can only be answered from the secret item.
    EXPECT_EQ(credentials::get_stored_token(app()), "legacy-token");
    // Empties the store for the next case, which must start without the item this one moved there.
    ASSERT_TRUE(credentials::clear_stored_token(app()));
  }
}

// The row may be deleted only once the secret store has taken the token; otherwise a locked
// keyring would lose the only copy.
TEST_F(Token, FailedMoveKeepsAnsweringTheClearCopy) {
  set_dev("current_token", "legacy-token");
  secrets->fail_set("keyring locked");
  EXPECT_EQ(credentials::get_stored_token(app()), "legacy-token");
  EXPECT_EQ(dev("current_token"), "legacy-token");
  // Lifting the failure is enough: the next read tries the move again and then drops the row.
  secrets->fail_set(std::nullopt);
  EXPECT_EQ(credentials::get_stored_token(app()), "legacy-token");
  EXPECT_EQ(dev("current_token"), std::nullopt);
}

TEST_F(Token, EmptyClearCopyIsLeftAndTheItemAnswers) {
  set_dev("current_token", "");
  ASSERT_TRUE(secrets->set(credentials::kService, credentials::kAccount, "kc"));
  EXPECT_EQ(credentials::get_stored_token(app()), "kc");
  // The row must still exist with empty text; comparing with a filled optional tells that apart
  // from a deleted row.
  EXPECT_EQ(dev("current_token"), std::optional<std::string>(""));
}

// Setting must also remove the old row, because the next read would otherwise prefer "legacy" and
// overwrite "fresh" with it.
TEST_F(Token, SetAfterALegacyCopyReplacesIt) {
  set_dev("current_token", "legacy");
  ASSERT_TRUE(credentials::set_stored_token(app(), "fresh"));
  EXPECT_EQ(dev("current_token"), std::nullopt);
  EXPECT_EQ(credentials::get_stored_token(app()), "fresh");
}

TEST_F(Token, FailuresAreReportedWithTheBackendText) {
  secrets->fail_set("keyring locked");
  auto r = credentials::set_stored_token(app(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keyring locked");
  EXPECT_TRUE(logs.has("[credentials] failed to persist token: keyring locked"));
  secrets->fail_remove("bus gone");
  auto c = credentials::clear_stored_token(app());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "bus gone");
  EXPECT_TRUE(logs.has("[credentials] failed to clear stored token: bus gone"));
  // A read returns a plain optional, so a backend failure looks the same to the caller as no
  // token.
  secrets->fail_get("bus gone");
  EXPECT_EQ(credentials::get_stored_token(app()), std::nullopt);
}

TEST_F(Token, NoSecretStoreMeansNoStoringAndNoClearFallback) {
  platform::set_secret_store(nullptr);
  auto r = credentials::set_stored_token(app(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform::kNoSecretStore);
  // The refused token must not end up in the device store in clear as a substitute.
  EXPECT_NE(dev("current_token"), std::optional<std::string>("x"));
  // A clear copy of an earlier version is still answered.
  set_dev("current_token", "legacy");
  EXPECT_EQ(credentials::get_stored_token(app()), "legacy");
}

// With no session bus the secret service fails at once with its own text.
TEST(SecretServiceAbsent, FailsWithItsText) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wux-bus", 1);
  auto s = platform::make_libsecret_store(std::chrono::milliseconds(2000));
  auto r = s->set("wux.test", "a", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // Tests the result itself: the read has to fail, not succeed with an empty value.
  EXPECT_FALSE(s->get("wux.test", "a"));
}

// Greps every file under a folder for a text.
std::vector<std::string> files_containing(const std::string& dir, const std::string& needle) {
  // Searches raw bytes, database files included. A folder that cannot be opened gives an empty
  // list, since the error code keeps the iterator's constructor from throwing.
  std::vector<std::string> hits;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    if (read_file(e.path().string()).find(needle) != std::string::npos) hits.push_back(e.path().string());
  }
  return hits;
}

TEST_F(Token, NoTokenTextInAnyFileOrLogLine) {
  // Each token takes its own way in: by a set, from a device row, and from a file that the
  // migration reads. Distinct texts show which way leaked.
  const std::string set_token = "SET-TOKEN-5f0c1d2e3a4b";
  const std::string legacy_device = "DEVICE-COPY-77aa88bb99cc";
  const std::string legacy_file = "FILE-COPY-1122334455";
  write_file(app().folders().data + "/app-auth.json", R"({"token":")" + legacy_file + R"("})");
  data_store::migrate_legacy_files(app());
  // Another connection stays open, so closing ours folds nothing back into the file:
  // the old bytes must not survive in the write-ahead log either.
  auto idle = data_store::open_device_db(app());
  ASSERT_TRUE(idle);
  // A clear copy as an earlier version left it, with other rows around it.
  set_dev("window_state", R"({"width":500,"height":700})");
  set_dev("current_token", legacy_device);
  set_dev("install_id", "abc");
  EXPECT_EQ(credentials::get_stored_token(app()), legacy_device);
  ASSERT_TRUE(credentials::set_stored_token(app(), set_token));
  EXPECT_EQ(credentials::get_stored_token(app()), set_token);
  ASSERT_TRUE(credentials::clear_stored_token(app()));
  for (const auto* t : {&set_token, &legacy_device, &legacy_file}) {
    // Comparing with an empty list, not just testing for emptiness, prints the offending paths on
    // failure.
    EXPECT_EQ(files_containing(h.home(), *t), std::vector<std::string>{}) << *t;
    for (auto& m : logs.messages()) EXPECT_EQ(m.find(*t), std::string::npos) << m;
  }
}

// Through the logging service: the log file holds no token either.
TEST(TokenLogFile, NoTokenInTheLogFile) {
  auto store = platform::make_memory_store();
  platform::set_secret_store(store);
  const std::string token = "LOGGED-NEVER-0099887766";
  {
    Harness h(HarnessOptions{.with_logging = true});
    write_file(h.app().folders().data + "/app-auth.json", R"({"token":")" + token + R"("})");
    data_store::migrate_legacy_files(h.app());
    ASSERT_TRUE(h.call("set_stored_token", {{"token", token}}));
    ASSERT_EQ(h.call("get_stored_token").value, token);
    const std::string log_text = read_file(h.log_path());
    // The token has 23 bytes. Finding this line first proves that the log was written, so the
    // search below cannot pass on an empty file.
    EXPECT_NE(log_text.find("[credentials] token persisted, (len=23)"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find(token), std::string::npos);
    EXPECT_EQ(files_containing(h.home(), token), std::vector<std::string>{});
  }
  platform::set_secret_store(nullptr);
}

// A secret service that makes a change but answers too late: the caller hears of a
// failure, so the change is undone before the next call reaches the service.
class LateStore final : public platform::SecretStore {
 public:
  explicit LateStore(std::shared_ptr<platform::MemorySecretStore> m) : m_(std::move(m)) {}
  Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override { return m_->get(s, a); }
  Status set(std::string_view s, std::string_view a, std::string_view v) override {
    // The change reaches the inner store first; `late` alters only the answer, so a reported
    // failure leaves the new value behind.
    Status st = m_->set(s, a, v);
    if (late) return Err(text());
    return st;
  }
  Status remove(std::string_view s, std::string_view a) override {
    Status st = m_->remove(s, a);
    if (late) return Err(text());
    return st;
  }
  bool late = false;

 private:
  static std::string text() { return std::string(platform::kNoAnswerText) + " 5000 ms"; }
  std::shared_ptr<platform::MemorySecretStore> m_;
};

// The wrapper shares `secrets` with the fixture, so `held` sees what really landed, past the
// wrapper.
TEST_F(Token, AChangeAnsweredTooLateIsUndoneBeforeTheNextCall) {
  auto late = std::make_shared<LateStore>(secrets);
  platform::set_secret_store(late);
  ASSERT_TRUE(credentials::set_stored_token(app(), "before"));
  late->late = true;
  EXPECT_FALSE(credentials::set_stored_token(app(), "during"));
  // Answers are prompt again before the next call, so the undo can succeed: "during" is in the
  // store until this read puts "before" back.
  late->late = false;
  EXPECT_EQ(credentials::get_stored_token(app()), "before");
  late->late = true;
  EXPECT_FALSE(credentials::clear_stored_token(app()));
  late->late = false;
  EXPECT_EQ(held(*secrets), std::nullopt);  // the late removal, until the next call
  EXPECT_EQ(credentials::get_stored_token(app()), "before");
  // The undo is already done, so nothing pending may revert this value on the read that follows.
  ASSERT_TRUE(credentials::set_stored_token(app(), "after"));
  EXPECT_EQ(credentials::get_stored_token(app()), "after");
}

}  // namespace
}  // namespace wux::test
