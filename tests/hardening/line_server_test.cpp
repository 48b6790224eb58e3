// The line server behind the page socket: peers that leave are joined, a peer that does not
// read is let go once its queue is full, and other peers are served meanwhile.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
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
