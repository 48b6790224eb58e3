// The executable's context through its page socket: assets, a restart, a deep link by a
// second launch, the scheme's default application, what the user's folders hold at a start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "support/harness.h"
#include "support/proc_usage.h"
#include "support/process.h"

namespace wux {
namespace {

using test::HeadlessWux;

TEST(ContextProcess, FetchServesTheEmbeddedPage) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  struct Case {
    const char* path;
    const char* mime;
    bool index;
  };
  const Case cases[] = {{"/", "text/html", true},         {"", "text/html", true},
                        {"/index.html", "text/html", true}, {"/some/page/route", "text/html", true},
                        {"/assets/app.css", "text/css", false}, {"/assets/app.css/", "text/css", false},
                        {"/assets/app.js", "text/javascript", false}, {"/app-icon.png", "image/png", false},
                        {"/%61ssets/app.css", "text/css", false}};
  std::string index;
  int id = 1000;
  for (const auto& c : cases) {
    w.page().send({{"id", ++id}, {"fetch", c.path}});
    json r = w.page().reply();
    ASSERT_EQ(r["id"], id);
    EXPECT_EQ(r["status"], 200) << c.path;
    EXPECT_EQ(r["mime"], c.mime) << c.path;
    const std::string body = *base64::decode(r["body_b64"].get<std::string>());
    if (index.empty()) index = body;
    EXPECT_EQ(body == index, c.index) << c.path;
  }
  EXPECT_NE(index.find("<html"), std::string::npos);
}

TEST(ContextProcess, PluginCommandsAndTheirRefusals) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("plugin:app|name")["ok"], "Wux");
  EXPECT_EQ(w.call("plugin:window|show", json::object(), "pet")["err"], "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(w.call("plugin:os|platform", json::object(), "pet")["ok"], "linux");
}

// A window that asks to be centred is placed as a window manager places it: in the
// simulated monitor's work area (2560 x 1550 at y 50, scale 2), the main window's 382 x 552
// logical points stand at (898, 273) before the setup hook runs.
TEST(ContextProcess, CentredWindowsStartInTheWorkArea) {
  test::Harness h;
  auto main = h.app().window("main");
  ASSERT_TRUE(main);
  auto pos = main->outer_position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->x, 898);
  EXPECT_EQ(pos->y, 273);
}

TEST(ContextProcess, RestartStartsTheProcessAgain) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("plugin:process|restart"), json({{"id", 1}, {"ok", nullptr}}));
  // Until it has gone, the process that restarts may still answer a call: the restarted one is
  // known by its own start in the log.
  const auto starts_in = [](const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("app started, version 0.3.4", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 600 && starts_in(test::read_file(w.log_file())) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The restarted process serves the page socket again.
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    test::Page p;
    if (!p.connect_to(w.home() + "/page.sock", 5)) continue;
    p.send({{"id", 7}, {"cmd", "plugin:app|version"}, {"args", json::object()}});
    json r = p.reply(5);
    answered = r.is_object() && r["ok"] == "0.3.4";
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answered);
  const std::string log = test::read_file(w.log_file());
  EXPECT_EQ(starts_in(log), 2u) << log;
}

// The deep-link lists the page hears within `seconds` after it has heard `want` of them.
std::vector<json> deep_links(test::Page& page, std::size_t want, int seconds = 30) {
  std::vector<json> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = page.line(static_cast<int>(left.count()));
    if (!line) break;
    json j = json::parse(*line);
    if (j.value("event", "") == "deep-link://new-url") out.push_back(j["payload"]);
  }
  return out;
}

// The log once it holds `text` (or after 30 s).
std::string wait_log(const HeadlessWux& w, const std::string& text) {
  std::string log;
  for (int i = 0; i < 600 && (log = test::read_file(w.log_file())).find(text) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return log;
}

json listen_for_links(HeadlessWux& w) { return w.call("plugin:event|listen", {{"event", "deep-link://new-url"}}); }

TEST(ContextProcess, DeepLinkFromASecondLaunchReachesThePages) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(listen_for_links(w)["ok"].is_number());
  test::Proc second = test::spawn({WUX_BIN, "davrel://open/chat?id=7"}, w.env());
  EXPECT_EQ(test::wait_exit(second.pid, 30), 0);
  close(second.out);
  close(second.err);
  EXPECT_EQ(deep_links(w.page(), 1), std::vector<json>{json::array({"davrel://open/chat?id=7"})});
}

// Headless every connection plays the same windows, and listener ids count for the whole
// process: one connection's unlisten or removal of another's id leaves that listener alone,
// and one connection's listeners leave the others room of their own.
TEST(ContextProcess, APagesListenersAreItsOwn) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  const json mine = listen_for_links(w)["ok"];
  ASSERT_TRUE(mine.is_number());
  test::Page other;
  ASSERT_TRUE(other.connect_to(w.socket_path(), 10));
  const auto other_call = [&](int id, const std::string& cmd, const json& args) {
    other.send({{"id", id}, {"cmd", cmd}, {"args", args}});
    return other.reply();
  };
  EXPECT_EQ(other_call(1, "plugin:event|unlisten", {{"event", "deep-link://new-url"}, {"eventId", mine}}),
            json({{"id", 1}, {"ok", nullptr}}));
  test::Proc second = test::spawn({WUX_BIN, "davrel://open/chat?id=8"}, w.env());
  EXPECT_EQ(test::wait_exit(second.pid, 30), 0);
  close(second.out);
  close(second.err);
  EXPECT_EQ(deep_links(w.page(), 1), std::vector<json>{json::array({"davrel://open/chat?id=8"})});

  // The application-event listeners: each connection has its own bound, and a removal by
  // another connection takes none of them.
  std::vector<json> ids;
  for (int i = 0; i < 1024; ++i) {
    const json r = w.call("plugin:app|register_listener", {{"event", "app:reopen"}});
    ASSERT_TRUE(r["ok"].is_number()) << r;
    ids.push_back(r["ok"]);
  }
  EXPECT_TRUE(other_call(2, "plugin:app|register_listener", {{"event", "app:reopen"}})["ok"].is_number());
  EXPECT_EQ(other_call(3, "plugin:app|remove_listener", {{"event", "app:reopen"}, {"id", ids.front()}})["ok"], nullptr);
  EXPECT_EQ(w.call("plugin:app|register_listener", {{"event", "app:reopen"}})["err"], "too many listeners for this event");
  EXPECT_EQ(w.call("plugin:app|remove_listener", {{"event", "app:reopen"}, {"id", ids.front()}})["ok"], nullptr);
  EXPECT_TRUE(w.call("plugin:app|register_listener", {{"event", "app:reopen"}})["ok"].is_number());
}

// The links a start was given reach the page once it listens, as one list, and not again
// for a page connected later; two starts at once, each with its link, both reach it.
TEST(ContextProcess, TheLinksAStartWasGivenReachThePage) {
  {
    HeadlessWux w({}, {"davrel://study/cold-1", "davrel://study/cold-2"});
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(listen_for_links(w)["ok"].is_number());
    EXPECT_EQ(deep_links(w.page(), 1),
              std::vector<json>{json::array({"davrel://study/cold-1", "davrel://study/cold-2"})});
    // The start's links are named in its log.
    EXPECT_NE(wait_log(w, "[deep-link] the start opens")
                  .find(R"([deep-link] the start opens ["davrel://study/cold-1", "davrel://study/cold-2"])"),
              std::string::npos);
    test::Page again;
    ASSERT_TRUE(again.connect_to(w.socket_path(), 10));
    again.send({{"id", 1}, {"cmd", "plugin:event|listen"}, {"args", {{"event", "deep-link://new-url"}}}});
    ASSERT_TRUE(again.reply()["ok"].is_number());
    // Whatever the listen brought comes before the answer to the next call.
    again.send({{"id", 2}, {"cmd", "greet"}, {"args", {{"name", "x"}}}});
    for (;;) {
      auto line = again.line(30);
      ASSERT_TRUE(line);
      const json j = json::parse(*line);
      EXPECT_NE(j.value("event", ""), "deep-link://new-url") << *line;
      if (j.contains("id")) break;
    }
  }
  {
    // Whichever start wins the single-instance guard serves the page socket; the other hands
    // its link over to it.
    HeadlessWux w({}, {"davrel://study/first"});
    test::Proc other =
        test::spawn({WUX_BIN, "--headless", "--page-socket", w.socket_path(), "davrel://study/second"}, w.env());
    test::OutputDrain drain;
    drain.start(other.out, other.err);
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(listen_for_links(w)["ok"].is_number());
    const auto got = deep_links(w.page(), 2);
    // The winner's own link first, then the one handed over.
    const std::string log = wait_log(w, "[deep-link] the start opens");
    const bool first_won = log.find(R"(the start opens ["davrel://study/first"])") != std::string::npos;
    const json first = json::array({"davrel://study/first"}), second = json::array({"davrel://study/second"});
    const std::vector<json> want = first_won ? std::vector<json>{first, second} : std::vector<json>{second, first};
    EXPECT_EQ(got, want);
    // Only the processes this test started are ended.
    w.stop();
    ::kill(other.pid, SIGTERM);
    (void)test::wait_exit(other.pid, 30);
    drain.stop();
  }
}

// The scheme's entry is its default application in the user's mimeapps.list, where GIO looks:
// on a fresh home (the configuration folder the default one), beside what the file holds; a
// default already ours is not written again, and another application's is left as it is
// and said once in the log.
TEST(ContextProcess, TheSchemeIsTheDefaultApplicationUnlessTheUserChoseAnother) {
  const std::string ours = "x-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n";
  const std::string theirs = "[Default Applications]\nx-scheme-handler/davrel=other.desktop;b.desktop;\n";
  const std::string kept = "# mine\n[Added Associations]\ntext/plain=gedit.desktop;\n";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    std::string after;
    bool rewritten;
  };
  const Case cases[] = {
      {"fresh home", std::nullopt, "[Default Applications]\n" + ours, true},
      {"other lines", kept, kept + "\n[Default Applications]\n" + ours, true},
      {"ours already", "[Default Applications]\n" + ours, "[Default Applications]\n" + ours, false},
      {"another application's", theirs, theirs, false},
  };
  for (const auto& c : cases) {
    HeadlessWux w;
    // Without the variable, the configuration folder is ~/.config.
    w.env().erase("XDG_CONFIG_HOME");
    const std::string file = w.home() + "/.config/mimeapps.list";
    struct stat before {};
    if (c.before) {
      std::filesystem::create_directories(w.home() + "/.config");
      test::write_file(file, *c.before);
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
    }
    ASSERT_TRUE(w.start()) << c.what;
    ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"].is_string(), true) << c.what;
    EXPECT_EQ(test::read_file(file), c.after) << c.what;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0) << c.what;
    if (c.before) {
      EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << c.what;
    }
    const std::string said = "[deep-link] x-scheme-handler/davrel keeps its default application other.desktop;b.desktop;";
    if (c.before == theirs) {
      std::string log;
      for (int i = 0; i < 600 && log.find(said) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = test::read_file(w.log_file());
      }
      std::size_t n = 0;
      for (std::size_t at = 0; (at = log.find(said, at)) != std::string::npos; ++at) ++n;
      EXPECT_EQ(n, 1u) << log;
    }
  }
}

// A first start and its end, so that the next start is a later one.
void run_once(HeadlessWux& w, const char* what) {
  ASSERT_TRUE(w.start()) << what;
  ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"].is_string(), true) << what;
  ASSERT_EQ(w.stop(), 0) << what;
}

// What the user's folders hold where the start reads or writes is theirs: a FIFO there (no
// one at its other end) holds no part of the start. The page is served, the FIFO stays, and
// one line names it.
TEST(ContextProcess, AFifoInTheUsersFoldersHoldsNoPartOfTheStart) {
  enum class Said { Log, Output, Errors };
  struct Case {
    const char* what;
    std::string at;             // under the home
    bool again;                 // placed before a second start (a first one ran before)
    std::string line;           // what is said once ("@": the path at `at`)
    Said where;
  };
  const std::string data = ".local/share/com.davrel.wuxagent/";
  const std::string fifo = " is a FIFO, not a regular file; left as it is";
  const Case cases[] = {
      {"the default applications", ".config/mimeapps.list", false,
       "[deep-link] could not make the URL scheme's default application: @" + fifo, Said::Log},
      {"the scheme's desktop entry", ".local/share/applications/com.davrel.wuxagent.desktop", false,
       "[deep-link] could not register the URL scheme: @" + fifo, Said::Log},
      {"the log file", ".local/state/com.davrel.wuxagent/logs/wux-agent.log", false,
       "[log] @" + fifo + ", and no log file is written", Said::Output},
      {"the user's folders", ".config/user-dirs.dirs", false, "@" + fifo + ", downloads go to ", Said::Errors},
      {"an old window state", data + "window-state.json", false, "[data-store] @" + fifo, Said::Log},
      {"an old sign-in at a later start", data + "app-auth.json", true, "[data-store] @" + fifo, Said::Log},
  };
  for (const auto& c : cases) {
    HeadlessWux w;
    const std::string path = w.home() + "/" + c.at;
    if (c.again) {
      ASSERT_NO_FATAL_FAILURE(run_once(w, c.what));
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.what;
    // Each place on its own: one held start does not hide how the others fare.
    if (!w.start()) {
      ADD_FAILURE() << c.what << ": the page socket did not come up";
      continue;
    }
    EXPECT_EQ(w.call("greet", {{"name", "x"}}, "main", 20)["ok"].is_string(), true) << c.what;
    std::string line = c.line;
    line.replace(line.find('@'), 1, path);
    const auto said = [&] {
      return c.where == Said::Log ? test::read_file(w.log_file()) : c.where == Said::Output ? w.output() : w.errors();
    };
    if (c.where == Said::Errors) {
      w.wait_errors([&](const std::string& e) { return e.find(line) != std::string::npos; });
    } else {
      for (int i = 0; i < 600 && said().find(line) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(test::occurrences(said(), line), 1u) << c.what << "\n" << said();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.what;
  }
}

// Polls the log until it holds `what` (`times` times) or some seconds passed; the log as it then is.
std::string log_once_it_holds(const HeadlessWux& w, const std::string& what, std::size_t times = 1) {
  for (int i = 0; i < 600 && test::occurrences(test::read_file(w.log_file()), what) < times; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return test::read_file(w.log_file());
}

// A file larger than the start reads of it, in the user's folders or among the old data files,
// holds no part of the start either: it is not read at all (a 1 GiB one costs neither time nor
// memory) and it stays as it was. Of one in the user's folders a line says its size and the
// bound; an old data file counts as unreadable and is passed over without a word.
TEST(ContextProcess, AFileTooLargeToReadHoldsNoPartOfTheStart) {
  struct Case {
    const char* what;
    std::string at;       // under the home
    std::uint64_t size;   // made sparse past `head`
    std::string head;     // what the file starts with
    bool again;           // placed before a second start (a first one ran before)
    std::string bound;    // as the line on standard error names it; empty: an old data file
    bool imported;        // an old file the import passes over and does not try again
  };
  const std::uint64_t gib = 1ull << 30, small = (64u << 10) + 1;
  const std::string data = ".local/share/com.davrel.wuxagent/";
  // Each small file holds what an import would take, padded to one byte past its bound.
  const Case cases[] = {
      {"the user's folders, 1 GiB", ".config/user-dirs.dirs", gib, "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n", false,
       "64 KiB", false},
      {"old sessions, 1 GiB", data + "sessions.json", gib, "[{\"id\":\"a\",\"messages\":[]}]", false, "", true},
      {"old sessions, a byte past the bound", data + "sessions.json", (256ull << 20) + 1,
       "[{\"id\":\"a\",\"messages\":[]}]", false, "", true},
      {"an old window state", data + "window-state.json", small, "{\"width\":900,\"height\":700}", false, "", true},
      {"an old close notice", data + "close-notice-state.json", small, "{\"shown\":true}", false, "", true},
      {"an old sign-in", data + "app-auth.json", small, "{\"token\":\"secret1\"}", false, "", true},
      {"an old sign-in at a later start, 1 GiB", data + "app-auth.json", gib, "{\"token\":\"secret1\"}", true, "",
       false},
      {"an old language", data + "app-language.json", small, "{\"language\":\"de\",\"explicit\":true}", false, "",
       true},
      {"an old install id", data + "install-id.json", small, "{\"install_id\":\"0f3c-aa\"}", false, "", true},
  };
  // The start's import is over once it logs the language it chose, just after it.
  const std::string set_up = "[language] initialized";
  for (const auto& c : cases) {
    HeadlessWux w;
    const std::string path = w.home() + "/" + c.at;
    if (c.again) {
      ASSERT_NO_FATAL_FAILURE(run_once(w, c.what));
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      // Small files are padded with blanks so that they still parse; large ones stay sparse.
      std::string text = c.head;
      if (c.size < (1u << 20)) text.resize(c.size, ' ');
      test::write_file(path, text);
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0) << c.what;
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << c.what;
    const auto spawned = std::chrono::steady_clock::now();
    if (!w.start()) {
      ADD_FAILURE() << c.what << ": the page socket did not come up";
      continue;
    }
    EXPECT_EQ(w.call("greet", {{"name", "x"}}, "main", 20)["ok"].is_string(), true) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - spawned, std::chrono::seconds(5)) << c.what;
    // Nothing of the file was read into memory.
    EXPECT_LT(test::status_kib(w.pid(), "VmHWM"), 512u << 10) << c.what;
    const std::string unread = path + " is a regular file of ";
    std::string said;
    if (!c.bound.empty()) {
      const std::string full = unread + std::to_string(c.size) + " bytes, more than the " + c.bound +
                               " that is read; left as it is, downloads go to " + w.home() + "/Downloads\n";
      w.wait_errors([&](const std::string& e) { return e.find(full) != std::string::npos; });
      said = w.errors();
      EXPECT_EQ(test::occurrences(said, full), 1u) << c.what << "\n" << said;
      // The download folder is the one the file's first line named no more.
      EXPECT_EQ(w.call("plugin:fs|exists", {{"path", w.home() + "/Downloads/x"}})["ok"], false) << c.what;
    } else {
      said = log_once_it_holds(w, set_up, c.again ? 2 : 1);
      EXPECT_EQ(test::occurrences(said, set_up), c.again ? 2u : 1u) << c.what << "\n" << said;
      EXPECT_EQ(test::occurrences(said, unread), 0u) << c.what << "\n" << said;
    }
    if (c.imported) {
      // Passed over as a file that could not be read: nothing of it imported, the import done.
      said = log_once_it_holds(w, "[data-store] legacy migration completed");
      EXPECT_EQ(test::occurrences(said, "[data-store] legacy migration completed"), 1u) << c.what << "\n" << said;
      EXPECT_EQ(test::occurrences(said, "[data-store] migrated"), 0u) << c.what << "\n" << said;
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << c.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_size, before.st_size) << c.what;
    EXPECT_EQ(after.st_mtime, before.st_mtime) << c.what;
    if (c.imported) {
      // Not tried again, and still no word of it (the sign-in is looked at again at every start,
      // for a copy left behind once it is held).
      ASSERT_EQ(w.stop(), 0) << c.what;
      ASSERT_TRUE(w.start()) << c.what;
      EXPECT_EQ(w.call("greet", {{"name", "x"}}, "main", 20)["ok"].is_string(), true) << c.what;
      said = log_once_it_holds(w, set_up, 2);
      EXPECT_EQ(test::occurrences(said, set_up), 2u) << c.what << "\n" << said;
      EXPECT_EQ(test::occurrences(said, unread), 0u) << c.what << "\n" << said;
      EXPECT_EQ(test::occurrences(said, "[data-store] legacy migration started"), 1u) << c.what << "\n" << said;
    }
  }
}

// Old sessions within the bound whose values are small would take dozens of times their size
// once read: the import tells that from the text and passes the file over without a word.
TEST(ContextProcess, OldSessionsThatWouldTakeTooMuchOnceReadAreLeftAsTheyAre) {
  HeadlessWux w;
  const std::string path = w.home() + "/.local/share/com.davrel.wuxagent/sessions.json";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // 48 MiB of empty objects: some 1.7 GiB once read.
  std::string text = "[";
  for (std::size_t i = 0; text.size() < (48u << 20); ++i) text += i ? ",{}" : "{}";
  text += "]";
  test::write_file(path, text);
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("greet", {{"name", "x"}}, "main", 20)["ok"].is_string(), true);
  const std::string said = log_once_it_holds(w, "[data-store] legacy migration completed");
  EXPECT_EQ(test::occurrences(said, "[data-store] legacy migration completed"), 1u) << said;
  EXPECT_EQ(test::occurrences(said, path), 0u) << said;
  EXPECT_EQ(test::occurrences(said, " once read"), 0u) << said;
  EXPECT_EQ(test::occurrences(said, "[data-store] migrated"), 0u) << said;
  EXPECT_LT(test::status_kib(w.pid(), "VmHWM"), 512u << 10);
  EXPECT_EQ(test::read_file(path).size(), text.size());
}

// A file whose size tells nothing (the kernel's, size 0) is read only to one byte past the bound.
TEST(ContextProcess, AFileWhoseSizeTellsNothingIsReadOnlyToItsBound) {
  const std::string proc = "/proc/kallsyms";
  if (test::read_file(proc).size() <= (64u << 10)) GTEST_SKIP() << proc << " holds no more than 64 KiB here";
  HeadlessWux w;
  const std::string path = w.home() + "/.config/user-dirs.dirs";
  std::filesystem::create_directories(w.home() + "/.config");
  std::filesystem::create_symlink(proc, path);
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("greet", {{"name", "x"}}, "main", 20)["ok"].is_string(), true);
  const std::string line = path + " is a regular file of 65537 bytes, more than the 64 KiB that is read; left as it " +
                           "is, downloads go to " + w.home() + "/Downloads\n";
  w.wait_errors([&](const std::string& e) { return e.find(line) != std::string::npos; });
  EXPECT_EQ(test::occurrences(w.errors(), line), 1u) << w.errors();
}

// A mimeapps.list of exactly the bound is read, and the merge makes it larger: the next start
// leaves it unread and says so, without a warning that the default could not be made.
TEST(ContextProcess, AListOfDefaultsGrownPastTheBoundIsLeftUnreadLater) {
  HeadlessWux w;
  const std::string list = w.home() + "/.config/mimeapps.list";
  std::filesystem::create_directories(w.home() + "/.config");
  std::string text = "[Default Applications]\ntext/html=firefox.desktop;\n#";
  text.resize((4u << 20) - 1, '#');
  test::write_file(list, text + "\n");
  ASSERT_TRUE(w.start());
  ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"].is_string(), true);
  const std::string set = "[deep-link] default application of the URL scheme set in " + list;
  std::string said = log_once_it_holds(w, set);
  ASSERT_NE(said.find(set), std::string::npos) << said;
  const std::string merged = test::read_file(list);
  std::string expected = text + "\n";
  expected.insert(expected.find("#"), "x-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n");
  EXPECT_TRUE(merged == expected) << merged.substr(0, 200);
  ASSERT_EQ(w.stop(), 0);

  struct stat before {};
  ASSERT_EQ(::stat(list.c_str(), &before), 0);
  ASSERT_TRUE(w.start());
  ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"].is_string(), true);
  const std::string unread = "[deep-link] " + list + " is a regular file of " + std::to_string(merged.size()) +
                             " bytes, more than the 4 MiB that is read; left as it is";
  said = log_once_it_holds(w, unread);
  EXPECT_EQ(test::occurrences(said, unread), 1u) << said;
  EXPECT_EQ(test::occurrences(said, "could not make the URL scheme's default application"), 0u) << said;
  struct stat after {};
  ASSERT_EQ(::stat(list.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(test::read_file(list) == merged);
}

// What is at the launch-at-login entry is the user's: a FIFO, a socket or a folder there is
// left as it is when the page turns launch at login on, with one line for each time it asks.
TEST(ContextProcess, WhatIsNoFileAtTheLaunchAtLoginEntryIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* kind;
    mode_t type;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO", S_IFIFO},
      {"a socket", test::make_socket_file, "a socket", S_IFSOCK},
      {"a folder", [](const std::string& at) { std::filesystem::create_directory(at); }, "a folder", S_IFDIR},
  };
  for (const auto& c : cases) {
    HeadlessWux w;
    const std::string entry = w.home() + "/.config/autostart/com.davrel.wuxagent.desktop";
    std::filesystem::create_directories(w.home() + "/.config/autostart");
    c.make(entry);
    ASSERT_TRUE(w.start()) << c.what;
    const std::string line = "[autostart] " + entry + " is " + c.kind + ", not a regular file; left as it is";
    for (std::size_t asked = 1; asked <= 2; ++asked) {
      const json r = w.call("plugin:autostart|enable", json::object(), "main", 20);
      EXPECT_EQ(r.value("err", std::string()), entry + " is " + c.kind + ", not a regular file; left as it is")
          << c.what << ": " << r.dump();
      const std::string said = log_once_it_holds(w, line, asked);
      EXPECT_EQ(test::occurrences(said, line), asked) << c.what << "\n" << said;
    }
    EXPECT_EQ(w.call("plugin:autostart|is_enabled")["ok"], false) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.what;
  }
}

TEST(ContextProcess, TheDefaultApplicationsAreWrittenThroughALinkMadeBeforeItsTarget) {
  HeadlessWux w;
  const std::string list = w.home() + "/.config/mimeapps.list";
  const std::string target = w.home() + "/dotfiles/mimeapps.list";
  std::filesystem::create_directories(w.home() + "/.config");
  std::filesystem::create_directories(w.home() + "/dotfiles");
  std::filesystem::create_symlink("../dotfiles/mimeapps.list", list);
  ASSERT_TRUE(w.start());
  ASSERT_EQ(w.call("greet", {{"name", "x"}})["ok"].is_string(), true);
  const std::string said = "[deep-link] default application of the URL scheme set in " + target;
  for (int i = 0; i < 600 && test::read_file(w.log_file()).find(said) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(test::read_file(w.log_file()).find(said), std::string::npos) << test::read_file(w.log_file());
  EXPECT_EQ(test::read_file(target), "[Default Applications]\nx-scheme-handler/davrel=com.davrel.wuxagent.desktop;\n");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(list, ec).string(), "../dotfiles/mimeapps.list");
}

}  // namespace
}  // namespace wux
