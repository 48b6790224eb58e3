// The page socket under many and greedy peers: the connections and what they hold together
// are bounded, one thread serves them all, and a message that would cost too much to read is
// refused without the process paying for it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;
using test::Page;
using namespace std::chrono_literals;

// Forgets the process's peak resident size, so VmHWM tells the peak from now on.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

bool answers(HeadlessWux& w) {
  auto r = w.call("get_app_settings", json::object(), "main", 20);
  return r.is_object() && r.contains("ok");
}

// Idle connections cost no thread each; past the bound a new one is told so and closed, and
// the socket takes connections again once some go.
TEST(PageSocketPeers, ManyIdleConnectionsShareOneThreadWithinABound) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  std::vector<std::unique_ptr<Page>> idle;
  for (int i = 0; i < 255; ++i) {
    idle.push_back(std::make_unique<Page>());
    ASSERT_TRUE(idle.back()->connect_to(w.socket_path(), 5));
  }
  ASSERT_TRUE(answers(w));
  EXPECT_EQ(test::threads_named(w.pid(), "wux-page-client"), 1u);
  Page over;
  ASSERT_TRUE(over.connect_to(w.socket_path(), 5));
  auto line = over.line(10);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"error":"too many connections: at most 256 at once"})");
  EXPECT_FALSE(over.line(5));  // closed
  idle.resize(200);
  ASSERT_TRUE(answers(w));
  Page again;
  ASSERT_TRUE(again.connect_to(w.socket_path(), 5));
  ASSERT_TRUE(again.send({{"id", 1}, {"cmd", "get_app_settings"}, {"args", json::object()}}));
  auto r = again.reply(20);
  EXPECT_TRUE(r.contains("ok")) << r.dump();
}

// Four peers that each send a long line and never end it hold at most the shared bound: the
// one holding the most goes when it is reached, and the others' calls are answered.
TEST(PageSocketPeers, UnfinishedLinesAreBoundedTogether) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const auto before = test::rss_kib(w.pid());
  constexpr std::size_t kEach = 200u << 20;
  std::vector<std::unique_ptr<Page>> greedy(4);
  std::atomic<int> cut{0};
  std::vector<std::thread> ts;
  for (auto& g : greedy) {
    g = std::make_unique<Page>();
    ASSERT_TRUE(g->connect_to(w.socket_path(), 5));
  }
  for (auto& g : greedy)
    ts.emplace_back([&, p = g.get()] {
      const std::string chunk(1u << 20, ' ');
      for (std::size_t sent = 0; sent < kEach; sent += chunk.size())
        if (::send(p->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
          ++cut;
          return;
        }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(answers(w));
  const auto grown_mib = (test::rss_kib(w.pid()) - before) / 1024;
  std::printf("unfinished lines of four peers held +%zu MiB, %d peers cut\n", grown_mib, cut.load());
  EXPECT_LT(grown_mib, 600u) << "unfinished lines held " << grown_mib << " MiB";
  EXPECT_GE(cut.load(), 1);
}

// One 100 MB line of small numbers would take some two gigabytes to read: it is refused
// with a text that names the bound, before it is read, and leaves nothing behind; a large
// message of cheap content is read, off the thread that serves the other pages.
TEST(PageSocketPeers, AMessageTooCostlyToReadIsRefusedWithoutPayingForIt) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(answers(w));
  const auto before = test::rss_kib(w.pid());
  reset_peak(w.pid());
  std::string line = R"({"id":7,"cmd":"get_app_settings","args":{"values":[0)";
  line.reserve(100u << 20);
  while (line.size() < (100u << 20)) line += ",0";
  line += "]}}";
  ASSERT_TRUE(w.page().send_raw(line));
  line = {};
  auto r = w.page().reply(60);
  ASSERT_EQ(r["id"], 7) << r.dump();
  ASSERT_TRUE(r.contains("err")) << r.dump().substr(0, 200);
  const std::string err = r["err"];
  EXPECT_TRUE(err.starts_with("the message is too large to read: it would take 250")) << err;
  EXPECT_TRUE(err.ends_with(" MiB, more than the 512 MiB one message may take")) << err;
  const auto peak_mib = (test::status_kib(w.pid(), "VmHWM") - before) / 1024;
  EXPECT_LT(peak_mib, 400u) << "peak while refusing: +" << peak_mib << " MiB";
  ASSERT_TRUE(answers(w));
  const auto left_mib = (test::rss_kib(w.pid()) - before) / 1024;
  std::printf("a 100 MB costly line: peak +%zu MiB, left +%zu MiB\n", peak_mib, left_mib);
  EXPECT_LT(left_mib, 40u) << "left resident: +" << left_mib << " MiB";

  // A 24 MB text in one message is read (on the pool) and answered like a small one.
  std::string pad(24u << 20, 'a');
  ASSERT_TRUE(w.page().send({{"id", 8}, {"cmd", "get_app_settings"}, {"args", {{"pad", pad}}}}));
  pad = {};
  auto ok = w.page().reply(60);
  EXPECT_EQ(ok["id"], 8);
  EXPECT_TRUE(ok.contains("ok")) << ok.dump().substr(0, 200);
}

}  // namespace
}  // namespace wux
