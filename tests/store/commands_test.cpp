/*
 * Calls the data store's commands by name with JSON arguments, as a page does, and checks the
 * answers, the refusal texts and what is left in the store. The tests share one fixture, whose
 * harness carries the calls and whose helpers read logs, secrets and stored values. Refused calls
 * are set between two snapshots of the store, so a partial write shows up as a difference. The
 * last test starts many calls before it waits for the first, and uses version numbers to prove
 * that no load sees half a save.
 */
#include "src/credentials.h"
#include "store/store_fixture.h"

namespace wux::test {
namespace {

namespace fs = std::filesystem;
using StoreCommands = StoreTest;

TEST_F(StoreCommands, RoundTripThroughThePage) {
  ASSERT_TRUE(h.call("save_sessions", {{"data", R"({"state":{"sessions":[{"id":"a","messages":[1]}]},"version":2})"}}));
  // The delta carries only b. Session a is named in the order alone, so it keeps its stored
  // messages and moves to second place.
  ASSERT_TRUE(h.call("save_sessions_delta",
                     {{"data", R"({"upserts":[{"id":"b","messages":[1,2]}],"deletedIds":[],"order":["b","a"],
                                  "meta":{"autoAccept":true,"version":3}})"}}));
  auto load = h.call("load_sessions");
  ASSERT_TRUE(load) << load.error;
  // The whole text is compared, so key order counts too: keys come out sorted. activeSessionId is
  // null because neither the save nor the delta gave one.
  EXPECT_EQ(load.value.get<std::string>(),
            R"({"state":{"activeSessionId":null,"autoAccept":true,"sessions":[{"id":"b","messages":[1,2]},{"id":"a","messages":[1]}]},"version":3})");
  // The order has two ids for two stored sessions, so it passes the length check and is refused
  // for the id zz itself.
  auto unknown = h.call("save_sessions_delta", {{"data", R"({"upserts":[],"deletedIds":[],"order":["b","zz"],
                                                            "meta":{"autoAccept":true,"version":3}})"}});
  EXPECT_EQ(unknown.error, R"(delta_inconsistent: sessions delta order references unknown id: "zz")");

  EXPECT_EQ(h.call("set_active_account", {{"userId", "alice"}}).value, true);
  EXPECT_EQ(h.call("set_active_account", {{"userId", " alice "}}).value, false);
  auto after = h.call("load_sessions");
  EXPECT_EQ(after.value, load.value);  // `_pending` folded into the account

  EXPECT_TRUE(h.call("set_app_setting", {{"key", "tutor_voice"}, {"value", "nova"}}));
  EXPECT_TRUE(h.call("set_app_setting", {{"key", "mic_device"}, {"value", "usb"}}));
  EXPECT_EQ(h.call("get_app_settings").value.dump(), R"({"mic_device":"usb","tutor_voice":"nova"})");
  EXPECT_TRUE(h.call("set_account_kv", {{"key", "test-prep-ui"}, {"value", "{}"}}));
  EXPECT_EQ(h.call("get_account_kv", {{"key", "test-prep-ui"}}).value, "{}");
  // An allowed key that was never set answers null; an error is kept for keys that are not
  // allowed.
  EXPECT_EQ(h.call("get_account_kv", {{"key", "test-prep-day-chat"}}).value, nullptr);

  EXPECT_EQ(h.call("get_stored_token").value, nullptr);
  EXPECT_TRUE(h.call("set_stored_token", {{"token", "tk"}}));
  EXPECT_EQ(h.call("get_stored_token").value, "tk");
  EXPECT_TRUE(h.call("clear_stored_token"));
  EXPECT_EQ(h.call("get_stored_token").value, nullptr);

  EXPECT_TRUE(h.call("set_app_language", {{"language", "zh_TW"}, {"persist", true}}));
  // The language is stored in its normal form, with a hyphen, not as the page wrote it.
  EXPECT_EQ(h.call("get_app_language").value, "zh-TW");
  EXPECT_TRUE(h.call("clear_app_language"));
  EXPECT_EQ(h.call("get_app_language").value, nullptr);

  EXPECT_EQ(h.call("get_or_create_install_id", {{"candidate", "first"}}).value, "first");
  // Once an id is stored, later candidates are ignored, and the creation is logged only the first
  // time.
  EXPECT_EQ(h.call("get_or_create_install_id", {{"candidate", "second"}}).value, "first");
  EXPECT_EQ(logs.count_containing("[install-id] created install id"), 1u);
}

TEST_F(StoreCommands, InstallIdTreatsEmptyAsMissing) {
  set_dev("install_id", "");
  // A stored empty id does not count as one, so the next candidate with text replaces it.
  EXPECT_EQ(h.call("get_or_create_install_id", {{"candidate", ""}}).value, "");
  EXPECT_EQ(h.call("get_or_create_install_id", {{"candidate", "c2"}}).value, "c2");
  EXPECT_EQ(dev("install_id"), "c2");
}

TEST_F(StoreCommands, DispatchEdgeCases) {
  // Extra keys are ignored; `persist` is optional and may be null.
  EXPECT_TRUE(h.call("set_app_language", {{"language", "fr"}, {"explicit", true}}));
  // The running language changes at once, while the stored one changes only when `persist` is
  // true. Leaving it out and passing null both leave nothing stored.
  EXPECT_EQ(language::CURRENT.get().code(), "fr");
  EXPECT_EQ(dev("language"), std::nullopt);
  EXPECT_TRUE(h.call("set_app_language", {{"language", "de"}, {"persist", nullptr}}));
  EXPECT_EQ(dev("language"), std::nullopt);
  EXPECT_TRUE(h.call("get_app_settings", {{"path", "/etc/passwd"}}));

  // Three kinds of bad call: an argument missing, an argument of the wrong JSON type, and a
  // command name that differs by a capital or a trailing space. Any error text will do here; the
  // exact ones are in the table of the next test.
  struct Refused {
    const char* cmd;
    json args;
  } refused[] = {
      {"save_sessions", json::object()},
      {"save_sessions", {{"data", 5}}},
      {"save_sessions_delta", {{"data", nullptr}}},
      {"set_app_setting", {{"key", "tutor_voice"}}},
      {"set_account_kv", {{"key", "test-prep-ui"}, {"value", 1}}},
      {"set_active_account", json::object()},
      {"set_stored_token", json::object()},
      {"set_app_language", {{"language", "fr"}, {"persist", "yes"}}},
      {"get_or_create_install_id", json::object()},
      {"Load_sessions", json::object()},
      {"load_sessions ", json::object()},
  };
  const auto before = snapshot();
  for (const auto& r : refused) {
    auto res = h.call(r.cmd, r.args);
    EXPECT_FALSE(res) << r.cmd;
    EXPECT_FALSE(res.error.empty()) << r.cmd;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(secrets->size(), 0u);
  // de comes from the last accepted call. The refused one asked for fr with a bad `persist`, so
  // this shows that the arguments are checked before the language is changed.
  EXPECT_EQ(language::CURRENT.get().code(), "de");
}

// Every refusal text of the data store through the page; a refused call changes nothing.
TEST_F(StoreCommands, RefusalTextTable) {
  // Later cases depend on there being two sessions. An order of a alone has length 1 against 2, a
  // with an unknown id has the right length and fails on the id, and a delta that deletes both
  // would empty the store, which is refused just like an empty full save.
  ASSERT_TRUE(h.call("save_sessions", {{"data", R"({"state":{"sessions":[{"id":"a","messages":[1]},
                                                   {"id":"b","messages":[1]}]},"version":1})"}}));
  ASSERT_TRUE(h.call("set_account_kv", {{"key", "test-prep-ui"}, {"value", "kept"}}));
  const std::string d = "delta_inconsistent: sessions delta ";
  auto delta = [](std::string body) { return json{{"data", body}}; };
  // A valid meta, so that the cases using it get past the meta checks and fail on the ids they are
  // about.
  const std::string m = R"("meta":{"autoAccept":true,"version":1})";
  // The delta cases from "{}" on supply one more part each time, which fixes the order of the
  // checks: upserts, deletedIds, order, meta, and inside it activeSessionId, autoAccept, version.
  // The first fault found is the one reported, so moving a check changes these texts.
  struct Case {
    const char* cmd;
    json args;
    // One text is the exception: the duplicated upsert id is empty, so its message ends in ": "
    // and is still complete. It is compared in full.
    std::string error;  // a text ending in ": " is a prefix
  } cases[] = {
      {"save_sessions", {{"data", "{"}}, "invalid sessions payload: "},
      {"save_sessions", {{"data", R"({"state":{"sessions":[]}})"}}, "empty_overwrite_rejected: database was unchanged"},
      {"save_sessions_delta", delta("nope"), "delta_inconsistent: invalid sessions delta payload: "},
      {"save_sessions_delta", delta("{}"), d + "upserts must be an array"},
      {"save_sessions_delta", delta(R"({"upserts":[]})"), d + "deletedIds must be an array"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[]})"), d + "order must be an array"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":[]})"), d + "meta must be an object"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"activeSessionId":[]}})"),
       d + "meta.activeSessionId must be string or null"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":[],"meta":{}})"),
       d + "meta.autoAccept must be boolean"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":false}})"),
       d + "meta.version must be an integer"},
      {"save_sessions_delta", delta(R"({"upserts":[{}],"deletedIds":[],"order":[],)" + m + "}"),
       d + "upsert is missing id"},
      {"save_sessions_delta", delta(R"({"upserts":[{"id":""},{"id":""}],"deletedIds":[],"order":[],)" + m + "}"),
       d + "contains duplicate upsert id: "},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[null],"order":[],)" + m + "}"),
       d + "deleted id must be a string"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":["q","q"],"order":[],)" + m + "}"),
       d + "contains duplicate deleted id: q"},
      {"save_sessions_delta", delta(R"({"upserts":[{"id":"q"}],"deletedIds":["q"],"order":[],)" + m + "}"),
       d + "both deletes and upserts id: q"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":[{}],)" + m + "}"),
       d + "order id must be a string"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":["a","a"],)" + m + "}"),
       d + "contains duplicate order id: a"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":["b"],"order":["b"],)" + m + "}"),
       d + "order contains deleted id: b"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":["a"],)" + m + "}"),
       d + "order length 1 does not match stored session count 2"},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":[],"order":["a","é\n"],)" + m + "}"),
       d + "order references unknown id: \"é\\n\""},
      {"save_sessions_delta", delta(R"({"upserts":[],"deletedIds":["a","b"],"order":[],)" + m + "}"),
       "empty_overwrite_rejected: database was unchanged"},
      {"set_app_setting", {{"key", "Mic_Device"}, {"value", "x"}}, "setting key not allowed: Mic_Device"},
      {"set_app_setting", {{"key", "mic-device"}, {"value", "x"}}, "setting key not allowed: mic-device"},
      {"set_app_setting", {{"key", "language"}, {"value", "x"}}, "setting key not allowed: language"},
      {"set_app_setting", {{"key", "current_account"}, {"value", "x"}}, "setting key not allowed: current_account"},
      {"get_account_kv", {{"key", "Test-Prep-UI"}}, "account kv key not allowed: Test-Prep-UI"},
      {"set_account_kv", {{"key", "other"}, {"value", "x"}}, "account kv key not allowed: other"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    logs.clear();
    auto r = h.call(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
    if (c.error.ends_with(": ") && !c.error.ends_with("upsert id: "))
      EXPECT_TRUE(r.error.starts_with(c.error) && r.error.size() > c.error.size()) << r.error;
    else
      EXPECT_EQ(r.error, c.error) << c.args.dump();
    // Compared after each case, not once at the end, so a write that slipped through is reported
    // with the arguments that caused it.
    EXPECT_EQ(snapshot(), before) << c.args.dump();
  }
  EXPECT_EQ(hooks->closes + hooks->prepares, 0);
}

TEST_F(StoreCommands, KeyRefusalCreatesNoAccountFolder) {
  auto r = h.call("get_account_kv", {{"key", "Test-Prep-UI"}});
  ASSERT_FALSE(r);
  // The key has to be checked before the account's store is opened, or even a refused read would
  // leave a folder behind.
  EXPECT_FALSE(fs::exists(root() + "/accounts"));
}

// Many async saves, deltas and loads on one account: each answers once, a failed
// delta is a database refusal that changed nothing, every load is one whole save,
// and the final state is a committed save.
TEST_F(StoreCommands, InterleavedSavesDeltasAndLoads) {
  // The version is also the only message of each of the four sessions: full(7) has version 7 and
  // messages [7] four times. A state mixed from two saves can then be told by its contents.
  auto full = [](int v) {
    json env = {{"state", {{"sessions", json::array()}, {"autoAccept", false}}}, {"version", v}};
    for (int s = 0; s < 4; ++s)
      env["state"]["sessions"].push_back({{"id", fmt::format("s{}", s)}, {"messages", {v}}});
    return json{{"data", env.dump()}};
  };
  // Replaces all four sessions and the version, so a committed delta leaves the same state as a
  // full save of v. Its order names exactly the ids that each full save stores, so it fits
  // whichever save came before it.
  auto delta = [](int v) {
    json d = {{"upserts", json::array()}, {"deletedIds", json::array()},
              {"order", {"s0", "s1", "s2", "s3"}}, {"meta", {{"autoAccept", false}, {"version", v}}}};
    for (int s = 0; s < 4; ++s) d["upserts"].push_back({{"id", fmt::format("s{}", s)}, {"messages", {v}}});
    return json{{"data", d.dump()}};
  };
  // Gives the version of a whole state, or -1 for a mixed one: version 8 with one session still at
  // [7] gives -1. The text must be valid JSON, as the parse result is used unchecked.
  auto consistent = [](const std::string& text) {
    auto env = *parse_json(text);
    const auto v = env["version"].get<int>();
    if (env["state"]["sessions"].size() != 4) return -1;
    for (auto& s : env["state"]["sessions"])
      if (s["messages"] != json::array({v})) return -1;
    return v;
  };
  // Version 0 is stored before the rest start, so a delta or load that runs first already finds
  // the four sessions.
  ASSERT_TRUE(h.call("save_sessions", full(0)));

  struct Pending {
    int version;
    std::string kind;
    // Empty until the call is answered; the wait below must succeed before it is read.
    std::shared_ptr<std::optional<CallResult>> slot;
  };
  std::vector<Pending> calls;
  // Calls go full, delta, load in turn, 20 of each, and all are started before any is waited for,
  // so that they can overlap.
  for (int i = 1; i <= 60; ++i) {
    if (i % 3 == 0) calls.push_back({i, "load", h.start("load_sessions")});
    else if (i % 3 == 1) calls.push_back({i, "full", h.start("save_sessions", full(i))});
    else calls.push_back({i, "delta", h.start("save_sessions_delta", delta(i))});
  }
  // Holds the versions the store may end with. 0 is there from the first save; others join only
  // when their call reports success.
  std::set<int> committed = {0};
  for (auto& c : calls) {
    ASSERT_TRUE(h.wait(c.slot)) << c.kind << c.version;
    const CallResult& r = **c.slot;
    if (c.kind == "load") {
      ASSERT_TRUE(r) << r.error;
      EXPECT_GE(consistent(r.value.get<std::string>()), 0) << r.value;
    } else if (r) {
      committed.insert(c.version);
    } else {
      // A full save must not fail at all. A delta may, but not as inconsistent, because its four
      // ids are stored at every moment.
      EXPECT_EQ(c.kind, "delta") << r.error;
      EXPECT_FALSE(r.error.starts_with("delta_inconsistent")) << r.error;
    }
  }
  auto last = h.call("load_sessions");
  const int v = consistent(last.value.get<std::string>());
  // Calls need not commit in the order they were started, so the last version can be any committed
  // one, not necessarily the highest. A version whose call reported failure must not turn up here.
  EXPECT_TRUE(committed.count(v)) << v;
}

}  // namespace
}  // namespace wux::test
