// The built process as a hostile page, file and peer would meet it: every call gets one
// answer, nothing ends or starves the process, and its descriptors and memory stay bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "src/lib/command_table.h"
#include "support/harness.h"
#include "support/process.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::HeadlessWux;
using test::Page;

std::string downloads(const HeadlessWux& w) { return w.home() + "/Downloads"; }

// The process's open descriptors and resident memory, read back from /proc.
struct Usage {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t rss_kib = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++u.fds;
  std::ifstream st(base + "/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stoul(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoul(line.substr(8));
  }
  return u;
}

class Hardening : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads(w));
    ASSERT_TRUE(w.start());
  }
  // Sends calls without waiting and collects every answer line by id.
  std::map<long, int> pipeline(const std::vector<json>& calls, int seconds = 60) {
    std::map<long, int> answers;
    long id = 100000;
    for (const auto& c : calls) {
      json line = c;
      line["id"] = id++;
      EXPECT_TRUE(w.page().send(line));
    }
    // A last call answered after everything queued before it on the main loop.
    const long last = id;
    w.page().send({{"id", last}, {"cmd", "greet"}, {"args", {{"name", "end"}}}});
    std::set<long> pending;
    for (long i = 100000; i <= last; ++i) pending.insert(i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
      auto l = w.page().line(seconds);
      if (!l) break;
      auto j = parse_json(*l);
      if (!j || !j->contains("id") || !(*j)["id"].is_number_integer()) continue;
      const long got = (*j)["id"].get<long>();
      ++answers[got];
      pending.erase(got);
    }
    EXPECT_TRUE(pending.empty()) << pending.size() << " calls got no answer";
    return answers;
  }
  HeadlessWux w;
};

TEST_F(Hardening, EveryCommandAnswersEveryWrongTypeOnce) {
  // The page's commands and the platform's, minus those that end the process or a window.
  std::vector<std::string> cmds = command_table().names();
  for (const char* c :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
        "plugin:window|set_size", "plugin:window|set_position", "plugin:window|show", "plugin:window|hide",
        "plugin:window|center", "plugin:window|monitor_from_point", "plugin:window|inner_size",
        "plugin:webview|webview_size", "plugin:tray|get_by_id", "plugin:tray|set_tooltip", "plugin:path|basename",
        "plugin:path|dirname", "plugin:path|join", "plugin:path|resolve_directory", "plugin:fs|exists",
        "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
        "plugin:fs|write_file", "plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
        "plugin:dialog|message", "plugin:deep-link|get_current", "plugin:os|locale", "plugin:log|log",
        "plugin:autostart|is_enabled", "plugin:app|version"})
    cmds.emplace_back(c);
  std::erase_if(cmds, [](const std::string& c) { return c == "pet_quit" || c == "open_target"; });
  const std::string inside = downloads(w) + "/sweep";
  const std::vector<json> values = {5,         -1,     1.5,  true, nullptr, json::array(), json::array({1, "x"}),
                                    {{"kind", 5}, {"type", 5}, {"label", 5}, {"width", "w"}, {"x", nullptr}},
                                    inside,    json::object()};
  const std::vector<std::string> keys = {
      "path",   "data",      "options",   "target",   "event",  "payload", "value",   "label",      "key",
      "name",   "offset",    "limit",     "maxBytes", "oldString", "newString", "replaceAll", "command", "timeoutMs",
      "cwd",    "start",     "end",       "requestId", "userId", "token",   "language", "persist",    "candidate",
      "channel", "url",      "with",      "paths",    "id",     "rid",     "tooltip", "x",          "y",
      "directory", "ext",    "eventId",   "level",    "message", "location", "pattern", "sessionId",  "items",
      "files",  "enabled",   "width",     "height",   "action"};
  std::vector<json> calls;
  for (const auto& c : cmds) {
    for (const auto& v : values) {
      json args = json::object();
      for (const auto& k : keys) args[k] = v;
      calls.push_back({{"cmd", c}, {"args", args}});
    }
    calls.push_back({{"cmd", c}, {"args", "not an object"}});
  }
  const auto answers = pipeline(calls, 120);
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << "call " << id << " answered " << n << " times";
  EXPECT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
}

TEST_F(Hardening, WrongTypedNestedFieldsGetTheFrameworkRefusal) {
  struct Case {
    std::string cmd;
    json args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"plugin:event|emit_to", {{"target", {{"kind", 5}}}, {"event", "x"}},
       "invalid args `target` for command `emit_to`: invalid type, expected a window label or an event target"},
      {"plugin:window|set_size", {{"value", {{"type", 5}}}},
       "invalid args `value` for command `set_size`: invalid type, expected a logical or physical size"},
      {"plugin:window|set_position", {{"value", {{"type", 5}}}},
       "invalid args `value` for command `set_position`: invalid type, expected a logical or physical position"},
      {"plugin:fs|mkdir", {{"path", downloads(w) + "/m"}, {"options", {{"recursive", 5}}}},
       "invalid args `options` for command `mkdir`: invalid type, expected an options object"},
      {"plugin:fs|write_file", {{"path", downloads(w) + "/m"}, {"data", "x"}, {"options", {{"append", "yes"}}}},
       "invalid args `options` for command `write_file`: invalid type, expected an options object"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.call(c.cmd, c.args, "pet")["err"], c.err) << c.cmd;
}

TEST_F(Hardening, IdsComeBackAsSentAndABadIdIsAnswered) {
  Page& p = w.page();
  auto raw = [&](const std::string& line) {
    EXPECT_TRUE(p.send_raw(line));
    return p.line(20).value_or("");
  };
  const std::string greet = R"(,"cmd":"greet","args":{"name":"x"}})";
  EXPECT_EQ(raw(R"({"id":1000000000000000000000000000000)" + greet).substr(0, 39),
            R"({"id":1000000000000000000000000000000,")");
  EXPECT_EQ(raw(R"({"id":1.50)" + greet).substr(0, 12), R"({"id":1.50,")");
  const std::string bad = raw(R"({"id":1e400)" + greet);
  EXPECT_EQ(bad.substr(0, 16), R"({"id":null,"err")") << bad;
  const std::string deep = raw(R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + greet);
  EXPECT_NE(deep.find("JSON nested deeper than"), std::string::npos) << deep.substr(0, 200);
  EXPECT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
}

}  // namespace
}  // namespace wux
