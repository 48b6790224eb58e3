#include <benchmark/benchmark.h>

#include "support/harness.h"

namespace {

using wux::json;

// A chain of `levels` submenus, each holding the next and `width` leaves beside it, every
// level also held by `holders` menus of its own: the nodes an append walks over are many,
// the rendered size stays below the bound.
struct Shape {
  wux::test::Harness h;
  std::vector<json> chain;
  json leaf;
  explicit Shape(int levels, int width, int holders) : h([] {
    wux::test::HarnessOptions o;
    o.with_plugins = true;
    return o;
  }()) {
    auto make = [&](const char* kind) { return h.call("plugin:menu|new", {{"kind", kind}}).value["rid"]; };
    leaf = make("MenuItem");
    for (int i = 0; i < levels; ++i) chain.push_back(make(i ? "Submenu" : "Menu"));
    for (int i = levels - 1; i >= 0; --i) {
      json items = json(std::vector<json>(static_cast<std::size_t>(width), leaf));
      if (i + 1 < levels) items.push_back(chain[static_cast<std::size_t>(i) + 1]);
      (void)h.call("plugin:menu|append", {{"rid", chain[static_cast<std::size_t>(i)]}, {"items", items}});
      for (int k = 0; k < holders; ++k) {
        const json holder = make("Menu");
        (void)h.call("plugin:menu|append", {{"rid", holder}, {"items", {chain[static_cast<std::size_t>(i)]}}});
      }
    }
  }
};

// One item added at the bottom and taken away again: every holder's extent is counted.
void BM_MenuAppendBelowManyHolders(benchmark::State& state) {
  Shape s(16, 8, static_cast<int>(state.range(0)));
  const json bottom = s.chain.back();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.h.call("plugin:menu|append", {{"rid", bottom}, {"items", {s.leaf}}}));
    benchmark::DoNotOptimize(s.h.call("plugin:menu|remove_at", {{"rid", bottom}, {"position", 0}}));
  }
}
BENCHMARK(BM_MenuAppendBelowManyHolders)->Arg(1)->Arg(8)->Arg(60)->Unit(benchmark::kMicrosecond);

// The append that would close a cycle through all 16 levels, refused.
void BM_MenuCycleRefused(benchmark::State& state) {
  Shape s(16, static_cast<int>(state.range(0)), 4);
  for (auto _ : state)
    benchmark::DoNotOptimize(s.h.call("plugin:menu|append", {{"rid", s.chain.back()}, {"items", {s.chain.front()}}}));
}
BENCHMARK(BM_MenuCycleRefused)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
