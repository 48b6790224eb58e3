// A child process that is killed (SIGKILL) in the middle of a save leaves the store
// at the state before or after that save, never a mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "src/data_store.h"
#include "support/harness.h"

namespace wux::test {
namespace {

constexpr int kSessions = 150;
constexpr int kMessages = 50;

// Every message of every session carries the envelope's version, so a mix shows.
json envelope(int version, bool reversed, bool with_marker) {
  json sessions = json::array();
  for (int i = 0; i < kSessions; ++i) {
    const int n = reversed ? kSessions - 1 - i : i;
    json msgs = json::array();
    for (int m = 0; m < kMessages; ++m) msgs.push_back({{"v", version}, {"text", "some words of a chat message"}});
    sessions.push_back({{"id", fmt::format("s{}", n)}, {"messages", std::move(msgs)}});
    // An entry without id is skipped with a warning: the child's marker half-way through the save.
    if (with_marker && i == kSessions / 2) sessions.push_back({{"messages", {1}}});
  }
  return {{"state", {{"sessions", std::move(sessions)}, {"autoAccept", false}}}, {"version", version}};
}

std::string delta(int version, bool reversed) {
  json d = envelope(version, reversed, false);
  json out = {{"upserts", d["state"]["sessions"]}, {"deletedIds", json::array()}, {"order", json::array()},
              {"meta", {{"autoAccept", false}, {"version", version}}}};
  for (auto& s : out["upserts"]) out["order"].push_back(s["id"]);
  return out.dump();
}

// The stored version when the store holds exactly one whole save; -1 otherwise.
int whole_version(const std::string& path) {
  auto db = data_store::open_db(path);
  if (!db) return -1;
  auto text = data_store::read_sessions_envelope(*db);
  if (!text) return -1;
  auto env = *parse_json(*text);
  const int v = env["version"].get<int>();
  const auto& sessions = env["state"]["sessions"];
  if (sessions.size() != kSessions) return -1;
  const bool reversed = v % 2 == 1;
  for (int i = 0; i < kSessions; ++i) {
    const int n = reversed ? kSessions - 1 - i : i;
    if (sessions[i]["id"] != fmt::format("s{}", n)) return -1;
    if (sessions[i]["messages"].size() != kMessages) return -1;
    for (auto& m : sessions[i]["messages"])
      if (m["v"] != v) return -1;
  }
  return v;
}

enum class Kind { Full, FullBlockedMidway, Delta };

// Forks a child that runs one save from `before` to `after` and kills it as soon as it
// reports that it got there (for FullBlockedMidway: while it waits inside the transaction).
void run_once(const std::string& path, Kind kind, int before, int after, int& landed_before) {
  {
    auto db = data_store::open_db(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(data_store::ensure_account_schema(*db));
    ASSERT_TRUE(data_store::write_envelope(*db, envelope(before, before % 2 == 1, false)));
  }
  const std::string payload = kind == Kind::Delta ? delta(after, after % 2 == 1) : envelope(after, after % 2 == 1, kind == Kind::FullBlockedMidway).dump();
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    auto db = data_store::open_db(path);
    if (!db) ::_exit(2);
    if (kind == Kind::FullBlockedMidway) {
      log::set_sink([&](log::Level, std::string_view, std::string_view msg) {
        if (msg.find("skipped a session without id") == std::string_view::npos) return;
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(hold[0], &c, 1);  // never answered: the kill lands here
      });
      (void)data_store::write_envelope_guarded(*db, *parse_json(payload));
    } else {
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      if (kind == Kind::Full)
        (void)data_store::write_envelope_guarded(*db, *parse_json(payload));
      else
        (void)data_store::apply_sessions_delta(*db, payload);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(hold[1]);
  const int v = whole_version(path);
  EXPECT_TRUE(v == before || v == after) << "found " << v << ", before " << before << ", after " << after;
  if (kind == Kind::FullBlockedMidway) {
    EXPECT_EQ(v, before);
  }
  if (v == before) ++landed_before;
}

TEST(CrashSafety, KilledSavesLeaveBeforeOrAfter) {
  TempDir dir;
  const std::string path = dir / "data.db";
  int v = 0, landed_before = 0;
  for (int round = 0; round < 12; ++round) {
    for (Kind kind : {Kind::Full, Kind::FullBlockedMidway, Kind::Delta}) {
      SCOPED_TRACE(round);
      const int before = ++v, after = ++v;
      run_once(path, kind, before, after, landed_before);
      if (HasFatalFailure()) return;
    }
  }
  RecordProperty("killed_before_commit", landed_before);
  std::printf("killed before commit: %d of 36 saves\n", landed_before);
}

}  // namespace
}  // namespace wux::test
