// The tool commands as the page calls them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/admission.h"
#include "platform/opener.h"
#include "src/file_ops.h"
#include "src/lib/commands.h"
#include "src/lib/lanes.h"
#include "support/harness.h"

namespace wux {
namespace {

using test::CallResult;
using test::Harness;
using test::TempDir;

// The steps share one file and build on each other: "one two one" becomes "1 two 1", then "x two
// 1", and the size, Base64 text, listing and searches after that are judged by those seven bytes.
TEST(ToolCommands, RepliesThroughThePage) {
  Harness h;
  TempDir d;
  const std::string f = d / "sub/notes.txt";
  // The folder sub does not exist yet, so the write has to create it. The command has nothing to
  // return and answers null.
  EXPECT_TRUE(h.call("write_file", {{"path", f}, {"content", "one two one"}}).value.is_null());
  auto edit = h.call("edit_file", {{"path", f}, {"oldString", "one"}, {"newString", "1"}, {"replaceAll", true}});
  ASSERT_TRUE(edit) << edit.error;
  EXPECT_EQ(edit.value, "OK");
  EXPECT_EQ(test::read_file(f), "1 two 1");
  // replaceAll null means false.
  ASSERT_TRUE(h.call("edit_file", {{"path", f}, {"oldString", "1"}, {"newString", "x"}, {"replaceAll", nullptr}}));
  EXPECT_EQ(test::read_file(f), "x two 1");

  EXPECT_EQ(h.call("file_size", {{"path", f}}).value, 7);
  // Seven bytes make two full groups of three, eight characters, and one byte over, which takes
  // two characters and "==".
  EXPECT_EQ(h.call("read_file_base64", {{"path", f}}).value, "eCB0d28gMQ==");
  EXPECT_EQ(h.call("detect_local_path_kind", {{"path", d.path()}}).value, "folder");
  EXPECT_EQ(h.call("prewarm_file", {{"path", f}, {"maxBytes", 100}}).value, 7);
  // A missing path is no error here: the failure becomes part of the logged text, and the call
  // still answers null.
  EXPECT_TRUE(h.call("log_attachment_diagnostics", {{"path", d / "nope"}, {"context", "c"}}).value.is_null());
  // The comparison covers the padding before the size too, so a change of column width fails here.
  EXPECT_EQ(h.call("agent_list_dir", {{"path", d / "sub"}}).value, "file            7  notes.txt");
  EXPECT_EQ(h.call("agent_glob", {{"pattern", "*.txt"}, {"path", d.path()}}).value, f);
  EXPECT_EQ(h.call("agent_grep", {{"pattern", "TWO"}, {"path", d.path()}, {"caseInsensitive", true}}).value,
            f + ":1:x two 1");
  // Without caseInsensitive, TWO does not find "two". No hit is an empty text, not an error.
  EXPECT_EQ(h.call("agent_grep", {{"pattern", "TWO"}, {"path", d.path()}, {"include", nullptr}}).value, "");

  auto run = h.call("run_command", {{"command", "echo hi"}, {"cwd", nullptr}, {"timeoutMs", nullptr}});
  ASSERT_TRUE(run) << run.error;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(dump_compact(run.value), R"({"output":"hi\n","exit_code":0})");

  // The program true ignores its arguments and succeeds, so no browser starts. The setting lives
  // outside the harness and has to be put back below; a failing EXPECT does not return, so that
  // line is still reached.
  platform::opener::set_default_program("true");
  EXPECT_EQ(h.call("agent_open", {{"target", "https://example.com"}}).value, "Opened https://example.com");
  platform::opener::set_default_program("xdg-open");
}

TEST(ToolCommands, LogTailReadsTheAppsLogFile) {
  Harness h;
  EXPECT_EQ(h.call("read_log_tail").value, "");
  test::write_file(h.log_path(), "[2025-01-01][00:00:00][wux_agent_desktop_lib][INFO] hello\n");
  // The limit counts bytes, not lines: "hello\n" is exactly the last six, and the tail begins in
  // the middle of a record.
  EXPECT_EQ(h.call("read_log_tail", {{"maxBytes", 6}}).value, "hello\n");
  EXPECT_EQ(h.call("read_log_tail", {{"maxBytes", nullptr}}).value,
            "[2025-01-01][00:00:00][wux_agent_desktop_lib][INFO] hello\n");
}

TEST(ToolCommands, RefusalTexts) {
  Harness h;
  TempDir d;
  test::write_file(d / "empty", "");
  test::write_file(d / "latin", "caf\xE9");
  test::write_file(d / "text", "abc");
  // The edit tests in file_ops_test.cpp spell out the same sentence, so a rewording has to change
  // both.
  const std::string edit_refusal =
      "Edit only supports UTF-8 text files; this file uses another encoding (or is not a text file). Use Write to "
      "save a UTF-8 version instead.";
  struct Case {
    const char* cmd;
    json args;
    // Argument refusals are built with the args helpers, which ties each case to a command, key
    // and type but not to the wording; the commands' own texts are written out in full.
    std::string error;
  } cases[] = {
      // The framework's refusals: the operation never runs.
      {"prewarm_file", {{"path", d / "text"}}, args::missing_key("prewarm_file", "maxBytes")},
      {"prewarm_file", {{"path", d / "text"}, {"maxBytes", -1}},
       args::invalid_type("prewarm_file", "maxBytes", json(-1), "u64")},
      {"run_command", {{"command", "true"}, {"timeoutMs", 1.5}},
       args::invalid_type("run_command", "timeoutMs", json(1.5), "u64")},
      {"run_command", {{"cwd", "/"}}, args::missing_key("run_command", "command")},
      {"edit_file", {{"path", d / "text"}, {"oldString", "a"}}, args::missing_key("edit_file", "newString")},
      {"agent_grep", {{"pattern", "a"}, {"path", "/"}, {"caseInsensitive", "yes"}},
       args::invalid_type("agent_grep", "caseInsensitive", json("yes"), "a boolean")},
      {"read_log_tail", {{"maxBytes", "12"}}, args::invalid_type("read_log_tail", "maxBytes", json("12"), "u64")},
      // The commands' own texts.
      {"edit_file", {{"path", d / "latin"}, {"oldString", "c"}, {"newString", "d"}}, edit_refusal},
      {"edit_file", {{"path", d / "text"}, {"oldString", "zzz"}, {"newString", "d"}}, "old_string not found in file"},
      {"edit_file", {{"path", d / "none"}, {"oldString", "a"}, {"newString", "b"}},
       "No such file or directory (os error 2)"},
      {"write_file", {{"path", d.path()}, {"content", ""}}, "Is a directory (os error 21)"},
      {"read_file_base64", {{"path", d / "empty"}}, "file is empty: " + d / "empty"},
      {"file_size", {{"path", d / "none"}}, "No such file or directory (os error 2)"},
      {"detect_local_path_kind", {{"path", d / "none"}}, "No such file or directory (os error 2)"},
      {"prewarm_file", {{"path", d / "none"}, {"maxBytes", 1}}, "No such file or directory (os error 2)"},
      {"run_command", {{"command", "true"}, {"cwd", d / "none"}}, "No such file or directory (os error 2)"},
      {"agent_list_dir", {{"path", d / "none"}}, d / "none" + ": No such file or directory (os error 2)"},
      {"agent_open", {{"target", d / "none"}}, "Failed to open " + d / "none" + ": No such file or directory (os error 2)"},
      {"agent_glob", {{"pattern", "a**"}, {"path", d.path()}},
       "Invalid pattern: Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"agent_grep", {{"pattern", "a"}, {"path", d.path()}, {"include", "***"}},
       "Invalid glob: Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(r.error, c.error) << c.cmd << " " << c.args.dump();
  }
  // Two cases aim edit_file at this file, one lacking newString and one whose old text is absent.
  // Neither may have written to it.
  EXPECT_EQ(test::read_file(d / "text"), "abc");
}

TEST(ToolCommands, TimeOutReplyIsNotARejection) {
  Harness h;
  // A limit of 0 ms has run out at once, so the sleep is not waited for. The caller learns of it
  // from the output and from exit code -1, not from an error.
  auto r = h.call("run_command", {{"command", "sleep 5"}, {"timeoutMs", 0}});
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(dump_compact(r.value), R"({"output":"Command timed out after 0ms","exit_code":-1})");
}

TEST(ToolCommands, ASlowCommandBlocksNoOther) {
  Harness h;
  TempDir d;
  const std::string gate = d / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The slow command waits on a FIFO that only the fast one opens for writing.
  auto slow = h.start("run_command", {{"command", "read line < '" + gate + "'; echo slow $line"}, {"timeoutMs", 30000}});
  // Opening a FIFO for writing blocks until a reader has it open, so this call can finish only
  // while the slow command runs beside it. Run one after the other, the two would sit out their 30
  // s limits.
  auto fast = h.call("run_command", {{"command", "echo fast; echo go > '" + gate + "'"}, {"timeoutMs", 30000}});
  ASSERT_TRUE(fast) << fast.error;
  EXPECT_EQ(fast.value["output"], "fast\n");
  ASSERT_TRUE(h.wait(slow));
  // The slot points to an optional that the reply fills, hence the two stars. "go" in the output
  // shows that the line came from the fast command.
  EXPECT_EQ((**slow).value["output"], "slow go\n");
}

TEST(ToolCommands, PrewarmWaitsOnTheRuntimeTimer) {
  test::HarnessOptions o;
  o.virtual_clock = true;
  Harness h(o);
  TempDir d;
  test::write_file(d / "empty", "");
  // The loop below has no fixed count, because the next timer may not be set yet when the clock
  // moves; it ends on the reply alone.
  auto slot = h.start("prewarm_file", {{"path", d / "empty"}, {"maxBytes", 10}});
  // Five timer waits of 400 ms on the virtual clock; nothing real passes.
  while (!h.app().pump_until([&] { return slot->has_value(); }, std::chrono::milliseconds(2)))
    h.clock()->advance(std::chrono::milliseconds(400));
  EXPECT_EQ((**slot).error, "file is empty: " + d / "empty");
}

// A write waiting for its reader gives its thread back at once, and its arguments' bytes only
// once it has answered: until then the call is not done.
TEST(ToolCommands, AWriteWaitingForItsReaderHoldsNoThreadButItsArguments) {
  ::signal(SIGPIPE, SIG_IGN);  // a failing check may close the reader first
  test::HarnessOptions o;
  o.virtual_clock = true;
  Harness h(o);
  TempDir d;
  const std::string fifo = d / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Closed before the harness goes, so that a write still at it ends.
  struct Reader {
    // This depends on r being declared after h: locals are destroyed in reverse order, also when
    // an ASSERT returns early.
    int fd;
    ~Reader() { ::close(fd); }
  } r{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  // O_NONBLOCK lets the open for reading return while there is no writer. Nothing is read from
  // this end, so the pipe fills up and the write has to wait.
  const int reader = r.fd;
  ASSERT_GE(reader, 0);
  auto queued = [&] {
    int n = 0;
    return ::ioctl(reader, FIONREAD, &n) == 0 ? n : 0;
  };
  // At 1 MiB the content is far larger than a pipe's usual 64 KiB, so the write cannot finish by
  // itself.
  const std::string content(1 << 20, 'w');
  auto slot = h.start("write_file", {{"path", fifo}, {"content", content}});
  Lanes& lanes = Lanes::of(h.app(), h.app().runtime());
  // The lanes keep count per caller, so this key must be the one the harness calls under.
  const std::string caller = platform::caller_key("main", 0);
  // What is waited for changes off the loop: look again every few milliseconds.
  auto eventually = [&](const std::function<bool()>& done) {
    // 6000 rounds of 5 ms bound the wait at about 30 s of real time; after that the check fails
    // instead of hanging.
    for (int i = 0; i < 6000; ++i)
      if (h.app().pump_until(done, std::chrono::milliseconds(5))) return true;
    return false;
  };
  // Bytes in the pipe: the body had its thread; none held now: it gave it back.
  EXPECT_TRUE(eventually([&] { return queued() > 0 && lanes.long_threads().held_by(caller) == 0; }));
  // A lower bound, since the call carries its path besides the content.
  EXPECT_GE(lanes.arguments().held_by(caller), content.size());
  EXPECT_FALSE(slot->has_value());

  // Moving the virtual clock by the whole stall limit ends the write with the stall text, without
  // that time really passing.
  h.advance(file_ops::kWriteStallLimit.count());
  ASSERT_TRUE(h.wait(slot, std::chrono::seconds(30)));
  EXPECT_EQ((**slot).error, file_ops::kWriteStalledText);
  EXPECT_TRUE(eventually([&] { return lanes.arguments().held_by(caller) == 0; }));
}

}  // namespace
}  // namespace wux
