// The data store through the real executable's page socket, across restarts.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "src/sqlite.h"
#include "support/process.h"

namespace wux {
namespace {

json sessions_envelope(int n, const std::string& prefix) {
  json s = json::array();
  for (int i = 0; i < n; ++i)
    s.push_back({{"id", prefix + std::to_string(i)}, {"messages", json::array({{{"role", "user"}, {"text", "hi " + std::to_string(i)}}})}});
  return {{"state", {{"sessions", s}, {"activeSessionId", prefix + "0"}, {"autoAccept", true}}}, {"version", 3}};
}

TEST(StoreBlackBox, SessionsSettingsAndLanguageSurviveRestarts) {
  test::HeadlessWux w;
  ASSERT_TRUE(w.start());
  // Before signing in, data gathers under the pending account.
  auto env = sessions_envelope(3, "p");
  ASSERT_EQ(w.call("save_sessions", {{"data", env.dump()}})["ok"], nullptr);
  auto loaded = json::parse(w.call("load_sessions")["ok"].get<std::string>());
  EXPECT_EQ(loaded["state"]["sessions"].size(), 3u);
  EXPECT_EQ(loaded["version"], 3);

  // A delta against unknown ids is refused and changes nothing.
  json bad{{"upserts", json::array()}, {"deletedIds", json::array()}, {"order", {"p0", "nope"}},
           {"meta", {{"activeSessionId", "p0"}, {"autoAccept", true}, {"version", 4}}}};
  auto r = w.call("save_sessions_delta", {{"data", bad.dump()}});
  EXPECT_EQ(r["err"].get<std::string>().rfind("delta_inconsistent: ", 0), 0u) << r.dump();
  // A good delta: one session changed, one deleted.
  json delta{{"upserts", {{{"id", "p1"}, {"messages", json::array({{{"role", "user"}, {"text", "changed"}}})}}}},
             {"deletedIds", {"p2"}},
             {"order", {"p1", "p0"}},
             {"meta", {{"activeSessionId", "p1"}, {"autoAccept", false}, {"version", 4}}}};
  r = w.call("save_sessions_delta", {{"data", delta.dump()}});
  ASSERT_EQ(r["ok"], nullptr) << r.dump();
  loaded = json::parse(w.call("load_sessions")["ok"].get<std::string>());
  ASSERT_EQ(loaded["state"]["sessions"].size(), 2u);
  EXPECT_EQ(loaded["state"]["sessions"][0]["id"], "p1");
  EXPECT_EQ(loaded["state"]["sessions"][0]["messages"][0]["text"], "changed");
  EXPECT_EQ(loaded["state"]["activeSessionId"], "p1");
  EXPECT_EQ(loaded["version"], 4);

  // Signing in folds the pending sessions into the account.
  EXPECT_EQ(w.call("set_active_account", {{"userId", "  someone@example.com "}})["ok"], true);
  EXPECT_EQ(w.call("set_active_account", {{"userId", "someone@example.com"}})["ok"], false);
  loaded = json::parse(w.call("load_sessions")["ok"].get<std::string>());
  EXPECT_EQ(loaded["state"]["sessions"].size(), 2u);

  ASSERT_EQ(w.call("set_app_setting", {{"key", "tutor_voice"}, {"value", "alloy"}})["ok"], nullptr);
  EXPECT_EQ(w.call("set_app_setting", {{"key", "nope"}, {"value", "1"}})["err"], "setting key not allowed: nope");
  ASSERT_EQ(w.call("set_account_kv", {{"key", "test-prep-ui"}, {"value", "{\"tab\":2}"}})["ok"], nullptr);
  ASSERT_EQ(w.call("set_app_language", {{"language", "de"}, {"persist", true}})["ok"], nullptr);
  const std::string id = w.call("get_or_create_install_id", {{"candidate", "install-1"}})["ok"];
  EXPECT_EQ(id, "install-1");

  ASSERT_TRUE(w.restart());
  EXPECT_EQ(w.call("get_app_settings")["ok"], json({{"tutor_voice", "alloy"}}));
  EXPECT_EQ(w.call("get_account_kv", {{"key", "test-prep-ui"}})["ok"], "{\"tab\":2}");
  EXPECT_EQ(w.call("get_app_language")["ok"], "de");
  EXPECT_EQ(w.call("get_or_create_install_id", {{"candidate", "install-2"}})["ok"], "install-1");
  loaded = json::parse(w.call("load_sessions")["ok"].get<std::string>());
  EXPECT_EQ(loaded["state"]["sessions"].size(), 2u);
  // The stored language is taken at start.
  EXPECT_NE(test::read_file(w.log_file()).find("[language] initialized: de"), std::string::npos);
}

// Rows written by another program: a position stored as text and an id stored as bytes.
// The delta puts every named row at its place, and an id held only as bytes is not the
// page's session.
TEST(StoreBlackBox, DeltaRewritesPositionsAndIdsNotStoredAsText) {
  test::HeadlessWux w;
  ASSERT_TRUE(w.start());
  ASSERT_EQ(w.call("save_sessions", {{"data", sessions_envelope(2, "p").dump()}})["ok"], nullptr);
  const std::string path = w.home() + "/.wux-agent/accounts/_pending/data.db";
  auto tamper = [&](const char* sql) {
    auto db = sqlite::Db::open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(sql));
  };
  const json in_place{{"upserts", json::array()}, {"deletedIds", json::array()}, {"order", {"p0", "p1"}},
                      {"meta", {{"activeSessionId", "p0"}, {"autoAccept", true}, {"version", 4}}}};
  auto ids = [&] {
    std::vector<std::string> out;
    const json env = json::parse(w.call("load_sessions")["ok"].get<std::string>());
    for (auto& s : env["state"]["sessions"]) out.push_back(s["id"]);
    return out;
  };

  // Text sorts after every number, so p0 loads last until its position is an integer again.
  tamper("UPDATE sessions SET seq = 'first' WHERE id = 'p0'");
  ASSERT_EQ(ids(), (std::vector<std::string>{"p1", "p0"}));
  ASSERT_EQ(w.call("save_sessions_delta", {{"data", in_place.dump()}})["ok"], nullptr);
  EXPECT_EQ(ids(), (std::vector<std::string>{"p0", "p1"}));

  tamper("UPDATE sessions SET id = CAST('p1' AS BLOB) WHERE id = 'p1'");
  auto r = w.call("save_sessions_delta", {{"data", in_place.dump()}});
  EXPECT_EQ(r["err"], R"(delta_inconsistent: sessions delta order references unknown id: "p1")") << r.dump();
}

// The system language at start: LANGUAGE's first entry, else LC_ALL, LC_MESSAGES, LANG,
// with codeset and modifier removed.
TEST(StoreBlackBox, SystemLanguageAtStart) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang, *want;
  } cases[] = {
      {"", "", "", "fr.UTF-8", "fr"},
      {"", "", "", "fr_FR.UTF-8", "fr"},
      {"", "", "", "de_DE@euro", "de"},
      {"ja_JP:en_US", "", "", "de_DE.UTF-8", "ja"},
      {"", "", "es_ES.UTF-8", "de_DE.UTF-8", "es"},
      {"", "C.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8", "en"},
      {"zh_TW.Big5", "", "", "", "zh-TW"},
  };
  for (const auto& c : cases) {
    test::HeadlessWux w({{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}});
    ASSERT_TRUE(w.start());
    EXPECT_EQ(w.call("get_app_language")["ok"], nullptr);
    const std::string log = test::read_file(w.log_file());
    EXPECT_NE(log.find(std::string("[language] initialized: ") + c.want + "\n"), std::string::npos)
        << c.language << "|" << c.lc_all << "|" << c.lc_messages << "|" << c.lang << "\n" << log;
  }
}

// A call sent the moment the page socket accepts waits for the start-up: when it is answered,
// the set-up has logged its start and the language it chose, and the legacy import is done.
TEST(StoreBlackBox, ACallAtTheFirstMomentIsServedAfterTheStartUp) {
  for (int start = 0; start < 50; ++start) {
    test::HeadlessWux w;
    ASSERT_TRUE(w.start());
    const json r = w.call("plugin:app|version");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const std::string log = test::read_file(w.log_file());
    for (const char* line : {"app started, version ", "[data-store] legacy migration completed", "[language] initialized: "})
      EXPECT_NE(log.find(line), std::string::npos) << "start " << start << ": " << line << "\n" << log;
  }
}

// A legacy sessions file and the page's first save at the first moment: the import runs
// first, so what the page saved is what it loads.
TEST(StoreBlackBox, AFirstSaveGoesAfterTheLegacyImport) {
  const json legacy = json::array({{{"id", "old"}, {"messages", json::array({1})}}});
  const json env = sessions_envelope(2, "new");
  for (int start = 0; start < 20; ++start) {
    test::HeadlessWux w;
    const std::string data = w.home() + "/.local/share/com.davrel.wuxagent";
    std::filesystem::create_directories(data);
    test::write_file(data + "/sessions.json", legacy.dump());
    ASSERT_TRUE(w.start());
    ASSERT_EQ(w.call("save_sessions", {{"data", env.dump()}})["ok"], nullptr);
    const json loaded = w.call("load_sessions");
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    const json state = json::parse(loaded["ok"].get<std::string>())["state"];
    EXPECT_EQ(state["sessions"], env["state"]["sessions"]) << "start " << start << ": " << loaded.dump();
    EXPECT_NE(test::read_file(w.log_file()).find("[data-store] migrated 1 session(s) (1 non-empty) to pending store"),
              std::string::npos);
  }
}

// Runs inside tests/store/with_keyring.sh: the token goes to the keyring and survives a restart,
// and its text is in no file under the home folder.
TEST(StoreBlackBoxKeyring, TokenSurvivesRestartAndStaysOutOfFiles) {
  if (!std::getenv("WUX_KEYRING_PID")) GTEST_SKIP() << "needs the private keyring of with_keyring.sh";
  test::HeadlessWux w;
  ASSERT_TRUE(w.start());
  const std::string token = "tok-3f1c2b9a7d6e5f4a-secret";
  auto r = w.call("set_stored_token", {{"token", token}});
  ASSERT_EQ(r["ok"], nullptr) << r.dump();
  ASSERT_TRUE(w.restart());
  EXPECT_EQ(w.call("get_stored_token")["ok"], token);
  w.stop();
  for (auto& e : std::filesystem::recursive_directory_iterator(w.home())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(test::read_file(e.path()).find(token), std::string::npos) << e.path();
  }
}

// Runs inside tests/store/with_keyring.sh: while the keyring daemon is stopped, the token
// commands wait off the main thread (other calls are answered meanwhile), and a change
// reported as failed is not made later when the daemon runs again.
TEST(StoreBlackBoxKeyring, AStalledKeyringHoldsNoOtherCallAndAFailedChangeStaysUndone) {
  const char* pid_text = std::getenv("WUX_KEYRING_PID");
  if (!pid_text) GTEST_SKIP() << "needs the private keyring of with_keyring.sh";
  const pid_t keyring = static_cast<pid_t>(std::atoi(pid_text));
  test::HeadlessWux w;
  ASSERT_TRUE(w.start());
  ASSERT_EQ(w.call("set_stored_token", {{"token", "tok-before"}})["ok"], nullptr);
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {{"set_stored_token", {{"token", "tok-during"}}}, {"clear_stored_token", json::object()}};
  int id = 900;
  for (const auto& c : cases) {
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{keyring};
    const int change = id++, greet = id++;
    ASSERT_TRUE(w.page().send({{"id", change}, {"cmd", c.cmd}, {"args", c.args}}));
    ASSERT_TRUE(w.page().send({{"id", greet}, {"cmd", "greet"}, {"args", {{"name", "x"}}}}));
    json first = w.page().reply(30);
    EXPECT_EQ(first["id"], greet) << c.cmd << ": " << first.dump();
    json second = w.page().reply(30);
    EXPECT_EQ(second["id"], change) << c.cmd;
    EXPECT_EQ(second.value("err", ""), "secret service did not answer within 5000 ms") << c.cmd << ": " << second.dump();
    ::kill(keyring, SIGCONT);
    EXPECT_EQ(w.call("get_stored_token")["ok"], "tok-before") << c.cmd;
  }
}

}  // namespace
}  // namespace wux
