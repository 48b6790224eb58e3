// The line server behind the page socket: peers that leave are joined, a peer that does not
// read is let go once its queue is full, and other peers are served meanwhile.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <thread>

#include "platform/sim/line_client.h"
#include "platform/sim/page_socket.h"
#include "support/harness.h"
#include "support/process.h"

namespace wux {
namespace {

using platform::sim::LinePeer;
using platform::sim::LineServer;

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class LineServerTest : public testing::Test {
 protected:
  void start(LineServer::Options opt) {
    server = std::make_unique<LineServer>(
        dir / "s.sock", opt,
        [this](const std::shared_ptr<LinePeer>& p, std::string_view line) {
          ++lines;
          if (line == "big") p->send(std::string(64 << 10, 'b'));
          else p->send(std::string(line));
        },
        [this](const std::shared_ptr<LinePeer>&) { ++closed; });
    ASSERT_TRUE(server->start());
  }
  test::TempDir dir;
  std::unique_ptr<LineServer> server;
  std::atomic<int> lines{0}, closed{0};
};

TEST_F(LineServerTest, PeersThatLeaveAreClosedAndJoined) {
  start({});
  for (int i = 0; i < 300; ++i) {
    test::Page p;
    ASSERT_TRUE(p.connect_to(dir / "s.sock", 5));
    ASSERT_TRUE(p.send_raw("hello"));
    ASSERT_EQ(p.line(5), "hello");
  }
  EXPECT_TRUE(eventually([&] { return server->peers() == 0; })) << server->peers();
  EXPECT_EQ(closed, 300);
}

TEST_F(LineServerTest, APeerThatDoesNotReadIsDroppedAndOthersAreServed) {
  LineServer::Options opt;
  opt.max_queue = 4 << 20;
  start(opt);
  test::Page silent, reader;
  ASSERT_TRUE(silent.connect_to(dir / "s.sock", 5));
  ASSERT_TRUE(reader.connect_to(dir / "s.sock", 5));
  // 64 KiB answers until far more than the socket buffers and the queue hold.
  for (int i = 0; i < 400 && silent.send_raw("big"); ++i) {
  }
  ASSERT_TRUE(eventually([&] { return closed == 1; }));
  ASSERT_TRUE(reader.send_raw("still here"));
  EXPECT_EQ(reader.line(5), "still here");
}

TEST_F(LineServerTest, ALineBeyondTheBoundDropsThePeer) {
  LineServer::Options opt;
  opt.max_line = 1 << 20;
  start(opt);
  test::Page p;
  ASSERT_TRUE(p.connect_to(dir / "s.sock", 5));
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 40; ++i)
    if (::send(p.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  EXPECT_TRUE(eventually([&] { return closed == 1; }));
  EXPECT_EQ(lines, 0);
}

TEST_F(LineServerTest, ManyLinesInOneReadAreEachHandled) {
  start({});
  test::Page p;
  ASSERT_TRUE(p.connect_to(dir / "s.sock", 5));
  std::string many;
  for (int i = 0; i < 1000; ++i) many += std::to_string(i) + "\n";
  many += "last";
  ASSERT_TRUE(p.send_raw(many));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p.line(5), std::to_string(i));
  EXPECT_EQ(p.line(5), "last");
}

TEST_F(LineServerTest, LinesFromManyThreadsArriveWholeAndInEachSendersOrderToASlowReader) {
  // Senders write at once what the socket takes and queue the rest: a line that fills the
  // socket half way, lines behind it, and lines of parts must still arrive whole, in order.
  std::shared_ptr<LinePeer> peer;
  std::mutex m;
  server = std::make_unique<LineServer>(
      dir / "s.sock", LineServer::Options{},
      [&](const std::shared_ptr<LinePeer>& p, std::string_view) {
        std::lock_guard l(m);
        peer = p;
      });
  ASSERT_TRUE(server->start());
  test::Page page;
  ASSERT_TRUE(page.connect_to(dir / "s.sock", 5));
  ASSERT_TRUE(page.send_raw("hello"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return peer != nullptr;
  }));
  constexpr int kThreads = 4, kLines = 30;
  const auto body = [](int t, int i) {
    // Small lines, and every seventh larger than a socket's buffer.
    const std::size_t n = i % 7 == 3 ? (300u << 10) + static_cast<std::size_t>(t) : static_cast<std::size_t>(10 + i);
    return std::string(n, static_cast<char>('a' + t));
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::vector<std::string> parts{std::to_string(t) + ":" + std::to_string(i) + ":", body(t, i), "", "."};
        ASSERT_TRUE(peer->send_parts(std::move(parts)));
      }
    });
  int next[kThreads] = {};
  for (int k = 0; k < kThreads * kLines; ++k) {
    if (k % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow reader
    const std::string line = page.line(10).value_or("");
    const auto a = line.find(':'), b = line.find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << line.substr(0, 40);
    const int t = std::stoi(line.substr(0, a)), i = std::stoi(line.substr(a + 1, b - a - 1));
    ASSERT_EQ(i, next[t]) << "sender " << t;
    ++next[t];
    ASSERT_EQ(line.substr(b + 1), body(t, i) + ".") << "line " << t << ":" << i;
  }
  for (auto& s : senders) s.join();
  // The loop counts what it wrote just after the reader has it.
  EXPECT_TRUE(eventually([&] { return peer->queued() == 0; })) << peer->queued();
}

TEST(RawMember, GivesTheTextOfATopLevelMemberAsWritten) {
  using platform::sim::raw_member;
  struct Case {
    std::string text, want;
    bool found;
  };
  const std::vector<Case> cases = {
      {R"({"id":1.50,"cmd":"x"})", "1.50", true},
      {R"( { "cmd" : "x" , "id" : 1e400 } )", "1e400", true},
      {R"({"a":{"id":1},"id":"s\"}"})", R"("s\"}")", true},
      {R"({"a":[1,{"id":2}],"id":[1,[2]]})", "[1,[2]]", true},
      {R"({"a":1})", "", false},
      {R"([{"id":1}])", "", false},
      {R"({"id":)", "", false},
  };
  for (const auto& c : cases) {
    auto r = raw_member(c.text, "id");
    EXPECT_EQ(r.has_value(), c.found) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace wux
