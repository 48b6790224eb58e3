// 100 pipelined full saves of a 200-session store from one page: through the dispatcher,
// where they run one at a time in arrival order, beside the path before that, where each
// went to the blocking pool on its own and they raced for the database.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "src/session.h"
#include "support/harness.h"

namespace wux {
namespace {

constexpr int kSaves = 100;

std::string envelope(int version) {
  json sessions = json::array();
  for (int i = 0; i < 200; ++i) {
    json msgs = json::array();
    for (int m = 0; m < 10; ++m) msgs.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", fmt::format("message {} v{}", m, version)}});
    sessions.push_back({{"id", fmt::format("s{:03}", i)}, {"messages", std::move(msgs)}});
  }
  return json{{"state", {{"sessions", std::move(sessions)}}}, {"version", version}}.dump();
}

const std::vector<std::string>& envelopes() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (int i = 1; i <= kSaves; ++i) v.push_back(envelope(i));
    return v;
  }();
  return all;
}

void BM_PipelinedSavesInOrder(benchmark::State& state) {
  test::Harness h;
  for (auto _ : state) {
    std::vector<std::shared_ptr<std::optional<test::CallResult>>> slots;
    for (const auto& e : envelopes()) slots.push_back(h.start("save_sessions", {{"data", e}}));
    for (auto& s : slots)
      if (!h.wait(s) || !(*s)->error.empty()) state.SkipWithError("a save failed");
  }
  state.SetItemsProcessed(state.iterations() * kSaves);
}
BENCHMARK(BM_PipelinedSavesInOrder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelinedSavesUnordered(benchmark::State& state) {
  test::Harness h;
  auto& app = h.app();
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int left = kSaves;
    for (const auto& e : envelopes()) {
      app.runtime().spawn_blocking([&, data = e] {
        (void)session::save_sessions(app, data);
        std::lock_guard l(m);
        if (--left == 0) cv.notify_one();
      });
    }
    std::unique_lock l(m);
    cv.wait(l, [&] { return left == 0; });
  }
  state.SetItemsProcessed(state.iterations() * kSaves);
}
BENCHMARK(BM_PipelinedSavesUnordered)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wux

BENCHMARK_MAIN();
