// The load hands stored session texts on as they are when parsing and writing them
// would give the same bytes; these cases hold it to the answer of parsing and writing
// every row, and the delta's guard and order checks to their row-by-row meaning.
#include <random>

#include "base/json_canonical.h"
#include "src/session.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

using SessionsLoad = StoreTest;

// The answer as built from parsed rows: every row parsed, the unparsable left out, the
// whole envelope written once.
std::string parsed_answer(const std::vector<std::string>& stored, const json& active, bool auto_accept,
                          std::int64_t version) {
  json list = json::array();
  // A row that does not parse leaves no null or gap in the list; the rows after it move up.
  for (const auto& text : stored)
    if (auto v = parse_json(text)) list.push_back(std::move(*v));
  json out = json::object();
  out["state"]["activeSessionId"] = active;
  out["state"]["autoAccept"] = auto_accept;
  out["state"]["sessions"] = std::move(list);
  out["version"] = version;
  return dump_compact(out);
}

// Texts a writer of this store gives, and texts of other writers that read to other bytes.
std::vector<std::string> stored_texts() {
  // Covers what a writer must escape or print exactly: quotes, control characters, a NUL, the
  // integer limits, and doubles such as -0.0 and 5e-324. The NUL is appended as a std::string
  // because a plain literal would end there. The smallest int64 is written as a subtraction
  // because its digits without the sign do not fit a long long.
  json rich = {{"id", "u-1"},
               {"title", "Grüße, 日本語, emoji 😀, \x7f del"},
               {"messages",
                json::array({{{"content", "quote \" backslash \\ slash / tab \t nl \n ctl \x01\x1f nul " + std::string(1, '\0')},
                              {"role", "user"},
                              {"ts", 1700000000}},
                             {{"n", -9223372036854775807LL - 1}, {"u", 18446744073709551615ULL}, {"f", 0.1},
                              {"g", 1e300}, {"h", -0.0}, {"i", 5e-324}, {"w", 100.0}}})},
               {"z", nullptr},
               {"", {{"b", true}, {"a", false}, {"ab", json::array()}, {"ac", json::object()}}}};
  // 255 arrays inside the outer object make 256 levels, the deepest text here that still parses.
  std::string deep256(255, '[');
  deep256 = "{\"id\":\"deep\",\"x\":" + deep256 + std::string(255, ']') + "}";
  // One array more, 257 levels in all, and the parser refuses the text.
  std::string deep257(256, '[');
  deep257 = "{\"id\":\"deeper\",\"x\":" + deep257 + std::string(256, ']') + "}";
  // Positions matter: the load test names the unparsable rows by index (11, 12, 13, 16 and 17),
  // and the canonical test takes entry 0 as genuine writer output. Add new texts at the end or
  // adjust those tests.
  return {
      dump_compact(rich),
      R"({"id":"a","messages":[]})",
      R"({ "id" : "spaced" })",
      R"({"title":"t","id":"unsorted"})",
      R"({"id":"dup","id":"dup2"})",
      R"({"id":"\u00e9\/\u001F\u0008"})",
      R"({"id":"nums","a":-0,"b":1E2,"c":1.50,"d":18446744073709551616,"e":-9223372036854775809,"f":0.10000000000000001})",
      R"({"a\"":1,"ab":2})",
      "5",
      R"("just a string")",
      "null",
      "{broken",
      "{\"id\":\"bad utf-8 \xc3\x28\"}",
      "{\"id\":\"surrogate \xed\xa0\x80\"}",
      R"({"id":"trailing"} )",
      deep256,
      deep257,
      "",
  };
}

TEST_F(SessionsLoad, AnswerIsTheParsedAndWrittenRows) {
  const auto stored = stored_texts();
  {
    auto db = account();
    auto ins = db.prepare("INSERT INTO sessions (id, seq, msg_count, data, updated_at) VALUES (?1, ?2, 0, ?3, 1)");
    ASSERT_TRUE(ins) << ins.error();
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // A statement that has run must be reset before SQLite accepts new bindings.
      ins->reset();
      ins->bind(1, fmt::format("row{}", i)).bind(2, static_cast<std::int64_t>(i)).bind(3, stored[i]);
      ASSERT_TRUE(ins->run());
    }
    // An active id with a quote, a control character and a byte that is no UTF-8.
    ASSERT_TRUE(db.exec("INSERT INTO meta VALUES ('activeSessionId', 'a\"b' || char(1) || CAST(X'FF' AS TEXT)), "
                        "('autoAccept', 'true'), ('version', '-12')"));
  }
  auto r = session::load_sessions(app());
  ASSERT_TRUE(r) << r.error();
  // Holds the same raw bytes as the SQL text above. The expected answer passes them through
  // dump_compact, so the test asks for the same treatment of the bad byte without spelling it out.
  json active = std::string("a\"b\x01\xff");
  // The meta values are stored as text but come back typed: 'true' as a boolean and '-12' as a
  // number.
  EXPECT_EQ(*r, parsed_answer(stored, active, true, -12));
  for (const char* id : {"row11", "row12", "row13", "row16", "row17"})
    EXPECT_TRUE(logs.has(fmt::format("[data-store] skipped session with invalid JSON: id={}", id))) << id;
  // 18 texts less the 5 skipped ones gives 13. The row with a trailing space still counts as
  // loaded.
  EXPECT_TRUE(logs.has(fmt::format("[data-store] loaded {} session(s) from database", stored.size() - 5)));
}

TEST_F(SessionsLoad, OnlyUnparsableRowsAndNoVersionIsEmptyList) {
  {
    auto db = account();
    ASSERT_TRUE(db.exec("INSERT INTO sessions VALUES ('a', 0, 0, '{', 1), ('b', 1, 0, '', 1)"));
  }
  // With no usable row and no stored version the answer is a bare list, not an envelope around an
  // empty one.
  EXPECT_EQ(*session::load_sessions(app()), "[]");
}

// Whatever the check passes writes back to itself; texts the writer gives pass.
TEST(StoredJson, CanonicalTextsWriteBackToThemselves) {
  for (const auto& text : stored_texts()) {
    // Refusing a text is always allowed here, as it only means the text must be parsed and
    // rewritten. Passing one that would change is the error.
    if (!json_is_canonical(text)) continue;
    auto v = parse_json(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(dump_compact(*v), text);
  }
  // Without this, a check that refuses everything would pass the loop above.
  EXPECT_TRUE(json_is_canonical(stored_texts()[0]));
  // Mutations of writer output: the check never passes a text that reads to other bytes.
  std::mt19937 rng(7);
  // Mixes JSON punctuation, number and literal characters, raw control bytes and fragments of
  // UTF-8, so that many edits land close to valid text.
  const std::string alphabet = "{}[]\":,\\0123456789-+.eE tfnu\x01\x7f\xc3\xa9\xed\xa0\x80\xff";
  const std::string base = stored_texts()[0];
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    // Two edits per text, so one can make up for the other, such as a quote removed in one place
    // and added in another.
    for (int e = 0; e < 2; ++e) {
      const std::size_t at = rng() % s.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, c); break;
        default: s[at] = c;
      }
    }
    if (!json_is_canonical(s)) continue;
    auto v = parse_json(s);
    ASSERT_TRUE(v) << s;
    ASSERT_EQ(dump_compact(*v), s);
  }
  std::uniform_real_distribution<double> real(-1e6, 1e6);
  for (int i = 0; i < 2000; ++i) {
    // Both values stay in range. The double is below 1e6 times 2^999, about 2^1019, and so finite,
    // which matters because JSON has no infinity. The integer multiplies a value under 2^31 by one
    // under 2^32, which stays below 2^63 and can also be negated.
    const json v = {{"f", std::ldexp(real(rng), static_cast<int>(rng() % 2000) - 1000)},
                    {"i", static_cast<std::int64_t>(rng() >> 1) * static_cast<std::int64_t>(rng()) * (rng() & 1 ? -1 : 1)}};
    EXPECT_TRUE(json_is_canonical(v.dump())) << v.dump();
  }
}

// ---- delta save: the guard counts only the touched rows, the order pass reads once ----

std::string delta(std::string upserts, std::string deleted, std::string order) {
  // The arguments are raw JSON fragments without their outer brackets, so "" gives an empty array.
  // Doubled braces are how fmt writes a literal one.
  return fmt::format(R"({{"upserts":[{}],"deletedIds":[{}],"order":[{}],"meta":{{"autoAccept":true,"version":3}}}})",
                     upserts, deleted, order);
}

// A delta is refused when the store held non-empty sessions before and would hold none after. In
// the first case a and b have messages, so the count before is 2; a is deleted, b is emptied and c
// was empty already, which leaves 0. One kept or newly added session with messages is enough to
// let a delta through.
TEST_F(SessionsLoad, DeltaGuardCountsTheWholeStoreBefore) {
  struct Case {
    const char* name;
    std::string stored;  // id:messages ...
    std::string delta;
    int refused_with;  // the "before" count of the log line, or 0 for allowed
  } cases[] = {
      {"deleting one, emptying the other, an empty one untouched", R"([{"id":"a","messages":[1]},{"id":"b","messages":[1]},{"id":"c","messages":[]}])",
       delta(R"({"id":"b","messages":[]})", R"("a")", R"("b","c")"), 2},
      {"an untouched non-empty session remains", R"([{"id":"a","messages":[1]},{"id":"b","messages":[1]},{"id":"c","messages":[1]}])",
       delta(R"({"id":"b","messages":[]})", R"("a")", R"("b","c")"), 0},
      {"three emptied", R"([{"id":"a","messages":[1]},{"id":"b","messages":[1]},{"id":"c","messages":[1]}])",
       delta("", R"("a","b","c")", ""), 3},
      {"a new empty session beside a kept non-empty one", R"([{"id":"a","messages":[1]},{"id":"b","messages":[1]}])",
       delta(R"({"id":"d","messages":[]})", R"("a")", R"("b","d")"), 0},
      {"a new non-empty session after deleting all", R"([{"id":"a","messages":[1]},{"id":"b","messages":[1]}])",
       delta(R"({"id":"d","messages":[1]})", R"("a","b")", R"("d")"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session::save_sessions(app(), fmt::format(R"({{"state":{{"sessions":{}}}}})", c.stored)));
    // Taken after seeding, so a refused delta can be shown to have changed nothing.
    const auto before = snapshot();
    logs.clear();
    auto r = session::save_sessions_delta(app(), c.delta);
    if (c.refused_with) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "empty_overwrite_rejected: database was unchanged");
      EXPECT_EQ(snapshot(), before);
      EXPECT_TRUE(logs.has(fmt::format(
          "[data-store] rejected empty delta overwrite: database had {} non-empty sessions", c.refused_with)));
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    // Removes this case's rows, so that the next case is seeded into a store without sessions.
    ASSERT_TRUE(account().exec("DELETE FROM sessions"));
  }
}

TEST_F(SessionsLoad, DeltaOrderNamesTheFirstUnknownIdThenReorders) {
  ASSERT_TRUE(session::save_sessions(app(), R"({"state":{"sessions":[{"id":"a"},{"id":"b"},{"id":"c"}]}})"));
  const auto before = snapshot();
  // The unknown id sits between two known ones, so a save that applied the order as it went would
  // already have moved b. The id's own quote shows that the error prints it as escaped JSON.
  auto r = session::save_sessions_delta(app(), delta("", "", R"("b","x\"y","a")"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(delta_inconsistent: sessions delta order references unknown id: "x\"y")");
  EXPECT_EQ(snapshot(), before);

  {
    auto db = account();
    // A marker value: if reordering rewrote the timestamps, 17 would not survive the next save.
    ASSERT_TRUE(db.exec("UPDATE sessions SET updated_at = 17"));
  }
  ASSERT_TRUE(session::save_sessions_delta(app(), delta("", "", R"("c","b","a")")));
  auto db = account();
  // Each seq is the id's place in the order list, so c moves from 2 to 0, while updated_at stays
  // as it was.
  EXPECT_EQ(rows(db, "SELECT id, seq, updated_at FROM sessions ORDER BY seq"),
            (std::vector<std::string>{"c|0|17", "b|1|17", "a|2|17"}));
}

}  // namespace
}  // namespace wux::test
