// The platform services' page commands, through the simulated app.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/opener.h"
#include "platform/services/framework.h"
#include "platform/services/plugin_services.h"
#include "support/harness.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::Harness;
using test::HarnessOptions;

// Tests that need more than the plugin services, such as launch arguments or a missing shell,
// change the returned copy before they build the Harness from it.
HarnessOptions plugins() {
  HarnessOptions o;
  o.with_plugins = true;
  return o;
}

// The expected texts tell apart the stages at which a call can fail: no grant for the calling
// window, a grant without a command behind it, and a command whose arguments do not fit. The third
// argument of call names the calling window; without it the call comes from main.
TEST(Services, AppAreaAndRefusals) {
  Harness h(plugins());
  EXPECT_EQ(h.call("plugin:app|name").value, "Wux");
  EXPECT_EQ(h.call("plugin:app|version").value, "0.3.4");
  EXPECT_EQ(h.call("plugin:app|identifier", {}, "pet").value, "com.davrel.wuxagent");
  EXPECT_EQ(h.call("plugin:dialog|message", {{"message", "x"}}).error, "Command plugin:dialog|message not allowed by ACL");
  // The same command succeeded for main just above, so a grant belongs to a window and not to the
  // app as a whole.
  EXPECT_EQ(h.call("plugin:app|version", {}, "settings").error, "Command plugin:app|version not allowed by ACL");
  // Granted, but this layer has no such command.
  EXPECT_EQ(h.call("plugin:fs|scope-app-index").error, "command plugin:fs|scope-app-index not found");
  // The complaint is about the argument and not the ACL, which shows that this call got past the
  // grant check.
  EXPECT_EQ(h.call("plugin:cors-fetch|fetch").error,
            "invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig");
  EXPECT_EQ(h.call("plugin:window|set_title", {{"title", "x"}}).error, "Command plugin:window|set_title not allowed by ACL");
  // Own commands in any window.
  EXPECT_TRUE(h.call("greet", {{"name", "x"}}, "pet"));
}

TEST(Services, Events) {
  Harness h(plugins());
  // The id that listen returns is kept because unlisten at the end needs it together with the
  // event name.
  auto id = h.call("plugin:event|listen", {{"event", "app:close-requested"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
  ASSERT_TRUE(id) << id.error;
  EXPECT_TRUE(h.call("plugin:event|listen", {{"event", "bad name!"}, {"handler", 2}}).error.find("Event name") !=
              std::string::npos);
  // Dropping what was delivered so far makes the count of two below cover just the emit and the
  // emit_to.
  h.app().clear_delivered();
  ASSERT_TRUE(h.call("plugin:event|emit", {{"event", "demo:ping"}, {"payload", {{"n", 1}}}}));
  ASSERT_TRUE(h.call("plugin:event|emit_to", {{"target", "main"}, {"event", "demo:one"}, {"payload", 2}}));
  auto ev = h.events();
  // An ASSERT, since the lines after it index into the list and would read past its end if an
  // event were missing.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].event, "demo:ping");
  EXPECT_EQ(ev[0].payload_json, R"({"n":1})");
  EXPECT_EQ(ev[1].window, "main");
  EXPECT_TRUE(h.call("plugin:event|unlisten", {{"event", "app:close-requested"}, {"eventId", id.value}}));
}

TEST(Services, WindowAndPath) {
  Harness h(plugins());
  // The main window starts hidden, so the true after show proves that show changed something.
  EXPECT_EQ(h.call("plugin:window|is_visible").value, false);
  ASSERT_TRUE(h.call("plugin:window|show"));
  EXPECT_EQ(h.call("plugin:window|is_visible").value, true);
  EXPECT_EQ(h.call("plugin:window|get_all_windows").value, ordered_json::array({"main"}));
  EXPECT_TRUE(h.call("plugin:window|inner_size").value.contains("width"));
  // The label picks the window asked about; the calls without one ask about the caller's own.
  EXPECT_EQ(h.call("plugin:window|is_visible", {{"label", "nope"}}).error, "window not found");
  ASSERT_TRUE(h.call("plugin:window|maximize"));
  EXPECT_EQ(h.call("plugin:window|is_maximized").value, true);
  // A trailing slash does not produce an empty name: "/a/b.txt/" still gives "b.txt".
  EXPECT_EQ(h.call("plugin:path|basename", {{"path", "/a/b.txt/"}}).value, "b.txt");
  EXPECT_EQ(h.call("plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}).value, "b");
  EXPECT_EQ(h.call("plugin:path|dirname", {{"path", "/a/b"}}).value, "/a");
  EXPECT_EQ(h.call("plugin:path|extname", {{"path", "x.tar.gz"}}).value, "gz");
  // The "." vanishes, ".." takes "b" with it and the last slash is dropped, which leaves "/a/c".
  EXPECT_EQ(h.call("plugin:path|normalize", {{"path", "/a/./b/../c/"}}).value, "/a/c");
  // Joining also normalizes: "/a", "b" and "../c" make "/a/b/../c", which becomes "/a/c".
  EXPECT_EQ(h.call("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}).value, "/a/c");
  EXPECT_EQ(h.call("plugin:path|resolve_directory", {{"directory", "download"}}).value, h.folders().download);
  EXPECT_TRUE(h.call("plugin:path|dirname", {}).error.find("missing required key path") != std::string::npos);
}

TEST(Services, OsAndLog) {
  Harness h(plugins());
  EXPECT_EQ(h.call("plugin:os|platform", {}, "pet").value, "linux");
  EXPECT_EQ(h.call("plugin:os|family").value, "unix");
  EXPECT_TRUE(h.call("plugin:os|locale", {}, "pet"));
}

TEST(Services, FileSystemScope) {
  Harness h(plugins());
  const std::string dl = h.folders().download;
  test::write_file(dl + "/notes.txt", "hello");
  test::write_file(h.home() + "/secret.txt", "secret");
  fs::create_directories(dl + "/sub");
  // Both links sit inside the download folder but lead out of it, one to a file and one to the
  // whole home folder. A check on the path's text alone would let them through.
  ASSERT_EQ(::symlink((h.home() + "/secret.txt").c_str(), (dl + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(h.home().c_str(), (dl + "/up").c_str()), 0);

  EXPECT_EQ(h.call("plugin:fs|read_text_file", {{"path", dl + "/notes.txt"}}).value, "hello");
  // read_file answers with byte values instead of text: "hello" is 104, 101, 108, 108, 111.
  EXPECT_EQ(h.call("plugin:fs|read_file", {{"path", dl + "/notes.txt"}}).value, ordered_json::array({104, 101, 108, 108, 111}));
  EXPECT_EQ(h.call("plugin:fs|exists", {{"path", dl}}).value, true);
  EXPECT_EQ(h.call("plugin:fs|exists", {{"path", dl + "/none"}}).value, false);
  // Each path tries another way out: directly, by "..", through a link to a file or a folder, or
  // through a folder that does not exist and so cannot be resolved on disk. The "x/notes.txt" one
  // begins with the download folder's text but names a sibling, so comparing prefixes without a
  // separator would accept it.
  const std::string outside[] = {h.home() + "/secret.txt", dl + "/../secret.txt", dl + "/sub/../../secret.txt",
                                 dl + "/link.txt",         dl + "/up/secret.txt", dl + "/nothing/../../secret.txt",
                                 "secret.txt",             dl + "x/notes.txt",   "/etc/passwd"};
  for (const auto& p : outside) {
    auto r = h.call("plugin:fs|read_text_file", {{"path", p}});
    EXPECT_FALSE(r) << p;
    // The message repeats the path exactly as the page gave it, not the place it resolves to.
    EXPECT_EQ(r.error, "forbidden path: " + p) << p;
  }
  // Neither "made" nor "deep" exists yet, so the recursive option is needed to create both in one
  // call.
  ASSERT_TRUE(h.call("plugin:fs|mkdir", {{"path", dl + "/made/deep"}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(fs::is_directory(dl + "/made/deep"));
  ASSERT_TRUE(h.call("plugin:fs|write_file", {{"path", dl + "/made/w.bin"}, {"data", {1, 2, 255}}}));
  // Each number of the data array becomes one raw byte, with 255 stored as 0xff. The explicit
  // length compares exactly three bytes.
  EXPECT_EQ(test::read_file(dl + "/made/w.bin"), std::string("\x01\x02\xff", 3));
  // The target does not exist yet, so the scope has to be judged by the linked parent folder. The
  // next check looks in the home folder itself, because a refusal that came after the write would
  // still have left a file there.
  EXPECT_FALSE(h.call("plugin:fs|write_file", {{"path", dl + "/up/x.bin"}, {"data", {1}}}));
  EXPECT_FALSE(fs::exists(h.home() + "/x.bin"));
  auto dir = h.call("plugin:fs|read_dir", {{"path", dl}});
  ASSERT_TRUE(dir) << dir.error;
  // The folder now holds link.txt, made, notes.txt, sub and up. Index 0 relies on the listing
  // being sorted by name, as the file system promises no order.
  EXPECT_EQ(dir.value[0]["name"], "link.txt");
  // The pet window holds no file-system grant at all.
  EXPECT_EQ(h.call("plugin:fs|read_text_file", {{"path", dl + "/notes.txt"}}, "pet").error,
            "Command plugin:fs|read_text_file not allowed by ACL");
}

TEST(Services, OpenerScopes) {
  Harness h(plugins());
  // /bin/true takes the place of the desktop's opener, so an accepted URL starts a program that
  // ends at once and no browser appears.
  platform::opener::set_default_program("/bin/true");
  EXPECT_TRUE(h.call("plugin:opener|open_url", {{"url", "https://davrel.example/terms"}}));
  EXPECT_TRUE(h.call("plugin:opener|open_url", {{"url", "mailto:help@davrel.example"}}));
  EXPECT_TRUE(h.call("plugin:opener|open_url", {{"url", "x-apple.systempreferences:com.apple.preference"}}));
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "HTTPS://x/", "relative/path"})
    EXPECT_EQ(h.call("plugin:opener|open_url", {{"url", bad}}).error, std::string("Not allowed to open url ") + bad);
  // Naming the program to open with is refused, even for a URL of a scheme that passes without it.
  EXPECT_FALSE(h.call("plugin:opener|open_url", {{"url", "https://x/"}, {"with", "sh"}}));
  EXPECT_EQ(h.call("plugin:opener|open_path", {{"path", "/tmp"}}).error, "Not allowed to open path /tmp");
  // The star also runs across "/" and "?", so one pattern covers a whole URL.
  EXPECT_TRUE(platform::url_pattern_match("https://*", "https://a/b?c"));
  EXPECT_FALSE(platform::url_pattern_match("https://*", "http://a"));
  // The first star takes "xx" and the second "yy", then "c" must close the text. The next line
  // drops that "c" and fails, so a pattern has to match to the very end.
  EXPECT_TRUE(platform::url_pattern_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(platform::url_pattern_match("a*b*c", "axxbyy"));
}

TEST(Services, DialogsAreScripted) {
  Harness h(plugins());
  EXPECT_EQ(h.call("plugin:dialog|open").value, nullptr);  // no dialogs here: cancelled
  // The test keeps its own pointer to the backend it hands to the app, to queue answers and later
  // read what was asked. It is registered under the interface type DialogBackend, not its concrete
  // type.
  auto d = std::make_shared<platform::ScriptedDialogs>();
  h.app().manage<platform::DialogBackend>(d);
  // Answers are used up in the order pushed: the path goes to open, the error to save.
  d->push(ordered_json("/home/u/Downloads/a.pdf"));
  d->push(Err(std::string("dialog failed")));
  EXPECT_EQ(h.call("plugin:dialog|open", {{"options", {{"multiple", false}}}}).value, "/home/u/Downloads/a.pdf");
  EXPECT_EQ(h.call("plugin:dialog|save").error, "dialog failed");
  // The cancelled open at the start is not counted, since it ran before this backend was in place.
  ASSERT_EQ(d->asked().size(), 2u);
  EXPECT_EQ(d->asked()[0].first, "open");
}

TEST(Services, AutostartEntry) {
  Harness h(plugins());
  EXPECT_EQ(h.call("plugin:autostart|is_enabled").value, false);
  ASSERT_TRUE(h.call("plugin:autostart|enable"));
  EXPECT_EQ(h.call("plugin:autostart|is_enabled").value, true);
  const std::string entry = h.folders().config + "/autostart/com.davrel.wuxagent.desktop";
  const std::string text = test::read_file(entry);
  // The entry has to start the running executable, which in this test is the test binary;
  // canonical follows the /proc link to its real path.
  const std::string exe = fs::canonical("/proc/self/exe").string();
  // The newlines on both sides pin the whole line, so an extra argument or a missing --autostart
  // fails. The path goes through exec_arg because a build folder may contain characters that need
  // quoting.
  EXPECT_NE(text.find("\nExec=" + platform::autostart::exec_arg(exe) + " --autostart\n"), std::string::npos) << text;
  // A missing validator counts as a failure instead of a silent skip, but does not stop the test,
  // so the disable steps still run.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "' >&2").c_str()), 0) << text;
  } else {
    ADD_FAILURE() << "desktop-file-validate is not installed (package desktop-file-utils)";
  }
  ASSERT_TRUE(h.call("plugin:autostart|disable"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(h.call("plugin:autostart|disable"));  // already gone
  EXPECT_EQ(h.call("plugin:autostart|enable", {}, "pet").error, "Command plugin:autostart|enable not allowed by ACL");
}

TEST(Services, ExecArgumentsAreQuoted) {
  using platform::autostart::exec_arg;
  // A desktop entry undoes backslashes twice, once for the string value and once for the quoted
  // argument. So /opt/a$b is written "/opt/a\\$b" in the file: the first pass leaves \$ and the
  // second a plain $. A percent sign starts a field code and is doubled, without needing quotes.
  // An empty argument becomes a pair of quotes, as it would otherwise vanish.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/wux", "/usr/bin/wux"},
      {"--autostart", "--autostart"},
      {"/opt/My App/wux", "\"/opt/My App/wux\""},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/100%", "/opt/100%%"},
      {"", "\"\""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(exec_arg(in), out) << in;
  // An entry for an awkward path still validates.
  test::TempDir d;
  const std::string f = d / "x.desktop";
  // The path combines a space, a dollar sign, a percent sign and a double quote, so the escapes
  // are also tried together.
  test::write_file(f, platform::autostart::entry_text("Wux", "/opt/My $App/100%/w\"ux", {"--autostart"}));
  EXPECT_EQ(std::system(("desktop-file-validate '" + f + "' >&2").c_str()), 0) << test::read_file(f);
}

TEST(Services, DeepLinks) {
  HarnessOptions o = plugins();
  // Of these arguments just the davrel one is a link; the program name, the flag and the URL of
  // another scheme must be passed over.
  o.args = {"wux", "davrel://open/chat?id=1", "--flag", "https://not-ours"};
  Harness h(o);
  EXPECT_EQ(h.call("plugin:deep-link|get_current").error, "Command plugin:deep-link|get_current not allowed by ACL");
  // The page may not ask for the current links, so the test reaches the service directly. The cast
  // gives null if the service is absent or of another type, hence the ASSERT before its use.
  auto* dl = dynamic_cast<platform::DeepLinkService*>(h.app().service("deep-link"));
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->current(), std::vector<std::string>{"davrel://open/chat?id=1"});
  // The scheme matches in any case and the link keeps its spelling. "davrelx:y" has a longer
  // scheme and "davrel" lacks the colon, so neither counts.
  EXPECT_EQ(dl->links_in({"wux", "DAVREL:x", "davrelx:y", "davrel"}), std::vector<std::string>{"DAVREL:x"});
  // The scheme is registered the Linux way.
  const std::string entry = h.home() + "/.local/share/applications/com.davrel.wuxagent.desktop";
  const std::string text = test::read_file(entry);
  // The x-scheme-handler type is how a Linux desktop ties a URL scheme to an application; the %u
  // checked next is where it puts the opened URL.
  EXPECT_NE(text.find("MimeType=x-scheme-handler/davrel;\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" %u\n"), std::string::npos) << text;
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "' >&2").c_str()), 0) << text;
}

// The deep-link events one window's pages heard, each list as its JSON text.
std::vector<std::string> heard(Harness& h, const std::string& window) {
  // Queued work has to run before the record is read. Reading does not empty the record, so a
  // later call returns the earlier lists too until clear_delivered is called.
  h.app().pump();
  std::vector<std::string> out;
  for (const auto& m : h.events())
    if (m.event == "deep-link://new-url" && m.window == window) out.push_back(m.payload_json);
  return out;
}

// A link reaches a page once the page listens: the start's own, and one that came while the
// page did not listen (during a reload, say), each once and in the order opened; a link that
// comes while the page listens arrives at once.
TEST(Services, DeepLinksWaitForThePageToListen) {
  HarnessOptions o = plugins();
  o.args = {"wux", "davrel://study/cold-1", "davrel://study/cold-2"};
  Harness h(o);
  auto* dl = dynamic_cast<platform::DeepLinkService*>(h.app().service("deep-link"));
  ASSERT_TRUE(dl);
  h.app().pump();
  EXPECT_TRUE(heard(h, "main").empty());
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "deep-link://new-url"}}).ok);
  // Both links of the start arrive as one list in one event, not as two events.
  EXPECT_EQ(heard(h, "main"), std::vector<std::string>{R"(["davrel://study/cold-1","davrel://study/cold-2"])"});
  // Another listener of the same page, and a second listening page: nothing comes again.
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "deep-link://new-url"}}).ok);
  // The one entry is the start's list from before; a repeated delivery would make it two.
  EXPECT_EQ(heard(h, "main").size(), 1u);
  // While the page listens, at once.
  dl->open_urls(h.app(), {"davrel://live"});
  EXPECT_EQ(heard(h, "main").back(), R"(["davrel://live"])");
  // The page reloads: its listeners are gone, and what comes meanwhile waits for the new page.
  h.app().page_gone({.window = "main"});
  // Without this the start's list and the live one would still be in the record, and the check for
  // emptiness below would fail.
  h.app().clear_delivered();
  dl->open_urls(h.app(), {"davrel://a"});
  dl->open_urls(h.app(), {"davrel://b"});
  EXPECT_TRUE(heard(h, "main").empty());
  // Listening for another event is not listening for links.
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "other"}}).ok);
  EXPECT_TRUE(heard(h, "main").empty());
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "deep-link://new-url"}}).ok);
  // Two openings stay two lists and are not merged while they wait.
  EXPECT_EQ(heard(h, "main"), (std::vector<std::string>{R"(["davrel://a"])", R"(["davrel://b"])"}));
  // current gives the latest opening alone, not all that was held.
  EXPECT_EQ(dl->current(), std::vector<std::string>{"davrel://b"});
}

// What waits for a page is bounded, the newest kept: lists, and URLs within them.
TEST(Services, DeepLinksHeldForAPageAreBounded) {
  using platform::DeepLinkService;
  Harness h(plugins());
  auto* dl = dynamic_cast<DeepLinkService*>(h.app().service("deep-link"));
  ASSERT_TRUE(dl);
  // Five lists more than are held, numbered from 0: lists 0 to 4 are dropped, so the first to
  // arrive is number 5.
  const std::size_t lists = DeepLinkService::kHeldLists + 5;
  for (std::size_t i = 0; i < lists; ++i) dl->open_urls(h.app(), {"davrel://n/" + std::to_string(i)});
  h.app().pump();
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "deep-link://new-url"}}).ok);
  auto got = heard(h, "main");
  ASSERT_EQ(got.size(), DeepLinkService::kHeldLists);
  EXPECT_EQ(got.front(), R"(["davrel://n/5"])");
  EXPECT_EQ(got.back(), fmt::format(R"(["davrel://n/{}"])", lists - 1));
  // One launch with more URLs than are held keeps its last ones.
  h.app().page_gone({.window = "main"});
  h.app().clear_delivered();
  std::vector<std::string> many;
  // Ten URLs too many, so m/0 to m/9 are dropped and the first one kept is m/10.
  for (std::size_t i = 0; i < DeepLinkService::kHeldUrls + 10; ++i) many.push_back("davrel://m/" + std::to_string(i));
  // This older list has to give way entirely, since the next one fills the URL bound by itself;
  // that is why a single list arrives below.
  dl->open_urls(h.app(), {"davrel://before"});
  dl->open_urls(h.app(), many);
  h.app().pump();
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "deep-link://new-url"}}).ok);
  got = heard(h, "main");
  ASSERT_EQ(got.size(), 1u);
  const json urls = json::parse(got[0]);
  ASSERT_EQ(urls.size(), DeepLinkService::kHeldUrls);
  EXPECT_EQ(urls.front(), "davrel://m/10");
  EXPECT_EQ(urls.back(), many.back());
  // A window that goes takes what waited for it.
  platform::WindowConfig pet;
  pet.label = "pet";
  if (!h.app().window("pet")) {
    ASSERT_TRUE(h.app().create_window(pet));
  }
  // The order matters here: the link must be waiting before the window goes, and the window must
  // be gone before another with the same label is created. The new page then listens and must not
  // inherit the link.
  dl->open_urls(h.app(), {"davrel://for-pet"});
  h.app().pump();
  h.app().destroy_window("pet");
  h.app().pump();
  ASSERT_TRUE(h.app().create_window(pet));
  ASSERT_TRUE(h.call("plugin:event|listen", {{"event", "deep-link://new-url"}}, "pet").ok);
  EXPECT_TRUE(heard(h, "pet").empty());
}

TEST(Services, ProcessExit) {
  // The service alone: with the shell installed its exit gate holds this request back.
  HarnessOptions o = plugins();
  o.shell = false;
  Harness h(o);
  EXPECT_TRUE(h.call("plugin:process|exit", {{"code", 3}}));
  // The exit code is read after a pump, once the app has worked through the request.
  h.app().pump();
  EXPECT_EQ(h.app().exit_code(), 3);
  EXPECT_EQ(h.call("plugin:process|exit", {}, "pet").error, "Command plugin:process|exit not allowed by ACL");
}

TEST(Services, ProcessRestartUsesTheRestartCode) {
  Harness h(plugins());
  EXPECT_TRUE(h.call("plugin:process|restart"));
  h.app().pump();
  // A restart shows up as a special exit code, which lets the test observe it without a new
  // process being started.
  EXPECT_EQ(h.app().exit_code(), platform::kRestartCode);
}

}  // namespace
}  // namespace wux
