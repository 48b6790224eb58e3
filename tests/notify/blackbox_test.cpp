// The notification kit's cards, the update-available notification and push, through the
// real executable's page socket and the control socket that plays the desktop, the
// push service and the clock.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/proc_usage.h"
#include "support/process.h"

namespace wux::test {
namespace {

using Control = SimControl;

// Plays the page, keeping each event line as it was written.
class NotifyPage {
 public:
  explicit NotifyPage(HeadlessWux& w) : w_(w) {}
  json call(const std::string& cmd, const json& args = json::object()) {
    const int id = next_++;
    w_.page().send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      auto l = w_.page().line(30);
      if (!l) return nullptr;
      auto j = json::parse(*l);
      if (j.contains("event")) {
        lines_.push_back(*l);
        continue;
      }
      if (j["id"] == id) return j;
    }
  }
  // The payloads of the events named `name`, as the line carried them (member order kept).
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& l : lines_) {
      auto j = ordered_json::parse(l);
      if (j["event"] == name && j["window"] == "main") out.push_back(j["payload"].dump());
    }
    return out;
  }
  // Reads until `n` events named `name` arrived (bounded).
  bool wait_events(const std::string& name, std::size_t n, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (payloads(name).size() < n && std::chrono::steady_clock::now() < deadline)
      if (auto l = w_.page().line(1); l && json::parse(*l).contains("event")) lines_.push_back(*l);
    return payloads(name).size() >= n;
  }
  void clear() { lines_.clear(); }

 private:
  HeadlessWux& w_;
  std::vector<std::string> lines_;
  int next_ = 1;
};

// Polls the log file until `part` shows `n` times (bounded).
bool log_has(const HeadlessWux& w, const std::string& part, std::size_t n = 1) {
  for (int i = 0; i < 1000; ++i) {
    if (test::occurrences(read_file(w.log_file()), part) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string file_item(const std::string& id, const std::string& name, const std::string& path) {
  return ordered_json{{"id", id}, {"fileName", name}, {"filePath", path}, {"docType", "pdf"}, {"extension", "pdf"}}
      .dump();
}

class DrivenWux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wux_.start());
    ASSERT_TRUE(control_.connect_to(sock_));
    ASSERT_TRUE(control_.wait_for_setup());
  }
  TempDir dir_;
  std::string sock_ = dir_ / "control.sock";
  HeadlessWux wux_{{}, {"--sim-control", sock_, "--virtual-clock"}};
  Control control_;
  NotifyPage page_{wux_};
};

TEST_F(DrivenWux, CardsShowOnlyForPayloadsWithoutNulAndTheKitRunsWithTheShellsSettings) {
  const std::string good = "{\"subtitle\":\"Card A\",\"files\":[" + file_item("a", "a.pdf", "/d/a.pdf") + "]}";
  struct Case {
    const char* cmd;
    std::size_t nul_at;
  };
  for (const Case& c : {Case{"xnk_show_notification", 5}, Case{"xnk_show_persistent_notification", 0},
                        Case{"xnk_show_persistent_notification", 10}}) {
    std::string payload = good;
    payload[c.nul_at] = '\0';
    EXPECT_EQ(page_.call(c.cmd, {{"payload", payload}})["err"],
              "nul byte found in provided data at position: " + std::to_string(c.nul_at))
        << c.cmd;
  }
  EXPECT_EQ(control_.ok("kit.cards"), json::array());

  // Four cards: the stack holds three, 360 wide, the oldest goes.
  for (const char* t : {"one", "two", "three", "four"})
    EXPECT_EQ(page_.call("xnk_show_notification",
                         {{"payload", std::string("{\"subtitle\":\"") + t + "\",\"files\":[" +
                                          file_item(t, std::string(t) + ".pdf", "/d/x.pdf") + "]}"}})["ok"],
              nullptr);
  control_.ok("clock.advance", {{"ms", 1000}});
  auto cards = control_.ok("kit.cards");
  ASSERT_EQ(cards.size(), 3u) << cards.dump();
  EXPECT_EQ(cards[0]["title"], "two");
  EXPECT_EQ(cards[2]["title"], "four");
  EXPECT_EQ(cards[2]["frame"]["width"], 360.0);
  EXPECT_EQ(cards[2]["files"], (json::array({{{"row", 0}, {"name", "four.pdf"}, {"checked", true}}})));
  // They close by themselves after 10 seconds, not the kit's 5.
  control_.ok("clock.advance", {{"ms", 5000}});
  EXPECT_EQ(control_.ok("kit.cards").size(), 3u);
  control_.ok("clock.advance", {{"ms", 5000}});
  EXPECT_EQ(control_.ok("kit.cards"), json::array());
  // A persistent card stays until it is dismissed.
  EXPECT_EQ(page_.call("xnk_show_persistent_notification", {{"payload", good}})["ok"], nullptr);
  control_.ok("clock.advance", {{"ms", 60000}});
  EXPECT_EQ(control_.ok("kit.cards").size(), 1u);
  EXPECT_EQ(page_.call("xnk_dismiss_all_notifications")["ok"], nullptr);
  control_.ok("clock.advance", {{"ms", 1000}});
  EXPECT_EQ(control_.ok("kit.cards"), json::array());
  EXPECT_TRUE(page_.payloads("xnk:notification-action").empty());
}

TEST_F(DrivenWux, PayloadsTheReaderRefusesAreTheKitsDecodingFailuresAndTheProcessGoesOn) {
  const std::string item = file_item("a", "a.pdf", "/d/a.pdf");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> refused = {
      "{\"width\":1e400,\"files\":[" + item + "]}",
      "{\"files\":[" + item + "],\"unknown\":-1e400}",
      "{\"files\":[" + item + "],\"unknown\":" + deep + "}",
      deep,
      "{\"files\":[" + item + "]}\n[XNotificationKit] forged line",
  };
  for (const auto& p : refused) EXPECT_EQ(page_.call("xnk_show_notification", {{"payload", p}})["ok"], nullptr);
  control_.ok("clock.advance", {{"ms", 1000}});
  EXPECT_EQ(control_.ok("kit.cards"), json::array());
  // Numbers the reader rounds are numbers: the card shows.
  EXPECT_EQ(page_.call("xnk_show_notification",
                       {{"payload", "{\"files\":[" + item + "],\"unknown\":[1e-400,18446744073709551616]}"}})["ok"],
            nullptr);
  control_.ok("clock.advance", {{"ms", 1000}});
  EXPECT_EQ(control_.ok("kit.cards").size(), 1u);
  wux_.wait_errors([&](const std::string& e) { return test::occurrences(e, "\\n[XNotificationKit] forged line") > 0; });
  const std::string err = wux_.errors();
  EXPECT_EQ(test::occurrences(err, "[XNotificationKit] Failed to decode payload: "), refused.size()) << err.substr(0, 2000);
  EXPECT_EQ(test::occurrences(err, "\n[XNotificationKit] forged line"), 0u);
  EXPECT_EQ(test::occurrences(err, "\\n[XNotificationKit] forged line"), 1u);
}

TEST_F(DrivenWux, RevealAndDismissReachThePageUnchanged) {
  const std::string path = "/home/u/My \"Files\"/résumé.pdf";
  EXPECT_EQ(page_.call("xnk_show_persistent_notification",
                       {{"payload", "{\"files\":[" + file_item("r", "résumé.pdf", path) + "]}"}})["ok"],
            nullptr);
  control_.ok("clock.advance", {{"ms", 500}});
  ASSERT_EQ(control_.ok("kit.cards").size(), 1u);
  control_.ok("kit.click", {{"card", 0}, {"control", "file"}, {"row", 0}});
  // Ticking a file only keeps the card alive inside the kit.
  control_.ok("kit.click", {{"card", 0}, {"control", "checkbox"}, {"row", 0}});
  control_.ok("kit.click", {{"card", 0}, {"control", "close"}});
  ASSERT_TRUE(page_.wait_events("xnk:notification-action", 2));
  EXPECT_EQ(page_.payloads("xnk:notification-action"),
            (std::vector<std::string>{R"({"action":"reveal","path":"/home/u/My \"Files\"/résumé.pdf"})",
                                      R"({"action":"dismiss"})"}));
  EXPECT_EQ(control_.ok("kit.calls").back()["what"], "reveal " + path);
  EXPECT_EQ(test::occurrences(read_file(wux_.log_file()), "add-to-chat action received"), 0u);
}

TEST_F(DrivenWux, AddToChatActivatesTheMainWindowAndRestoresItAtItsDelays) {
  EXPECT_EQ(page_.call("xnk_show_persistent_notification",
                       {{"payload", "{\"files\":[" + file_item("a", "a.pdf", "/d/a.pdf") + "," +
                                        file_item("b", "b.pdf", "/d/b.pdf") + "]}"}})["ok"],
            nullptr);
  control_.ok("clock.advance", {{"ms", 500}});
  control_.ok("window.minimize");
  control_.ok("window.focus", {{"focused", false}});
  control_.ok("kit.click", {{"card", 0}, {"control", "checkbox"}, {"row", 1}});
  control_.ok("kit.click", {{"card", 0}, {"control", "Add to Chat"}});
  ASSERT_TRUE(page_.wait_events("xnk:notification-action", 1));
  EXPECT_EQ(page_.payloads("xnk:notification-action"),
            (std::vector<std::string>{R"({"action":"add-to-chat","files":[{"id":"a","fileName":"a.pdf","filePath":"/d/a.pdf"}]})"}));
  auto state = control_.ok("window.state");
  EXPECT_EQ(state["minimized"], false);
  EXPECT_EQ(state["focused"], true);
  EXPECT_EQ(state["visible"], true);
  ASSERT_TRUE(log_has(wux_, "[XNotificationKit] add-to-chat action received"));
  ASSERT_TRUE(log_has(wux_, "[XNotificationKit] activate main window via Cocoa"));

  // Each restore step at its time after the click, and none before it; each brings the
  // window back again.
  std::int64_t now = 0;
  for (std::int64_t at : {80, 220, 520, 900}) {
    const std::string line = "[XNotificationKit] restore main webview interaction state after " + std::to_string(at) + "ms";
    control_.ok("window.minimize");
    control_.ok("clock.advance", {{"ms", at - 1 - now}});
    EXPECT_EQ(test::occurrences(read_file(wux_.log_file()), line), 0u) << at;
    EXPECT_EQ(control_.ok("window.state")["minimized"], true) << at;
    control_.ok("clock.advance", {{"ms", 1}});
    now = at;
    EXPECT_TRUE(log_has(wux_, line)) << at;
    EXPECT_EQ(control_.ok("window.state")["minimized"], false) << at;
  }
  control_.ok("clock.advance", {{"ms", 5000}});
  const auto log = read_file(wux_.log_file());
  EXPECT_EQ(test::occurrences(log, "restore main webview interaction state after"), 4u);
  EXPECT_EQ(test::occurrences(log, "failed to restore main webview interaction state"), 0u);
  // The card went with its action.
  EXPECT_EQ(control_.ok("kit.cards"), json::array());
}

// A long card makes only the rows in view; a row far down is listed, ticked and acted on as
// any other. Rows 9000 and 9001 share one id.
TEST_F(DrivenWux, RowsFarDownALongCardAreListedTickedAndActedOn) {
  constexpr int kRows = 10'000;
  const auto id_of = [](int i) { return "f" + std::to_string(i == 9001 ? 9000 : i); };
  const auto name_of = [](int i) { return "n" + std::to_string(i) + ".pdf"; };
  std::string files;
  json listed = json::array();
  for (int i = 0; i < kRows; ++i) {
    files += (i ? "," : "") + file_item(id_of(i), name_of(i), "/d/" + name_of(i));
    listed.push_back({{"row", i}, {"name", name_of(i)}, {"checked", true}});
  }
  ASSERT_EQ(page_.call("xnk_show_persistent_notification", {{"payload", "{\"files\":[" + files + "]}"}})["ok"], nullptr);
  control_.ok("clock.advance", {{"ms", 500}});
  auto cards = control_.ok("kit.cards");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["title"], "10000 new documents detected");
  EXPECT_EQ(cards[0]["files"], listed);

  for (int row : {9000, 0, kRows - 1}) control_.ok("kit.click", {{"card", 0}, {"control", "checkbox"}, {"row", row}});
  for (int row : {9000, 0, kRows - 1}) listed[row]["checked"] = false;
  control_.ok("kit.click", {{"card", 0}, {"control", "checkbox"}, {"row", kRows - 1}});
  listed[kRows - 1]["checked"] = true;
  cards = control_.ok("kit.cards");
  // Row 9001 keeps its check mark although its id is no longer selected.
  EXPECT_EQ(cards[0]["files"], listed);
  EXPECT_EQ(cards[0]["add_to_chat"], true);
  for (int row : {kRows, -1})
    EXPECT_EQ(control_.err("kit.click", {{"card", 0}, {"control", "checkbox"}, {"row", row}}).rfind("the card has no such control", 0), 0u)
        << row;

  control_.ok("kit.click", {{"card", 0}, {"control", "file"}, {"row", 9000}});
  EXPECT_EQ(control_.ok("kit.calls").back()["what"], "reveal /d/n9000.pdf");
  control_.ok("kit.click", {{"card", 0}, {"control", "Add to Chat"}});
  ASSERT_TRUE(page_.wait_events("xnk:notification-action", 2));
  std::string added;
  for (int i = 1; i < kRows; ++i) {
    if (i == 9000 || i == 9001) continue;
    added += std::string(added.empty() ? "" : ",") + R"({"id":")" + id_of(i) + R"(","fileName":")" + name_of(i) +
             R"(","filePath":"/d/)" + name_of(i) + "\"}";
  }
  EXPECT_EQ(page_.payloads("xnk:notification-action"),
            (std::vector<std::string>{R"({"action":"reveal","path":"/d/n9000.pdf"})",
                                      R"({"action":"add-to-chat","files":[)" + added + "]}"}));
  control_.ok("clock.advance", {{"ms", 1000}});
  EXPECT_EQ(control_.ok("kit.cards"), json::array());
}

TEST_F(DrivenWux, UpdateNotificationSpeaksTheUiLanguageAndActivationsReachThePage) {
  EXPECT_EQ(page_.call("set_app_language", {{"language", "de"}})["ok"], nullptr);
  // The page's text is the notification's only changing part: replaced once, as plain text.
  for (const char* v : {"2.1.0", "{version} <b>x</b> & <a href=\"u\">"})
    EXPECT_EQ(page_.call("show_update_notification", {{"version", v}})["ok"], nullptr) << v;
  auto shown = control_.ok("notify.list");
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  EXPECT_EQ(shown[0]["title"], "Wux-Update verfügbar");
  EXPECT_EQ(shown[0]["body"], "Version 2.1.0 ist bereit. Klicken Sie, um jetzt zu aktualisieren.");
  EXPECT_EQ(shown[0]["actions"], (json::array({{{"id", "update"}, {"label", "Aktualisieren"}}})));
  EXPECT_EQ(shown[0]["click_label"], "Wux öffnen");
  EXPECT_EQ(shown[1]["body"],
            "Version {version} &lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=&quot;u&quot;&gt; ist bereit. Klicken Sie, um jetzt "
            "zu aktualisieren.");
  ASSERT_TRUE(log_has(wux_, "[update-notification] native action listener thread started", 2));
  ASSERT_TRUE(log_has(wux_, "[update-notification] waiting for native notification action", 2));
  // The listener's name as Linux keeps it: the first 15 bytes of "wux-update-notification".
  std::size_t named = 0;
  const std::string task_dir = "/proc/" + std::to_string(wux_.pid()) + "/task";
  if (DIR* d = opendir(task_dir.c_str())) {
    while (auto* e = readdir(d)) {
      std::ifstream comm(task_dir + "/" + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "wux-update-noti") ++named;
    }
    closedir(d);
  }
  EXPECT_EQ(named, 2u);

  // A close only logs its reason; a click and the action button both activate and tell the page.
  control_.ok("window.minimize");
  control_.ok("notify.close", {{"notification", shown[1]["id"]}, {"reason", "dismissed"}});
  ASSERT_TRUE(log_has(wux_, "[update-notification] notification closed without activation: reason=dismissed"));
  ASSERT_TRUE(log_has(wux_, "[update-notification] stopped waiting for native notification action"));
  EXPECT_EQ(control_.ok("window.state")["minimized"], true);
  control_.ok("notify.click", {{"notification", shown[0]["id"]}});
  ASSERT_TRUE(page_.wait_events("app:update-notification-clicked", 1));
  EXPECT_EQ(page_.payloads("app:update-notification-clicked"), (std::vector<std::string>{"null"}));
  EXPECT_EQ(control_.ok("window.state")["minimized"], false);
  ASSERT_TRUE(log_has(wux_, "[update-notification] clicked event emitted to main window"));
  EXPECT_EQ(page_.call("show_update_notification", {{"version", "3"}})["ok"], nullptr);
  control_.ok("notify.action", {{"notification", control_.ok("notify.list")[2]["id"]}, {"action", "update"}});
  ASSERT_TRUE(page_.wait_events("app:update-notification-clicked", 2));
  // The dismissed one sent nothing: two activations, two events.
  EXPECT_EQ(page_.payloads("app:update-notification-clicked").size(), 2u);
  const auto log = read_file(wux_.log_file());
  EXPECT_EQ(test::occurrences(log, "[update-notification] activating main window"), 2u);
  EXPECT_NE(log.find("[update-notification] show requested: version=2.1.0, identifier=com.davrel.wuxagent, dev="),
            std::string::npos);
  // The identity goes to the sender once per process.
  EXPECT_EQ(test::occurrences(log, "[update-notification] macOS notification application set: com.davrel.wuxagent"), 1u);
  EXPECT_EQ(test::occurrences(log, "[update-notification] failed to set macOS notification application: "), 2u);

  // A sender that cannot show answers with its text, and no listener starts.
  control_.ok("fail.next", {{"what", "notification"}, {"text", "no notification server"}});
  EXPECT_EQ(page_.call("show_update_notification", {{"version", "4"}})["err"], "no notification server");
  EXPECT_EQ(test::occurrences(read_file(wux_.log_file()), "native action listener thread started"), 3u);
}

// A click on the notification opens Wux, said in each language as the tray's item says it.
TEST_F(DrivenWux, TheClickOnAnUpdateNotificationIsLabelledInItsLanguage) {
  std::set<std::string> labels;
  for (const char* lang : {"en", "zh-CN", "zh-TW", "yue", "ja", "ko", "fr", "de", "es"}) {
    ASSERT_EQ(page_.call("set_app_language", {{"language", lang}})["ok"], nullptr) << lang;
    ASSERT_EQ(page_.call("show_update_notification", {{"version", "2.1.0"}})["ok"], nullptr) << lang;
    const json shown = control_.ok("notify.list").back();
    const json tray = control_.ok("tray.list")[0]["items"][0];
    ASSERT_EQ(tray["id"], "show-main-window") << lang;
    EXPECT_EQ(shown["click_label"], tray["text"]) << lang;
    labels.insert(shown["click_label"].is_string() ? shown["click_label"].get<std::string>() : "");
  }
  // Each language its own.
  EXPECT_EQ(labels.size(), 9u);
}

TEST_F(DrivenWux, UpdateNotificationsStandSideBySideEachAnswerableOnce) {
  const auto listeners = [&] { return threads_named(wux_.pid(), "wux-update-noti"); };
  // A listener ends just after its last line: read again within a bound until it has.
  const auto settled = [&](std::size_t want) {
    for (int i = 0; i < 500 && listeners() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return listeners();
  };
  // Two in a row: two notifications, both open, each with its listener.
  for (const char* v : {"1.0.0", "1.0.1"})
    ASSERT_EQ(page_.call("show_update_notification", {{"version", v}})["ok"], nullptr) << v;
  ASSERT_TRUE(log_has(wux_, "[update-notification] waiting for native notification action", 2));
  json shown = control_.ok("notify.list");
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  for (const auto& s : shown) EXPECT_EQ(s["open"], true) << s.dump();
  EXPECT_EQ(listeners(), 2u);
  // Activating both sends the event twice.
  control_.ok("notify.action", {{"notification", shown[1]["id"]}, {"action", "update"}});
  ASSERT_TRUE(page_.wait_events("app:update-notification-clicked", 1));
  control_.ok("notify.click", {{"notification", shown[0]["id"]}});
  ASSERT_TRUE(page_.wait_events("app:update-notification-clicked", 2));
  ASSERT_TRUE(log_has(wux_, "[update-notification] stopped waiting for native notification action", 2));

  // Nothing limits how many wait at once: a page that checks on a timer shows the same
  // versions again and again, and every one of them stays up with its listener.
  constexpr int kMore = 60;
  for (int i = 0; i < kMore; ++i)
    ASSERT_EQ(page_.call("show_update_notification", {{"version", "1.0." + std::to_string(i % 3)}})["ok"], nullptr)
        << i;
  ASSERT_TRUE(log_has(wux_, "[update-notification] waiting for native notification action", kMore + 2));
  shown = control_.ok("notify.list");
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kMore + 2));
  std::size_t open = 0;
  for (const auto& s : shown) open += s["open"] == true;
  EXPECT_EQ(open, static_cast<std::size_t>(kMore));
  EXPECT_EQ(settled(kMore), static_cast<std::size_t>(kMore));
  // The oldest, the middle and the newest each take their own answer: a close sends
  // nothing, every activation its event.
  struct Case {
    std::size_t index;
    const char* verb;
    json args;
    bool activates;
  };
  const std::vector<Case> cases = {
      {2, "notify.reply", {{"text", "later"}}, true},
      {2 + kMore / 2, "notify.close", {{"reason", "expired"}}, false},
      {2 + kMore / 2 + 1, "notify.close", {{"reason", "dismissed"}}, false},
      {kMore + 1, "notify.click", json::object(), true},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["notification"] = shown[c.index]["id"];
    control_.ok(c.verb, args);
  }
  ASSERT_TRUE(page_.wait_events("app:update-notification-clicked", 4));
  ASSERT_TRUE(log_has(wux_, "[update-notification] stopped waiting for native notification action", 2 + 4));
  shown = control_.ok("notify.list");
  for (const auto& c : cases) EXPECT_EQ(shown[c.index]["open"], false) << c.verb;
  open = 0;
  for (const auto& s : shown) open += s["open"] == true;
  EXPECT_EQ(open, static_cast<std::size_t>(kMore - 4));
  EXPECT_EQ(settled(kMore - 4), static_cast<std::size_t>(kMore - 4));
  const auto log = read_file(wux_.log_file());
  EXPECT_EQ(test::occurrences(log, "[update-notification] activating main window"), 4u);
  EXPECT_EQ(page_.payloads("app:update-notification-clicked").size(), 4u);
  EXPECT_EQ(test::occurrences(log, "notification closed without activation: reason=expired"), 1u);
  EXPECT_EQ(test::occurrences(log, "notification closed without activation: reason=dismissed"), 1u);
  // An answered one takes no second answer.
  EXPECT_NE(control_.err("notify.click", {{"notification", shown[0]["id"]}}), "");
}

TEST_F(DrivenWux, TheNotificationsDesktopEntryShowsTheApplicationsIconFromTheIconTheme) {
  // The identity the notifications carry names this entry; a server that lists them by
  // application takes the icon it names from the icon theme.
  ASSERT_EQ(page_.call("show_update_notification", {{"version", "2.0.0"}})["ok"], nullptr);
  EXPECT_EQ(control_.ok("notify.application"), "com.davrel.wuxagent");
  const std::string data = wux_.home() + "/.local/share";
  const std::string entry = data + "/applications/com.davrel.wuxagent.desktop";
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nIcon=com.davrel.wuxagent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=Wux\n"), std::string::npos) << text;
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "' >&2").c_str()), 0) << text;
  // A PNG of the size whose theme folder holds it.
  const std::string png = read_file(data + "/icons/hicolor/128x128/apps/com.davrel.wuxagent.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 128u);
  EXPECT_EQ(be32(20), 128u);
}

TEST_F(DrivenWux, PushTokensAndClicksReachThePage) {
  EXPECT_EQ(control_.ok("push.state"), (json{{"bundle", "/Applications/Wux.app"},
                                             {"registration_handlers", true},
                                             {"center_handlers", true},
                                             {"authorization", 6},
                                             {"registered", true}}));
  ASSERT_TRUE(log_has(wux_, "[APNs] notification authorization granted: true"));
  EXPECT_EQ(page_.call("get_apns_token")["ok"], nullptr);
  EXPECT_EQ(page_.call("take_pending_apns_click")["ok"], nullptr);
  EXPECT_EQ(control_.ok("push.arrive"), 26);

  std::string upper;
  for (int i = 0; i < 32; ++i) upper += i % 2 ? "AB" : "0F";
  const std::string token = control_.ok("push.token", {{"hex", upper}});
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(page_.wait_events("apns-token", 1));
  EXPECT_EQ(page_.payloads("apns-token"), (std::vector<std::string>{"\"" + token + "\""}));
  EXPECT_EQ(page_.call("get_apns_token")["ok"], token);
  // A later token replaces it; an empty one and a failed registration change nothing.
  const std::string second = control_.ok("push.token");
  ASSERT_TRUE(page_.wait_events("apns-token", 2));
  control_.ok("push.token", {{"hex", ""}});
  control_.ok("push.fail", {{"error", "no network"}});
  control_.ok("push.fail");
  EXPECT_EQ(page_.call("get_apns_token")["ok"], second);
  ASSERT_TRUE(log_has(wux_, "[APNs] register for remote notifications failed: unknown error"));
  auto log = read_file(wux_.log_file());
  EXPECT_EQ(test::occurrences(log, "[APNs] device token registered: 64"), 2u);
  EXPECT_EQ(test::occurrences(log, "[APNs] received empty device token"), 1u);
  EXPECT_EQ(test::occurrences(log, "[APNs] register for remote notifications failed: no network"), 1u);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(second), std::string::npos);
  EXPECT_EQ(page_.payloads("apns-token").size(), 2u);

  // Clicks: each payload as it came, {} without one or when it cannot be written as JSON.
  const json clicks[] = {
      {{"payload", {{"aps", {{"alert", "hi"}}}, {"chat", 7}}}},
      json::object(),
      {{"invalid", true}},
      {{"raw", "not json"}},
      // Bytes the reader refuses: a number no double holds, nesting past its bound.
      {{"raw", R"({"n":1e400})"}},
      {{"raw", std::string(100000, '[') + std::string(100000, ']')}},
  };
  control_.ok("window.minimize");
  for (const auto& c : clicks) control_.ok("push.click", c);
  ASSERT_TRUE(page_.wait_events("apns-notification-clicked", 6));
  EXPECT_EQ(page_.payloads("apns-notification-clicked"),
            (std::vector<std::string>{R"({"aps":{"alert":"hi"},"chat":7})", "{}", "{}", "{}", "{}", "{}"}));
  EXPECT_EQ(control_.ok("window.state")["minimized"], false);
  // Taken oldest first, each once.
  EXPECT_EQ(page_.call("take_pending_apns_click")["ok"].dump(), R"({"aps":{"alert":"hi"},"chat":7})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page_.call("take_pending_apns_click")["ok"], json::object()) << i;
  EXPECT_EQ(page_.call("take_pending_apns_click")["ok"], nullptr);
  log = read_file(wux_.log_file());
  EXPECT_EQ(test::occurrences(log, "[APNs] notification userInfo is not valid JSON"), 1u);
  EXPECT_EQ(test::occurrences(log, "[APNs] notification clicked: {}"), 5u);
}

// Without a driven desktop there is no push service, as on the Linux desktop.
TEST(PushBlackBox, WithoutAPushServiceBothCommandsAnswerNull) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("get_apns_token")["ok"], nullptr);
  EXPECT_EQ(w.call("take_pending_apns_click")["ok"], nullptr);
  ASSERT_TRUE(log_has(w, "[APNs] not running from an .app bundle"));
  const auto log = read_file(w.log_file());
  EXPECT_EQ(test::occurrences(log, "[APNs] "), 1u) << log;
}

}  // namespace
}  // namespace wux::test
