// The agent's tools through the real executable's page socket: the grep dialect, legacy
// text under the user's locale, and opening with an installed application.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/process.h"

namespace wux {
namespace {

void put(const std::string& path, const std::string& bytes) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (std::size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ToolsBlackBox, GrepLegacyTextAndOpenWith) {
  test::TempDir files;
  const std::string data = files / "data";
  const std::string probe = files / "probe";
  put(probe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
  ::chmod(probe.c_str(), 0755);
  put(data + "/applications/wux-viewer.desktop",
      "[Desktop Entry]\nType=Application\nName=Wux Viewer\nExec=" + probe + " --view %f\n");
  test::HeadlessWux w({{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"},
                       {"XDG_DATA_HOME", data}, {"XDG_DATA_DIRS", files / "none"}});
  ASSERT_TRUE(w.start());

  put(files / "ru.txt", "Столица — Москва.\nМосквавед\n");
  EXPECT_EQ(w.call("agent_grep", {{"pattern", "\\bМосква\\b"}, {"path", files / "ru.txt"}})["ok"],
            files / "ru.txt" + ":1:Столица — Москва.");

  // Eight bytes of GBK: the locale's region decides them.
  put(files / "zh.txt", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7");
  EXPECT_EQ(w.call("read_file_text", {{"path", files / "zh.txt"}})["ok"], "1\t你好世界");

  put(files / "doc.txt", "keep");
  EXPECT_EQ(w.call("agent_open", {{"target", files / "doc.txt"}, {"application", "rm"}})["ok"],
            "Opened " + files / "doc.txt");
  EXPECT_EQ(w.call("agent_open", {{"target", files / "doc.txt"}, {"application", "Wux Viewer"}})["ok"],
            "Opened " + files / "doc.txt");
  std::string args;
  for (int i = 0; i < 1000 && args.empty(); ++i) {
    std::ifstream in(probe + ".args");
    if (in) args.assign(std::istreambuf_iterator<char>(in), {});
    if (args.empty()) ::usleep(10000);
  }
  EXPECT_EQ(args, "--view\n" + files / "doc.txt" + "\n");
  std::ifstream kept(files / "doc.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

}  // namespace
}  // namespace wux
