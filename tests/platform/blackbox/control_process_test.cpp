#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/process.h"

namespace wux::test {
namespace {

using Control = SimControl;

class ControlProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wux_.start());
    ASSERT_TRUE(control_.connect_to(sock_));
  }
  TempDir dir_;
  std::string sock_ = dir_ / "control.sock";
  HeadlessWux wux_{{}, {"--sim-control", sock_, "--virtual-clock"}};
  Control control_;
};

TEST_F(ControlProcess, PlaysTheDesktopAndTheClock) {
  // The socket is the user's only: private to its owner.
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Windows: move and resize as the user would, read back on both sockets.
  auto state = control_.ok("window.state");
  EXPECT_TRUE(state["visible"]);
  EXPECT_EQ(state["scale"], 2.0);
  control_.ok("window.move", {{"x", 120}, {"y", -40}});
  auto resized = control_.ok("window.resize", {{"width", 1600}, {"height", 1000}});
  EXPECT_EQ(resized["x"], 120);
  EXPECT_EQ(resized["y"], -40);
  EXPECT_EQ(resized["width"], 1600);
  EXPECT_EQ(resized["height"], 1000);
  auto size = wux_.call("plugin:window|inner_size", {{"label", "main"}});
  EXPECT_EQ(size["ok"], (json{{"width", 1600}, {"height", 1000}})) << size.dump();
  auto pos = wux_.call("plugin:window|outer_position", {{"label", "main"}});
  EXPECT_EQ(pos["ok"], (json{{"x", 120}, {"y", -40}})) << pos.dump();

  // The shell's tray and application menu.
  auto trays = control_.ok("tray.list");
  ASSERT_EQ(trays.size(), 1u) << trays.dump();
  EXPECT_EQ(trays[0]["id"], "wux-main-tray");
  EXPECT_EQ(trays[0]["items"][0]["id"], "show-main-window");
  EXPECT_TRUE(control_.ok("menu.tree").is_array() || control_.ok("menu.tree").is_object());

  // The default monitor, then two set ones with the second primary.
  auto mons = control_.ok("monitors.get");
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0]["width"], 2560);
  EXPECT_EQ(mons[0]["height"], 1600);
  EXPECT_EQ(mons[0]["scale"], 2.0);
  EXPECT_LT(mons[0]["work_area"]["height"].get<int>(), 1600);
  control_.ok("monitors.set",
              {{"monitors",
                {{{"name", "left"}, {"x", -1920}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1.0}},
                 {{"name", "laptop"},
                  {"x", 0},
                  {"y", 0},
                  {"width", 2880},
                  {"height", 1800},
                  {"scale", 2.0},
                  {"work_area", {{"x", 0}, {"y", 60}, {"width", 2880}, {"height", 1740}}},
                  {"primary", true}}}}});
  auto primary = wux_.call("plugin:window|primary_monitor");
  EXPECT_EQ(primary["ok"]["name"], "laptop") << primary.dump();
  EXPECT_EQ(primary["ok"]["size"], (json{{"width", 2880}, {"height", 1800}}));
  auto all = wux_.call("plugin:window|available_monitors");
  ASSERT_EQ(all["ok"].size(), 2u) << all.dump();
  EXPECT_EQ(all["ok"][1]["name"], "left");
  EXPECT_EQ(all["ok"][1]["position"], (json{{"x", -1920}, {"y", 0}}));
  EXPECT_EQ(control_.ok("monitors.get")[0]["work_area"]["y"], 60);

  // Notifications: each kind of answer, told apart.
  const json answers[] = {
      {{"op", "notify.click"}},
      {{"op", "notify.action"}, {"action", "open"}},
      {{"op", "notify.reply"}, {"text", "later"}},
      {{"op", "notify.close"}, {"reason", "dismissed"}},
      {{"op", "notify.close"}, {"reason", "expired"}},
  };
  for (const auto& a : answers) {
    auto id = control_.ok("notify.show", {{"title", "Update"}, {"body", "1.2"}, {"action", {{"id", "open"}, {"label", "Open"}}}});
    json req = a;
    req["notification"] = id;
    control_.ok(a["op"], req);
    // Answered once only.
    EXPECT_FALSE(control_.err(a["op"], req).empty());
  }
  auto shown = control_.ok("notify.list");
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0]["actions"], (json::array({{{"id", "open"}, {"label", "Open"}}})));
  EXPECT_EQ(shown[0]["answer"], (json{{"kind", "click"}}));
  EXPECT_EQ(shown[1]["answer"], (json{{"kind", "action"}, {"action", "open"}}));
  EXPECT_EQ(shown[2]["answer"], (json{{"kind", "reply"}, {"text", "later"}}));
  EXPECT_EQ(shown[3]["answer"], (json{{"kind", "close"}, {"reason", "dismissed"}}));
  EXPECT_EQ(shown[4]["answer"], (json{{"kind", "close"}, {"reason", "expired"}}));

  // The opener records instead of starting a program.
  auto opened = wux_.call("plugin:opener|open_url", {{"url", "https://example.com/a"}});
  EXPECT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_EQ(control_.ok("opener.calls"),
            (json::array({{{"program", "xdg-open"}, {"args", {"https://example.com/a"}}}})));

  // Failures: the next emit fails with the given text, the one after passes.
  control_.ok("fail.next", {{"what", "emit"}, {"text", "no event loop"}});
  auto failed = wux_.call("plugin:event|emit", {{"event", "demo:ping"}, {"payload", 1}});
  EXPECT_EQ(failed["err"], "no event loop") << failed.dump();
  EXPECT_TRUE(wux_.call("plugin:event|emit", {{"event", "demo:ping"}, {"payload", 1}}).contains("ok"));

  // The clock: advance moves both clocks; the wall clock is set apart.
  auto t0 = control_.ok("clock.get");
  EXPECT_TRUE(t0["virtual"]);
  auto t1 = control_.ok("clock.advance", {{"ms", 10'000}});
  EXPECT_EQ(t1["mono_ms"].get<std::int64_t>() - t0["mono_ms"].get<std::int64_t>(), 10'000);
  EXPECT_EQ(t1["unix_ms"].get<std::int64_t>() - t0["unix_ms"].get<std::int64_t>(), 10'000);
  control_.ok("clock.set_wall", {{"unix_ms", -86'400'000}});
  auto t2 = control_.ok("clock.get");
  EXPECT_EQ(t2["unix_ms"], -86'400'000);
  EXPECT_EQ(t2["mono_ms"], t1["mono_ms"]);

  // Bad requests are answered, and the socket goes on.
  EXPECT_EQ(control_.err("no.such.op"), "unknown op: no.such.op");

  // The close button asks the page (no answer is remembered), so the window stays; a
  // signal still ends the process with 0.
  EXPECT_FALSE(control_.ok("window.close_request")["closed"]);
  EXPECT_EQ(wux_.stop(), 0);
}

// A driver that connects once per request: each ended connection gives its descriptor back.
TEST_F(ControlProcess, OneShotConnectionsLeaveNoDescriptorsBehind) {
  const auto open_fds = [this] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(wux_.pid()) + "/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const std::size_t before = open_fds();
  for (int i = 0; i < 300; ++i) {
    Control once;
    ASSERT_TRUE(once.connect_to(sock_));
    once.ok("clock.get");
  }
  control_.ok("clock.get");
  EXPECT_LT(open_fds(), before + 10);
}

// The descriptors of `pid` that are sockets, as their link text ("socket:[inode]").
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    if (link.rfind("socket:", 0) == 0) out.insert(link);
  }
  return out;
}

// A client that stops playing by the rules is closed at once: one that sends past the
// line cap after an error line, one that no longer takes its answers without one. Its
// descriptor is gone from the process before another client connects, and the others
// are still served.
TEST_F(ControlProcess, AClientPastTheLineCapOrNotTakingItsAnswersIsClosed) {
  enum class Fault { LineTooLong, AnswerUnwritable };
  struct Case {
    const char* name;
    Fault fault;
    std::string told;  // what the client reads before the end
  } cases[] = {
      {"past the line cap", Fault::LineTooLong, R"({"id":null,"err":"a request line must stay within 16 MiB"})" "\n"},
      {"answer cannot be written", Fault::AnswerUnwritable, ""},
  };
  const auto deadline_in = [](int s) { return std::chrono::steady_clock::now() + std::chrono::seconds(s); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answered: the fixture's own client is among the sockets already.
    ASSERT_TRUE(control_.ok("clock.get").contains("mono_ms"));
    const auto before = sockets_of(wux_.pid());
    Page client;
    ASSERT_TRUE(client.connect_to(sock_, 30));
    ASSERT_TRUE(client.send({{"id", 1}, {"op", "clock.get"}}));
    ASSERT_TRUE(client.reply(30).contains("ok"));
    // The process's end of this connection.
    std::vector<std::string> theirs;
    for (const auto& s : sockets_of(wux_.pid()))
      if (!before.count(s)) theirs.push_back(s);
    ASSERT_EQ(theirs.size(), 1u);
    const int fd = client.fd();

    std::string told;
    std::thread writer;
    std::atomic<int> write_errno{0};
    if (c.fault == Fault::LineTooLong) {
      // 32 MiB without a line feed: more than the cap and the socket buffers hold, so the
      // writer ends only once the process closes its end.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      writer = std::thread([fd, &write_errno] {
        const std::string chunk(64 << 10, 'x');
        for (int i = 0; i < 512; ++i)
          if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
            write_errno = errno;
            return;
          }
      });
      // What comes back, up to the end of the connection.
      const auto deadline = deadline_in(20);
      bool ended = false;
      while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char b[4096];
        const ssize_t n = ::read(fd, b, sizeof b);
        if (n > 0) told.append(b, static_cast<std::size_t>(n));
        else ended = n == 0 || errno == ECONNRESET;
      }
      EXPECT_TRUE(ended) << "the connection stayed open";
    } else {
      // The client reads no more; the answer to its next request cannot be written.
      ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
      ASSERT_TRUE(client.send({{"id", 2}, {"op", "clock.get"}}));
      // With no events asked for, only the end of both directions wakes the poll.
      pollfd p{fd, 0, 0};
      EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the connection stayed open";
      EXPECT_TRUE(p.revents & POLLHUP);
    }
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(sockets_of(wux_.pid()).count(theirs[0]), 0u) << theirs[0] << " is still open";
    if (writer.joinable()) {
      writer.join();
      EXPECT_TRUE(write_errno == EPIPE || write_errno == ECONNRESET) << std::strerror(write_errno);
    }
    // The client that was there all along is still served.
    EXPECT_TRUE(control_.ok("clock.get").contains("mono_ms"));
  }
  // And so is one that comes now.
  Control next;
  ASSERT_TRUE(next.connect_to(sock_));
  EXPECT_TRUE(next.ok("clock.get").contains("mono_ms"));
}

TEST_F(ControlProcess, ChannelsCloseWithTheirPage) {
  auto made = [](Page& p, int id) {
    p.send({{"id", id}, {"window", "main"}, {"new_channel", true}});
    return p.reply(30)["channel"].get<std::uint32_t>();
  };
  const auto a = made(wux_.page(), 100);
  control_.ok("channel.close", {{"channel", a}});
  EXPECT_EQ(control_.err("channel.close", {{"channel", a}}), "no open channel " + std::to_string(a));

  // A page connection that goes away takes its channels with it.
  std::uint32_t b = 0;
  {
    Page other;
    ASSERT_TRUE(other.connect_to(wux_.socket_path(), 30));
    b = made(other, 1);
  }
  auto open = [&](std::uint32_t id) {
    for (auto& c : control_.ok("channel.list"))
      if (c == id) return true;
    return false;
  };
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(closed = !open(b)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(closed) << "channel " << b << " outlived its page connection";
}

TEST_F(ControlProcess, SignalEndsTheProcessThroughThePermittedExit) {
  EXPECT_EQ(wux_.stop(), 0);
}

}  // namespace
}  // namespace wux::test
