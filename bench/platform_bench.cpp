#include <benchmark/benchmark.h>

#include <future>
#include <latch>
#include <random>

#include "platform/sim/control_socket.h"
#include "support/harness.h"

namespace {

using wux::platform::Millis;

// One advance over N main-thread tasks and N worker timers with random due times.
void BM_AdvanceThroughTimers(benchmark::State& state) {
  wux::test::HarnessOptions o;
  o.virtual_clock = true;
  wux::test::Harness h(o);
  auto& app = h.app();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> due(0, 10'000);
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    int fired = 0;
    for (int i = 0; i < n; ++i) {
      app.post_after(Millis(due(rng)), [&] { ++fired; });
      app.runtime().after(Millis(due(rng)), [] {});
    }
    state.ResumeTiming();
    h.advance(10'001);
    benchmark::DoNotOptimize(fired);
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_AdvanceThroughTimers)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A request of the control socket as the main thread runs it: parse, verb, answer.
void BM_ControlRequest(benchmark::State& state) {
  wux::test::Harness h;
  wux::platform::sim::register_desktop_verbs();
  const std::string line = R"({"id":1,"op":"window.move","window":"main","x":10,"y":20})";
  for (auto _ : state) benchmark::DoNotOptimize(wux::platform::sim::run_control_line(h.app(), line));
}
BENCHMARK(BM_ControlRequest);

// A short job's round trip on the quick lane while the blocking pool is full of long jobs
// and more wait in its queue: the short job never queues behind them.
void BM_QuickJobBesideAFullPool(benchmark::State& state) {
  using namespace wux::platform;
  Runtime rt(std::make_shared<SystemClock>(), 2, BlockingPool{.max = 16, .core = 4, .idle = Millis(5000), .quick = 8});
  std::latch release(1);
  const int storm = static_cast<int>(state.range(0));
  for (int i = 0; i < storm; ++i) rt.spawn_blocking([&] { release.wait(); });
  for (auto _ : state) {
    std::promise<void> done;
    auto f = done.get_future();
    rt.spawn_quick([&] { done.set_value(); });
    f.wait();
  }
  release.count_down();
  rt.wait_idle();
}
BENCHMARK(BM_QuickJobBesideAFullPool)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
