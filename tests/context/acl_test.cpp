// The access tables and the check of every page command.
#include <gtest/gtest.h>

#include "context/acl.h"

namespace wux::context {
namespace {

// Every test gets its own fixture, so the tables are built anew each time. allowed() passes the
// same label for both label arguments of check and keeps only whether the check passed; the
// refusal's wording is tested apart, in RefusalText.
class AclTest : public testing::Test {
 protected:
  AccessControl acl{build_access_tables()};
  platform::Origin local{true, ""};
  platform::Origin remote{false, "https://example.com/"};
  bool allowed(const std::string& cmd, const std::string& window, const platform::Origin& o) const {
    return acl.check(cmd, window, window, o).has_value();
  }
};

// Pins the built tables as a whole: adding or dropping a grant changes a total here, even when no
// single command below is affected.
TEST_F(AclTest, TableShape) {
  const AccessTables& t = acl.tables();
  EXPECT_EQ(t.allowed.size(), 143u);
  std::size_t main = 0, pet = 0;
  for (const auto& [key, grants] : t.allowed) {
    // Asking rfind for position 0 tests for a prefix. Every key carries it, so a command without
    // it has no entry in this table.
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    // Starts over for each command: after the first pet grant, a grant for the main windows fails
    // the order check.
    bool seen_pet = false;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local);
      EXPECT_TRUE(g.webviews.empty());
      if (g.windows == std::vector<std::string>{"pet"}) {
        ++pet;
        seen_pet = true;
      } else {
        // Vectors compare element by element, so the two labels must stand in exactly this order
        // with no third one.
        EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "notification"})) << key;
        EXPECT_FALSE(seen_pet) << key << ": main grants come first";
        ++main;
      }
    }
  }
  // 177 + 97 = 274 grants over 143 commands. As 177 is more than 143, some commands hold several
  // grants for the same windows.
  EXPECT_EQ(main, 177u);
  EXPECT_EQ(pet, 97u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.check_app_commands);
  ASSERT_EQ(t.command_scopes.size(), 1u);
  // Parsed JSON is compared, so spacing does not matter but the order of the entries does. The key
  // 1 is the scope id that the second open_url grant carries below.
  EXPECT_EQ(t.command_scopes.at(1).allow, json::parse(R"([{"url":"x-apple.systempreferences:*"},{"url":"ms-settings:*"}])"));
  EXPECT_EQ(t.global_scopes.at("fs").allow, json::parse(R"([{"path":"$DOWNLOAD"},{"path":"$DOWNLOAD/**"}])"));
  EXPECT_EQ(t.global_scopes.at("opener").allow,
            json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  const auto& is_max = t.allowed.at("plugin:window|is_maximized");
  EXPECT_EQ(is_max.size(), 4u);
  const auto& open_url = t.allowed.at("plugin:opener|open_url");
  // ASSERT rather than EXPECT, because the next lines index both elements.
  ASSERT_EQ(open_url.size(), 2u);
  EXPECT_FALSE(open_url[0].scope_id);
  EXPECT_EQ(open_url[1].scope_id, 1u);
}

struct Case {
  const char* cmd;
  const char* window;
  bool allowed;
};

// Labels and commands are matched exactly: main is granted show, while Main, main2 and the empty
// label are not. The rows pair grants with refusals, such as print, which main holds and pet does
// not, so a table that grants too much fails as surely as one that grants too little.
TEST_F(AclTest, GrantsPerWindow) {
  const Case cases[] = {
      // The companion window.
      {"plugin:window|show", "pet", false},
      {"plugin:window|hide", "pet", false},
      {"plugin:cors-fetch|fetch", "pet", false},
      {"plugin:fs|read_file", "pet", false},
      {"plugin:opener|open_url", "pet", false},
      {"plugin:dialog|open", "pet", false},
      {"plugin:process|restart", "pet", false},
      {"plugin:window|start_dragging", "pet", true},
      {"plugin:window|is_visible", "pet", true},
      {"plugin:event|listen", "pet", true},
      {"plugin:log|log", "pet", true},
      {"plugin:os|locale", "pet", true},
      // The main window.
      {"plugin:dialog|message", "main", false},
      {"plugin:dialog|open", "main", true},
      {"plugin:window|set_title", "main", false},
      {"plugin:window|create", "main", false},
      {"plugin:window|destroy", "main", false},
      {"plugin:fs|remove", "main", false},
      {"plugin:fs|read_file", "main", true},
      {"plugin:fs|scope-app-index", "main", true},
      {"plugin:fs|scope-app-recursive", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:opener|open_path", "main", true},
      {"plugin:process|restart", "main", true},
      {"plugin:updater|check", "main", true},
      {"plugin:app|version", "main", true},
      {"plugin:webview|print", "main", true},
      {"plugin:webview|print", "pet", false},
      {"plugin:window|show", "notification", true},
      // Letter case, the area name, unknown labels.
      {"plugin:window|Show", "main", false},
      {"plugin:Window|show", "main", false},
      {"Plugin:window|show", "main", true},  // no prefix: an own command, not decided here
      {"plugin:window|show", "Main", false},
      {"plugin:window|show", "main2", false},
      {"plugin:window|show", "", false},
      {"plugin:app|version", "settings", false},
      {"plugin:event|listen", "settings", false},
      // Own commands pass everywhere; the channel fetch too.
      {"read_file_text", "pet", true},
      {"run_command", "settings", true},
      {"pet_status", "pet", true},
      {"plugin:__WUX_CHANNEL__|fetch", "settings", true},
  };
  // EXPECT lets the loop run on, so one run reports every wrong row with its command and window.
  for (const auto& c : cases) EXPECT_EQ(allowed(c.cmd, c.window, local), c.allowed) << c.cmd << " in " << c.window;
}

// The first three labels hold grants for other commands and the last holds none, so all 16
// refusals come from the commands themselves.
TEST_F(AclTest, DeepLinkCommandsAreRefusedEverywhere) {
  for (const char* w : {"main", "pet", "notification", "other"})
    for (const char* c : {"plugin:deep-link|get_current", "plugin:deep-link|register", "plugin:deep-link|unregister",
                          "plugin:deep-link|is_registered"})
      EXPECT_FALSE(allowed(c, w, local)) << c << " in " << w;
}

// The commands come from the tables, so a new grant is covered without a change here. Each key is
// tried from both windows, 143 times 2 checks, and only the origin stands between a granted
// command and success.
TEST_F(AclTest, RemoteOriginMatchesNoGrant) {
  for (const auto& [key, grants] : acl.tables().allowed) {
    EXPECT_FALSE(allowed(key, "main", remote)) << key;
    EXPECT_FALSE(allowed(key, "pet", remote)) << key;
  }
  // This command cannot be a key of the table, or the loop above would expect its refusal.
  EXPECT_TRUE(allowed("plugin:__WUX_CHANNEL__|fetch", "main", remote));
}

TEST_F(AclTest, RefusalText) {
  auto st = acl.check("plugin:dialog|message", "main", "main", local);
  // The error may be read only from a failed result, so the test stops here if the check passes.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Command plugin:dialog|message not allowed by ACL");
  // Main holds this command and pet does not, yet the text is the same as for a command main
  // lacks: it names neither window nor origin.
  st = acl.check("plugin:fs|read_file", "pet", "pet", local);
  EXPECT_EQ(st.error(), "Command plugin:fs|read_file not allowed by ACL");
}

TEST_F(AclTest, Scopes) {
  // open_url from main: the two command-scope entries and the four global ones; a file URL matches none.
  const json opener = acl.scopes("opener", "plugin:opener|open_url", "main", local);
  // Entries tied to the command come before those of the whole area, 2 + 4 = 6, and the comparison
  // fixes that order.
  EXPECT_EQ(opener, json::parse(R"([{"url":"x-apple.systempreferences:*"},{"url":"ms-settings:*"},
      {"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  // open_path: no path entry in any opener scope.
  for (const auto& e : acl.scopes("opener", "plugin:opener|open_path", "main", local)) EXPECT_FALSE(e.contains("path"));
  // fs: only the download folder, no command scope.
  EXPECT_EQ(acl.scopes("fs", "plugin:fs|read_file", "main", local),
            json::parse(R"([{"path":"$DOWNLOAD"},{"path":"$DOWNLOAD/**"}])"));
  // The pet window holds no open_url grant, so no command scope either.
  EXPECT_EQ(acl.scopes("opener", "plugin:opener|open_url", "pet", local).size(), 4u);
  // An area with no scope at all gives an empty array, not null, so callers can loop over it
  // directly.
  EXPECT_EQ(acl.scopes("dialog", "plugin:dialog|open", "main", local), json::array());
}

// Matching is case-sensitive, and a star stands for the rest of a label.
TEST(Glob, Patterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "MAIN"));
  EXPECT_TRUE(glob_match("pet-*", "pet-2"));
  // The explicit length of 6 keeps the NUL and the x in the view. Built from the bare literal, the
  // view would end at the NUL, equal main and match.
  EXPECT_FALSE(glob_match("main", std::string_view("main\0x", 6)));
}

}  // namespace
}  // namespace wux::context
