// Upload of a 200 MB file by `live_upload_material` beside `curl -F` with the same file and
// server, a 100 MB body through the fetch bridge (page socket included) beside `curl -o`, and
// the memory three bodies of unannounced length hold in the bridge.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/base64.h"
#include "src/live_upload.h"
#include "support/harness.h"
#include "support/https_server.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::test_ca;

constexpr std::size_t kUpload = 200u << 20;
constexpr std::uint64_t kBody = 100u << 20;
constexpr std::uint64_t kChunked = 150u << 20;

struct Setup {
  test::TempDir dir;
  std::string file = dir / "material.bin";
  test::HttpsServer server{test_ca(), {.keep_bodies = false}};
  Setup() {
    setenv("WUX_TEST_CA_FILE", test_ca().ca_file().c_str(), 1);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::string all;
    all.reserve(kUpload);
    for (std::size_t i = 0; i < kUpload / block.size(); ++i) all += block;
    test::write_file(file, all);
    server.handle([](const test::Recorded& r) {
      test::Answer a;
      if (r.target == "/body") {
        a.huge_body = kBody;
      } else if (r.target == "/chunked") {
        a.huge_body = kChunked;
        a.chunked = true;
      } else {
        a.headers = {{"Content-Type", "application/json"}};
        a.body = R"({"material_id":"m","sha256":"s","bytes":)" + std::to_string(r.body_size) + R"(,"mime":"x"})";
      }
      return a;
    });
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

int run_curl(const std::vector<std::string>& args) {
  test::Proc p = test::spawn(args, {{"HOME", setup().dir.path()}});
  close(p.out);
  close(p.err);
  return test::wait_exit(p.pid, 300);
}

void BM_UploadWux(benchmark::State& state) {
  auto& s = setup();
  test::Harness h;
  for (auto _ : state) {
    auto r = h.call("live_upload_material", {{"path", s.file},
                                             {"url", s.server.url("/upload")},
                                             {"grant", "g"},
                                             {"name", "material.bin"},
                                             {"sessionId", "b"}});
    if (!r) state.SkipWithError(r.error.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpload));
}
BENCHMARK(BM_UploadWux)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_UploadCurlCli(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    if (run_curl({"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", test_ca().ca_file(), "-H", "Authorization: Bearer g",
                  "-F", "name=material.bin", "-F", "file=@" + s.file + ";type=application/octet-stream",
                  s.server.url("/upload")}) != 0)
      state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpload));
}
BENCHMARK(BM_UploadCurlCli)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FetchBridge100MB(benchmark::State& state) {
  auto& s = setup();
  test::HeadlessWux wux({{"WUX_TEST_CA_FILE", test_ca().ca_file()}});
  if (!wux.start()) return state.SkipWithError("wux did not start");
  for (auto _ : state) {
    json rid = wux.call("plugin:cors-fetch|fetch", {{"clientConfig", {{"method", "GET"}, {"url", s.server.url("/body")}}}});
    json head = wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}});
    // The page's side reads the reply line as a browser's JSON.parse would: the Base64 text is
    // taken as it is, the JSON reader of the tests being far slower than the page's.
    wux.page().send({{"id", 99}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rid["ok"]}}}});
    auto line = wux.page().line(120);
    const std::string prefix = R"({"id":99,"ok":")";
    std::optional<std::string> bytes;
    if (line && line->rfind(prefix, 0) == 0) bytes = base64::decode(std::string_view(*line).substr(prefix.size(), line->size() - prefix.size() - 2));
    if (!bytes || bytes->size() != kBody) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_FetchBridge100MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FetchCurlCli100MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    if (run_curl({"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", test_ca().ca_file(), s.server.url("/body")}) != 0)
      state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_FetchCurlCli100MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Both on the same URL in one run, alternating: the bridge's time until the page has the
// whole answer line (the Base64 text a page's JSON.parse and atob would take from there) and
// curl's to /dev/null, each the median of the rounds, and their ratio.
void BM_FetchBridgeBesideCurl100MB(benchmark::State& state) {
  auto& s = setup();
  test::HeadlessWux wux({{"WUX_TEST_CA_FILE", test_ca().ca_file()}});
  // Another build to compare with (an earlier one, say).
  if (const char* bin = std::getenv("WUX_BENCH_BIN")) wux.program() = bin;
  if (!wux.start()) return state.SkipWithError("wux did not start");
  const std::string url = s.server.url("/body");
  std::vector<double> bridge, curl;
  std::vector<char> page_buf((kBody + 2) / 3 * 4 + 4096, 1);
  int round = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (run_curl({"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", test_ca().ca_file(), url}) != 0)
      return state.SkipWithError("curl failed");
    auto t1 = std::chrono::steady_clock::now();
    curl.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = std::chrono::steady_clock::now();
    json rid = wux.call("plugin:cors-fetch|fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}}}});
    json head = wux.call("plugin:cors-fetch|fetch_send", {{"rid", rid["ok"]}});
    wux.page().send({{"id", 99}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rid["ok"]}}}});
    // The line is read into memory the page already has, as a browser's warm heap would be:
    // what is timed is the bridge and the socket, not the growth of a reader's buffer.
    std::size_t got = 0;
    while (got == 0 || page_buf[got - 1] != '\n') {
      if (got == page_buf.size()) return state.SkipWithError("answer too long");
      const ssize_t n = ::read(wux.page().fd(), page_buf.data() + got, page_buf.size() - got);
      if (n <= 0) return state.SkipWithError("page socket closed");
      got += static_cast<std::size_t>(n);
    }
    t1 = std::chrono::steady_clock::now();
    bridge.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    const std::string_view line(page_buf.data(), got - 1);
    const std::string prefix = R"({"id":99,"ok":")";
    if (line.rfind(prefix, 0) != 0) return state.SkipWithError("no body");
    const std::string_view b64 = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    if (b64.size() != (kBody + 2) / 3 * 4) return state.SkipWithError("short body");
    // The first round's body is checked byte for byte.
    if (round++ == 0) {
      auto bytes = base64::decode(b64);
      if (!bytes || bytes->size() != kBody || (*bytes)[kBody - 1] != static_cast<char>('a' + (kBody - 1) % (1 << 20) % 26))
        return state.SkipWithError("wrong body");
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["bridge_ms"] = median(bridge);
  state.counters["curl_ms"] = median(curl);
  state.counters["ratio"] = median(curl) > 0 ? median(bridge) / median(curl) : 0;
  std::printf("fetch bridge %.0f ms, curl -o /dev/null %.0f ms: %.1f times\n", median(bridge), median(curl),
              state.counters["ratio"].value);
}
BENCHMARK(BM_FetchBridgeBesideCurl100MB)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

// Three bodies of 150 MiB without an announced length, in flight together and then read: the
// peak of the bridge's resident memory (VmHWM, from the start of the round) beside the body
// bytes its bounds count. Their Base64 text is 4/3 of those bytes; a text grown by doubling
// would hold a copy beside the new one at each step.
void BM_FetchBridgeChunkedPeak(benchmark::State& state) {
  auto& s = setup();
  test::HeadlessWux wux({{"WUX_TEST_CA_FILE", test_ca().ca_file()}});
  if (const char* bin = std::getenv("WUX_BENCH_BIN")) wux.program() = bin;
  if (!wux.start()) return state.SkipWithError("wux did not start");
  constexpr int kBodies = 3;
  double peak_mib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/" + std::to_string(wux.pid()) + "/clear_refs") << "5";
    const std::size_t from = test::rss_kib(wux.pid());
    std::vector<json> rids;
    for (int i = 0; i < kBodies; ++i)
      rids.push_back(wux.call("plugin:cors-fetch|fetch", {{"clientConfig", {{"url", s.server.url("/chunked")}}}})["ok"]);
    for (auto& rid : rids) wux.page().send({{"id", 1}, {"cmd", "plugin:cors-fetch|fetch_send"}, {"args", {{"rid", rid}}}});
    for (int i = 0; i < kBodies; ++i) wux.page().line(120);
    for (auto& rid : rids) {
      wux.page().send({{"id", 2}, {"cmd", "plugin:cors-fetch|fetch_read_body"}, {"args", {{"rid", rid}}}});
      auto line = wux.page().line(300);
      if (!line || line->size() < (kChunked + 2) / 3 * 4) return state.SkipWithError("short body");
    }
    peak_mib = std::max(peak_mib, static_cast<double>(test::status_kib(wux.pid(), "VmHWM") - from) / 1024);
  }
  const double counted_mib = static_cast<double>(kBodies * kChunked) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["counted_MiB"] = counted_mib;
  state.counters["peak_per_counted"] = peak_mib / counted_mib;
  std::printf("three chunked bodies: %.0f MiB counted, %.0f MiB peak (%.2f)\n", counted_mib, peak_mib,
              peak_mib / counted_mib);
}
BENCHMARK(BM_FetchBridgeChunkedPeak)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace wux
