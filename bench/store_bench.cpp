// The session store at page scale: 1,000 sessions of 50 messages. A full save, a load
// and a delta of one changed session, each beside the floor of raw SQLite doing the
// same rows in one transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "src/data_store.h"

namespace wux {
namespace {

constexpr int kSessions = 1000;
constexpr int kMessages = 50;

json make_session(int i, int version) {
  json msgs = json::array();
  for (int m = 0; m < kMessages; ++m)
    msgs.push_back({{"role", m % 2 ? "assistant" : "user"},
                    {"content", fmt::format("message {} of session {}: a line of chat text, version {}", m, i, version)},
                    {"ts", 1700000000 + m}});
  return {{"id", fmt::format("session-{:04}", i)}, {"title", fmt::format("Chat {}", i)}, {"messages", std::move(msgs)}};
}

json make_envelope(int version) {
  json sessions = json::array();
  for (int i = 0; i < kSessions; ++i) sessions.push_back(make_session(i, version));
  return {{"state", {{"sessions", std::move(sessions)}, {"activeSessionId", "session-0000"}, {"autoAccept", true}}},
          {"version", version}};
}

struct Fixture {
  std::string dir, path, envelope_text, delta_text;
  std::vector<std::pair<std::string, std::string>> rows;  // id, compact data
  Fixture() {
    char tmpl[] = "/tmp/wux-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/data.db";
    json env = make_envelope(1);
    envelope_text = env.dump();
    for (auto& s : env["state"]["sessions"]) rows.emplace_back(s["id"].get<std::string>(), s.dump());
    json d = {{"upserts", json::array({make_session(500, 2)})},
              {"deletedIds", json::array()},
              {"order", json::array()},
              {"meta", {{"activeSessionId", "session-0500"}, {"autoAccept", true}, {"version", 2}}}};
    for (int i = 0; i < kSessions; ++i) d["order"].push_back(fmt::format("session-{:04}", i));
    delta_text = d.dump();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  sqlite::Db open() {
    auto db = data_store::open_db(path);
    (void)data_store::ensure_account_schema(*db);
    return std::move(*db);
  }
  void seed() {
    auto db = open();
    (void)data_store::write_envelope(db, *parse_json(envelope_text));
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// Read and write calls of this process so far (/proc/self/io): the page reads and log
// writes behind a figure, which the machine's load does not blur as it does the times.
std::int64_t io_calls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t v = 0, n = 0;
  while (in >> key >> v)
    if (key == "syscr:" || key == "syscw:") n += v;
  return n;
}

// Counts the calls of the timed loop only: the fixture's seeding runs before it.
class IoCalls {
 public:
  explicit IoCalls(benchmark::State& s) : s_(s), start_(io_calls()) {}
  ~IoCalls() {
    if (s_.iterations() > 0)
      s_.counters["io_calls"] = static_cast<double>(io_calls() - start_) / static_cast<double>(s_.iterations());
  }

 private:
  benchmark::State& s_;
  std::int64_t start_;
};

// What save_sessions does with its text: parse, open, guarded write in one transaction.
void BM_FullSave(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) {
    auto env = parse_json(f.envelope_text);
    auto db = f.open();
    auto r = data_store::write_envelope_guarded(db, *env);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.envelope_text.size()));
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond);

void BM_RawInsertFloor(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) {
    auto db = f.open();
    (void)db.exec("BEGIN IMMEDIATE");
    (void)db.exec("DELETE FROM sessions");
    auto st = db.prepare("INSERT INTO sessions (id, seq, msg_count, data, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    std::int64_t seq = 0;
    for (auto& [id, data] : f.rows) {
      st->reset();
      st->bind(1, id).bind(2, seq++).bind(3, std::int64_t{kMessages}).bind(4, data).bind(5, std::int64_t{1});
      (void)st->run();
    }
    (void)db.exec("COMMIT");
  }
}
BENCHMARK(BM_RawInsertFloor)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  auto& f = fx();
  f.seed();
  for (auto _ : state) {
    auto db = f.open();
    auto text = data_store::read_sessions_envelope(db);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_RawSelectFloor(benchmark::State& state) {
  auto& f = fx();
  f.seed();
  for (auto _ : state) {
    auto db = f.open();
    (void)db.exec("BEGIN");
    auto st = db.prepare("SELECT id, data FROM sessions ORDER BY seq");
    std::size_t bytes = 0;
    while (*st->step()) bytes += st->text(0).size() + st->text(1).size();
    (void)db.exec("COMMIT");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RawSelectFloor)->Unit(benchmark::kMillisecond);

void BM_DeltaOneSession(benchmark::State& state) {
  auto& f = fx();
  f.seed();
  IoCalls calls(state);
  for (auto _ : state) {
    auto db = f.open();
    auto r = data_store::apply_sessions_delta(db, f.delta_text);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_DeltaOneSession)->Unit(benchmark::kMillisecond);

// The rows a delta of session 500 writes, as raw statements: the session's upsert (the
// same statement and values as the delta's, its data text made beforehand) and the three
// meta rows.
template <class Db>
void upsert_delta_rows(Db& db, const std::string& data) {
  auto st = db.prepare(
      "INSERT INTO sessions (id, seq, msg_count, data, updated_at) VALUES (?1, 0, ?2, ?3, ?4)\n"
      "ON CONFLICT(id) DO UPDATE SET msg_count = excluded.msg_count, data = excluded.data, "
      "updated_at = excluded.updated_at");
  st->bind(1, std::string_view("session-0500")).bind(2, std::int64_t{kMessages}).bind(3, data).bind(4, std::int64_t{2});
  (void)st->run();
  auto meta = db.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  for (auto [k, v] : {std::pair<std::string_view, std::string_view>{"activeSessionId", "session-0500"},
                      {"autoAccept", "true"},
                      {"version", "2"}}) {
    meta->reset();
    meta->bind(1, k).bind(2, v);
    (void)meta->run();
  }
}

// The floor of the same delta: the rows it writes, in one transaction on its own
// connection, as the delta has.
void BM_RawUpsertFloor(benchmark::State& state) {
  auto& f = fx();
  f.seed();
  const std::string data = make_session(500, 2).dump();
  IoCalls calls(state);
  for (auto _ : state) {
    auto db = f.open();
    (void)db.exec("BEGIN IMMEDIATE");
    upsert_delta_rows(db, data);
    (void)db.exec("COMMIT");
  }
}
BENCHMARK(BM_RawUpsertFloor)->Unit(benchmark::kMillisecond);

// The same rows, plus the read of every stored position that a delta needs to check its
// order against the rows: with no index beside the primary keys that read visits every
// leaf of the table.
void BM_RawUpsertAndPositionsFloor(benchmark::State& state) {
  auto& f = fx();
  f.seed();
  const std::string data = make_session(500, 2).dump();
  IoCalls calls(state);
  for (auto _ : state) {
    auto db = f.open();
    (void)db.exec("BEGIN IMMEDIATE");
    upsert_delta_rows(db, data);
    auto pos = db.prepare("SELECT id, seq FROM sessions");
    std::int64_t sum = 0;
    while (*pos->step()) sum += pos->int64(1) + static_cast<std::int64_t>(pos->text_view(0).size());
    benchmark::DoNotOptimize(sum);
    (void)db.exec("COMMIT");
  }
}
BENCHMARK(BM_RawUpsertAndPositionsFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wux
