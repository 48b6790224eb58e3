// `write_file` through the real executable's page socket into files that take their bytes as
// their reader reads them (FIFOs): a reader that takes nothing ends the write after 30 s without
// progress on the process's clock (a virtual one here), and holds no thread meanwhile; a reader
// that reads, however slowly, gets everything.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/file_ops.h"
#include "src/lib/lanes.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;
using test::SimControl;

const std::string kStalled(file_ops::kWriteStalledText);

// A headless process on the virtual clock, with its control socket.
struct Driven {
  test::TempDir dir;
  HeadlessWux w{{}, {"--sim-control", dir / "control.sock", "--virtual-clock"}};
  SimControl control;
  bool start() { return w.start() && control.connect_to(dir / "control.sock"); }
  void advance(std::int64_t ms) { control.ok("clock.advance", {{"ms", ms}}); }
  void send(int id, const std::string& cmd, const json& args) {
    ASSERT_TRUE(w.page().send({{"id", id}, {"cmd", cmd}, {"args", args}}));
  }
};

// A FIFO whose reader the test holds open; it reads only when told.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  std::size_t capacity() const { return static_cast<std::size_t>(::fcntl(fd_, F_GETPIPE_SZ)); }
  // Bytes written and not read yet.
  std::size_t queued() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Waits (bounded) until `done` holds.
  template <class P>
  static bool wait_for(P done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Up to `n` bytes that are there now; false at the end (the writer closed and all was read).
  bool read_some(std::string& to, std::size_t n) {
    std::string buf(n, '\0');
    const ssize_t r = ::read(fd_, buf.data(), n);
    if (r == 0) return false;
    if (r > 0) to.append(buf, 0, static_cast<std::size_t>(r));
    return true;
  }
  // Everything left once the writer is gone.
  std::string rest() {
    std::string got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || !read_some(got, 65536)) return got;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Bytes that tell where in the content they were.
std::string pattern(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

TEST(FileWriteBlackBox, AReaderThatTakesNothingEndsTheWriteAfterThirtySecondsWithoutProgress) {
  Driven d;
  ASSERT_TRUE(d.start());
  Fifo f(d.w.home() + "/never-read");
  const std::string content = pattern(1 << 20);
  d.send(1001, "write_file", {{"path", f.path()}, {"content", content}});
  ASSERT_TRUE(Fifo::wait_for([&] { return f.queued() > 0; }));

  // Short of the limit the write still waits, and the page's next call is answered first.
  d.advance(29999);
  d.send(1002, "file_size", {{"path", f.path()}});
  json r = d.w.page().reply(20);
  EXPECT_EQ(r["id"], 1002) << r.dump();
  EXPECT_EQ(r["ok"], 0) << r.dump();

  d.advance(1);
  r = d.w.page().reply(20);
  ASSERT_FALSE(r.is_null()) << "the write was not ended";
  EXPECT_EQ(r["id"], 1001);
  EXPECT_EQ(r["err"], kStalled);
  // The reader finds what was written, in order, and then the end of the file.
  const std::string got = f.rest();
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), content.size());
  EXPECT_TRUE(content.starts_with(got));
}

// The limit counts the time without progress, not the time the write takes: here the reader
// takes a few KiB every 10 s of the process's clock, 20 minutes of it in all.
TEST(FileWriteBlackBox, AReaderThatReadsSlowlyGetsTheWholeContent) {
  Driven d;
  ASSERT_TRUE(d.start());
  Fifo f(d.w.home() + "/slow");
  const std::string content = pattern(1 << 20);
  d.send(1001, "write_file", {{"path", f.path()}, {"content", content}});
  std::string got;
  for (;;) {
    pollfd p{f.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "nothing more came after " << got.size() << " bytes";
    const std::size_t written = got.size() + f.queued();
    if (!f.read_some(got, 8192)) break;
    // The clock moves on once the writer has used the room this read made (or is done).
    ASSERT_TRUE(Fifo::wait_for([&] {
      pollfd h{f.fd(), POLLIN, 0};
      return written == content.size() || got.size() + f.queued() > written ||
             (::poll(&h, 1, 0) == 1 && (h.revents & POLLHUP));
    })) << got.size();
    d.advance(10000);
  }
  const json r = d.w.page().reply(20);
  EXPECT_EQ(r["id"], 1001);
  EXPECT_TRUE(r.contains("ok") && r["ok"].is_null()) << r.dump();
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

// What answered at once before still does: regular files are created, replaced and truncated,
// the folders above them made; a FIFO nobody reads is refused at once.
TEST(FileWriteBlackBox, RegularFilesAndAFifoWithoutReaderAnswerAtOnce) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const std::string home = w.home();
  ASSERT_EQ(::mkfifo((home + "/unread").c_str(), 0600), 0);
  std::ofstream(home + "/longer") << "a longer text than the new one";
  struct Case {
    std::string path, content;
    json answer;  // {"ok": ...} or {"err": ...}
  } cases[] = {
      {home + "/unread", "x", {{"err", "No such device or address (os error 6)"}}},
      {home + "/new.txt", "hello", {{"ok", nullptr}}},
      {home + "/longer", "short", {{"ok", nullptr}}},
      {home + "/a/b/c/deep.txt", std::string(300000, 'z'), {{"ok", nullptr}}},
      {home + "/a/b", "x", {{"err", "Is a directory (os error 21)"}}},
      {home + "/empty.txt", "", {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    json r = w.call("write_file", {{"path", c.path}, {"content", c.content}});
    r.erase("id");
    EXPECT_EQ(r, c.answer) << c.path;
    if (c.answer.contains("ok")) {
      EXPECT_EQ(test::read_file(c.path), c.content) << c.path;
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat((home + "/unread").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// More stalled writes than a page may run commands at once: none holds a thread, so all of
// them start and the page's other calls go on; each ends at the limit.
TEST(FileWriteBlackBox, ManyStalledWritesLeaveThePagesShareFree) {
  Driven d;
  ASSERT_TRUE(d.start());
  constexpr int kWrites = static_cast<int>(DispatchShares::long_per_page) + 1;
  std::vector<std::unique_ptr<Fifo>> fifos;
  for (int i = 0; i < kWrites; ++i) {
    fifos.push_back(std::make_unique<Fifo>(d.w.home() + "/f" + std::to_string(i)));
    // More than the pipe holds.
    const std::string content(2 * fifos.back()->capacity(), 'a' + i % 26);
    d.send(2000 + i, "write_file", {{"path", fifos.back()->path()}, {"content", content}});
  }
  int started = 0;
  Fifo::wait_for([&] {
    started = 0;
    for (auto& f : fifos) started += f->queued() > 0;
    return started == kWrites;
  });
  ASSERT_EQ(started, kWrites);
  const json size = d.w.call("file_size", {{"path", fifos[0]->path()}}, "main", 20);
  EXPECT_EQ(size["ok"], 0) << size.dump();

  d.advance(30000);
  std::map<int, json> ended;
  while (ended.size() < static_cast<std::size_t>(kWrites)) {
    json r = d.w.page().reply(20);
    ASSERT_FALSE(r.is_null()) << ended.size() << " of " << kWrites << " writes ended";
    ended[r["id"].get<int>()] = r;
  }
  for (auto& [id, r] : ended) EXPECT_EQ(r["err"], kStalled) << id;
}

}  // namespace
}  // namespace wux
