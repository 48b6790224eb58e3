/*
 * Drives the command dispatcher through an in-process harness, with a small test table in place of
 * the real one for all but the last test. A call goes in as a name and JSON arguments, is decoded
 * to the handler's parameter types, runs as a sync or async command and comes back as a value or
 * an error text. Async handlers can be held on a gate that the test opens, which makes visible
 * what sync calls and the per-page argument bound do meanwhile. The gate reaches the handler
 * through a global pointer, so a test sets it before the first call that waits and clears it at
 * its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"
#include "src/lib/commands.h"
#include "src/lib/lanes.h"
#include "support/harness.h"

namespace wux {
namespace {

using test::Harness;
using test::HarnessOptions;

// Released by the test; async commands that wait on it show that sync ones never do.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    // The predicate covers a release that came before the wait as well as spurious wake-ups.
    // Nothing closes the gate again, so a handler that arrives after release() passes straight
    // through.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    // Several handlers can be waiting on one gate, four in the test of the argument bound, so
    // waking a single one would leave the others blocked.
    cv.notify_all();
  }
};

// The table is built once and shared by the tests, so its handler cannot capture a gate that lives
// on one test's stack; it reads this pointer when it runs.
Gate* g_gate = nullptr;

// Answers with the decoded values in parameter order, so index 2 is `u`. An empty optional becomes
// null, which keeps the array at six elements.
ordered_json echo(const std::string& s, bool b, std::uint32_t u, std::uint64_t w, Size z, std::optional<std::uint64_t> o) {
  return ordered_json::array({s, b, u, w, z, o ? ordered_json(*o) : ordered_json(nullptr)});
}

const CommandTable& test_table() {
  // Static because the harness options take the table's address: it has to outlive each harness
  // that uses it.
  static const CommandTable t = [] {
    CommandTable t;
    // One body serves both registrations, so a difference between echo_sync and echo_async can
    // come only from how the two kinds are dispatched.
    auto body = [](Call&, std::string s, bool b, std::uint32_t u, std::uint64_t w, Size z,
                   std::optional<std::uint64_t> o) -> Reply { return echo(s, b, u, w, z, o); };
    t.sync<std::string, bool, std::uint32_t, std::uint64_t, Size, std::optional<std::uint64_t>>(
        "echo_sync", {"s", "b", "u", "w", "z", "o"}, body);
    t.async<std::string, bool, std::uint32_t, std::uint64_t, Size, std::optional<std::uint64_t>>(
        "echo_async", {"s", "b", "u", "w", "z", "o"}, body);
    t.sync<>("noargs", {}, [](Call&) -> Reply { return ordered_json("done"); });
    t.sync<std::string>("fails", {"why"}, [](Call&, std::string why) -> Reply { return Err(why); });
    t.async<>("wait_gate", {}, [](Call&) -> Reply {
      g_gate->wait();
      return ordered_json("released");
    });
    t.sync<ChannelRef>("send_on", {"channel"}, [](Call&, ChannelRef ch) -> Reply {
      (void)ch->send_binary(std::string("\x01\x02", 2));
      return ordered_json(nullptr);
    });
    return t;
  }();
  return t;
}

// Leaves out `o`, the optional argument, so a call with these arguments also shows that a missing
// optional is accepted.
json good() { return json{{"s", "x"}, {"b", true}, {"u", 7}, {"w", 8}, {"z", 9}}; }

TEST(Dispatch, DecodesEveryArgumentTypeAndRefusesBadValues) {
  HarnessOptions o;
  o.table = &test_table();
  Harness h(o);
  // The rows sit on the edges of each type. For `u`, 4294967295 is the largest 32-bit value and
  // passes, one more is refused, and so is 1.0 although its value is whole. Null is accepted for
  // the optional `o` but refused for `z`, and a number written as a string is refused for both `w`
  // and `o`.
  struct Case {
    const char* key;
    json value;  // null json = remove the key
    bool remove;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"s", "", false, true, ""},
      {"s", 5, false, false, "invalid args `s` for command `echo_sync`"},
      {"s", nullptr, true, false, "missing required key s"},
      {"b", "true", false, false, "invalid args `b`"},
      {"u", 4294967295u, false, true, ""},
      {"u", 4294967296ull, false, false, "invalid args `u`"},
      {"u", -1, false, false, "invalid args `u`"},
      {"u", json::parse("1.0"), false, false, "invalid args `u`"},
      {"w", json::parse("1e3"), false, false, "invalid args `w`"},
      {"w", 18446744073709551615ull, false, true, ""},
      {"w", "12", false, false, "invalid args `w`"},
      {"z", json::parse("1.5"), false, false, "invalid args `z`"},
      {"z", nullptr, false, false, "invalid args `z`"},
      {"o", nullptr, false, true, ""},
      {"o", 3, false, true, ""},
      {"o", "3", false, false, "invalid args `o`"},
  };
  for (const char* cmd : {"echo_sync", "echo_async"}) {
    for (const auto& c : cases) {
      // Starts from valid arguments each time, so the one changed key is the sole reason for a
      // refusal.
      json a = good();
      if (c.remove)
        a.erase(c.key);
      else
        a[c.key] = c.value;
      // A key that no parameter names must not turn a good call into a refused one.
      a["unused"] = "ignored";
      auto r = h.call(cmd, a);
      EXPECT_EQ(r.ok, c.ok) << cmd << " " << c.key << "=" << c.value.dump() << " -> " << r.error;
      if (!c.ok) {
        std::string part = c.error_part;
        // The rows spell the sync name, and 9 is the length of "echo_sync"; the swap lets the same
        // row check that the error names the command really called.
        if (std::string(cmd) == "echo_async" && part.find("echo_sync") != std::string::npos)
          part.replace(part.find("echo_sync"), 9, "echo_async");
        EXPECT_NE(r.error.find(part), std::string::npos) << r.error;
      }
    }
  }
  auto r = h.call("echo_sync", good());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"(["x",true,7,8,9,null])");
}

TEST(Dispatch, UnknownNamesRawBodiesAndOperationErrors) {
  HarnessOptions o;
  o.table = &test_table();
  Harness h(o);
  // Names match exactly: a different case, a trailing space and an empty name are each unknown,
  // and the error repeats the name as it was given.
  for (const char* name : {"Echo_sync", "echo_sync ", "nope", ""}) {
    auto r = h.call(name, good());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, fmt::format("command {} not found", name));
  }
  // A raw body is refused where arguments are needed and ignored where none are.
  json raw = json::binary({1, 2, 3});
  EXPECT_NE(h.call("echo_sync", raw).error.find("raw request body"), std::string::npos);
  EXPECT_EQ(h.call("noargs", raw).value, "done");
  EXPECT_EQ(h.call("fails", {{"why", "the reason"}}).error, "the reason");
  // Plugin commands without a grant are the access check's.
  EXPECT_EQ(h.call("plugin:nothing|here", json::object()).error, "Command plugin:nothing|here not allowed by ACL");
}

TEST(Dispatch, EveryCallGetsExactlyOneAnswerAndSyncNeverWaitsForAsync) {
  HarnessOptions o;
  o.table = &test_table();
  Harness h(o);
  Gate gate;
  g_gate = &gate;
  // start() returns before the answer is there; the slot it hands back stays empty until the call
  // is done.
  auto blocked = h.start("wait_gate");
  // While an async call is blocked, sync calls are answered at once.
  auto r = h.call("noargs", json::object(), "main", std::chrono::seconds(10));
  EXPECT_EQ(r.value, "done");
  EXPECT_FALSE(blocked->has_value());

  std::vector<std::shared_ptr<std::optional<test::CallResult>>> slots;
  std::atomic<int> answers{0};
  for (int i = 0; i < 1000; ++i) {
    json a = good();
    // The loop index travels in `u` and comes back at index 2, which ties each answer to its own
    // call.
    a["u"] = i;
    slots.push_back(h.start(i % 2 ? "echo_async" : "echo_sync", a));
  }
  // Waits slot by slot, so the answers may arrive in any order. The gate is still closed here: the
  // 500 async calls must finish beside the blocked one.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(h.wait(slots[i])) << i;
    ASSERT_TRUE((*slots[i])->ok);
    EXPECT_EQ((*slots[i])->value[2], i);
  }
  gate.release();
  ASSERT_TRUE(h.wait(blocked));
  EXPECT_EQ((*blocked)->value, "released");
  g_gate = nullptr;
}

// The arguments of a page's async calls that are not done are bounded: a call past the
// bound is refused when it arrives, with a text that names it, and a page whose calls are
// done has room again. A call larger than the bound fits when the page holds nothing.
TEST(Dispatch, APagesQueuedArgumentsAreBounded) {
  HarnessOptions o;
  o.table = &test_table();
  Harness h(o);
  Gate gate;
  g_gate = &gate;
  constexpr std::uint64_t kBound = DispatchShares::queued_arguments_per_page;
  // Four pads of a quarter less 64 bytes stay about 256 bytes under the bound, which leaves room
  // for the key and the JSON around them. A fifth would bring the total to roughly five quarters
  // of it.
  const json quarter{{"pad", std::string(kBound / 4 - 64, 'p')}};
  std::vector<std::shared_ptr<std::optional<test::CallResult>>> held;
  for (int i = 0; i < 4; ++i) held.push_back(h.start("wait_gate", quarter));
  // The gate is still closed, so an answer within ten seconds can only be the refusal; an admitted
  // call would sit waiting like the four before it.
  auto refused = h.call("wait_gate", quarter, "main", std::chrono::seconds(10));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("queued arguments: ", 0), 0u) << refused.error;
  EXPECT_NE(refused.error.find(std::to_string(kBound)), std::string::npos) << refused.error;
  for (auto& c : held) EXPECT_FALSE(c->has_value());
  gate.release();
  // All four answers are collected before the oversized call below, which is admitted only when
  // the page holds nothing.
  for (auto& c : held) {
    ASSERT_TRUE(h.wait(c));
    EXPECT_EQ((*c)->value, "released");
  }
  EXPECT_EQ(h.call("wait_gate", json{{"pad", std::string(kBound + 1, 'p')}}).value, "released");
  g_gate = nullptr;
}

TEST(Dispatch, ReplyIsAnsweredOnce) {
  int calls = 0;
  platform::ReplyOnce r([&](bool, std::string) { ++calls; });
  // The first answer wins and returns true; later ones return false and leave the callback
  // uncalled, whether they resolve or reject.
  EXPECT_TRUE(r.resolve(ordered_json(1)));
  EXPECT_FALSE(r.reject("late"));
  EXPECT_FALSE(r.resolve(ordered_json(2)));
  EXPECT_EQ(calls, 1);
}

TEST(Dispatch, ChannelsAndOrigins) {
  HarnessOptions o;
  o.table = &test_table();
  Harness h(o);
  // A channel argument travels as the text "__CHANNEL__:" and the id, which is decoded to the
  // channel made here. An unknown id or a text without that form makes the call fail.
  auto ch = h.app().new_channel("main");
  auto r = h.call("send_on", {{"channel", fmt::format("__CHANNEL__:{}", ch->id())}});
  ASSERT_TRUE(r.ok) << r.error;
  auto msgs = h.events();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().kind, platform::sim::PageMessage::Kind::Channel);
  EXPECT_EQ(msgs.back().data, std::string("\x01\x02", 2));
  EXPECT_FALSE(h.call("send_on", {{"channel", "__CHANNEL__:999"}}).ok);
  EXPECT_FALSE(h.call("send_on", {{"channel", "nonsense"}}).ok);

  // A page from another origin, or without the invoke key, gets the framework's refusal.
  std::optional<std::string> err;
  // Built by hand because the test has to set the origin and the key itself. The key is right in
  // this first call, so the refusal comes from the origin alone.
  platform::Invocation inv;
  inv.window = "main";
  inv.cmd = "noargs";
  inv.origin.local = false;
  inv.reply = std::make_shared<platform::ReplyOnce>([&](bool ok, std::string t) { err = t; });
  h.app().page_invoke(std::move(inv), h.app().invoke_key());
  // Checked without waiting: the refusal has to be given before page_invoke returns.
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("remote origin"), std::string::npos);
  platform::Invocation inv2;
  inv2.window = "main";
  inv2.cmd = "noargs";
  // Cleared so that the first refusal cannot pass for an answer to the second call.
  err.reset();
  inv2.reply = std::make_shared<platform::ReplyOnce>([&](bool ok, std::string t) { err = t; });
  h.app().page_invoke(std::move(inv2), "wrong-key");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("invalid invoke key"), std::string::npos);
}

TEST(ShellCommands, GreetAndMaximizable) {
  Harness h;
  EXPECT_EQ(h.call("greet", {{"name", "Ada"}}).value, "Hello, Ada! You've been greeted from C++!");
  EXPECT_EQ(h.call("greet", {{"name", ""}}).value, "Hello, ! You've been greeted from C++!");
  auto w = h.app().sim_window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(h.call("set_main_window_maximizable", {{"maximizable", false}}).ok);
  EXPECT_FALSE(*w->is_maximizable());
  // Setting the value the window already has succeeds and changes nothing.
  EXPECT_TRUE(h.call("set_main_window_maximizable", {{"maximizable", false}}).ok);
  EXPECT_FALSE(*w->is_maximizable());
  EXPECT_TRUE(h.call("set_main_window_maximizable", {{"maximizable", true}}).ok);
  EXPECT_TRUE(*w->is_maximizable());
  // A missing argument leaves the window as it was.
  EXPECT_FALSE(h.call("set_main_window_maximizable", json::object()).ok);
  EXPECT_TRUE(*w->is_maximizable());
  h.app().destroy_window("main");
  EXPECT_EQ(h.call("set_main_window_maximizable", {{"maximizable", true}}).error, "main window not found");
}

}  // namespace
}  // namespace wux
