// What a page can make the framework areas do, through the real executable's page socket:
// menus, file handles and watches stay within their bounds, coordinates that do not fit a
// window are refused, and a page changes no other window than its own.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::HeadlessWux;

constexpr std::size_t kMenuItems = 4096;
constexpr int kMenuDepth = 16;
constexpr std::size_t kOpenHandles = 128;
constexpr std::size_t kWatches = 128;

using test::Usage;
using test::usage_of;

// A headless process whose download folder is made, started with `nofile` descriptors
// at most when given (its hard limit too, so that it cannot raise its own).
struct Process {
  HeadlessWux w;
  std::string dl;
  explicit Process(rlim_t nofile = 0) {
    dl = w.home() + "/Downloads";
    w.env()["XDG_DOWNLOAD_DIR"] = dl;
    mkdir(dl.c_str(), 0700);
    if (nofile) {
      rlimit ours{};
      getrlimit(RLIMIT_NOFILE, &ours);
      const std::string n = std::to_string(std::min(nofile, ours.rlim_max));
      w.launcher() = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n};
    }
    started = w.start();
  }
  json ok(const std::string& cmd, const json& args, const std::string& window = "main") {
    json r = w.call(cmd, args, window);
    EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
  std::string err(const std::string& cmd, const json& args, const std::string& window = "main") {
    json r = w.call(cmd, args, window);
    EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << ": " << r.dump();
    return r.value("err", std::string());
  }
  json menu(const std::string& kind, const std::string& window = "main") {
    return ok("plugin:menu|new", {{"kind", kind}, {"options", {{"text", kind}}}}, window)["rid"];
  }
  bool started = false;
};

// `rid` `n` times, for one append.
json times(const json& rid, std::size_t n) { return json(std::vector<json>(n, rid)); }

TEST(FrameworkBounds, SharedMenuNodesAreBoundedByTheItemsTheyShow) {
  Process p;
  ASSERT_TRUE(p.started);
  // Each level holds the one below 32 times: 32, 1056, then 33,824 items.
  std::vector<json> level{p.menu("Menu")};
  for (int i = 0; i < 5; ++i) level.push_back(p.menu("Submenu"));
  const json leaf = p.menu("MenuItem");
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", level[5]}, {"items", times(leaf, 32)}}).is_null());
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", level[4]}, {"items", times(level[5], 32)}}).is_null());
  const std::string over = "a menu shows at most 4096 items";
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", level[3]}, {"items", times(level[4], 32)}}), over);
  // Growing a held node counts in every menu that holds it: 3 x 1,057 items, then
  // 3 x (1 + 32 x 42) = 4,035 with nine more below, 4,131 with ten.
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", level[3]}, {"items", times(level[4], 3)}}).is_null());
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", level[5]}, {"items", times(leaf, 10)}}), over);
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", level[5]}, {"items", times(leaf, 9)}}).is_null());
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", level[5]}, {"items", {leaf}}}), over);
  // 3 x (1 + 1,344 + 20) = 4,095, and one more on top makes 4,096.
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", level[4]}, {"items", times(leaf, 21)}}), over);
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", level[4]}, {"items", times(leaf, 20)}}).is_null());
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", level[3]}, {"items", {leaf}}}).is_null());
  EXPECT_EQ(p.err("plugin:menu|insert", {{"rid", level[3]}, {"items", {leaf}}, {"position", 0}}), over);
  // Held once more, it is one item more.
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", level[2]}, {"items", {level[3]}}}), over);
  // Up to the bound exactly; what a removal frees is there again.
  const json flat = p.menu("Menu");
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", flat}, {"items", times(leaf, kMenuItems - 1)}}).is_null());
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", flat}, {"items", {leaf}}}).is_null());
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", flat}, {"items", {leaf}}}), over);
  EXPECT_EQ(p.err("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", times(leaf, kMenuItems + 1)}}}}), over);
  EXPECT_FALSE(p.ok("plugin:menu|remove_at", {{"rid", flat}, {"position", 0}}).is_null());
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", flat}, {"items", {leaf}}}).is_null());

  const Usage before = usage_of(p.w.pid());
  for (const json& root : {level[3], flat}) {
    EXPECT_TRUE(p.ok("plugin:menu|set_as_app_menu", {{"rid", root}}).is_null());
    EXPECT_TRUE(p.ok("plugin:menu|set_as_window_menu", {{"rid", root}}).is_null());
    EXPECT_TRUE(p.ok("plugin:menu|popup", {{"rid", root}}).is_null());
  }
  const Usage after = usage_of(p.w.pid());
  EXPECT_LE(after.rss_kib, before.rss_kib + 64 * 1024) << before.rss_kib << " -> " << after.rss_kib;
}

TEST(FrameworkBounds, MenusNestBoundedAndNeverHoldThemselves) {
  Process p;
  ASSERT_TRUE(p.started);
  // A chain one level longer than menus nest: its last link is refused.
  std::vector<json> chain{p.menu("Menu")};
  for (int i = 0; i <= kMenuDepth; ++i) chain.push_back(p.menu("Submenu"));
  for (int i = 0; i < kMenuDepth; ++i)
    EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", chain[i]}, {"items", {chain[i + 1]}}}).is_null()) << i;
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", chain[kMenuDepth]}, {"items", {chain[kMenuDepth + 1]}}}),
            "menus nest at most 16 deep");
  // The deepest node, and every one above it, cannot take the chain's head or any link
  // above itself.
  for (int below = 0; below <= kMenuDepth; ++below)
    for (int above : {0, below / 2, below})
      EXPECT_EQ(p.err("plugin:menu|append", {{"rid", chain[below]}, {"items", {chain[above]}}}),
                "a menu cannot hold itself")
          << above << " into " << below;
  // A node held twice and let go once is still held.
  const json outer = p.menu("Submenu"), inner = p.menu("Submenu");
  EXPECT_TRUE(p.ok("plugin:menu|append", {{"rid", outer}, {"items", times(inner, 2)}}).is_null());
  EXPECT_FALSE(p.ok("plugin:menu|remove_at", {{"rid", outer}, {"position", 0}}).is_null());
  EXPECT_EQ(p.err("plugin:menu|append", {{"rid", inner}, {"items", {outer}}}), "a menu cannot hold itself");
  EXPECT_TRUE(p.ok("plugin:menu|set_as_app_menu", {{"rid", chain[0]}}).is_null());
}

TEST(FrameworkBounds, TruncatingNeedsWriteAccess) {
  Process p;
  ASSERT_TRUE(p.started);
  const std::string file = p.dl + "/kept.txt";
  test::write_file(file, "keep me");
  for (const json& opts : {json{{"truncate", true}}, json{{"truncate", true}, {"read", true}},
                           json{{"truncate", true}, {"read", true}, {"write", false}}})
    EXPECT_EQ(p.err("plugin:fs|open", {{"path", file}, {"options", opts}}), "truncating a file needs write access")
        << opts;
  EXPECT_EQ(test::read_file(file), "keep me");
  for (const json& opts : {json{{"truncate", true}, {"write", true}}, json{{"truncate", true}, {"append", true}}}) {
    test::write_file(file, "old");
    EXPECT_TRUE(p.ok("plugin:fs|open", {{"path", file}, {"options", opts}}).is_number()) << opts;
    EXPECT_EQ(test::read_file(file), "") << opts;
  }
}

TEST(FrameworkBounds, FileHandlesLeaveDescriptorsForTheStoresAndTools) {
  Process p(1024);
  ASSERT_TRUE(p.started);
  std::ifstream limits("/proc/" + std::to_string(p.w.pid()) + "/limits");
  std::string text((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
  ASSERT_NE(text.find("Max open files            1024"), std::string::npos) << text;
  const std::string file = p.dl + "/notes.txt";
  test::write_file(file, "one\ntwo\n");
  std::size_t opened = 0;
  std::string refusal;
  json last;
  for (int i = 0; i < 1100 && refusal.empty(); ++i) {
    const json r = p.w.call(i % 2 ? "plugin:fs|open" : "plugin:fs|read_text_file_lines",
                            i % 2 ? json{{"path", file}, {"options", {{"read", true}}}} : json{{"path", file}});
    if (r.contains("ok")) ++opened, last = r["ok"];
    else refusal = r.value("err", "?");
  }
  EXPECT_EQ(opened, kOpenHandles);
  EXPECT_EQ(refusal, "the pages hold 128 open files already; close some first");
  EXPECT_LT(usage_of(p.w.pid()).fds, 512u);
  // Everything that needs a descriptor of its own still works.
  const json env{{"state", {{"sessions", json::array({{{"id", "s"}, {"messages", json::array({1})}}})}}}, {"version", 1}};
  EXPECT_TRUE(p.ok("save_sessions", {{"data", env.dump()}}).is_null());
  EXPECT_EQ(json::parse(p.ok("load_sessions", json::object()).get<std::string>())["state"]["sessions"][0]["id"], "s");
  EXPECT_EQ(p.ok("read_file_text", {{"path", file}}), "1\tone\n2\ttwo");
  EXPECT_EQ(p.ok("run_command", {{"command", "echo hi"}})["output"], "hi\n");
  // A closed handle gives its place back.
  EXPECT_TRUE(p.ok("plugin:resources|close", {{"rid", last}}).is_null());
  EXPECT_TRUE(p.ok("plugin:fs|open", {{"path", file}, {"options", {{"read", true}}}}).is_number());
}

// fs://watch events of the page until `done` holds, or 20 s passed.
bool watch_events(HeadlessWux& w, const std::function<bool(const json&)>& done) {
  for (;;) {
    auto l = w.page().line(20);
    if (!l) return false;
    auto j = json::parse(*l);
    if (j.value("event", "") == "fs://watch" && done(j["payload"])) return true;
  }
}

TEST(FrameworkBounds, WatchesShareOneInotifyInstanceAndThread) {
  Process p;
  ASSERT_TRUE(p.started);
  fs::create_directories(p.dl + "/a/b");
  const json first = p.ok("plugin:fs|watch", {{"paths", {p.dl + "/a"}}, {"options", {{"recursive", true}}}});
  ASSERT_TRUE(first.is_number());
  const Usage one = usage_of(p.w.pid());
  EXPECT_EQ(one.inotify, 1u);
  std::vector<json> rids{first};
  std::string refusal;
  for (int i = 0; i < 300 && refusal.empty(); ++i) {
    const json r = p.w.call("plugin:fs|watch", {{"paths", {p.dl + "/a"}}, {"options", {{"recursive", true}}}});
    if (r.contains("ok")) rids.push_back(r["ok"]);
    else refusal = r.value("err", "?");
  }
  EXPECT_EQ(rids.size(), kWatches);
  EXPECT_EQ(refusal, "the pages hold 128 watches already; unwatch some first");
  const Usage many = usage_of(p.w.pid());
  EXPECT_EQ(many.inotify, 1u);
  // One more thread or descriptor could be the runtime's own; a watch's would be 127.
  EXPECT_LE(many.threads, one.threads + 1) << one.threads << " -> " << many.threads;
  EXPECT_LE(many.fds, one.fds + 1) << one.fds << " -> " << many.fds;
  // The user's other programs still get inotify instances.
  const int mine = inotify_init1(IN_CLOEXEC);
  EXPECT_GE(mine, 0) << strerror(errno);
  if (mine >= 0) close(mine);

  // All but two watches go; a folder both hold reports to each, and once one is gone, to
  // the other alone.
  for (std::size_t i = 2; i < rids.size(); ++i) EXPECT_TRUE(p.ok("plugin:fs|unwatch", {{"rid", rids[i]}}).is_null());
  test::write_file(p.dl + "/a/b/one.txt", "x");
  std::set<json> told;
  EXPECT_TRUE(watch_events(p.w, [&](const json& e) {
    if (e["kind"] == "create" && e["paths"] == json::array({p.dl + "/a/b/one.txt"})) told.insert(e["id"]);
    return told.size() == 2;
  }));
  EXPECT_EQ(told, (std::set<json>{rids[0], rids[1]}));
  EXPECT_TRUE(p.ok("plugin:fs|unwatch", {{"rid", rids[0]}}).is_null());
  // A folder made below a recursive watch is watched too.
  fs::create_directories(p.dl + "/a/c");
  EXPECT_TRUE(watch_events(p.w, [&](const json& e) { return e["kind"] == "create" && e["paths"] == json::array({p.dl + "/a/c"}); }));
  test::write_file(p.dl + "/a/c/two.txt", "y");
  json seen;
  EXPECT_TRUE(watch_events(p.w, [&](const json& e) {
    if (e["paths"] != json::array({p.dl + "/a/c/two.txt"})) return false;
    seen = e;
    return true;
  }));
  EXPECT_EQ(seen["id"], rids[1]);
  // Afterwards new watches can be made again.
  EXPECT_TRUE(p.ok("plugin:fs|watch", {{"paths", {p.dl + "/a"}}}).is_number());
}

TEST(FrameworkBounds, CoordinatesThatDoNotFitAreRefused) {
  Process p;
  ASSERT_TRUE(p.started);
  const json menu = p.menu("Menu");
  const json before = p.ok("plugin:window|outer_position", json::object());
  const json size = p.ok("plugin:window|inner_size", json::object());
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"plugin:window|set_position", {{"value", {{"type", "Physical"}, {"x", 5e9}, {"y", 0}}}}},
      {"plugin:window|set_position", {{"value", {{"type", "Physical"}, {"x", 0}, {"y", -1e308}}}}},
      {"plugin:window|set_position", {{"value", {{"type", "Logical"}, {"x", 1e308}, {"y", 0}}}}},
      // Logical pixels that fit, but not at the window's scale of 2.
      {"plugin:window|set_position", {{"value", {{"type", "Logical"}, {"x", 0}, {"y", 1.5e9}}}}},
      {"plugin:window|set_size", {{"value", {{"type", "Physical"}, {"width", 5e9}, {"height", 100}}}}},
      {"plugin:window|set_size", {{"value", {{"type", "Logical"}, {"width", 100}, {"height", 1e308}}}}},
      {"plugin:window|set_size", {{"value", {{"type", "Logical"}, {"width", 1.5e9}, {"height", 100}}}}},
      {"plugin:window|set_size", {{"value", {{"type", "Logical"}, {"width", -5}, {"height", 100}}}}},
      {"plugin:window|set_size", {{"value", {{"type", "Physical"}, {"width", 100}, {"height", 0}}}}},
      {"plugin:menu|popup", {{"rid", menu}, {"at", {{"type", "Physical"}, {"x", 5e9}, {"y", 0}}}}},
      {"plugin:menu|popup", {{"rid", menu}, {"at", {{"type", "Logical"}, {"x", 0}, {"y", 1e308}}}}},
      {"plugin:menu|popup", {{"rid", menu}, {"at", {{"type", "Logical"}, {"x", -1.5e9}, {"y", 0}}}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(p.err(c.cmd, c.args).empty()) << c.cmd << " " << c.args.dump();
  EXPECT_EQ(p.ok("plugin:window|outer_position", json::object()), before);
  EXPECT_EQ(p.ok("plugin:window|inner_size", json::object()), size);
  // At the edge of the range, and within it.
  EXPECT_TRUE(p.ok("plugin:window|set_position", {{"value", {{"type", "Physical"}, {"x", -2147483648.0}, {"y", 2147483647.0}}}}).is_null());
  EXPECT_EQ(p.ok("plugin:window|outer_position", json::object()), (json{{"x", -2147483648LL}, {"y", 2147483647LL}}));
  EXPECT_TRUE(p.ok("plugin:window|set_position", {{"value", {{"type", "Logical"}, {"x", 10}, {"y", 20}}}}).is_null());
  EXPECT_EQ(p.ok("plugin:window|outer_position", json::object()), (json{{"x", 20}, {"y", 40}}));
  EXPECT_TRUE(p.ok("plugin:window|set_size", {{"value", {{"type", "Physical"}, {"width", 800}, {"height", 600}}}}).is_null());
  EXPECT_EQ(p.ok("plugin:window|inner_size", json::object()), (json{{"width", 800}, {"height", 600}}));
  EXPECT_TRUE(p.ok("plugin:menu|popup", {{"rid", menu}, {"at", {{"type", "Physical"}, {"x", 5}, {"y", 6}}}}).is_null());
}

TEST(FrameworkBounds, SizesUnderOnePhysicalPixelAreRefusedAsNonPositiveOnes) {
  Process p;
  ASSERT_TRUE(p.started);
  ASSERT_EQ(p.ok("plugin:window|scale_factor", json::object()), 2.0);
  const auto size = [](const char* type, double w, double h) {
    return json{{"value", {{"type", type}, {"width", w}, {"height", h}}}};
  };
  const std::string refusal = p.err("plugin:window|set_size", size("Physical", 100, 0));
  EXPECT_EQ(refusal, "invalid args `value` for command `set_size`: invalid type, expected a logical or physical size");
  struct Case {
    const char* type;
    double width, height;
    json inner;  // null: refused
  } cases[] = {
      {"Physical", 0.0001, 100, nullptr},
      {"Physical", 100, 0.9999, nullptr},
      {"Physical", 1e-300, 1e-300, nullptr},
      // Logical sizes count at the window's scale of 2.
      {"Logical", 0.4999, 100, nullptr},
      {"Logical", 100, 0.0001, nullptr},
      {"Physical", 1, 1, {{"width", 1}, {"height", 1}}},
      {"Logical", 0.5, 0.5, {{"width", 1}, {"height", 1}}},
      {"Logical", 0.75, 2, {{"width", 2}, {"height", 4}}},
      {"Physical", 640.4, 480, {{"width", 640}, {"height", 480}}},
  };
  json inner = p.ok("plugin:window|inner_size", json::object());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.width << "x" << c.height);
    if (c.inner.is_null()) {
      EXPECT_EQ(p.err("plugin:window|set_size", size(c.type, c.width, c.height)), refusal);
    } else {
      EXPECT_TRUE(p.ok("plugin:window|set_size", size(c.type, c.width, c.height)).is_null());
      inner = c.inner;
    }
    // A refused size leaves the window as it was.
    EXPECT_EQ(p.ok("plugin:window|inner_size", json::object()), inner);
  }
}

TEST(FrameworkBounds, APageChangesOnlyItsOwnWindow) {
  Process p;
  ASSERT_TRUE(p.started);
  // The companion comes up when the main window goes to the tray.
  ASSERT_TRUE(p.ok("hide_main_window_to_tray", {{"remember", false}}).is_null());
  bool exists = false;
  for (int i = 0; i < 500 && !exists; ++i) {
    exists = p.w.call("plugin:window|is_visible", {{"label", "pet"}}).contains("ok");
    if (!exists) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exists);
  const json main_before = p.ok("plugin:window|is_maximized", {{"label", "main"}}, "pet");
  const json menu = p.ok("plugin:menu|create_default", json::object(), "pet")["rid"];
  const std::string refusal = "a page changes only its own window, not `main`";
  for (const char* cmd : {"plugin:window|internal_toggle_maximize", "plugin:window|start_dragging"})
    EXPECT_EQ(p.err(cmd, {{"label", "main"}}, "pet"), refusal) << cmd;
  EXPECT_EQ(p.err("plugin:menu|set_as_window_menu", {{"rid", menu}, {"window", "main"}}, "pet"), refusal);
  EXPECT_EQ(p.err("plugin:menu|popup", {{"rid", menu}, {"window", "main"}}, "pet"), refusal);
  EXPECT_EQ(p.ok("plugin:window|is_maximized", {{"label", "main"}}, "pet"), main_before);
  // And the other way round: the main page changes nothing of the companion.
  const std::string theirs = "a page changes only its own window, not `pet`";
  for (const char* cmd : {"plugin:window|hide", "plugin:window|close", "plugin:window|minimize", "plugin:window|maximize",
                          "plugin:window|set_focus", "plugin:window|center", "plugin:window|toggle_maximize",
                          "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging",
                          "plugin:webview|print", "plugin:webview|internal_toggle_devtools"})
    EXPECT_EQ(p.err(cmd, {{"label", "pet"}}), theirs) << cmd;
  for (const char* cmd : {"plugin:window|set_focusable", "plugin:window|set_resizable"})
    EXPECT_EQ(p.err(cmd, {{"label", "pet"}, {"value", false}}), theirs) << cmd;
  EXPECT_EQ(p.err("plugin:window|set_position", {{"label", "pet"}, {"value", {{"type", "Physical"}, {"x", 1}, {"y", 1}}}}), theirs);
  EXPECT_EQ(p.err("plugin:window|set_size", {{"label", "pet"}, {"value", {{"type", "Physical"}, {"width", 9}, {"height", 9}}}}), theirs);
  // Reading another window stays open; its own window, named or not, a page changes.
  EXPECT_TRUE(p.ok("plugin:window|is_resizable", {{"label", "pet"}}).is_boolean());
  EXPECT_TRUE(p.ok("plugin:window|start_dragging", json::object(), "pet").is_null());
  EXPECT_TRUE(p.ok("plugin:window|internal_toggle_maximize", {{"label", "pet"}}, "pet").is_null());
  EXPECT_TRUE(p.ok("plugin:menu|set_as_window_menu", {{"rid", menu}, {"window", "pet"}}, "pet").is_null());
}

}  // namespace
}  // namespace wux
