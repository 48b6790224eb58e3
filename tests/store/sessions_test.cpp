/*
 * Exercises saving and loading sessions in an account database, both as one whole JSON envelope
 * and as a delta of upserts, deletions and a new order. The tests pass JSON text to the session
 * calls or to data_store directly, then compare what loads back, the raw rows and the log records.
 * Payload builders splice raw text, so malformed values can be sent as easily as good ones. Both
 * ways of saving must refuse to wipe out two or more stored non-empty sessions, and a refused call
 * must leave the databases as they were. The closing test runs the store's delta beside a plain
 * reference algorithm and expects the same rows and errors.
 */
#include "src/session.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

using Sessions = StoreTest;

// Gives the session as many messages as asked, so 0 makes an empty session and 2 makes texts m0
// and m1. The explicit json::array() matters for 0: messages is then written as [] and not as
// null.
std::string session_json(std::string_view id, int messages) {
  json s = {{"id", std::string(id)}, {"messages", json::array()}};
  for (int i = 0; i < messages; ++i) s["messages"].push_back({{"text", fmt::format("m{}", i)}});
  return s.dump();
}

// Builds a full-save payload from pairs of id and message count. The last two arguments are pasted
// in unquoted: extra_state lands right behind the sessions array and so has to start with a comma,
// and version can be any JSON text. With {{"a", 1}} the result is
// {"state":{"sessions":[{"id":"a","messages":[{"text":"m0"}]}]},"version":1}.
std::string envelope(std::vector<std::pair<std::string, int>> sessions, std::string extra_state = "",
                     std::string version = "1") {
  std::string list;
  for (auto& [id, n] : sessions) list += (list.empty() ? "" : ",") + session_json(id, n);
  return fmt::format(R"({{"state":{{"sessions":[{}]{}}},"version":{}}})", list, extra_state, version);
}

// An account that was never saved yields a bare array, not an envelope object.
// EmptyEnvelopeStoresMetaOnly shows the other side: once anything was saved, even "{}", the object
// form comes back.
TEST_F(Sessions, NeverSavedLoadsAsEmptyList) {
  auto r = session::load_sessions(app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "[]");
  EXPECT_TRUE(logs.has("[data-store] database has no stored sessions"));
}

// Object keys come back sorted at each level and whitespace is gone, but arrays keep their order:
// b stays ahead of a. Fields the store has no column for, such as title, survive, and a session
// sent without messages does not gain any.
TEST_F(Sessions, FullSaveLoadsBackCanonical) {
  const std::string sent =
      R"({"version": 7, "state": {"autoAccept": true, "activeSessionId": "b",
          "sessions": [ {"messages": [{"z": 1, "a": 2}], "id": "b", "title": "x"}, {"id": "a"} ]}})";
  ASSERT_TRUE(session::save_sessions(app(), sent));
  EXPECT_EQ(*session::load_sessions(app()),
            R"({"state":{"activeSessionId":"b","autoAccept":true,"sessions":[{"id":"b","messages":[{"a":2,"z":1}],"title":"x"},{"id":"a"}]},"version":7})");
  EXPECT_TRUE(logs.has("[data-store] loaded 2 session(s) from database"));
}

// Missing parts of the envelope get defaults: no active session, autoAccept false and version 0.
TEST_F(Sessions, EmptyEnvelopeStoresMetaOnly) {
  ASSERT_TRUE(session::save_sessions(app(), "{}"));
  EXPECT_EQ(*session::load_sessions(app()),
            R"({"state":{"activeSessionId":null,"autoAccept":false,"sessions":[]},"version":0})");
}

// seq is the index in the incoming array, so the skipped entry at index 1 leaves a gap and c is
// stored at 2. The sessions count still includes the skipped entry, while non_empty does not,
// although that entry has a message.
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

// The later entry replaces both data and position: the row has seq 1, the index of the second a,
// and n is 2.
TEST_F(Sessions, RepeatedIdKeepsTheLaterEntry) {
  ASSERT_TRUE(session::save_sessions(app(), R"({"state":{"sessions":[{"id":"a","n":1},{"id":"a","n":2}]}})"));
  EXPECT_EQ(sessions(), std::vector<std::string>{R"(a|1|0|{"id":"a","n":2})"});
}

// A version is kept only when it is a JSON integer that fits a signed 64-bit number. Floats such
// as 5.0 and 1e2 count as no integer even though their value is whole, and 18446744073709551615 is
// too large; these become 0 without failing the save. Likewise an activeSessionId that is no
// string is stored as empty text, and an autoAccept that is no boolean as false.
TEST_F(Sessions, MetaValuesOfTheFullSave) {
  struct Case {
    std::string version_text, stored;
  } cases[] = {{"3.5", "0"}, {"5.0", "0"}, {"1e2", "0"}, {"-2", "-2"}, {R"("7")", "0"},
               {"18446744073709551615", "0"}, {"9223372036854775807", "9223372036854775807"}, {"null", "0"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(session::save_sessions(app(), fmt::format(R"({{"state":{{}},"version":{}}})", c.version_text)));
    // Rows of meta come sorted by key, which puts version third, after activeSessionId and
    // autoAccept.
    EXPECT_EQ(meta()[2], "version|" + c.stored) << c.version_text;
  }
  ASSERT_TRUE(session::save_sessions(app(), R"({"state":{"activeSessionId":5,"autoAccept":"true"}})"));
  EXPECT_EQ(meta(), (std::vector<std::string>{"activeSessionId|", "autoAccept|false", "version|0"}));
  EXPECT_EQ(*session::load_sessions(app()),
            R"({"state":{"activeSessionId":null,"autoAccept":false,"sessions":[]},"version":0})");
}

// Here the text is already in the database, so this covers the reading side alone. A leading plus
// is accepted, but a space, a fraction, a lone minus or a value one past the signed 64-bit maximum
// loads as 0. The version row is the sole row in meta and still makes the load return an envelope
// object.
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

// One damaged row must not cost the user the others: it is dropped from the result and named in
// the log, and the load succeeds. The inner block closes the test's own connection before the
// store reads.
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

// The guard compares non-empty sessions before and after: it refuses when at least two are stored
// and the incoming save would store none. One stored session may therefore be emptied, and a
// single non-empty incoming session is enough to pass, even if it replaces two others.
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
    // Seeding goes through write_envelope and replaces what the previous case left, so the
    // database holds exactly the number of non-empty sessions that the log text below names.
    ASSERT_TRUE(data_store::write_envelope(*std::make_unique<sqlite::Db>(account()), *parse_json(envelope(stored))));
    const auto before = snapshot();
    // Drops the records of earlier cases, since they contain the same rejection text and would
    // satisfy the check for this one.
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
  // Each list argument is the inside of a JSON array, so the caller supplies the quotes and
  // commas, and an empty string gives []. Passing 1 for deleted produces "deletedIds":[1], which
  // is how a wrongly typed id is sent.
  return fmt::format(R"({{"upserts":[{}],"deletedIds":[{}],"order":[{}],"meta":{}}})", upserts, deleted, order, meta);
}

// The expected texts also fix which error wins when a payload has several faults. Shape errors are
// reported in the order upserts, deletedIds, order, meta. An id that is upserted and deleted twice
// is reported as the conflict, not as the duplicate, and an order naming deleted b is reported as
// such, not as a wrong length. The length is compared with the rows left after deletes and
// upserts, so the order a, x passes it with two rows and fails on the unknown x.
TEST_F(Sessions, DeltaValidationTexts) {
  // Both sessions are non-empty so that the last two cases, which delete or empty both, reach the
  // overwrite guard.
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
  // One snapshot serves the whole table because no case may change anything. It includes
  // updated_at as well as the data.
  const auto before = snapshot();
  for (const auto& c : cases) {
    auto r = session::save_sessions_delta(app(), c.payload);
    ASSERT_FALSE(r) << c.payload;
    // The rest of this message comes from the JSON parser, so the test asks only for the fixed
    // beginning and some text after it.
    if (c.error.ends_with("payload: "))
      EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size()) << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.payload;
    EXPECT_EQ(snapshot(), before) << c.payload;
  }
}

// With no rows stored, an empty order has the right length, 0, and the delta goes through. A null
// active session is stored as empty text, and a negative version is accepted.
TEST_F(Sessions, DeltaOnEmptyAccountWritesMetaOnly) {
  ASSERT_TRUE(session::save_sessions_delta(app(), delta("", "", "", R"({"activeSessionId":null,"autoAccept":true,"version":-5})")));
  EXPECT_EQ(meta(), (std::vector<std::string>{"activeSessionId|", "autoAccept|true", "version|-5"}));
  EXPECT_TRUE(sessions().empty());
}

// Leaving the order empty does not mean "keep the order": it has to name every row that remains,
// here three.
TEST_F(Sessions, DeltaOnThreeStoredWithEmptyArraysIsOrderLengthMismatch) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 1}, {"c", 1}})));
  auto r = session::save_sessions_delta(app(), delta("", "", ""));
  EXPECT_EQ(r.error(), "delta_inconsistent: sessions delta order length 0 does not match stored session count 3");
}

// Only a is non-empty, so the count before is 1 and the guard, which starts at 2, stays out of the
// way. Deleting an id that has no row is no error.
TEST_F(Sessions, DeltaDeletingTheOnlyNonEmptySessionIsAllowed) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 0}})));
  ASSERT_TRUE(session::save_sessions_delta(app(), delta("", R"("a","b","never-stored")", "")));
  EXPECT_TRUE(sessions().empty());
}

// Marks the stored rows with updated_at 17 to see which ones the delta rewrites. Moving a from 0
// to 1 and b from 1 to 2 changes seq but keeps the mark, so a pure reorder does not count as an
// update. The new row's data is stored compact with sorted keys, not as the text that was sent.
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

// Upserts listed as b, a, n do not decide the positions; the order array does. Messages that are
// an object or a string count as 0, so a and b become empty, and it is n with its one message that
// keeps the overwrite guard from refusing.
TEST_F(Sessions, DeltaUpdateKeepsSeqAndCountsOddMessages) {
  ASSERT_TRUE(session::save_sessions(app(), envelope({{"a", 1}, {"b", 1}})));
  ASSERT_TRUE(session::save_sessions_delta(app(), delta(R"({"id":"b","messages":{"x":1}},{"id":"a","messages":"t"},{"id":"n","messages":[1]})",
                                                        "", R"("a","b","n")")));
  // rows() needs a non-const reference, which a temporary Db cannot bind to. Dereferencing a
  // temporary unique_ptr gives an lvalue that lives until the end of the full expression.
  EXPECT_EQ(rows(*std::make_unique<sqlite::Db>(account()), "SELECT id, seq, msg_count FROM sessions ORDER BY seq"),
            (std::vector<std::string>{"a|0|0", "b|1|0", "n|2|1"}));
}

// The delta's statements as the row-by-row algorithm runs them: every order id updated
// one by one. The store's delta must leave the same rows and give the same refusal.
Status row_by_row_delta(sqlite::Db& db, std::string_view text) {
  // There is no validation here: the text must parse and carry all four fields, with autoAccept
  // and version in meta. The table below builds its payloads with delta() and its default meta for
  // this reason.
  const json d = *parse_json(text);
  auto tx = sqlite::Transaction::begin(db, "BEGIN DEFERRED");
  WUX_TRY(tx);
  // Has to be counted before the deletes and upserts, because the guard further down compares it
  // with the count after them.
  auto before = sqlite::query_int(db, "SELECT COUNT(*) FROM sessions WHERE msg_count > 0");
  WUX_TRY(before);
  for (const auto& id : d["deletedIds"]) {
    auto st = db.prepare("DELETE FROM sessions WHERE id = ?1");
    WUX_TRY(st);
    st->bind(1, id.get<std::string>());
    WUX_TRY(st->run());
  }
  for (const auto& u : d["upserts"]) {
    // A new row gets seq 0 as a placeholder until the order pass sets its place. The conflict
    // branch leaves seq alone, so an existing row keeps its position up to that point.
    auto st = db.prepare(
        "INSERT INTO sessions (id, seq, msg_count, data, updated_at) VALUES (?1, 0, ?2, ?3, ?4)\n"
        "ON CONFLICT(id) DO UPDATE SET msg_count = excluded.msg_count, data = excluded.data, "
        "updated_at = excluded.updated_at");
    WUX_TRY(st);
    const auto m = u.find("messages");
    const std::int64_t n = m != u.end() && m->is_array() ? static_cast<std::int64_t>(m->size()) : 0;
    st->bind(1, u["id"].get<std::string>()).bind(2, n).bind(3, dump_compact(u)).bind(4, data_store::now_ts());
    WUX_TRY(st->run());
  }
  // The sequence of the three refusals is part of what is compared: length first, then the
  // emptying guard, then unknown ids. Swapping them would change the error for a payload that
  // breaks two rules.
  auto total = sqlite::query_int(db, "SELECT COUNT(*) FROM sessions");
  WUX_TRY(total);
  if (static_cast<std::int64_t>(d["order"].size()) != *total)
    return Err(fmt::format("delta_inconsistent: sessions delta order length {} does not match stored session count {}",
                           d["order"].size(), *total));
  auto after = sqlite::query_int(db, "SELECT COUNT(*) FROM sessions WHERE msg_count > 0");
  WUX_TRY(after);
  if (*before >= 2 && *after == 0) return Err(std::string(data_store::kEmptyOverwrite));
  std::int64_t i = 0;
  for (const auto& id : d["order"]) {
    auto st = db.prepare("UPDATE sessions SET seq = ?1 WHERE id = ?2");
    WUX_TRY(st);
    st->bind(1, i++).bind(2, id.get<std::string>());
    WUX_TRY(st->run());
    // SQLite counts a matched row as changed even if seq already had that value, so 0 means that
    // no row has this id. The id is printed with dump(), hence the quotes around it in the
    // message.
    if (db.changes() == 0)
      return Err("delta_inconsistent: sessions delta order references unknown id: " + id.dump());
  }
  const json& m = d["meta"];
  // A missing, null or non-string activeSessionId is stored as empty text, so the key has a row in
  // any case.
  for (auto [k, v] : {std::pair<std::string, std::string>{"activeSessionId", m.value("activeSessionId", json()).is_string()
                                                                                   ? m["activeSessionId"].get<std::string>()
                                                                                   : ""},
                      {"autoAccept", m["autoAccept"].get<bool>() ? "true" : "false"},
                      {"version", std::to_string(m["version"].get<std::int64_t>())}}) {
    auto st = db.prepare("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    WUX_TRY(st);
    st->bind(1, k).bind(2, v);
    WUX_TRY(st->run());
  }
  return tx->commit();
}

// The rows are inserted by plain SQL to reach states that an ordinary save would not produce, such
// as shared, negative or fractional positions and ids that are bytes or null. In SQLite x'62'
// never equals the text 'b', and null equals nothing, so those rows count towards the order length
// but cannot be found by id.
TEST_F(Sessions, DeltaOrderPassMatchesTheRowByRowUpdate) {
  // Turns a list into quoted JSON ids, so a and b become "a","b", ready for the order or
  // deletedIds argument of delta().
  auto ids = [](std::initializer_list<const char*> list) {
    std::string out;
    for (const char* id : list) out += fmt::format("{}\"{}\"", out.empty() ? "" : ",", id);
    return out;
  };
  // The first string is a list of SQL rows, r00 at 0 up to r49 at 49, and the second a JSON list
  // of the same ids from r49 down to r00.
  std::string fifty, fifty_reversed;
  for (int i = 0; i < 50; ++i) fifty += fmt::format("{}('r{:02}', {}, 1, '{{}}', 7)", i ? "," : "", i, i);
  for (int i = 49; i >= 0; --i) fifty_reversed += fmt::format("{}\"r{:02}\"", i == 49 ? "" : ",", i);
  struct Case {
    const char* name;
    std::string stored;  // rows of sessions (id, seq, msg_count, data, updated_at)
    std::string delta;
  } cases[] = {
      {"order unchanged", "('a',0,1,'{}',7),('b',1,1,'{}',7)", delta("", "", ids({"a", "b"}))},
      {"reorder", "('a',0,1,'{}',7),('b',1,1,'{}',7),('c',2,1,'{}',7)", delta("", "", ids({"c", "a", "b"}))},
      {"insert in the middle", "('a',0,1,'{}',7),('b',1,1,'{}',7)",
       delta(R"({"id":"n","messages":[1]})", "", ids({"a", "n", "b"}))},
      {"insert in front shifts every row", fifty, delta(R"({"id":"n"})", "", "\"n\"," + fifty_reversed)},
      {"reversed", fifty, delta("", "", fifty_reversed)},
      {"delete in the middle", "('a',0,1,'{}',7),('b',1,1,'{}',7),('c',2,1,'{}',7)",
       delta("", ids({"b"}), ids({"a", "c"}))},
      {"updated row keeps its place", "('a',0,1,'{}',7),('b',1,1,'{}',7)",
       delta(R"({"id":"a","messages":[1,2]})", "", ids({"b", "a"}))},
      {"unknown id last", "('a',0,1,'{}',7),('b',1,1,'{}',7)", delta("", "", ids({"a", "x"}))},
      {"unknown id first", "('a',0,1,'{}',7),('b',1,1,'{}',7)", delta("", "", ids({"x", "a"}))},
      {"unknown id and a short order", "('a',0,1,'{}',7),('b',1,1,'{}',7)", delta("", "", ids({"x"}))},
      {"deleted and still named", "('a',0,1,'{}',7),('b',1,1,'{}',7)", delta("", ids({"zz"}), ids({"a", "b", "c"}))},
      {"two rows at one position", "('a',0,1,'{}',7),('b',0,1,'{}',7)", delta("", "", ids({"a", "b"}))},
      {"positions out of range", "('a',7,1,'{}',7),('b',-1,1,'{}',7),('c',2,1,'{}',7)", delta("", "", ids({"a", "b", "c"}))},
      {"positions that are no integers", "('a','x',1,'{}',7),('b',1.5,1,'{}',7),('c',2.0,1,'{}',7)",
       delta("", "", ids({"a", "b", "c"}))},
      {"an id stored as bytes is no text", "('a',0,1,'{}',7),(x'62',1,1,'{}',7)", delta("", "", ids({"a", "b"}))},
      {"an id stored as null", "('a',0,1,'{}',7),(NULL,1,1,'{}',7)", delta("", "", ids({"a", "b"}))},
      {"ids differing in case only", "('a',0,1,'{}',7),('A',1,1,'{}',7)", delta("", "", ids({"A", "a"}))},
      {"emptying guard before an unknown id", "('a',0,1,'{}',7),('b',1,1,'{}',7)",
       delta(R"({"id":"a","messages":[]},{"id":"b"})", "", ids({"a", "x"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // quote(id) tells text from bytes and null, and typeof(seq) tells an integer from a float or
    // text. The timestamp is reduced to "still 7 or not", since the two runs may write different
    // times.
    const std::string dump =
        "SELECT quote(id), typeof(seq), seq, msg_count, data, updated_at = 7 FROM sessions ORDER BY quote(id)";
    std::vector<std::string> want, got;
    Status want_r = Ok(), got_r = Ok();
    // Each algorithm works in its own account database, and both are emptied and filled alike for
    // every case.
    for (const char* who : {"row-by-row", "store"}) {
      auto db = account(who);
      ASSERT_TRUE(db.exec("DELETE FROM sessions; DELETE FROM meta"));
      ASSERT_TRUE(db.exec(("INSERT INTO sessions (id, seq, msg_count, data, updated_at) VALUES " + c.stored).c_str()));
      const bool ref = std::string_view(who) == "row-by-row";
      (ref ? want_r : got_r) = ref ? row_by_row_delta(db, c.delta) : data_store::apply_sessions_delta(db, c.delta);
      auto& out = ref ? want : got;
      out = rows(db, dump);
      for (auto& r : rows(db, "SELECT key, value FROM meta ORDER BY key")) out.push_back(r);
    }
    EXPECT_EQ(got_r.has_value(), want_r.has_value());
    // error() may be read only on a failed result. If just one side failed, the has_value()
    // comparison above has already reported it.
    if (!want_r && !got_r) {
      EXPECT_EQ(got_r.error(), want_r.error());
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace wux::test
