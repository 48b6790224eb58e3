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
#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "context/acl.h"
#include "src/lib/commands.h"
#include "support/proc_usage.h"
#include "support/harness.h"
#include "support/process.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::HeadlessWux;
using test::Page;

std::string downloads(const HeadlessWux& w) { return w.home() + "/Downloads"; }

using test::Usage;
using test::usage_of;

// What the process holds, by name: its threads' names and its descriptors' targets.
std::multiset<std::string> held_by(pid_t pid) {
  std::multiset<std::string> out;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(base + "/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.insert("thread " + name);
  }
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert("fd " + fs::read_symlink(it->path(), ec).string());
  return out;
}

std::string more_than(const std::multiset<std::string>& after, const std::multiset<std::string>& before) {
  std::vector<std::string> extra;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(extra));
  std::string out;
  for (const auto& e : extra) out += e + "; ";
  return out;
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
        "plugin:fs|write_file", "plugin:dialog|message", "plugin:deep-link|get_current", "plugin:os|locale", "plugin:log|log",
        "plugin:autostart|is_enabled", "plugin:app|version"})
    cmds.emplace_back(c);
  // Those that end the process or a window, and the one that starts the user's programs.
  std::erase_if(cmds, [](const std::string& c) {
    return c == "pet_quit" || c == "quit_from_close_dialog" || c == "pet_close" || c == "agent_open";
  });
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
      "files",  "enabled",   "width",     "height",   "action", "content", "include", "caseInsensitive",
      "application", "context", "maximizable"};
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

// Every page command and every control verb against values a page or a driver may send:
// wrong types, numbers at and past the edges of each integer kind, a long string, nesting
// just inside the reader's bound, and lines the reader refuses (numbers no double holds,
// nesting far past the bound). Each call gets one answer, the process lives, and its
// threads and descriptors come back to their level.
class HardeningSweep : public Hardening {
 protected:
  void SetUp() override {
    // A driven desktop: the opener records instead of starting programs.
    w.args() = {"--sim-control", control_path};
    Hardening::SetUp();
  }

  static json nested(int depth, bool objects) {
    json v = 1;
    for (int i = 0; i < depth; ++i) v = objects ? json{{"a", std::move(v)}} : json::array({std::move(v)});
    return v;
  }
  // The same value under every key, as one line's text.
  static std::string args_text(const std::vector<std::string>& keys, const std::string& value_text) {
    std::string out = "{";
    for (const auto& k : keys) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":" + value_text;
    return out + "}";
  }
  // The wrong types, the edge numbers and the long string; the values nested just inside
  // the bound; the tokens the reader refuses or rounds.
  std::vector<std::string> hostile_texts(std::size_t long_bytes) const {
    const std::string inside = downloads(w) + "/sweep";
    std::vector<std::string> out;
    for (const json& v : {json(5), json(-1), json(1.5), json(true), json(nullptr), json::array(), json::array({1, "x"}),
                          json{{"kind", 5}, {"type", 5}, {"label", 5}, {"width", "w"}, {"x", nullptr}}, json(inside),
                          json::object(), json(1e308), json(-1e308), json(std::numeric_limits<std::uint64_t>::max()),
                          json(std::numeric_limits<std::int64_t>::min()), json(std::numeric_limits<std::int64_t>::max()),
                          json(4294967297LL), json(-4294967297LL), json(-0.0), json(std::string(long_bytes, 'x')),
                          nested(250, false), nested(250, true)})
      out.push_back(v.dump());
    for (const char* t : {"1e400", "-1e400", "1e-400", "18446744073709551616", "-99999999999999999999"}) out.push_back(t);
    return out;
  }
  // Nesting far past the bound: the reader stops at its first container, so one key holds it.
  static std::string too_deep_args() { return "{\"value\":" + std::string(100000, '[') + std::string(100000, ']') + "}"; }

  // Sends each line (an object's text without its id) with an id and collects the answers
  // by id, up to a last call answered after all of them.
  void exchange(const std::string& what, const std::vector<std::string>& lines, int seconds = 60) {
    std::map<long, int> answers;
    const long first = next_id_;
    for (const auto& l : lines) ASSERT_TRUE(w.page().send_raw("{\"id\":" + std::to_string(next_id_++) + "," + l.substr(1))) << what;
    const long last = next_id_++;
    ASSERT_TRUE(w.page().send({{"id", last}, {"cmd", "greet"}, {"args", {{"name", "end"}}}})) << what;
    std::set<long> pending;
    for (long i = first; i <= last; ++i) pending.insert(i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
      auto l = w.page().line(seconds);
      if (!l) break;
      auto j = parse_json(*l);
      if (!j || !j->contains("id") || !(*j)["id"].is_number_integer()) continue;
      ++answers[(*j)["id"].get<long>()];
      pending.erase((*j)["id"].get<long>());
      // A resource the call made (a file handle, a watch, a menu) is the page's until it closes it.
      if (auto ok = j->find("ok"); ok != j->end() && ok->is_number_unsigned()) made_.insert(ok->get<std::uint64_t>());
      if (auto ok = j->find("ok"); ok != j->end() && ok->is_object() && ok->contains("rid") && (*ok)["rid"].is_number_unsigned())
        made_.insert((*ok)["rid"].get<std::uint64_t>());
    }
    EXPECT_TRUE(pending.empty()) << what << ": " << pending.size() << " calls got no answer, the first "
                                 << (pending.empty() ? 0 : *pending.begin() - first);
    for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << what << ": call " << id - first << " answered " << n << " times";
  }

  std::string control_path = w.home() + "/control.sock";
  long next_id_ = 1000000;
  std::set<std::uint64_t> made_;
};

TEST_F(HardeningSweep, EveryCommandAndVerbAnswersHostileValuesOnceAndLeavesNoThreadOrDescriptor) {
  // The application's commands and every framework command a page may be granted.
  std::vector<std::string> cmds = command_table().names();
  for (const auto& [name, grants] : context::build_access_tables().allowed) cmds.push_back(name);
  // Those that end the process or a window.
  std::erase_if(cmds, [](const std::string& c) {
    return c == "pet_quit" || c == "quit_from_close_dialog" || c == "pet_close" || c == "plugin:process|exit" ||
           c == "plugin:process|restart" || c == "plugin:window|close" || c == "plugin:window|destroy";
  });
  std::set<std::string> keys = {
      "path", "data", "options", "target", "event", "payload", "value", "label", "key", "name", "offset", "limit",
      "maxBytes", "oldString", "newString", "replaceAll", "command", "timeoutMs", "cwd", "start", "end", "requestId",
      "userId", "token", "language", "persist", "candidate", "channel", "url", "with", "paths", "id", "rid",
      "tooltip", "x", "y", "directory", "ext", "eventId", "level", "message", "location", "pattern", "sessionId",
      "items", "files", "enabled", "width", "height", "action", "content", "include", "caseInsensitive",
      "application", "context", "maximizable",
      // the microphone, uploads, the kit, the desktop and pet windows
      "outputSnapshot", "muted", "preferred", "material_id", "materialId", "pages", "mime", "bytes", "file",
      "remember", "grant", "version", "trafficLightsRight", "code", "visible",
      // fetch, the updater, menus, trays, images, windows
      "clientConfig", "onEvent", "headers", "method", "body", "timeout", "proxy", "kind", "position", "at", "icon",
      "menu", "accelerator", "checked", "rgba", "window", "text", "title", "item", "size", "scale", "onLeft"};
  const std::vector<std::string> key_list(keys.begin(), keys.end());
  const auto values = hostile_texts(16 << 10);
  auto lines_for = [&](const std::string& cmd) {
    std::vector<std::string> lines;
    const std::string head = "{\"window\":\"main\",\"cmd\":" + json(cmd).dump() + ",\"args\":";
    for (const auto& v : values) lines.push_back(head + args_text(key_list, v) + "}");
    lines.push_back(head + "\"not an object\"}");
    lines.push_back(head + "[1e400]}");
    lines.push_back(head + too_deep_args() + "}");
    return lines;
  };

  // A first round starts what the commands start once (listeners, databases), and a burst as
  // large as a command's batch grows the blocking pool, which keeps its threads; the level is
  // taken after both.
  for (const auto& c : cmds) exchange(c, {"{\"window\":\"main\",\"cmd\":" + json(c).dump() + ",\"args\":{}}"});
  exchange("burst", std::vector<std::string>(values.size() + 2, "{\"cmd\":\"read_file_text\",\"args\":{\"path\":\"/nowhere\"}}"));
  // Document parsing keeps a few idle helper processes, each on a socket: a burst of jobs fills the pool.
  const std::string pdf = downloads(w) + "/warm.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n1 0 obj <<>> endobj\n";
  exchange("helpers", std::vector<std::string>(16, json{{"cmd", "pdf_page_count"}, {"args", {{"path", pdf}}}}.dump()));
  test::Page control;
  ASSERT_TRUE(control.connect_to(control_path, 30));
  // Shown update notifications are closed, and their listeners go with them.
  auto close_notifications = [&] {
    ASSERT_TRUE(control.send_raw(R"({"id":1,"op":"notify.list"})"));
    const auto shown = control.line(30);
    ASSERT_TRUE(shown);
    const json notifications = json::parse(*shown)["ok"];
    for (const auto& n : notifications) {
      ASSERT_TRUE(control.send_raw(
          json{{"id", 2}, {"op", "notify.close"}, {"notification", n["id"]}, {"reason", "dismissed"}}.dump()));
      ASSERT_TRUE(control.line(30));
    }
  };
  // The notifier reports answers on its own thread, started at the first one.
  ASSERT_EQ(w.call("show_update_notification", {{"version", "2.0.0"}})["ok"], nullptr);
  auto has_reporter = [&] { return held_by(w.pid()).count("thread wux-notify") > 0; };
  for (int i = 0; i < 100 && !has_reporter(); ++i) {
    close_notifications();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(has_reporter());
  ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
  made_.clear();
  const auto before = held_by(w.pid());

  for (const auto& c : cmds) exchange(c, lines_for(c));
  ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");

  // The control socket's verbs, one request at a time, each answered by one line in order.
  const std::vector<std::string> verbs = {
      "window.list", "window.state", "window.focus", "window.move", "window.resize", "window.minimize",
      "window.scale", "app.reopen", "window.model", "window.theme", "pointer.move", "menu.tree", "menu.click",
      "menu.shown", "menu.click_shown", "tray.list", "tray.click", "tray.state", "tray.press", "notify.list",
      "notify.application", "notify.show", "notify.click", "notify.action", "notify.reply", "notify.close",
      "opener.calls", "kit.cards", "kit.click", "kit.calls", "push.state", "push.token", "push.fail", "push.click",
      "push.arrive", "monitors.get", "monitors.set", "channel.list", "channel.close", "fail.next", "clock.get",
      "clock.advance", "clock.set_wall", "mic.waits", "vpio_set", "vpio_state", "audio_add_device",
      "audio_authorization", "audio_burst", "audio_devices", "audio_fail_devices", "audio_fail_property",
      "audio_remove_device", "audio_request_mode", "audio_set_default", "audio_stall", "audio_stream_error",
      "audio_streams", "audio_update_device", "no.such.verb"};
  const std::vector<std::string> control_keys = {
      "window", "focused", "x", "y", "width", "height", "minimized", "scale", "theme", "release", "item", "target",
      "tray", "notification", "action", "text", "reason", "title", "body", "persistent", "hex", "error", "payload",
      "invalid", "raw", "monitors", "channel", "what", "ms", "unix_ms", "card", "control", "row", "on", "device",
      "name", "samples", "rate", "frequency", "amplitude", "channels", "granted", "kind", "input", "output",
      "late_ms", "status", "format", "generator", "period_frames", "present", "buffer_frames", "speed", "failures",
      "first_report_ms", "release_ms", "poll_ms", "device_check_ms", "silence_ms", "permission_ms", "mode",
      "transport", "code"};
  const auto control_values = hostile_texts(16 << 10);
  long id = 1;
  for (const auto& verb : verbs) {
    std::vector<std::string> requests;
    for (const auto& v : control_values) requests.push_back(args_text(control_keys, v));
    requests.push_back(too_deep_args());
    for (const auto& args : requests) {
      const std::string_view v = std::string_view(args).substr(0, 60);
      ASSERT_TRUE(control.send_raw("{\"id\":" + std::to_string(id) + ",\"op\":\"" + verb + "\"," + args.substr(1)));
      auto l = control.line(30);
      ASSERT_TRUE(l) << verb << " " << v << ": no answer";
      auto j = parse_json(*l);
      ASSERT_TRUE(j && j->is_object() && (j->contains("ok") || j->contains("err"))) << verb << ": " << l->substr(0, 200);
      // A line the reader refuses is answered without its id; any other with its own.
      if ((*j)["id"] != nullptr) {
        EXPECT_EQ((*j)["id"], id) << verb << " " << v;
      }
      ++id;
    }
  }
  // Nothing more came than one answer each.
  ASSERT_TRUE(control.send_raw("{\"id\":\"last\",\"op\":\"clock.get\"}"));
  auto l = control.line(30);
  ASSERT_TRUE(l);
  EXPECT_EQ(json::parse(*l)["id"], "last") << *l;
  // A held sound server would hold every later device read.
  ASSERT_TRUE(control.send_raw("{\"id\":0,\"op\":\"audio_hold_properties\",\"on\":false}"));
  ASSERT_TRUE(control.line(30));

  close_notifications();
  // The page closes what it was given.
  std::vector<std::string> closes;
  for (auto rid : made_) closes.push_back(json{{"cmd", "plugin:resources|close"}, {"args", {{"rid", rid}}}}.dump());
  exchange("close", closes);

  ASSERT_EQ(w.call("greet", {{"name", "y"}})["ok"], "Hello, y! You've been greeted from C++!");
  // Threads and descriptors the calls started go with them (a listener may take a moment).
  // The blocking pool keeps the threads it grew to (up to its bound); they are counted apart.
  auto without_pool = [](std::multiset<std::string> held) {
    const auto n = held.erase("thread wux-blocking");
    return std::pair(held, n);
  };
  auto [was, pool_before] = without_pool(before);
  auto [now, pool_after] = without_pool(held_by(w.pid()));
  for (int i = 0; i < 100 && !more_than(now, was).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::tie(now, pool_after) = without_pool(held_by(w.pid()));
  }
  EXPECT_EQ(more_than(now, was), "") << "before: " << more_than(was, {}) << "\nafter: " << more_than(now, {});
  EXPECT_LE(pool_after, 64u) << pool_before << " -> " << pool_after;
}

TEST_F(Hardening, WrongTypedNestedFieldsGetTheFrameworkRefusal) {
  struct Case {
    std::string cmd;
    json args;
    std::string err;
    std::string window = "main";
  };
  const std::vector<Case> cases = {
      {"plugin:event|emit_to", {{"target", {{"kind", 5}}}, {"event", "x"}},
       "invalid args `target` for command `emit_to`: invalid type, expected a window label or an event target", "pet"},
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
  for (const auto& c : cases) EXPECT_EQ(w.call(c.cmd, c.args, c.window)["err"], c.err) << c.cmd;
}

TEST_F(Hardening, IdsComeBackAsSentAndABadIdIsAnswered) {
  Page& p = w.page();
  auto raw = [&](const std::string& line) {
    EXPECT_TRUE(p.send_raw(line));
    // Events (the start's focus of the main window) may come first.
    std::string got = p.line(20).value_or("");
    while (got.rfind(R"({"event")", 0) == 0) got = p.line(20).value_or("");
    return got;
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

TEST_F(Hardening, EventListenersOfAPageAreBounded) {
  std::vector<json> calls;
  for (int i = 0; i < 10001; ++i) calls.push_back({{"cmd", "plugin:event|listen"}, {"args", {{"event", "e"}}}});
  pipeline(calls, 60);
  EXPECT_EQ(w.call("plugin:event|listen", {{"event", "e"}})["err"],
            "too many event listeners in window main (at most 10000)");
  // Freeing one makes room for one.
  ASSERT_EQ(w.call("plugin:event|unlisten", {{"event", "e"}, {"eventId", 1}})["ok"], nullptr);
  EXPECT_TRUE(w.call("plugin:event|listen", {{"event", "e"}})["ok"].is_number());
  // Another window has its own room.
  EXPECT_TRUE(w.call("plugin:event|listen", {{"event", "e"}}, "pet")["ok"].is_number());
}

TEST_F(Hardening, FifosAndDevicesAreRefusedWithoutBlocking) {
  const std::string fifo = downloads(w) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = downloads(w) + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  std::vector<json> calls;
  for (const std::string& p : {fifo, zero, std::string("/dev/zero")}) {
    // Many of each, more than the blocking pool would take if each one hung a thread.
    for (int i = 0; i < 40; ++i) {
      calls.push_back({{"cmd", "read_file_text"}, {"args", {{"path", p}}}});
      calls.push_back({{"cmd", "pdf_page_count"}, {"args", {{"path", p}}}});
      calls.push_back({{"cmd", "pdf_extract_text"}, {"args", {{"path", p}, {"start", 1}, {"end", 2}}}});
      calls.push_back({{"cmd", "pdf_extract_pages"}, {"args", {{"path", p}, {"start", 1}, {"end", 2}}}});
      calls.push_back({{"cmd", "read_file_base64"}, {"args", {{"path", p}}}});
      calls.push_back({{"cmd", "edit_file"}, {"args", {{"path", p}, {"oldString", "a"}, {"newString", "b"}}}});
      calls.push_back({{"cmd", "file_size"}, {"args", {{"path", p}}}});
      calls.push_back({{"cmd", "detect_local_path_kind"}, {"args", {{"path", p}}}});
      calls.push_back({{"cmd", "plugin:fs|read_file"}, {"args", {{"path", p}}}});
      calls.push_back({{"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", p}}}});
    }
  }
  const auto answers = pipeline(calls, 60);
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1);
  // Each kind of call is refused with a text that says why.
  EXPECT_EQ(w.call("read_file_base64", {{"path", fifo}})["err"],
            fifo + " is not a regular file (a device, FIFO or socket cannot be read)");
  EXPECT_NE(w.call("pdf_extract_text", {{"path", "/dev/zero"}, {"start", 1}, {"end", 1}})["err"].get<std::string>().find(
                "not a regular file"),
            std::string::npos);
  EXPECT_EQ(w.call("plugin:fs|read_file", {{"path", fifo}})["err"], "not a regular file");
}

TEST_F(Hardening, ALinkSwappedIntoTheDownloadFolderCannotLeadOutside) {
  const std::string outside = w.home() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/f") << "outside";
  const std::string d = downloads(w) + "/d", real = downloads(w) + "/real";
  fs::create_directories(real);
  std::ofstream(real + "/f") << "inside";
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      ::symlink(real.c_str(), (d + ".new").c_str());
      ::rename((d + ".new").c_str(), d.c_str());
      ::unlink((d + ".new").c_str());
      ::symlink(outside.c_str(), (d + ".new").c_str());
      ::rename((d + ".new").c_str(), d.c_str());
    }
  });
  int outside_seen = 0, answered = 0;
  for (int i = 0; i < 600; ++i) {
    json r = w.call("plugin:fs|read_text_file", {{"path", d + "/f"}});
    answered += r.is_object();
    if (r.value("ok", json()) == "outside") ++outside_seen;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(answered, 600);
  EXPECT_EQ(outside_seen, 0);
}

TEST_F(Hardening, PipelinedSavesStoreTheLastStateSent) {
  std::vector<json> calls;
  for (int i = 1; i <= 100; ++i) {
    json env{{"state", {{"sessions", json::array({{{"id", "s"}, {"messages", json::array({i})}},
                                                  {{"id", "t"}, {"messages", json::array({i})}}})}}},
             {"version", i}};
    calls.push_back({{"cmd", "save_sessions"}, {"args", {{"data", env.dump()}}}});
  }
  // Deltas sent behind the full saves apply after them, one at a time, none on a lock.
  for (int i = 1; i <= 40; ++i) {
    json delta{{"upserts", json::array({{{"id", "s"}, {"messages", json::array({1000 + i})}}})},
               {"deletedIds", json::array()},
               {"order", {"s", "t"}},
               {"meta", {{"activeSessionId", "s"}, {"autoAccept", false}, {"version", 100 + i}}}};
    calls.push_back({{"cmd", "save_sessions_delta"}, {"args", {{"data", delta.dump()}}}});
  }
  // Both sorts of failure (a lost newer state, a lock refusal) would show as answers that are errors.
  std::map<long, int> answers;
  long id = 1;
  for (auto& c : calls) {
    c["id"] = id++;
    w.page().send(c);
  }
  int errors = 0;
  std::string first_error;
  for (long got = 0; got < id - 1;) {
    auto l = w.page().line(60);
    ASSERT_TRUE(l);
    auto j = json::parse(*l);
    if (!j.contains("id")) continue;
    ++got;
    if (j.contains("err")) {
      ++errors;
      if (first_error.empty()) first_error = j["err"].dump();
    }
  }
  EXPECT_EQ(errors, 0) << first_error;
  json stored = json::parse(w.call("load_sessions")["ok"].get<std::string>());
  EXPECT_EQ(stored["version"], 140) << stored.dump().substr(0, 300);
  EXPECT_EQ(stored["state"]["sessions"][0]["messages"], json::array({1040})) << stored.dump().substr(0, 300);
  EXPECT_EQ(stored["state"]["sessions"][1]["messages"], json::array({100})) << stored.dump().substr(0, 300);
}

TEST_F(Hardening, APageLogTextCannotForgeALogLine) {
  w.call("plugin:log|log", {{"level", 3}, {"message", "one\n[2025-01-01][00:00:00][wux_agent_desktop_lib][ERROR] forged"}});
  const std::string tail = w.call("read_log_tail", {{"maxBytes", 1 << 20}})["ok"].get<std::string>();
  EXPECT_NE(tail.find("one\\n[2025-01-01]"), std::string::npos);
  EXPECT_EQ(tail.find("\n[2025-01-01][00:00:00]"), std::string::npos);
}

TEST_F(Hardening, TheLogTailReadsItsWindowOfADevice) {
  const std::string log = w.log_file();
  ASSERT_TRUE(fs::exists(log));
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", log.c_str()), 0);
  EXPECT_EQ(w.call("read_log_tail", {{"maxBytes", 4096}})["ok"], "");
  ::unlink(log.c_str());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_TRUE(w.call("read_log_tail", {{"maxBytes", 4096}}).contains("err"));
}

TEST(HardeningStart, DeeplyNestedLegacySessionsDoNotStopTheStart) {
  HeadlessWux w;
  const std::string data = w.home() + "/.local/share/com.davrel.wuxagent";
  fs::create_directories(data);
  std::ofstream(data + "/sessions.json") << std::string(200000, '[') << std::string(200000, ']');
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
  // Deep data from the page is refused with a text, not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_NE(w.call("save_sessions", {{"data", deep}})["err"].get<std::string>().find("nested deeper"), std::string::npos);
  EXPECT_EQ(w.call("greet", {{"name", "y"}})["ok"], "Hello, y! You've been greeted from C++!");
}

TEST(HardeningStart, PageSocketReplacesOnlyAStaleSocket) {
  test::TempDir home;
  const std::string run = home / "run";
  ::mkdir(run.c_str(), 0700);
  const std::string path = home / "not-a-socket";
  std::ofstream(path) << "keep me";
  auto p = test::spawn({WUX_BIN, "--headless", "--page-socket", path}, {{"HOME", home.path()}, {"XDG_RUNTIME_DIR", run}});
  const int rc = test::wait_exit(p.pid, 30);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep me");
  ::close(p.out);
  ::close(p.err);
}

TEST(HardeningStart, AGoneReaderOfStandardOutputEndsNothing) {
  test::TempDir home;
  const std::string run = home / "run", sock = home / "page.sock";
  ::mkdir(run.c_str(), 0700);
  auto p = test::spawn({WUX_BIN, "--headless", "--page-socket", sock}, {{"HOME", home.path()}, {"XDG_RUNTIME_DIR", run}});
  ::close(p.out);  // nobody reads standard output any more
  Page page;
  ASSERT_TRUE(page.connect_to(sock, 30));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(page.send({{"id", i}, {"cmd", "plugin:log|log"}, {"args", {{"level", 3}, {"message", "x"}}}}));
    ASSERT_FALSE(page.reply(20).is_null()) << "the process ended at log line " << i;
  }
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(test::wait_exit(p.pid, 30), 0);
  EXPECT_NE(test::drain(p.err).find("failed to write log record to standard output"), std::string::npos);
  ::close(p.err);
}

// Short but real: reconnects, a peer that never reads beside one that does, and the
// process's descriptors, threads and memory read back at the end.
TEST_F(Hardening, SoakKeepsDescriptorsThreadsAndMemoryBounded) {
  ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"], "Hello, x! You've been greeted from C++!");
  const Usage before = usage_of(w.pid());
  for (int i = 0; i < 2000; ++i) {
    Page p;
    ASSERT_TRUE(p.connect_to(w.socket_path(), 5));
    if (i % 10 == 0) {
      ASSERT_TRUE(p.send({{"id", i}, {"cmd", "greet"}, {"args", {{"name", "x"}}}}));
      ASSERT_FALSE(p.reply(20).is_null());
    }
  }
  // A peer that asks for much and reads nothing holds up no one else.
  Page silent;
  ASSERT_TRUE(silent.connect_to(w.socket_path(), 5));
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(silent.send({{"id", i}, {"cmd", "greet"}, {"args", {{"name", big}}}}));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(w.call("greet", {{"name", "y"}}, "main", 20)["ok"], "Hello, y! You've been greeted from C++!");
  const Usage after = usage_of(w.pid());
  EXPECT_LE(after.fds, before.fds + 4) << before.fds << " -> " << after.fds;
  EXPECT_LE(after.threads, before.threads + 4) << before.threads << " -> " << after.threads;
  EXPECT_LE(after.rss_kib, before.rss_kib + 256 * 1024) << before.rss_kib << " -> " << after.rss_kib;
}

}  // namespace
}  // namespace wux
