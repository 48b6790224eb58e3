// The control socket's `kit.cards` over one card with a long file list, as the main thread
// runs it: the answer should grow with the rows, not with their square.
#include <benchmark/benchmark.h>

#include <string>

#include "XNotificationKit/XNotificationKit.h"
#include "platform/sim/control_socket.h"
#include "platform/sim/kit_host.h"
#include "support/harness.h"
#include "xnk_card_payload.h"

namespace {

void BM_KitCards(benchmark::State& state) {
  wux::test::HarnessOptions o;
  o.virtual_clock = true;
  wux::test::Harness h(o);
  wux::platform::sim::install_kit_host(h.app());
  xnk_init_kit(360, 10, 3, 10);
  xnk_show_file_notification(long_card(static_cast<int>(state.range(0))).c_str(), 1);
  h.advance(1000);
  const std::string line = R"({"id":1,"op":"kit.cards"})";
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string answer = wux::platform::sim::run_control_line(h.app(), line);
    size = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  if (size < static_cast<std::size_t>(state.range(0)) * 20) state.SkipWithError("the card's rows are not listed");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KitCards)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
