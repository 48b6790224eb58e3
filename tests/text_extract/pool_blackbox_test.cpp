// The document helpers behind `read_file_text`, through the real executable's page socket:
// slow documents hold no short one up, and a helper that stops answering is replaced in
// seconds rather than at its job's time limit; and no helper outlives the app.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/helper_docs.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::ended;

namespace fs = std::filesystem;
using test::HeadlessWux;

// Ends the helpers a test left hung or stopped (the test's own process's only).
void end_helpers(pid_t parent) {
  for (pid_t p : test::extraction_helpers_of(parent)) {
    ::kill(p, SIGKILL);
    ::kill(p, SIGCONT);
  }
}

// The same when the test ends early: a stopped helper would not see the app's end.
struct EndHelpers {
  pid_t parent;
  ~EndHelpers() { end_helpers(parent); }
};

TEST(PoolBlackBox, AShortDocumentNeverWaitsBehindSlowOnes) {
  test::TempDir files;
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_HANG", "%PDF-wux-hang"}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  // As many slow PDFs as the pool runs helpers at most, each hanging until its time limit.
  const unsigned most = std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
  for (unsigned i = 0; i < most; ++i) {
    const std::string path = files / ("slow" + std::to_string(i) + ".pdf");
    test::write_file(path, test::pdf_head("%PDF-wux-hang " + std::to_string(i)));
    ASSERT_TRUE(w.page().send({{"id", 100 + i}, {"cmd", "read_file_text"}, {"args", {{"path", path}}}}));
  }
  for (int i = 0; i < 3000 && test::extraction_helpers_of(w.pid()).size() < most; ++i) ::usleep(5000);
  ASSERT_EQ(test::extraction_helpers_of(w.pid()).size(), most);
  test::write_file(files / "short.txt", test::helper_text("hello"));
  ASSERT_TRUE(w.page().send({{"id", 1}, {"cmd", "read_file_text"}, {"args", {{"path", files / "short.txt"}}}}));
  json r = w.page().reply(30);
  EXPECT_EQ(r["id"], 1) << r.dump();
  EXPECT_EQ(r["ok"], "1\thello") << r.dump();
  end_helpers(w.pid());
}

TEST(PoolBlackBox, AHelperStuckInADocumentEndsWithTheApp) {
  test::TempDir files;
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_HANG", "%PDF-wux-hang"}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  test::write_file(files / "stuck.pdf", test::pdf_head("%PDF-wux-hang"));
  ASSERT_TRUE(w.page().send({{"id", 7}, {"cmd", "read_file_text"}, {"args", {{"path", files / "stuck.pdf"}}}}));
  std::vector<pid_t> helpers;
  for (int i = 0; i < 3000 && helpers.empty(); ++i) {
    ::usleep(5000);
    helpers = test::extraction_helpers_of(w.pid());
  }
  ASSERT_FALSE(helpers.empty());
  ::kill(w.pid(), SIGKILL);
  w.wait(30);
  // Its job would run for two minutes; the helper notices the app is gone at its next beat.
  for (int i = 0; i < 2000 && !std::all_of(helpers.begin(), helpers.end(), ended); ++i) ::usleep(10000);
  for (pid_t p : helpers) {
    EXPECT_TRUE(ended(p)) << "helper " << p << " outlived the app";
    if (!ended(p)) ::kill(p, SIGKILL);
  }
}

// The system call a process's main thread is in, or -1.
long syscall_of(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/syscall");
  long nr = -1;
  return in >> nr ? nr : -1;
}

TEST(PoolBlackBox, NoHelperOutlivesTheAppByMoreThanHalfASecond) {
  struct Case {
    const char* what;
    bool at_work;  // the helper is inside a document that never ends, rather than waiting for work
    int signal;
  } cases[] = {
      {"a helper that served a job, then SIGTERM", false, SIGTERM},
      {"a helper at work, then SIGTERM", true, SIGTERM},
      {"a helper at work, then SIGKILL", true, SIGKILL},
  };
  for (const auto& c : cases) {
    test::TempDir files;
    HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_HANG", "%PDF-wux-hang"}});
    w.program() = WUX_TEST_BIN;
    ASSERT_TRUE(w.start()) << c.what;
    test::write_file(files / "a.txt", test::helper_text("served"));
    ASSERT_EQ(w.call("read_file_text", {{"path", files / "a.txt"}})["ok"], "1\tserved") << c.what;
    if (c.at_work) {
      test::write_file(files / "stuck.pdf", test::pdf_head("%PDF-wux-hang"));
      ASSERT_TRUE(w.page().send({{"id", 7}, {"cmd", "read_file_text"}, {"args", {{"path", files / "stuck.pdf"}}}}));
    }
    auto helpers = test::extraction_helpers_of(w.pid());
    ASSERT_EQ(helpers.size(), 1u) << c.what;
    // At work: its main thread has left the wait for a request.
    if (c.at_work) {
      for (int i = 0; i < 2000 && syscall_of(helpers[0]) == SYS_recvmsg; ++i) ::usleep(5000);
      ASSERT_NE(syscall_of(helpers[0]), SYS_recvmsg) << c.what;
    }
    ASSERT_EQ(::kill(w.pid(), c.signal), 0);
    w.wait(30);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!std::all_of(helpers.begin(), helpers.end(), ended) && std::chrono::steady_clock::now() < deadline)
      ::usleep(2000);
    for (pid_t p : helpers) {
      EXPECT_TRUE(ended(p)) << c.what << ": helper " << p << " still runs half a second after the app ended";
      if (!ended(p)) ::kill(p, SIGKILL);
    }
  }
}

TEST(PoolBlackBox, AStoppedHelperIsReplacedWithinSeconds) {
  test::TempDir files;
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  test::write_file(files / "a.txt", test::helper_text("first"));
  test::write_file(files / "b.txt", test::helper_text("second"));
  ASSERT_EQ(w.call("read_file_text", {{"path", files / "a.txt"}})["ok"], "1\tfirst");
  const auto stopped = test::extraction_helpers_of(w.pid());
  ASSERT_FALSE(stopped.empty());
  for (pid_t p : stopped) ASSERT_EQ(::kill(p, SIGSTOP), 0);
  // The job's own limit is two minutes; the page hears back long before.
  json r = w.call("read_file_text", {{"path", files / "b.txt"}}, "main", 30);
  EXPECT_EQ(r["ok"], "1\tsecond") << r.dump();
  for (pid_t p : test::extraction_helpers_of(w.pid()))
    EXPECT_EQ(std::count(stopped.begin(), stopped.end(), p), 0) << "stopped helper " << p << " still there";
  end_helpers(w.pid());
}

// Whether the log holds `what`, waiting up to 30 s for it to be written.
bool logged(const HeadlessWux& w, std::string_view what) {
  for (int i = 0; i < 3000; ++i) {
    if (test::read_file(w.log_file()).find(what) != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(PoolBlackBox, AHelperSlowToStartGetsItsFirstJobDone) {
  test::TempDir files;
  // Every helper is at work on its own start for 3 s, longer than a helper has to
  // acknowledge a job, as a helper starting on a busy machine may be.
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_SLOW_START_MS", "3000"}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  test::write_file(files / "a.txt", test::helper_text("slow to start"));
  const json r = w.call("read_file_text", {{"path", files / "a.txt"}}, "main", 60);
  EXPECT_EQ(r["ok"], "1\tslow to start") << r.dump();
  EXPECT_EQ(test::read_file(w.log_file()).find("stopped answering"), std::string::npos);
  end_helpers(w.pid());
}

TEST(PoolBlackBox, AHelperStoppedForLessThanItsWindowKeepsItsJobAndOneStoppedForGoodIsReplaced) {
  test::TempDir files;
  const std::string gate = files / "gate";
  // A helper at work may be silent for 2 s here; its job uses a processor until the gate
  // file is there.
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_BUSY", test::helper_text("wux-busy")},
                                                  {"WUX_EXTRACT_TEST_SILENCE_MS", "2000"}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  const EndHelpers end{w.pid()};
  const std::string text = "wux-busy " + gate;
  test::write_file(files / "busy.txt", test::helper_text(text));
  ASSERT_TRUE(w.page().send({{"id", 7}, {"cmd", "read_file_text"}, {"args", {{"path", files / "busy.txt"}}}}));
  std::vector<pid_t> helpers;
  for (int i = 0; i < 3000 && helpers.empty(); ++i) {
    ::usleep(5000);
    helpers = test::extraction_helpers_of(w.pid());
  }
  ASSERT_EQ(helpers.size(), 1u);
  const pid_t helper = helpers[0];
  for (int i = 0; i < 2000 && syscall_of(helper) == SYS_recvmsg; ++i) ::usleep(5000);
  ASSERT_NE(syscall_of(helper), SYS_recvmsg) << "the helper is not at work";

  // Slowed as a busy machine slows it: stopped for 1.5 s, then let go on for about a beat,
  // again and again. Its beats are 2.45 s apart, but it never stops for its whole window.
  // (The sleeps are how long it is stopped and let run; nothing is waited for.)
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(::kill(helper, SIGSTOP), 0) << "the helper ended, round " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(::kill(helper, SIGCONT), 0) << "the helper ended, round " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(950));
  }
  EXPECT_FALSE(ended(helper)) << "the slowed helper was replaced";
  EXPECT_EQ(test::read_file(w.log_file()).find("stopped answering"), std::string::npos);

  // Stopped for good, it is replaced as before, and the job goes on in a new helper.
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  EXPECT_TRUE(logged(w, fmt::format("extraction helper {} stopped answering and was replaced", helper)));
  test::write_file(gate, "");
  const json r = w.page().reply(30);
  EXPECT_EQ(r["id"], 7) << r.dump();
  EXPECT_EQ(r["ok"], "1\t" + text) << r.dump();
  for (int i = 0; i < 2000 && !ended(helper); ++i) ::usleep(5000);
  EXPECT_TRUE(ended(helper)) << "the helper stopped for good still runs";
}

// The hooks of the test builds reach neither the release executable nor its helper: marked
// documents read as any other, and the helper started is the one beside the executable.
TEST(PoolBlackBox, TheReleaseBuildIgnoresTheTestHooks) {
  test::TempDir files;
  // A helper or an app that knew them would crash, hang, work until a file that never comes
  // is there, take ten minutes to start, or stop every job at once.
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER", files / "no-such-helper"},
                                                  {"WUX_EXTRACT_HELPER_TEST_CRASH", test::helper_text("CRASH-MARK")},
                                                  {"WUX_EXTRACT_HELPER_TEST_HANG", test::helper_text("HANG-MARK")},
                                                  {"WUX_EXTRACT_HELPER_TEST_BUSY", test::helper_text("BUSY-MARK")},
                                                  {"WUX_EXTRACT_HELPER_TEST_SLOW_START_MS", "600000"},
                                                  {"WUX_EXTRACT_TEST_TIME_MS", "1"}});
  ASSERT_TRUE(w.start());
  for (const char* text : {"CRASH-MARK and the rest", "HANG-MARK and the rest", "BUSY-MARK /no/such/gate"}) {
    test::write_file(files / "marked.txt", test::helper_text(text));
    EXPECT_EQ(w.call("read_file_text", {{"path", files / "marked.txt"}}, "main", 30)["ok"], std::string("1\t") + text);
  }
  EXPECT_FALSE(test::extraction_helpers_of(w.pid()).empty());
  EXPECT_EQ(test::read_file(w.log_file()).find("no extraction helper"), std::string::npos);
}

}  // namespace
}  // namespace wux
