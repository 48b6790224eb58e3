// The control socket's `kit.cards` over one card with a long file list, as the main thread
// runs it: the answer should grow with the rows, not with their square. And the making of a
// card whose files are all there in one folder (what the card notes of each file as it
// appears), beside looking each file up on its own.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "XNotificationKit/NotificationCardView.h"
#include "XNotificationKit/SimHost.h"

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

// `rows` files that are all there, in one folder of their own.
const xnk::FileNotificationPayload& files_in_a_folder(int rows) {
  static xnk::FileNotificationPayload payload = [rows] {
    wux::test::TempDir* dir = new wux::test::TempDir();  // lives as long as the process
    xnk::FileNotificationPayload p;
    for (int k = 0; k < rows; ++k) {
      const std::string name = "notes-" + std::to_string(k) + ".pdf";
      std::ofstream(*dir / name) << "%PDF-1.4\n";
      p.files.push_back({"f" + std::to_string(k), name, *dir / name, xnk::DocumentType::pdf, "pdf"});
    }
    return p;
  }();
  return payload;
}

void BM_CardOfFilesMade(benchmark::State& state) {
  const auto& payload = files_in_a_folder(static_cast<int>(state.range(0)));
  auto host =
      std::make_shared<xnk::SimHost>([](std::int64_t, std::function<void()>) {}, [] { return std::int64_t{0}; });
  for (auto _ : state) {
    auto card = xnk::NotificationCardView::make(*host, payload, 360);
    auto root = card->takeView();
    benchmark::DoNotOptimize(root.get());
    root->keep_alive.reset();
  }
}
BENCHMARK(BM_CardOfFilesMade)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_EachFileLookedUp(benchmark::State& state) {
  const auto& payload = files_in_a_folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int there = 0;
    struct stat st {};
    for (const auto& f : payload.files) there += ::stat(f.filePath.c_str(), &st) == 0;
    benchmark::DoNotOptimize(there);
  }
}
BENCHMARK(BM_EachFileLookedUp)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
