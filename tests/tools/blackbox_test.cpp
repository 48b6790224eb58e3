// The agent's tools through the real executable's page socket: the grep dialect, legacy
// text under the user's locale (seven-bit ISO-2022-JP too), and opening with an installed
// application.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace wux {
namespace {

TEST(ToolsBlackBox, GrepLegacyTextAndOpenWith) {
  test::TempDir files;
  const std::string data = files / "data";
  const std::string probe = files / "probe";
  test::write_file(probe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
  ::chmod(probe.c_str(), 0755);
  test::write_file(data + "/applications/wux-viewer.desktop",
                   "[Desktop Entry]\nType=Application\nName=Wux Viewer\nExec=" + probe + " --view %f\n");
  test::HeadlessWux w({{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"},
                       {"XDG_DATA_HOME", data}, {"XDG_DATA_DIRS", files / "none"}});
  ASSERT_TRUE(w.start());

  test::write_file(files / "ru.txt", "Столица — Москва.\nМосквавед\n");
  EXPECT_EQ(w.call("agent_grep", {{"pattern", "\\bМосква\\b"}, {"path", files / "ru.txt"}})["ok"],
            files / "ru.txt" + ":1:Столица — Москва.");

  // Eight bytes of GBK: the locale's region decides them.
  test::write_file(files / "zh.txt", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7");
  EXPECT_EQ(w.call("read_file_text", {{"path", files / "zh.txt"}})["ok"], "1\t你好世界");

  // Seven-bit ISO-2022-JP is valid UTF-8 as well: grep searches the text it stands for, the
  // text read_file_text shows, and passes over the escapes.
  test::write_file(files / "jis/notes.txt", "\x1B$B?7$7$$%Q%C%1!<%8$rF~$l$k\x1B(B\nno hit here\n");
  test::write_file(files / "jis/plain.txt", "\x1B[1mbold\x1B[0m %Q%C%1!<%8\n");
  EXPECT_EQ(w.call("read_file_text", {{"path", files / "jis/notes.txt"}})["ok"], "1\t新しいパッケージを入れる\n2\tno hit here");
  EXPECT_EQ(w.call("agent_grep", {{"pattern", "パッケージ"}, {"path", files / "jis"}})["ok"],
            files / "jis/notes.txt" + ":1:新しいパッケージを入れる");
  EXPECT_EQ(w.call("agent_grep", {{"pattern", "B\\?7"}, {"path", files / "jis"}})["ok"], "");
  // Other text with escape bytes (terminal colours) stays as it is.
  EXPECT_EQ(w.call("agent_grep", {{"pattern", "bold"}, {"path", files / "jis"}})["ok"],
            files / "jis/plain.txt" + ":1:\x1B[1mbold\x1B[0m %Q%C%1!<%8");

  test::write_file(files / "doc.txt", "keep");
  EXPECT_EQ(w.call("agent_open", {{"target", files / "doc.txt"}, {"application", "rm"}})["ok"],
            "Opened " + files / "doc.txt");
  EXPECT_EQ(w.call("agent_open", {{"target", files / "doc.txt"}, {"application", "Wux Viewer"}})["ok"],
            "Opened " + files / "doc.txt");
  std::string args;
  for (int i = 0; i < 1000 && (args = test::read_file(probe + ".args")).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(args, "--view\n" + files / "doc.txt" + "\n");
  EXPECT_EQ(test::read_file(files / "doc.txt"), "keep");
}

}  // namespace
}  // namespace wux
