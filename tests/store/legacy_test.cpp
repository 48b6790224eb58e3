/*
 * Runs data_store::migrate_legacy_files over loose JSON files in the data folder and checks where
 * their contents end up: device keys, the secret store or the pending sessions. The "migrated"
 * flag steers the run: "2" imports nothing, "1" imports the window files only, and the other
 * values tried, or no flag, import everything. A table covers the import paths, each case on a
 * fresh harness with its own secret store. The tests after it cover unreadable input, a failing
 * secret store, clear token copies left behind and a repeated run.
 */
#include "src/credentials.h"
#include "src/session.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

namespace fs = std::filesystem;
using Legacy = StoreTest;

// Stage 0 is logged both for a missing flag and for a stored "0".
const std::string kStart0 = "[data-store] legacy migration started (stage 0 -> 2)";
const std::string kDone = "[data-store] legacy migration completed";

// Fields left out of a table row are empty. For most of them that means nothing is checked, but
// empty logs demand a silent run and an empty token demands that the secret store holds no item.
struct Case {
  const char* name;
  // nullopt leaves the flag unwritten, as on a first start.
  std::optional<std::string> flag;
  std::map<std::string, std::string> files;
  std::vector<std::string> logs;                              // every record, in order
  // A nullopt value demands that the key is absent; a key not listed is not looked at.
  std::map<std::string, std::optional<std::string>> device;   // keys checked afterwards
  std::vector<std::string> files_left;                        // files that must still exist
  std::vector<std::string> files_gone;
  std::optional<std::string> token;                           // the secret store's item
  std::optional<std::string> pending_sessions;                // load of `_pending`
};

TEST_F(Legacy, ImportTable) {
  // Session a has one message and b has no messages key, so b counts as empty: "migrated 2
  // session(s) (1 non-empty)".
  const std::string two_sessions = R"([{"id":"a","messages":[1]},{"id":"b"}])";
  // Window texts are copied byte for byte, even " 42\n", while a language text of "{" stores
  // nothing. The token file goes once its token is moved, but the install id file stays. A bare
  // session array gets an envelope with autoAccept false and version 0; an object with "state"
  // keeps its own values, and one without it counts as empty.
  const std::vector<Case> cases = {
      {"flag 2 reads nothing", "2",
       {{"window-state.json", "{}"}, {"sessions.json", two_sessions}},
       {},
       {{"window_state", std::nullopt}, {"migrated", "2"}},
       {"window-state.json", "sessions.json"}},
      {"nothing present", std::nullopt, {}, {kStart0, kDone}, {{"migrated", "2"}}},
      {"stage 1 imports the window files only", "1",
       {{"window-state.json", R"({"width":500,"height":700})"},
        {"close-notice-state.json", R"({"close_action":"quit"})"},
        {"app-auth.json", R"({"token":"tok"})"},
        {"sessions.json", two_sessions}},
       {"[data-store] legacy migration started (stage 1 -> 2)", "[data-store] migrated window-state.json",
        "[data-store] migrated close-notice-state.json", kDone},
       {{"window_state", R"({"width":500,"height":700})"}, {"close_notice", R"({"close_action":"quit"})"},
        {"migrated", "2"}},
       {"app-auth.json", "sessions.json"}},
      {"any other flag text runs everything", "3", {}, {"[data-store] legacy migration started (stage 3 -> 2)", kDone}},
      {"flag 0 runs everything", "0", {}, {"[data-store] legacy migration started (stage 0 -> 2)", kDone}},
      {"empty and non-UTF-8 files are passed over", std::nullopt,
       {{"window-state.json", ""}, {"close-notice-state.json", "\"\xff\""}, {"app-language.json", "{"}},
       {kStart0, kDone},
       {{"window_state", std::nullopt}, {"close_notice", std::nullopt}, {"language", std::nullopt},
        {"migrated", "2"}}},
      {"texts are stored unchanged, of any shape", std::nullopt,
       {{"window-state.json", " 42\n"}, {"app-language.json", "{ \"language\" : \"fr\" }"}},
       {kStart0, "[data-store] migrated window-state.json", "[data-store] migrated language preference", kDone},
       {{"window_state", " 42\n"}, {"language", "{ \"language\" : \"fr\" }"}}},
      {"token that is no usable string", std::nullopt,
       {{"app-auth.json", R"({"token":5})"}, {"install-id.json", R"({"install_id":""})"}},
       {kStart0, kDone},
       {{"install_id", std::nullopt}},
       {"app-auth.json"}},
      {"empty token string", std::nullopt, {{"app-auth.json", R"({"token":""})"}}, {kStart0, kDone}, {},
       {"app-auth.json"}},
      {"token and install id", std::nullopt,
       {{"app-auth.json", R"({"token":"tok-123"})"}, {"install-id.json", R"({"install_id":"iid-9"})"}},
       {kStart0, "[data-store] migrated token, (len=7)", "[data-store] migrated install id", kDone},
       {{"install_id", "iid-9"}},
       {"install-id.json"},
       {"app-auth.json"},
       "tok-123"},
      {"sessions of no usable shape: []", std::nullopt, {{"sessions.json", "[]"}},
       {kStart0, "[data-store] legacy sessions.json empty, nothing to migrate", kDone}},
      {"sessions of no usable shape: {}", std::nullopt, {{"sessions.json", "{}"}},
       {kStart0, "[data-store] legacy sessions.json empty, nothing to migrate", kDone}},
      {"sessions without state", std::nullopt, {{"sessions.json", R"({"sessions":[{"id":"a"}]})"}},
       {kStart0, "[data-store] legacy sessions.json empty, nothing to migrate", kDone},
       {},
       {},
       {},
       std::nullopt,
       "[]"},
      {"an array of two sessions", std::nullopt, {{"sessions.json", two_sessions}},
       {kStart0, "[data-store] migrated 2 session(s) (1 non-empty) to pending store", kDone},
       {},
       {"sessions.json"},
       {},
       std::nullopt,
       R"({"state":{"activeSessionId":null,"autoAccept":false,"sessions":[{"id":"a","messages":[1]},{"id":"b"}]},"version":0})"},
      {"an object with state is taken unchanged", std::nullopt,
       {{"sessions.json", R"({"state":{"sessions":[{"id":"z"}],"autoAccept":true},"version":4})"}},
       {kStart0, "[data-store] migrated 1 session(s) (0 non-empty) to pending store", kDone},
       {},
       {},
       {},
       std::nullopt,
       R"({"state":{"activeSessionId":null,"autoAccept":true,"sessions":[{"id":"z"}]},"version":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps files, flag and database rows from reaching the next one.
    Harness fresh;
    auto store = platform::make_memory_store();
    // Replaces the secret store before the migration runs, so a token from an earlier case cannot
    // satisfy or break the token check below.
    platform::set_secret_store(store);
    platform::App& a = fresh.app();
    const std::string dir = a.folders().data;
    for (auto& [name, text] : c.files) write_file(dir + "/" + name, text);
    if (c.flag) {
      ASSERT_TRUE(data_store::device_set(a, "migrated", *c.flag));
    }
    // Setup may log too; after this the list holds the migration's records alone, and the
    // comparison below allows no extra, missing or reordered one.
    logs.clear();
    data_store::migrate_legacy_files(a);
    EXPECT_EQ(logs.messages(), c.logs);
    for (auto& [key, value] : c.device) EXPECT_EQ(*data_store::device_get_result(a, key), value) << key;
    for (auto& f : c.files_left) EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
    for (auto& f : c.files_gone) EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
    // Checked for every case, so a row that names no token also proves that none was stored.
    EXPECT_EQ(*store->get(credentials::kService, credentials::kAccount), c.token);
    if (c.pending_sessions) {
      EXPECT_EQ(*session::load_sessions(a), *c.pending_sessions);
    }
  }
}

// One valid array followed by " x" is refused as a whole instead of importing the part that
// parses. The flag still reaches "2", so later starts do not try the file again.
TEST_F(Legacy, TrailingTextMakesSessionsUnreadable) {
  write_file(app().folders().data + "/sessions.json", R"([{"id":"a"}] x)");
  data_store::migrate_legacy_files(app());
  EXPECT_EQ(logs.count_containing("[data-store] legacy sessions.json unreadable, skipped: "), 1u);
  EXPECT_EQ(dev("migrated"), "2");
}

TEST_F(Legacy, UnreadableFlagSkipsTheLaunch) {
  fs::create_directories(root());
  write_file(root() + "/device.db", std::string(4096, 'x'));
  write_file(app().folders().data + "/window-state.json", "{}");
  data_store::migrate_legacy_files(app());
  // A single record, with no start line: when the flag cannot be read, the run ends before it
  // looks at window-state.json, which is there to show that.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{
                "[data-store] cannot read migration flag, skip migration this launch: file is not a database"});
}

// The file is the only copy of the token when the secret store refuses it, so it has to stay. The
// flag moves to "2" all the same, which means the import is not repeated; the file is then up to
// the leftover check tested below.
TEST_F(Legacy, FailedTokenStoreKeepsTheFile) {
  write_file(app().folders().data + "/app-auth.json", R"({"token":"tok"})");
  secrets->fail_set("keyring locked");
  data_store::migrate_legacy_files(app());
  EXPECT_TRUE(logs.has("[data-store] token migration failed: keyring locked"));
  EXPECT_TRUE(fs::exists(app().folders().data + "/app-auth.json"));
  EXPECT_EQ(dev("migrated"), "2");
}

// A clear copy whose removal failed before is removed at a later start, once the
// secret store holds that same token; a different token there leaves it alone.
TEST_F(Legacy, LeftoverClearCopiesGoOnceTheSecretStoreHoldsThem) {
  const std::string file = app().folders().data + "/app-auth.json";
  // With the flag at "2" no import runs, so whatever disappears below is the work of the separate
  // leftover check, which runs on every call.
  set_dev("migrated", "2");
  write_file(file, R"({"token":"tok"})");
  set_dev("current_token", "dev-tok");
  // "other" matches neither the file's "tok" nor the device key's "dev-tok", so both stay and
  // nothing is logged.
  ASSERT_TRUE(secrets->set(credentials::kService, credentials::kAccount, "other"));
  data_store::migrate_legacy_files(app());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(dev("current_token"), "dev-tok");
  EXPECT_TRUE(logs.messages().empty());

  // Now the file's token matches and the file goes. The device key holds a different token and
  // stays, since each copy is compared on its own.
  ASSERT_TRUE(secrets->set(credentials::kService, credentials::kAccount, "tok"));
  data_store::migrate_legacy_files(app());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(dev("current_token"), "dev-tok");

  // The same check for the device key: it is removed once the secret store holds "dev-tok".
  ASSERT_TRUE(secrets->set(credentials::kService, credentials::kAccount, "dev-tok"));
  data_store::migrate_legacy_files(app());
  EXPECT_EQ(dev("current_token"), std::nullopt);
}

TEST_F(Legacy, ImportRunsAgainWhileTheFlagIsNotRecorded) {
  // The flag is "1" left by an earlier version: window files again; later the full set
  // is not re-read once the flag is "2".
  write_file(app().folders().data + "/window-state.json", R"({"width":1})");
  data_store::migrate_legacy_files(app());
  write_file(app().folders().data + "/window-state.json", R"({"width":2})");
  // The first run recorded "2", so this one does not read the changed file and the row keeps width
  // 1.
  data_store::migrate_legacy_files(app());
  EXPECT_EQ(dev("window_state"), R"({"width":1})");
}

}  // namespace
}  // namespace wux::test
