// The close policy and the exit protocol, the main window's visibility, the tray and
// the application menu, on the simulated desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "context/app_context.h"
#include "platform/opener.h"

#include "desktop/support.h"
#include "platform/notify.h"
#include "src/data_store.h"
#include "src/desktop_state.h"
#include "src/language.h"
#include "src/lib/app_menu.h"
#include "src/system_tray.h"

namespace wux::test {
namespace {

// The tests read back what was shown and make a send fail, which needs the in-memory notifier. The
// cast gives null for another kind of notifier, and callers use the result unchecked, so the
// harness must have a MemoryNotifier installed.
std::shared_ptr<platform::notify::MemoryNotifier> notifier(Harness& h) {
  return std::dynamic_pointer_cast<platform::notify::MemoryNotifier>(platform::notify::notifier(h.app()));
}

// Both the window and the visibility result are dereferenced without a check, so call this while
// "main" still exists.
bool main_visible(Harness& h) { return *h.app().window("main")->is_visible(); }

// Restores the process's UI language when a test changed it.
struct LanguageGuard {
  // Taken when the guard is built, so declare the guard before the test changes the language.
  // CURRENT is shared by the whole process, and a language left behind would reach tests that
  // compare English labels.
  AppLanguage saved = language::CURRENT.get();
  ~LanguageGuard() { language::CURRENT.replace(saved); }
};

// A record counts when it is a JSON object with one close_action holding a known action; an extra
// field such as "seen" does no harm. A repeated key, even with equal values, is rejected like an
// unknown action, a null, a missing key, a bare string or text that is not JSON, and the page is
// asked.
TEST(ClosePolicy, StoredRecordDecidesWhatTheCloseButtonDoes) {
  enum Outcome { Ask, Hide, Quit };
  struct Case {
    // No value means that nothing is written to the store, which is a different case from a record
    // that cannot be used, though both end in asking.
    std::optional<std::string> stored;
    Outcome outcome;
  } cases[] = {
      {std::nullopt, Ask},
      {R"({"close_action":"hide-to-tray"})", Hide},
      {R"({"close_action":"quit"})", Quit},
      {R"({"close_action":"quit","seen":true})", Quit},
      {R"({"close_action":"minimize"})", Ask},
      {R"({"close_action":null})", Ask},
      {R"({})", Ask},
      {R"({"close_action":"quit","close_action":"quit"})", Ask},
      {R"("quit")", Ask},
      {"not json", Ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    // A new harness for each row keeps the exit state and the delivered events of one row out of
    // the next; a Quit row is followed by rows that expect no quit.
    Harness h(desktop_options());
    run_setup(h);
    if (c.stored) {
      // The record is written after setup has run, so the row holds only if the policy reads the
      // store when the close arrives.
      ASSERT_TRUE(data_store::device_set(h.app(), "close_notice", *c.stored));
    }
    // Minimised first: asking the page brings the window back.
    h.app().sim_window("main")->set_minimized(true);
    h.app().inject_close_request("main");
    h.app().pump();
    ASSERT_TRUE(h.app().window("main")) << "the main window is never closed";
    const auto asked = events_named(h, "app:close-requested");
    switch (c.outcome) {
      case Ask:
        // Exactly one event, to the main window, with an empty payload that is delivered as the
        // JSON text "null".
        EXPECT_EQ(asked, (std::vector<Delivered>{{"main", "null"}}));
        EXPECT_TRUE(main_visible(h));
        EXPECT_FALSE(*h.app().window("main")->is_minimized());
        EXPECT_FALSE(h.app().quit());
        break;
      case Hide:
        EXPECT_TRUE(asked.empty());
        EXPECT_FALSE(main_visible(h));
        EXPECT_FALSE(h.app().quit());
        break;
      case Quit:
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(h.app().quit());
        EXPECT_EQ(h.app().exit_code(), 0);
        break;
    }
  }
}

// One harness runs through the answers in turn: a hide that is not remembered leaves no record, a
// remembered hide decides the next close without asking, and a remembered quit then replaces it.
TEST(ClosePolicy, PageAnswersAreRememberedOnlyWhenAsked) {
  Harness h(desktop_options());
  run_setup(h);
  EXPECT_EQ(h.call("hide_main_window_to_tray", {{"remember", false}}).value, nullptr);
  EXPECT_FALSE(main_visible(h));
  // One dereference opens the read's result and leaves an optional, whose false means that no
  // record exists. The checks further down use two to reach the text itself.
  EXPECT_FALSE(*data_store::device_get_result(h.app(), "close_notice"));

  h.call("pet_open_main_window");
  EXPECT_TRUE(main_visible(h));
  EXPECT_TRUE(h.call("hide_main_window_to_tray", {{"remember", true}}));
  EXPECT_EQ(**data_store::device_get_result(h.app(), "close_notice"), R"({"close_action":"hide-to-tray"})");
  h.call("pet_open_main_window");
  // Dropping what was delivered so far lets the emptiness check below speak for this close request
  // alone.
  h.app().clear_delivered();
  h.app().inject_close_request("main");
  EXPECT_FALSE(main_visible(h));
  EXPECT_TRUE(events_named(h, "app:close-requested").empty());

  // The whole stored text is compared next, which shows that the quit answer overwrites the hide
  // record and is not merged with it.
  EXPECT_EQ(h.call("quit_from_close_dialog", {{"remember", true}}).value, nullptr);
  EXPECT_EQ(**data_store::device_get_result(h.app(), "close_notice"), R"({"close_action":"quit"})");
  // The command returns before the application has ended. The exit goes through the event loop, so
  // pump before reading the exit code.
  h.app().pump();
  EXPECT_EQ(h.app().exit_code(), 0);
}

// Remembering comes before acting. When the save fails, the command returns its error, the window
// stays visible and exit_allowed stays false, so a later exit request would still be held back.
TEST(ClosePolicy, AFailedRememberCancelsTheHideAndTheQuit) {
  Harness h(desktop_options());
  run_setup(h);
  // The device database cannot be opened where a folder stands in its place.
  std::filesystem::remove_all(h.home() + "/.wux-agent");
  // The folder is removed first because create_directories does not replace a file: an existing
  // device.db file would make it throw.
  std::filesystem::create_directories(h.home() + "/.wux-agent/device.db");
  auto hide = h.call("hide_main_window_to_tray", {{"remember", true}});
  EXPECT_FALSE(hide.ok);
  EXPECT_FALSE(hide.error.empty());
  EXPECT_TRUE(main_visible(h));
  auto quit = h.call("quit_from_close_dialog", {{"remember", true}});
  EXPECT_FALSE(quit.ok);
  h.app().pump();
  EXPECT_FALSE(h.app().quit());
  EXPECT_FALSE(desktop_state(h.app()).exit_allowed);
  // Without remembering, an unreadable store asks the page on the next close.
  h.app().inject_close_request("main");
  EXPECT_EQ(events_named(h, "app:close-requested").size(), 1u);
}

// The stored "quit" would normally end the application on close. While the installing flag is on
// it is overruled, and the close hides the window, so the process keeps running during the
// install.
TEST(ClosePolicy, DuringAnInstallCloseHidesAndOneNoticeIsSentPerRun) {
  LanguageGuard lg;
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  ASSERT_TRUE(data_store::device_set(h.app(), "close_notice", R"({"close_action":"quit"})"));
  EXPECT_TRUE(h.call("set_update_installing", {{"installing", true}}));
  EXPECT_TRUE(logs.has("INFO wux_agent_desktop_lib::system_tray [update] installing flag set to true"));
  // The language changes after setup and before the close, so the German text below shows that the
  // wording is chosen when the notice is sent.
  language::CURRENT.replace(AppLanguage::De);
  h.app().inject_close_request("main");
  EXPECT_FALSE(main_visible(h));
  EXPECT_FALSE(h.app().quit());
  EXPECT_TRUE(logs.has("[update] close intent during install, hiding main window to tray"));
  auto shown = notifier(h)->shown();
  // ASSERT and not EXPECT, because the lines below index the first element.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].n.title, "Wux-Update läuft");
  EXPECT_EQ(shown[0].n.body, "Wux installiert ein Update im Hintergrund und startet nach Abschluss neu.");
  EXPECT_TRUE(shown[0].n.action_label.empty());
  EXPECT_TRUE(logs.has("[update] background install notification shown"));

  // More close intents follow, with the flag switched off and on between them. The count stays at
  // 1, so switching the flag does not earn a second notice.
  h.call("pet_open_main_window");
  h.app().inject_close_request("main");
  h.call("set_update_installing", {{"installing", false}});
  h.call("set_update_installing", {{"installing", true}});
  h.call("pet_open_main_window");
  // During an install the menu's quit item takes the same way as the close button: the window is
  // hidden and no exit starts.
  h.app().menu_event("app-quit");
  EXPECT_FALSE(main_visible(h));
  EXPECT_EQ(notifier(h)->shown().size(), 1u);

  // Not installing any more: the remembered "quit" applies again.
  h.call("set_update_installing", {{"installing", false}});
  h.app().inject_close_request("main");
  h.app().pump();
  EXPECT_EQ(h.app().exit_code(), 0);
}

TEST(ClosePolicy, AFailedNoticeIsLoggedAndNotRetried) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  // This makes a single send fail. A second attempt on the next close would succeed and appear in
  // shown(), so the empty list at the end proves that none was made.
  notifier(h)->fail_next("no notification daemon");
  h.call("set_update_installing", {{"installing", true}});
  h.app().inject_close_request("main");
  h.app().inject_close_request("main");
  EXPECT_TRUE(logs.has("WARN wux_agent_desktop_lib::system_tray [update] failed to show background install notification: "
                       "no notification daemon"));
  EXPECT_TRUE(notifier(h)->shown().empty());
}

// The notice gives the notifier the application's identity first; when the identity was
// taken already (the notifier keeps the first one a process gives), the refusal is logged
// and the notice still goes out.
TEST(ClosePolicy, TheNoticeGivesTheIdentityOnceAndARefusalDoesNotStopIt) {
  for (const bool taken_before : {false, true}) {
    SCOPED_TRACE(taken_before ? "identity taken before" : "fresh notifier");
    LogCapture logs;
    Harness h(desktop_options());
    run_setup(h);
    if (taken_before) {
      ASSERT_TRUE(notifier(h)->set_application("com.example.first"));
    }
    h.call("set_update_installing", {{"installing", true}});
    h.app().inject_close_request("main");
    ASSERT_EQ(notifier(h)->shown().size(), 1u);
    EXPECT_EQ(notifier(h)->shown()[0].n.title, "Wux Update in Progress");
    // In the fresh row the notice itself registers the application's identifier; in the other row
    // the identity set beforehand stays in place.
    EXPECT_EQ(notifier(h)->application(), taken_before ? "com.example.first" : h.app().identifier());
    // The text ends at the colon, so the notifier's own reason for refusing is not pinned down
    // here.
    EXPECT_EQ(logs.count("WARN wux_agent_desktop_lib::system_tray [update] failed to set macOS notification "
                         "application: "),
              taken_before ? 1u : 0u);
    EXPECT_TRUE(logs.has("[update] background install notification shown"));
  }
}

// A request passes when it carries the restart code or when exit_allowed is already set. The
// number itself does not help otherwise: code 0 is held back without the flag and ends the
// application with it.
TEST(ExitGate, OnlyTheQuitPathsAndTheRestartCodePass) {
  struct Case {
    std::optional<int> code;
    bool allowed_first;
    bool passes;
  } cases[] = {
      {std::nullopt, false, false}, {0, false, false}, {3, false, false},
      {platform::kRestartCode, false, true}, {std::nullopt, true, true}, {0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code.value_or(-1) << " allowed=" << c.allowed_first);
    Harness h(desktop_options());
    run_setup(h);
    // Sets by hand what the quit paths set before they request their exit.
    if (c.allowed_first) desktop_state(h.app()).exit_allowed = true;
    // Hidden beforehand, so that the visibility check below proves that a held-back exit brought
    // the window up again.
    h.app().sim_window("main")->hide();
    h.app().request_exit(c.code);
    h.app().pump();
    EXPECT_EQ(h.app().quit(), c.passes);
    if (c.passes) {
      // A request without a code ends the application with 0; a given code, the restart code
      // included, comes through unchanged.
      EXPECT_EQ(h.app().exit_code(), c.code.value_or(0));
    } else {
      // Held back and turned into a close intent: the page is asked with the window shown.
      EXPECT_EQ(events_named(h, "app:close-requested").size(), 1u);
      EXPECT_TRUE(main_visible(h));
    }
  }
}

TEST(ExitGate, QuitPathsSetTheFlagBeforeTheirExit) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> quit;
  } cases[] = {
      {"tray quit", [](Harness& h) { h.app().click_tray_item("wux-main-tray", "quit"); }},
      {"pet_quit", [](Harness& h) { EXPECT_EQ(h.call("pet_quit", {}, "pet").value, nullptr); }},
      {"quit_from_close_dialog", [](Harness& h) { h.call("quit_from_close_dialog", {{"remember", false}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Harness h(desktop_options());
    run_setup(h);
    h.call("set_update_installing", {{"installing", true}});
    c.quit(h);
    // Checked before the pump, because the flag has to be in place when the exit request is
    // handled. Without it the gate would turn the request into a close intent, and with an install
    // running that would hide the window and never exit.
    EXPECT_TRUE(desktop_state(h.app()).exit_allowed);
    h.app().pump();
    EXPECT_EQ(h.app().exit_code(), 0);
    // The tray and the companion warn while an update installs, and quit all the same.
    const bool warns = std::string_view(c.name) != "quit_from_close_dialog";
    EXPECT_EQ(logs.has("WARN wux_agent_desktop_lib::system_tray [update] quitting while update install is in progress"),
              warns);
  }
}

// The first resize reports true, and the second resize and the focus change nothing. The steps
// that minimise, unfocus and hide the window together give one false, and reopening it gives one
// true, so the steps come down to three events.
TEST(Visibility, OneEventPerChange) {
  Harness h(desktop_options());
  run_setup(h);
  auto& app = h.app();
  // The first sync after start always reports.
  app.inject_resize("main", 764, 1104);
  app.inject_resize("main", 800, 1104);
  app.inject_focus("main", true);
  app.sim_window("main")->set_minimized(true);
  app.inject_focus("main", false);
  app.inject_focus("main", false);
  h.call("hide_main_window_to_tray", {{"remember", false}});
  app.sim_window("main")->set_minimized(false);
  h.call("pet_open_main_window");
  app.inject_focus("main", true);
  EXPECT_EQ(events_named(h, "app:main-window-visibility"),
            (std::vector<Delivered>{{"main", "true"}, {"main", "false"}, {"main", "true"}}));
}

// The tray item sends app:main-window-restored even though the window was visible already, whereas
// a dock reopen sends it only when the window had to be brought back.
TEST(Visibility, RestoreAlwaysTellsThePageShowDoesNot) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  h.app().click_tray_item("wux-main-tray", "show-main-window");
  EXPECT_EQ(events_named(h, "app:main-window-restored"), (std::vector<Delivered>{{"main", "null"}}));
  // No companion window: neither its visibility nor its takeover is mentioned.
  EXPECT_TRUE(events_named(h, "pet:visibility").empty());
  EXPECT_TRUE(events_named(h, "pet:takeover").empty());

  h.app().clear_delivered();
  // Both reopen calls pass the opposite of the window's real state, false while it is visible and
  // true while it is hidden, so the logged value can only come from the window.
  h.app().reopen(false);  // the event's own flag is not used
  EXPECT_TRUE(logs.has("INFO wux_agent_desktop_lib::system_tray [dock] reopen, main window visible: true"));
  EXPECT_TRUE(events_named(h, "app:main-window-restored").empty());

  h.app().sim_window("main")->hide();
  h.app().reopen(true);
  EXPECT_TRUE(logs.has("[dock] reopen, main window visible: false"));
  EXPECT_TRUE(main_visible(h));
  EXPECT_EQ(events_named(h, "app:main-window-restored").size(), 1u);
}

TEST(Visibility, HidingAMissingMainWindowIsAnError) {
  Harness h(desktop_options());
  run_setup(h);
  h.app().destroy_window("main");
  auto r = h.call("hide_main_window_to_tray", {{"remember", false}});
  EXPECT_EQ(r.error, "main window not found");
  // The failed hide does not hand over to the companion either.
  EXPECT_FALSE(h.app().window("pet"));
  // Showing a missing main window still activates the application.
  const int before = h.app().activations();
  h.call("pet_open_main_window");
  EXPECT_EQ(h.app().activations(), before + 1);
}

TEST(Menus, TrayAndAppMenuFollowTheLanguage) {
  LanguageGuard lg;
  Harness h(desktop_options());
  run_setup(h);
  auto tray = h.app().tray_by_id("wux-main-tray");
  ASSERT_TRUE(tray);
  // Flattens a menu to "id=text" entries with "-" for a separator, so that one comparison covers
  // order, ids and labels.
  auto texts = [](const platform::Menu& m) {
    std::vector<std::string> out;
    for (auto& it : m.items) out.push_back(it.kind == platform::MenuItem::Kind::Separator ? "-" : it.id + "=" + it.text);
    return out;
  };
  EXPECT_EQ(texts(*tray->menu()), (std::vector<std::string>{"show-main-window=Open Wux", "-", "quit=Quit"}));
  auto menu = h.app().app_menu();
  ASSERT_TRUE(menu);
  // The size is asserted before the items are indexed, here and for the first submenu. The
  // reference taken to that submenu points into menu, which has to stay alive while it is used.
  ASSERT_EQ(menu->items.size(), 3u);
  EXPECT_EQ(menu->items[0].text, "Wux");
  EXPECT_EQ(menu->items[1].text, "Edit");
  EXPECT_EQ(menu->items[2].text, "Help");
  const auto& first = menu->items[0].submenu->items;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].predefined, "about");
  EXPECT_EQ(first[0].text, "About Wux");
  EXPECT_FALSE(first[0].about_copyright.empty());
  EXPECT_EQ(first[2].id, "app-quit");
  EXPECT_EQ(first[2].text, "Quit Wux");
  EXPECT_EQ(first[2].accelerator, "Cmd+Q");
  std::vector<std::string> edit;
  // These entries are known by their predefined kind, so that is compared in place of an id and a
  // text.
  for (auto& it : menu->items[1].submenu->items) edit.push_back(it.kind == platform::MenuItem::Kind::Separator ? "-" : it.predefined);
  EXPECT_EQ(edit, (std::vector<std::string>{"undo", "redo", "-", "cut", "copy", "paste", "select_all"}));
  const auto help_before = texts(*menu->items[2].submenu);
  EXPECT_EQ(help_before, (std::vector<std::string>{"help-website=Davrel", "help-terms=Terms of Service",
                                                    "help-privacy=Privacy Policy"}));

  EXPECT_TRUE(h.call("set_app_language", {{"language", "de"}}));
  // The tray and the application menu are looked up again, so the check holds whether a language
  // change edits the menus or replaces them.
  EXPECT_EQ(texts(*h.app().tray_by_id("wux-main-tray")->menu()),
            (std::vector<std::string>{"show-main-window=Wux öffnen", "-", "quit=Beenden"}));
  EXPECT_EQ(h.app().app_menu()->items[0].submenu->items[2].text, "Wux beenden");
  // The switch to German reaches the tray labels and the quit item, while the help entries and the
  // "About Wux" text stay as they were.
  EXPECT_EQ(texts(*h.app().app_menu()->items[2].submenu), help_before);
  EXPECT_EQ(h.app().app_menu()->items[0].submenu->items[0].text, "About Wux");
}

TEST(Menus, AppQuitAsksThePageAndOtherIdsDoNothing) {
  Harness h(desktop_options());
  run_setup(h);
  // The shown window's focus, which the start set going, is not the menus' doing.
  h.app().pump();
  h.app().clear_delivered();
  h.app().menu_event("no-such-item");
  h.app().click_tray_item("wux-main-tray", "app-quit");  // the tray knows only its own ids
  h.app().pump();
  EXPECT_TRUE(h.events().empty());
  // The menu's quit item does not exit by itself. It becomes a close intent, and with no stored
  // record that means asking the page.
  h.app().menu_event("app-quit");
  h.app().pump();
  EXPECT_FALSE(h.app().quit());
  EXPECT_EQ(events_named(h, "app:close-requested").size(), 1u);
}

TEST(Menus, HelpItemsOpenTheServicePages) {
  LogCapture logs;
  Harness h(desktop_options());
  run_setup(h);
  // The opener program is a setting of the whole process and is put back in the test's last line.
  // A fatal assertion in between would return early and skip that.
  const std::string saved = platform::opener::default_program();
  // A stand-in opener that writes down what it was asked to open.
  const std::string script = h.home() + "/opener.sh", out = h.home() + "/opened";
  // Appending with ">>" matters, since the script is started once for each link and each run has
  // to add its own line.
  write_file(script, "#!/bin/sh\necho \"$1\" >> " + out + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  platform::opener::set_default_program(script);
  for (const char* id : {"help-website", "help-terms", "help-privacy"}) h.app().menu_event(id);
  const std::string want = std::string(run::kWebsiteUrl) + "\n" + run::kTermsUrl + "\n" + run::kPrivacyUrl + "\n";
  // The openers run as separate processes, so wait until the file is as long as the three expected
  // lines, for at most 500 times 10 ms, or 5 seconds. The length does not depend on the order of
  // the lines.
  for (int i = 0; i < 500 && read_file(out).size() < want.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string got = read_file(out);
  std::vector<std::string> lines;
  // Takes the text between line breaks: for "a\nb\n" the first pass cuts at 1 and the second
  // starts at 2 and cuts at 3. A last line without its line break is left out.
  for (std::size_t a = 0, b; (b = got.find('\n', a)) != std::string::npos; a = b + 1) lines.push_back(got.substr(a, b - a));
  // The three scripts may finish in any order, so the lines are sorted, and the expected list is
  // written in sorted order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{run::kWebsiteUrl, run::kPrivacyUrl, run::kTermsUrl}));
  platform::opener::set_default_program(h.home() + "/no-such-opener");
  h.app().menu_event("help-terms");
  // A program that cannot be started is reported before menu_event returns, so no waiting is
  // needed here, unlike in the two cases below.
  EXPECT_TRUE(logs.has(std::string("WARN wux_agent_desktop_lib::system_tray [menu] failed to open url ") + run::kTermsUrl + ": "));
  // An opener that starts but fails (no browser): told from the opener's own thread, while
  // the menu's thread went on at once.
  const std::string failing = h.home() + "/no-browser.sh";
  write_file(failing, "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  platform::opener::set_default_program(failing);
  h.app().menu_event("help-privacy");
  const std::string told = std::string("WARN wux_agent_desktop_lib::system_tray [menu] failed to open url ") +
                           run::kPrivacyUrl + ": " + failing + " exited with status 3";
  for (int i = 0; i < 1000 && !logs.has(told); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logs.has(told));
  // Ended by a signal.
  write_file(failing, "#!/bin/sh\nkill -9 $$\n");
  // In the script "$$" is the shell's own process id, so it kills itself and ends without an exit
  // status. That is why the message names a signal.
  h.app().menu_event("help-website");
  const std::string killed = std::string("WARN wux_agent_desktop_lib::system_tray [menu] failed to open url ") +
                             run::kWebsiteUrl + ": " + failing + " was ended by signal 9";
  for (int i = 0; i < 1000 && !logs.has(killed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logs.has(killed));
  // One failure each for the missing program, status 3 and signal 9; the three links opened at the
  // start logged none.
  EXPECT_EQ(logs.count("[menu] failed to open url"), 3u);
  platform::opener::set_default_program(saved);
}

}  // namespace
}  // namespace wux::test
