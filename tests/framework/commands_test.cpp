// Every command the access tables grant answers with the framework's behaviour, called
// through the page socket from a window its grant names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "context/acl.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;

// A headless process with its own home and XDG folders, its download folder made.
struct Process {
  // The constructor only prepares this process. Starting it is left to the test, so more
  // environment entries can be added before start().
  HeadlessWux w;
  // Full path of the download folder. It is a string, which lets the first test bind it as "$dl"
  // and build paths such as "$dl/made" on it.
  std::string dl;
  Process() {
    dl = w.home() + "/Downloads";
    // Points the process at the folder that "$dl" stands for, so both sides mean the same place.
    w.env()["XDG_DOWNLOAD_DIR"] = dl;
    mkdir(dl.c_str(), 0700);
    // Two lines of text, so the line reader opened on "$notes" has something to hand out. The
    // folder has to be made first.
    test::write_file(dl + "/notes.txt", "one\ntwo\n");
  }
};

// Replaces "$name" texts (and the "$name" that begins a path) anywhere in `v` by vars[name].
json bind_vars(const json& v, const std::map<std::string, json>& vars) {
  // Recurses through objects and arrays and returns a new value, leaving `v` as it was. Numbers,
  // booleans and null come back unchanged, so a row whose args are `{}` (a null json) passes
  // straight through.
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // A lone "$" has no name after it and stays ordinary text, as does a string with "$" further
    // in.
    if (s.size() < 2 || s[0] != '$') return v;
    const auto slash = s.find('/');
    // The name runs from after the "$" up to the first slash. For "$dl/made" the slash is at 3, so
    // substr(1, 2) gives "dl"; for "$menu" there is no slash and the rest of the string is the
    // name.
    auto it = vars.find(s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    // An unknown name is passed on as literal text. A row that uses "$tray" before a tray was
    // stored would therefore send that very text to the command.
    if (it == vars.end()) return v;
    // The stored value is returned with its own type, so "$image" becomes a number in the
    // arguments and not a string of digits.
    if (slash == std::string::npos) return it->second;
    // Keeps the slash: "$dl/made" becomes the download folder followed by "/made". Only variables
    // holding a string may begin a path; get<std::string>() throws for a numeric id.
    return it->second.get<std::string>() + s.substr(slash);
  }
  // Starts from a copy and overwrites each member or element with its bound form. Object keys are
  // never replaced, only the values under them.
  json out = v;
  if (v.is_object())
    for (auto& [k, x] : v.items()) out[k] = bind_vars(x, vars);
  if (v.is_array())
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = bind_vars(v[i], vars);
  return out;
}

// One row of the table: a command, its arguments, which may hold "$name" texts, and the outcome
// wanted.
struct Case {
  const char* cmd;
  json args;
  // Compared as a prefix, since the refusal goes on with a path that differs from run to run.
  const char* err = nullptr;  // the answer is this refusal (of a scope) rather than a value
};

// A small PNG: 2x1, RGBA.
json png_bytes() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
      0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x00, 0x0f, 0x7a, 0x03,
      0x7e, 0x77, 0xe9, 0x7f, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Each byte becomes a number in a plain JSON array, the form in which the arguments carry binary
  // data.
  json a = json::array();
  for (unsigned char b : png) a.push_back(b);
  return a;
}

// Commands left out: they end the process or a window, install an update, or open a dialog
// that waits for a person.
const std::set<std::string> kExcluded = {"plugin:process|exit", "plugin:process|restart", "plugin:window|close",
                                         "plugin:updater|install", "plugin:updater|download_and_install",
                                         "plugin:dialog|open", "plugin:dialog|save"};

// Row order matters, because the calls share one process and later rows use what earlier ones
// made. A tray is created before its setters and removed after them; the line reader, file and
// watch are opened before the rows that use them. In the menu rows, prepend puts a separator in
// front, so remove_at 0 takes that and "$item" is still there for the remove row.
std::vector<Case> cases() {
  // One pixel of four bytes, matching the width 1 and height 1 sent with it: 1 x 1 x 4 = 4.
  const json rgba = json::array({255, 0, 0, 255});
  return {
      {"plugin:app|bundle_type", {}}, {"plugin:app|identifier", {}}, {"plugin:app|name", {}},
      {"plugin:app|register_listener", {{"event", "back-button"}}},
      {"plugin:app|remove_listener", {{"event", "back-button"}, {"id", 1}}}, {"plugin:app|version", {}},
      {"plugin:app|framework_version", {}},
      {"plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Any"}}}}},
      {"plugin:event|unlisten", {{"event", "x"}, {"eventId", 1}}}, {"plugin:event|emit", {{"event", "x"}}},
      {"plugin:event|emit_to", {{"target", "main"}, {"event", "x"}}},
      {"plugin:image|new", {{"rgba", rgba}, {"width", 1}, {"height", 1}}},
      {"plugin:image|from_bytes", {{"bytes", png_bytes()}}}, {"plugin:image|from_path", {{"path", "/app-icon.png"}}},
      {"plugin:image|rgba", {{"rid", "$image"}}}, {"plugin:image|size", {{"rid", "$image"}}},
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "a"}, {"text", "A"}}}}}}}},
      {"plugin:menu|create_default", {}},
      {"plugin:menu|append", {{"rid", "$menu"}, {"items", {{{"kind", "Check"}, {"id", "c"}, {"text", "C"}}}}}},
      {"plugin:menu|prepend", {{"rid", "$menu"}, {"items", {{{"kind", "Predefined"}, {"item", "Separator"}}}}}},
      {"plugin:menu|insert", {{"rid", "$menu"}, {"items", {{{"id", "i"}, {"text", "I"}}}}, {"position", 1}}},
      {"plugin:menu|items", {{"rid", "$menu"}}}, {"plugin:menu|get", {{"rid", "$menu"}, {"id", "item"}}},
      {"plugin:menu|is_checked", {{"rid", "$check"}}}, {"plugin:menu|set_checked", {{"rid", "$check"}, {"checked", true}}},
      {"plugin:menu|is_enabled", {{"rid", "$item"}}}, {"plugin:menu|set_enabled", {{"rid", "$item"}, {"enabled", true}}},
      {"plugin:menu|text", {{"rid", "$item"}}}, {"plugin:menu|set_text", {{"rid", "$item"}, {"text", "Item"}}},
      {"plugin:menu|set_accelerator", {{"rid", "$item"}, {"accelerator", "CmdOrCtrl+I"}}},
      {"plugin:menu|set_icon", {{"rid", "$icon_item"}, {"icon", "$image"}}},
      {"plugin:menu|popup", {{"rid", "$menu"}}}, {"plugin:menu|set_as_app_menu", {{"rid", "$menu"}}},
      {"plugin:menu|set_as_window_menu", {{"rid", "$menu"}}},
      {"plugin:menu|set_as_help_menu_for_nsapp", {{"rid", "$menu"}}},
      {"plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", "$menu"}}},
      {"plugin:menu|remove_at", {{"rid", "$menu"}, {"position", 0}}},
      {"plugin:menu|remove", {{"rid", "$menu"}, {"item", "$item"}}},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}}, {"plugin:path|dirname", {{"path", "/a/b.txt"}}},
      {"plugin:path|extname", {{"path", "/a/b.txt"}}}, {"plugin:path|is_absolute", {{"path", "/a"}}},
      {"plugin:path|join", {{"paths", {"/a", "b"}}}}, {"plugin:path|normalize", {{"path", "/a/../b"}}},
      {"plugin:path|resolve", {{"paths", {"/a", "b"}}}}, {"plugin:path|resolve_directory", {{"directory", "home"}}},
      {"plugin:tray|new", {{"options", {{"id", "page-tray"}, {"tooltip", "T"}, {"menu", "$menu"}, {"icon", "$image"}}}}},
      {"plugin:tray|get_by_id", {{"id", "page-tray"}}}, {"plugin:tray|set_icon", {{"rid", "$tray"}, {"icon", "$image"}}},
      {"plugin:tray|set_icon_as_template", {{"rid", "$tray"}, {"asTemplate", true}}},
      {"plugin:tray|set_menu", {{"rid", "$tray"}, {"menu", "$menu"}}},
      {"plugin:tray|set_show_menu_on_left_click", {{"rid", "$tray"}, {"onLeft", false}}},
      {"plugin:tray|set_temp_dir_path", {{"rid", "$tray"}, {"path", "/tmp"}}},
      {"plugin:tray|set_title", {{"rid", "$tray"}, {"title", "T"}}},
      {"plugin:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", "T2"}}},
      {"plugin:tray|set_visible", {{"rid", "$tray"}, {"visible", true}}},
      {"plugin:tray|remove_by_id", {{"id", "page-tray"}}},
      {"plugin:webview|get_all_webviews", {}}, {"plugin:webview|internal_toggle_devtools", {}},
      {"plugin:webview|webview_position", {}}, {"plugin:webview|webview_size", {}}, {"plugin:webview|print", {}},
      {"plugin:window|available_monitors", {}}, {"plugin:window|current_monitor", {}},
      {"plugin:window|cursor_position", {}}, {"plugin:window|get_all_windows", {}},
      {"plugin:window|inner_position", {}}, {"plugin:window|inner_size", {}},
      {"plugin:window|internal_toggle_maximize", {}}, {"plugin:window|is_always_on_top", {}},
      {"plugin:window|is_closable", {}}, {"plugin:window|is_decorated", {}}, {"plugin:window|is_enabled", {}},
      {"plugin:window|is_focused", {}}, {"plugin:window|is_fullscreen", {}}, {"plugin:window|is_maximizable", {}},
      {"plugin:window|is_maximized", {}}, {"plugin:window|is_minimizable", {}}, {"plugin:window|is_minimized", {}},
      {"plugin:window|is_resizable", {}}, {"plugin:window|is_visible", {}},
      {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}}, {"plugin:window|outer_position", {}},
      {"plugin:window|outer_size", {}}, {"plugin:window|primary_monitor", {}}, {"plugin:window|scale_factor", {}},
      {"plugin:window|theme", {}}, {"plugin:window|title", {}}, {"plugin:window|start_dragging", {}},
      {"plugin:window|center", {}}, {"plugin:window|hide", {}}, {"plugin:window|show", {}},
      {"plugin:window|maximize", {}}, {"plugin:window|toggle_maximize", {}}, {"plugin:window|minimize", {}},
      {"plugin:window|set_focus", {}}, {"plugin:window|set_focusable", {{"value", true}}},
      {"plugin:window|set_position", {{"value", {{"type", "Logical"}, {"x", 10}, {"y", 10}}}}},
      {"plugin:window|set_resizable", {{"value", true}}},
      {"plugin:window|set_size", {{"value", {{"type", "Logical"}, {"width", 400}, {"height", 600}}}}},
      {"plugin:log|log", {{"level", 3}, {"message", "hello"}}}, {"plugin:os|arch", {}}, {"plugin:os|exe_extension", {}},
      {"plugin:os|family", {}}, {"plugin:os|locale", {}}, {"plugin:os|os_type", {}}, {"plugin:os|platform", {}},
      {"plugin:os|version", {}}, {"plugin:autostart|is_enabled", {}}, {"plugin:autostart|enable", {}},
      {"plugin:autostart|disable", {}},
      {"plugin:cors-fetch|fetch", {{"clientConfig", {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"headers", json::array()}}}}},
      {"plugin:cors-fetch|fetch_send", {{"rid", 1}}}, {"plugin:cors-fetch|fetch_read_body", {{"rid", 1}}},
      {"plugin:cors-fetch|fetch_cancel", {{"rid", 1}}}, {"plugin:cors-fetch|fetch_cancel_body", {{"rid", 1}}},
      {"plugin:fs|exists", {{"path", "$dl"}}}, {"plugin:fs|mkdir", {{"path", "$dl/made"}}},
      {"plugin:fs|read_dir", {{"path", "$dl"}}}, {"plugin:fs|read_file", {{"path", "$notes"}}},
      {"plugin:fs|read_text_file", {{"path", "$notes"}}}, {"plugin:fs|read_text_file_lines", {{"path", "$notes"}}},
      {"plugin:fs|read_text_file_lines_next", {{"rid", "$lines"}}},
      {"plugin:resources|close", {{"rid", "$lines"}}},
      {"plugin:fs|open", {{"path", "$dl/out.txt"}, {"options", {{"write", true}, {"create", true}}}}},
      {"plugin:fs|write", {{"rid", "$file"}, {"data", {104, 105}}}},
      {"plugin:fs|write_file", {{"path", "$dl/w.txt"}, {"data", {104}}}},
      {"plugin:fs|watch", {{"paths", {"$dl"}}, {"options", {{"recursive", false}}}}},
      {"plugin:fs|unwatch", {{"rid", "$watch"}}},
      {"plugin:opener|open_url", {{"url", "mailto:a@b.c"}}},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {"$notes"}}}},
      // No opener scope holds a path.
      {"plugin:opener|open_path", {{"path", "$notes"}}, "Not allowed to open path "},
      {"plugin:updater|check", {}}, {"plugin:updater|download", {}},
  };
}

// Makes the shared resources, runs the table in order while storing new ids, then compares the
// commands called with the access tables. The last step makes a newly granted command fail here
// until it gets a row or an exclusion.
TEST(FrameworkCommands, EveryGrantedCommandAnswers) {
  Process p;
  // The opener would start programs: a fake one records instead.
  const std::string bin = p.w.home() + "/bin";
  mkdir(bin.c_str(), 0700);
  test::write_file(bin + "/xdg-open", "#!/bin/sh\nexit 0\n");
  // Without the execute bit a search along PATH could not run the script.
  chmod((bin + "/xdg-open").c_str(), 0755);
  // The fake's folder comes first, so a search for xdg-open stops there before it gets to
  // /usr/bin. This has to be set before start().
  p.w.env()["PATH"] = bin + ":/usr/bin:/bin";
  ASSERT_TRUE(p.w.start());

  std::map<std::string, json> vars{{"dl", p.dl}, {"notes", p.dl + "/notes.txt"}};
  // An answer carries the id either directly under "ok" or as "rid" inside an object there; both
  // forms give the bare id. It is returned by value, so it outlives the temporary answer it came
  // from.
  auto rid_of = [&](const json& r) { return r["ok"].is_object() ? r["ok"]["rid"] : r["ok"]; };
  // Resources the commands work on, made first.
  vars["image"] = p.w.call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}})["ok"];
  vars["menu"] = rid_of(p.w.call("plugin:menu|new", {{"kind", "Menu"}}));
  // The id "item" is the one the plugin:menu|get row asks for.
  vars["item"] = rid_of(p.w.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "item"}, {"text", "I"}}}}));
  vars["check"] = rid_of(p.w.call("plugin:menu|new", {{"kind", "Check"}, {"options", {{"text", "C"}}}}));
  vars["icon_item"] = rid_of(p.w.call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "Ic"}}}}));
  // The item has to be in the menu before the table runs, as rows there look it up by id and later
  // remove it.
  ASSERT_TRUE(p.w.call("plugin:menu|append", {{"rid", vars["menu"]}, {"items", {vars["item"]}}})["ok"].is_null());
  // Stops here if an id is missing, naming the variable; otherwise each row that uses it would
  // fail with a less telling message.
  for (auto k : {"image", "menu", "item", "check", "icon_item"}) ASSERT_TRUE(vars[k].is_number()) << k;

  std::set<std::string> seen;
  for (const Case& c : cases()) {
    // Adds the command's name to any failure in this round, including the is_object assertion,
    // which has no message of its own.
    SCOPED_TRACE(c.cmd);
    seen.insert(c.cmd);
    // Arguments are bound just before each call, not when the table is built, so ids stored by
    // earlier rows are available.
    const json r = p.w.call(c.cmd, bind_vars(c.args, vars));
    ASSERT_TRUE(r.is_object());
    // An answer without an error, or with one that is not a string, gives an empty text. The two
    // text checks then pass and the check for "ok" decides.
    const std::string err = r.contains("err") && r["err"].is_string() ? r["err"].get<std::string>() : std::string();
    EXPECT_NE(err, "command " + std::string(c.cmd) + " not found");
    EXPECT_EQ(err.find("not allowed by ACL"), std::string::npos) << err;
    // The network commands reach nothing here; everything else works with these arguments.
    const std::string cmd = c.cmd;
    // rfind(text, 0) can match only at position 0, so a result of 0 means "begins with". The
    // network rows below still had to pass the not-found and access checks above.
    if (c.err) {
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << r;
    } else if (cmd.rfind("plugin:cors-fetch|", 0) != 0 && cmd.rfind("plugin:updater|", 0) != 0) {
      EXPECT_TRUE(r.contains("ok")) << r;
    }
    // The remaining ids exist only once their row has run. They are stored under the names that
    // the following rows use.
    if (cmd == "plugin:tray|new") vars["tray"] = rid_of(r);
    if (cmd == "plugin:fs|read_text_file_lines") vars["lines"] = r["ok"];
    if (cmd == "plugin:fs|open") vars["file"] = r["ok"];
    if (cmd == "plugin:fs|watch") vars["watch"] = r["ok"];
  }
  // The table above covers every granted command but the excluded ones and the two scopes.
  const auto tables = context::build_access_tables();
  for (const auto& [key, grants] : tables.allowed) {
    // These keys have no row to look for: two are scopes, not commands, and the others are in the
    // excluded set.
    if (key == "plugin:fs|scope-app-index" || key == "plugin:fs|scope-app-recursive" || kExcluded.count(key)) continue;
    EXPECT_TRUE(seen.count(key)) << key << " is granted but not called";
  }
}

// Checks the grants from both sides for named windows: a granted command may fail for its own
// reasons but not for lack of access, and one that is not granted must be refused with the exact
// access message.
TEST(FrameworkCommands, CompanionPageReachesItsGrantsAndNoMore) {
  Process p;
  ASSERT_TRUE(p.w.start());
  // Granted to the companion window: answered (its window may not be open: then that is the error).
  for (const char* cmd : {"plugin:window|start_dragging", "plugin:window|is_maximized", "plugin:window|theme",
                          "plugin:window|title", "plugin:window|outer_size", "plugin:window|cursor_position",
                          "plugin:menu|create_default", "plugin:resources|close", "plugin:app|register_listener",
                          "plugin:webview|internal_toggle_devtools", "plugin:tray|remove_by_id", "plugin:image|size"}) {
    // One set of arguments serves the whole list. This test creates no resource, so an error about
    // id 999 is an acceptable answer; only the two errors checked below are not.
    const json r = p.w.call(cmd, {{"rid", 999}, {"id", "none"}, {"event", "e"}}, "pet");
    // value() gives the empty string when "err" is absent, but throws if "err" is there and is not
    // a string.
    const std::string err = r.value("err", std::string());
    EXPECT_NE(err, "command " + std::string(cmd) + " not found") << cmd;
    EXPECT_EQ(err.find("not allowed by ACL"), std::string::npos) << cmd << ": " << err;
  }
  // Not granted there, and the fs commands that are granted nowhere.
  const std::pair<const char*, const char*> refused[] = {
      {"plugin:webview|print", "pet"},     {"plugin:window|minimize", "pet"}, {"plugin:window|maximize", "pet"},
      {"plugin:window|set_focusable", "pet"}, {"plugin:fs|watch", "pet"},    {"plugin:fs|open", "pet"},
      {"plugin:fs|read", "main"},          {"plugin:fs|truncate", "main"},   {"plugin:fs|seek", "main"},
      {"plugin:window|set_title", "main"}, {"plugin:menu|new", "settings"}};
  // Empty arguments are enough, since the refusal is expected whatever they are. The full text is
  // compared, for example "Command plugin:fs|open not allowed by ACL", so a failure for another
  // reason does not count. plugin:fs|open and plugin:fs|watch are refused from "pet" here though
  // they succeed in the first test, so the grant depends on the window.
  for (const auto& [cmd, window] : refused)
    EXPECT_EQ(p.w.call(cmd, json::object(), window)["err"], "Command " + std::string(cmd) + " not allowed by ACL")
        << cmd << " from " << window;
}

}  // namespace
}  // namespace wux
