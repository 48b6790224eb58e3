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

TEST(PoolBlackBox, AShortDocumentNeverWaitsBehindSlowOnes) {
  test::TempDir files;
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER_TEST_HANG", "%PDF-wux-hang"}});
  w.program() = WUX_TEST_BIN;
  ASSERT_TRUE(w.start());
  // As many slow PDFs as the pool runs helpers at most, each hanging until its time limit.
  const unsigned most = std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
  for (unsigned i = 0; i < most; ++i) {
    const std::string path = files / ("slow" + std::to_string(i) + ".pdf");
    test::write_file(path, "%PDF-wux-hang " + std::to_string(i));
    ASSERT_TRUE(w.page().send({{"id", 100 + i}, {"cmd", "read_file_text"}, {"args", {{"path", path}}}}));
  }
  for (int i = 0; i < 3000 && test::extraction_helpers_of(w.pid()).size() < most; ++i) ::usleep(5000);
  ASSERT_EQ(test::extraction_helpers_of(w.pid()).size(), most);
  test::write_file(files / "short.txt", "hello");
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
  test::write_file(files / "stuck.pdf", "%PDF-wux-hang");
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
    test::write_file(files / "a.txt", "served");
    ASSERT_EQ(w.call("read_file_text", {{"path", files / "a.txt"}})["ok"], "1\tserved") << c.what;
    if (c.at_work) {
      test::write_file(files / "stuck.pdf", "%PDF-wux-hang");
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
  test::write_file(files / "a.txt", "first");
  test::write_file(files / "b.txt", "second");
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

// The hooks of the test builds reach neither the release executable nor its helper: marked
// documents read as any other, and the helper started is the one beside the executable.
TEST(PoolBlackBox, TheReleaseBuildIgnoresTheTestHooks) {
  test::TempDir files;
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_EXTRACT_HELPER", files / "no-such-helper"},
                                                  {"WUX_EXTRACT_HELPER_TEST_CRASH", "CRASH-MARK"},
                                                  {"WUX_EXTRACT_HELPER_TEST_HANG", "HANG-MARK"}});
  ASSERT_TRUE(w.start());
  for (const char* text : {"CRASH-MARK and the rest", "HANG-MARK and the rest"}) {
    test::write_file(files / "marked.txt", text);
    EXPECT_EQ(w.call("read_file_text", {{"path", files / "marked.txt"}}, "main", 30)["ok"], std::string("1\t") + text);
  }
  EXPECT_FALSE(test::extraction_helpers_of(w.pid()).empty());
  EXPECT_EQ(test::read_file(w.log_file()).find("no extraction helper"), std::string::npos);
}

}  // namespace
}  // namespace wux
