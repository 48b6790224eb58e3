/*
 * Builds the built-in grant tables and decides from them whether a page command may run.
 * build_access_tables expands a compact list of rows into map entries keyed
 * `plugin:<area>|<command>`, and AccessControl then only reads the finished tables. Both check and
 * scopes go through matching, which picks the grants that fit the caller's origin and labels:
 * check needs at least one of them, while scopes follows their scope ids to the entries a service
 * receives.
 */
#include "context/acl.h"

#include <fnmatch.h>

#include <initializer_list>

#include "platform/core.h"

namespace wux::context {
namespace {

// add starts its keys with this and check uses it to tell plugin commands from application
// commands, so keys and test must keep the same spelling.
constexpr std::string_view kPluginPrefix = "plugin:";

const std::vector<std::string>& main_windows() {
  static const std::vector<std::string> w{"main", "notification"};
  return w;
}
const std::vector<std::string>& pet_windows() {
  static const std::vector<std::string> w{"pet"};
  return w;
}

// One row of the grant table: every command of an area, how many grants the main group
// holds for each, and whether the pet window holds one.
struct Row {
  std::string_view area;
  // Owns nothing: it refers to an array that lives as long as the Row built from the braces, so a
  // copy of a Row must not outlive the original.
  std::initializer_list<std::string_view> commands;
  int main_grants;
  bool pet;
};

// Appends main_grants grants for the main group and, if asked, one for the pet window. A second
// call for the same key adds to its list instead of replacing it. The scope id goes on the last
// main grant alone: open_url, with 2 grants and scope 1, gets a first grant without a scope and a
// second one with it.
void add(AccessTables& t, std::string_view area, std::string_view command, int main_grants, bool pet,
         std::optional<std::uint64_t> last_main_scope = std::nullopt) {
  auto& list = t.allowed[std::string(kPluginPrefix) + std::string(area) + "|" + std::string(command)];
  for (int i = 0; i < main_grants; ++i) {
    CommandGrant g;
    g.windows = main_windows();
    if (i == main_grants - 1) g.scope_id = last_main_scope;
    list.push_back(std::move(g));
  }
  if (pet) {
    CommandGrant g;
    g.windows = pet_windows();
    list.push_back(std::move(g));
  }
}

json url_entries(std::initializer_list<std::string_view> urls) {
  json a = json::array();
  for (auto u : urls) a.push_back(json{{"url", std::string(u)}});
  return a;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // fnmatch needs terminated strings; a NUL inside either never matches.
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

AccessTables build_access_tables() {
  AccessTables t;
  // An area takes several rows where its commands differ in grant count or pet access. `window`
  // has four: is_maximized, for example, ends up with 3 main grants and 1 pet grant under one key.
  // The count changes how many grants matching returns, but one fitting grant is enough for check.
  const Row rows[] = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "framework_version"}, 1, true},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, 2, true},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1, true},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}, 1, true},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, 1, true},
      {"resources", {"close"}, 1, true},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}, 1, true},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 1, true},
      {"webview", {"print"}, 1, false},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "theme", "title"}, 2, true},
      {"window", {"is_maximized"}, 3, true},
      {"window", {"start_dragging"}, 1, true},
      {"window", {"center", "close", "hide", "maximize", "minimize", "set_focus", "set_focusable", "set_position",
                  "set_resizable", "set_size", "show", "toggle_maximize"}, 1, false},
      {"log", {"log"}, 1, true},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, 1, true},
      {"autostart", {"disable", "enable", "is_enabled"}, 1, false},
      {"cors-fetch", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}, 1, false},
      {"dialog", {"open", "save"}, 1, false},
      {"fs", {"exists", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
              "scope-app-index", "scope-app-recursive"}, 1, false},
      {"fs", {"mkdir"}, 2, false},
      {"fs", {"open", "write", "write_file", "watch", "unwatch"}, 1, false},
      {"opener", {"reveal_item_in_dir"}, 2, false},
      {"opener", {"open_path"}, 1, false},
      {"process", {"exit", "restart"}, 1, false},
      {"updater", {"check", "download", "download_and_install", "install"}, 1, false},
  };
  for (const Row& r : rows)
    for (auto c : r.commands) add(t, r.area, c, r.main_grants, r.pet);
  // open_url: the default grant, then the one that carries command scope 1.
  add(t, "opener", "open_url", 2, false, 1);

  // The id must be the one given to open_url above; scopes skips a grant whose id has no entry
  // here.
  t.command_scopes[1].allow = url_entries({"x-apple.systempreferences:*", "ms-settings:*"});
  t.global_scopes["fs"].allow = json::array({json{{"path", "$DOWNLOAD"}}, json{{"path", "$DOWNLOAD/**"}}});
  t.global_scopes["opener"].allow = url_entries({"mailto:*", "tel:*", "http://*", "https://*"});
  // While this is false, check passes commands without the plugin prefix before it looks for any
  // grant.
  t.check_app_commands = false;
  return t;
}

// The pointers lead into t_, so they are good only while this object lives. A command with no key
// gives an empty list, which check turns into a refusal for plugin commands.
std::vector<const CommandGrant*> AccessControl::matching(std::string_view command, std::string_view window,
                                                         std::string_view webview,
                                                         const platform::Origin& origin) const {
  std::vector<const CommandGrant*> out;
  auto it = t_.allowed.find(command);
  if (it == t_.allowed.end()) return out;
  for (const CommandGrant& g : it->second) {
    // A local grant fits local content only, and a remote grant fits only a non-local origin whose
    // URL matches its pattern. add leaves `local` at true, so no built-in grant fits a remote
    // page.
    const bool context_ok = g.local ? origin.local : (!origin.local && glob_match(g.remote_url, origin.url));
    if (!context_ok) continue;
    // Window and webview patterns are alternatives: one hit in either list is enough, and a grant
    // with both lists empty fits no caller.
    bool label_ok = false;
    for (const auto& p : g.windows) label_ok = label_ok || glob_match(p, window);
    for (const auto& p : g.webviews) label_ok = label_ok || glob_match(p, webview);
    if (label_ok) out.push_back(&g);
  }
  return out;
}

// The order of the tests matters. The channel fetch has no grant and would be refused further
// down; a key in `denied` refuses the command for every caller, even where an allowing grant would
// match, and the grants stored under that key are not looked at.
Status AccessControl::check(std::string_view command, std::string_view window, std::string_view webview,
                            const platform::Origin& origin) const {
  if (command == kChannelFetchCommand) return Ok();
  if (t_.denied.find(command) != t_.denied.end()) return Err(platform::acl_refusal_text(command));
  // substr cuts the length to what is there, so a command shorter than the prefix simply compares
  // unequal.
  const bool plugin = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  if (!plugin && !t_.check_app_commands) return Ok();
  if (matching(command, window, webview, origin).empty()) return Err(platform::acl_refusal_text(command));
  return Ok();
}

// Example: open_url from `main` for the service `opener` gives the two entries of scope 1, then
// the four global ones, six in all. From `pet` no grant matches and just the four global entries
// remain, so a non-empty answer does not mean that the command is allowed; that is for check to
// say.
json AccessControl::scopes(std::string_view service, std::string_view command, std::string_view window,
                           const platform::Origin& origin) const {
  json out = json::array();
  // There is no separate webview label here, so the window's label is used for both.
  for (const CommandGrant* g : matching(command, window, window, origin)) {
    if (!g->scope_id) continue;
    if (auto s = t_.command_scopes.find(*g->scope_id); s != t_.command_scopes.end())
      for (const auto& e : s->second.allow) out.push_back(e);
  }
  if (auto s = t_.global_scopes.find(service); s != t_.global_scopes.end())
    for (const auto& e : s->second.allow) out.push_back(e);
  return out;
}

}  // namespace wux::context
