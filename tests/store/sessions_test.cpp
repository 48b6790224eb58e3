#include "src/session.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

using Sessions = StoreTest;

std::string session_json(std::string_view id, int messages) {
  json s = {{"id", std::string(id)}, {"messages", json::array()}};
  for (int i = 0; i < messages; ++i) s["messages"].push_back({{"text", fmt::format("m{}", i)}});
  return s.dump();
}

std::string envelope(std::vector<std::pair<std::string, int>> sessions, std::string extra_state = "",
                     std::string version = "1") {
  std::string list;
  for (auto& [id, n] : sessions) list += (list.empty() ? "" : ",") + session_json(id, n);
  return fmt::format(R"({{"state":{{"sessions":[{}]{}}},"version":{}}})", list, extra_state, version);
}

TEST_F(Sessions, NeverSavedLoadsAsEmptyList) {
  auto r = session::load_sessions(app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "[]");
  EXPECT_TRUE(logs.has("[data-store] database has no stored sessions"));
}

TEST_F(Sessions, FullSaveLoadsBackCanonical) {
  const std::string sent =
      R"({"version": 7, "state": {"autoAccept": true, "activeSessionId": "b",
          "sessions": [ {"messages": [{"z": 1, "a": 2}], "id": "b", "title": "x"}, {"id": "a"} ]}})";
  ASSERT_TRUE(session::save_sessions(app(), sent));
  EXPECT_EQ(*session::load_sessions(app()),
            R"({"state":{"activeSessionId":"b","autoAccept":true,"sessions":[{"id":"b","messages":[{"a":2,"z":1}],"title":"x"},{"id":"a"}]},"version":7})");
  EXPECT_TRUE(logs.has("[data-store] loaded 2 session(s) from database"));
}

TEST_F(Sessions, EmptyEnvelopeStoresMetaOnly) {
  ASSERT_TRUE(session::save_sessions(app(), "{}"));
  EXPECT_EQ(*session::load_sessions(app()),
            R"({"state":{"activeSessionId":null,"autoAccept":false,"sessions":[]},"version":0})");
}

TEST_F(Sessions, EntriesWithoutIdKeepTheirPosition) {
  auto db = account();
  auto env = *parse_json(R"({"state":{"sessions":[{"id":"a","messages":[1]},{"messages":[1]},{"id":"c"}]}})");
  auto counts = data_store::write_envelope(db, env);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->sessions, 3u);
  EXPECT_EQ(counts->non_empty, 1u);
  EXPECT_EQ(rows(db, "SELECT id, seq, msg_count FROM sessions ORDER BY seq"),
            (std::vector<std::string>{"a|0|1", "c|2|0"}));
  EXPECT_EQ(logs.count_containing("[data-store] skipped a session without id during save"), 1u);
}

TEST_F(Sessions, RepeatedIdKeepsTheLaterEntry) {
  ASSERT_TRUE(session::save_sessions(app(), R"({"state":{"sessions":[{"id":"a","n":1},{"id":"a","n":2}]}})"));
  EXPECT_EQ(sessions(), std::vector<std::string>{R"(a|1|0|{"id":"a","n":2})"});
}

TEST_F(Sessions, MetaValuesOfTheFullSave) {
  struct Case {
    std::string version_text, stored;
  } cases[] = {{"3.5", "0"}, {"5.0", "0"}, {"1e2", "0"}, {"-2", "-2"}, {R"("7")", "0"},
               {"18446744073709551615", "0"}, {"9223372036854775807", "9223372036854775807"}, {"null", "0"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(session::save_sessions(app(), fmt::format(R"({{"state":{{}},"version":{}}})", c.version_text)));
    EXPECT_EQ(meta()[2], "version|" + c.stored) << c.version_text;
  }
  ASSERT_TRUE(session::save_sessions(app(), R"({"state":{"activeSessionId":5,"autoAccept":"true"}})"));
  EXPECT_EQ(meta(), (std::vector<std::string>{"activeSessionId|", "autoAccept|false", "version|0"}));
  EXPECT_EQ(*session::load_sessions(app()),
            R"({"state":{"activeSessionId":null,"autoAccept":false,"sessions":[]},"version":0})");
}

TEST_F(Sessions, StoredVersionTextIsReadStrictly) {
  struct Case {
    const char* stored;
    long long loaded;
  } cases[] = {{"+5", 5}, {" 5", 0}, {"5.0", 0}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0},
               {"", 0}, {"-", 0}};
  for (const auto& c : cases) {
    auto db = account();
    ASSERT_TRUE(db.exec("DELETE FROM meta"));
    auto st = db.prepare("INSERT INTO meta (key, value) VALUES ('version', ?1)");
    st->bind(1, std::string_view(c.stored));
    ASSERT_TRUE(st->run());
    auto env = *parse_json(*session::load_sessions(app()));
    EXPECT_EQ(env["version"].get<long long>(), c.loaded) << c.stored;
  }
}

TEST_F(Sessions, RowWithInvalidJsonIsLeftOut) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 1}})));
  {
    auto db = account();
    ASSERT_TRUE(db.exec("UPDATE sessions SET data = '{broken' WHERE id = 'a'"));
  }
  auto env = *parse_json(*session::load_sessions(app()));
  ASSERT_EQ(env["state"]["sessions"].size(), 1u);
  EXPECT_EQ(env["state"]["sessions"][0]["id"], "b");
  EXPECT_TRUE(logs.has("[data-store] skipped session with invalid JSON: id=a"));
}

TEST_F(Sessions, EmptyOverwriteGuard) {
  struct Case {
    const char* name;
    int stored_non_empty;
    std::string incoming;
    bool refused;
  } cases[] = {
      {"no sessions, two stored", 2, "{}", true},
      {"empty messages, two stored", 2, envelope({{"a", 0}, {"b", 0}}), true},
      {"one stored is not protected", 1, "{}", false},
      {"a non-empty incoming session passes", 2, envelope({{"x", 1}}), false},
      // Only sessions that would be stored count: one without an id is never stored,
      // and a repeated id leaves its later, empty entry.
      {"non-empty session without id", 2, R"({"state":{"sessions":[{"messages":[1]}]}})", true},
      {"non-empty entry replaced by its empty twin", 2,
       R"({"state":{"sessions":[{"id":"x","messages":[1]},{"id":"x","messages":[]}]}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int>> stored;
    for (int i = 0; i < c.stored_non_empty; ++i) stored.push_back({fmt::format("s{}", i), 2});
    ASSERT_TRUE(data_store::write_envelope(*std::make_unique<sqlite::Db>(account()), *parse_json(envelope(stored))));
    const auto before = snapshot();
    logs.clear();
    auto r = session::save_sessions(app(), c.incoming);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "empty_overwrite_rejected: database was unchanged");
      EXPECT_EQ(snapshot(), before);
      EXPECT_TRUE(logs.has(fmt::format("[data-store] rejected empty overwrite: incoming has no non-empty session but "
                                       "database holds {}, likely a hydration race",
                                       c.stored_non_empty)));
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

// ---- delta save ----

std::string delta(std::string upserts, std::string deleted, std::string order, std::string meta =
                                                                                   R"({"autoAccept":true,"version":3})") {
  return fmt::format(R"({{"upserts":[{}],"deletedIds":[{}],"order":[{}],"meta":{}}})", upserts, deleted, order, meta);
}

TEST_F(Sessions, DeltaValidationTexts) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 1}})));
  const std::string p = "delta_inconsistent: sessions delta ";
  struct Case {
    std::string payload, error;
  } cases[] = {
      {"{", "delta_inconsistent: invalid sessions delta payload: "},
      {"{}", p + "upserts must be an array"},
      {"[]", p + "upserts must be an array"},
      {R"({"upserts":{},"deletedIds":[],"order":[],"meta":{}})", p + "upserts must be an array"},
      {R"({"upserts":[],"order":[],"meta":{}})", p + "deletedIds must be an array"},
      {R"({"upserts":[],"deletedIds":[],"meta":{}})", p + "order must be an array"},
      {R"({"upserts":[],"deletedIds":[],"order":[],"meta":[]})", p + "meta must be an object"},
      {delta("", "", "", R"({"activeSessionId":1,"autoAccept":true,"version":1})"),
       p + "meta.activeSessionId must be string or null"},
      {delta("", "", "", R"({"autoAccept":"true","version":1})"), p + "meta.autoAccept must be boolean"},
      {delta("", "", "", R"({"autoAccept":true})"), p + "meta.version must be an integer"},
      {delta("", "", "", R"({"autoAccept":true,"version":1.0})"), p + "meta.version must be an integer"},
      {delta("", "", "", R"({"autoAccept":true,"version":1e3})"), p + "meta.version must be an integer"},
      {delta("", "", "", R"({"autoAccept":true,"version":9223372036854775808})"), p + "meta.version must be an integer"},
      {delta(R"({"id":5})", "", ""), p + "upsert is missing id"},
      {delta(R"("a")", "", ""), p + "upsert is missing id"},
      {delta(R"({"id":"a"},{"id":"a"})", "", ""), p + "contains duplicate upsert id: a"},
      {delta("", "1", ""), p + "deleted id must be a string"},
      {delta("", R"("x","x")", ""), p + "contains duplicate deleted id: x"},
      {delta(R"({"id":"a"})", R"("a","a")", ""), p + "both deletes and upserts id: a"},
      {delta("", "", "1"), p + "order id must be a string"},
      {delta("", "", R"("a","a")"), p + "contains duplicate order id: a"},
      {delta("", R"("b")", R"("a","b")"), p + "order contains deleted id: b"},
      {delta("", "", R"("a")"), p + "order length 1 does not match stored session count 2"},
      {delta("", "", R"("a","x")"), p + R"(order references unknown id: "x")"},
      {delta("", R"("a","b")", ""), "empty_overwrite_rejected: database was unchanged"},
      {delta(R"({"id":"a","messages":[]},{"id":"b","messages":[]})", "", R"("a","b")"),
       "empty_overwrite_rejected: database was unchanged"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    auto r = session::save_sessions_delta(app(), c.payload);
    ASSERT_FALSE(r) << c.payload;
    if (c.error.ends_with("payload: "))
      EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size()) << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.payload;
    EXPECT_EQ(snapshot(), before) << c.payload;
  }
}

TEST_F(Sessions, DeltaOnEmptyAccountWritesMetaOnly) {
  ASSERT_TRUE(session::save_sessions_delta(app(), delta("", "", "", R"({"activeSessionId":null,"autoAccept":true,"version":-5})")));
  EXPECT_EQ(meta(), (std::vector<std::string>{"activeSessionId|", "autoAccept|true", "version|-5"}));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(Sessions, DeltaOnThreeStoredWithEmptyArraysIsOrderLengthMismatch) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 1}, {"c", 1}})));
  auto r = session::save_sessions_delta(app(), delta("", "", ""));
  EXPECT_EQ(r.error(), "delta_inconsistent: sessions delta order length 0 does not match stored session count 3");
}

TEST_F(Sessions, DeltaDeletingTheOnlyNonEmptySessionIsAllowed) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 0}})));
  ASSERT_TRUE(session::save_sessions_delta(app(), delta("", R"("a","b","never-stored")", "")));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(Sessions, DeltaInsertsAndReordersLeavingUntouchedRowsAlone) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 2}})));
  {
    auto db = account();
    ASSERT_TRUE(db.exec("UPDATE sessions SET updated_at = 17"));
  }
  ASSERT_TRUE(session::save_sessions_delta(
      app(), delta(R"({ "messages" : [1,2,3] , "id" : "c" })", "", R"("c","a","b")",
                   R"({"activeSessionId":"c","autoAccept":false,"version":9})")));
  auto db = account();
  EXPECT_EQ(rows(db, "SELECT id, seq, msg_count, updated_at = 17 FROM sessions ORDER BY seq"),
            (std::vector<std::string>{"c|0|3|0", "a|1|1|1", "b|2|2|1"}));
  EXPECT_EQ(rows(db, "SELECT data FROM sessions WHERE id = 'c'"),
            std::vector<std::string>{R"({"id":"c","messages":[1,2,3]})"});
  EXPECT_EQ(meta(), (std::vector<std::string>{"activeSessionId|c", "autoAccept|false", "version|9"}));
  auto env = *parse_json(*session::load_sessions(app()));
  EXPECT_EQ(env["state"]["sessions"][0]["id"], "c");
}

TEST_F(Sessions, DeltaUpdateKeepsSeqAndCountsOddMessages) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 1}})));
  ASSERT_TRUE(session::save_sessions_delta(app(), delta(R"({"id":"b","messages":{"x":1}},{"id":"a","messages":"t"},{"id":"n","messages":[1]})",
                                                        "", R"("a","b","n")")));
  EXPECT_EQ(rows(*std::make_unique<sqlite::Db>(account()), "SELECT id, seq, msg_count FROM sessions ORDER BY seq"),
            (std::vector<std::string>{"a|0|0", "b|1|0", "n|2|1"}));
}

}  // namespace
}  // namespace wux::test
