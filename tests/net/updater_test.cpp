// The updater end to end: the test build of the executable, copied into a folder of its own
// with its desktop module and extraction helper, checks the manifest of a loopback HTTPS
// server, downloads and verifies the update, installs the set and is restarted by the page;
// downloads that stall end, checks keep little, and one install goes in at a time. The
// programs installed and served carry no debug information: a few MB to copy, sign and
// verify instead of over a hundred, and still real programs that are replaced and started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/base64.h"
#include "platform/services/updater.h"
#include "support/https_server.h"
#include "support/minisign.h"
#include "support/process.h"

namespace wux {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::HttpsServer;
using test::KeyPair;
using test::Recorded;
using test::test_ca;

// The signature as the manifest carries it: the Base64 of the signature file over the
// update's digest.
std::string manifest_signature(const KeyPair& key, std::string_view data) {
  return base64::encode(key.sign(data, true, "timestamp:1\tfile:update.tar"));
}

// A ustar archive of regular files.
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000755");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    const std::string size = fmt::format("{:011o}", bytes.size());
    h.replace(124, 11, size);
    h.replace(136, 11, "00000000000");
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    h.replace(148, 7, fmt::format("{:06o}", sum) + std::string(1, '\0'));
    out += h + bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

// The installed program in a folder of its own, run headless with its page socket.
class Installed {
 public:
  Installed() {
    fs::copy_file(WUX_INSTALLED_BIN, dir_ / "wux");
    fs::copy_file(WUX_INSTALLED_HELPER_BIN, dir_ / "wux-extract-helper");
    test::write_file(dir_ / "wux-gtk.so", "old desktop module");
    wux_.program() = dir_ / "wux";
  }
  bool start(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) wux_.env()[k] = v;
    return wux_.start();
  }
  json call(const std::string& cmd, const json& args = json::object()) { return wait(send(cmd, args)); }
  // A command whose answer is awaited later, by its id.
  int send(const std::string& cmd, const json& args = json::object()) {
    const int id = next_++;
    wux_.page().send({{"id", id}, {"cmd", cmd}, {"args", args}});
    return id;
  }
  json wait(int id, int seconds = 60) {
    for (;;) {
      auto l = wux_.page().line(seconds);
      if (!l) return nullptr;
      json r = json::parse(*l);
      if (r.contains("channel") && r.contains("text")) messages.push_back(json::parse(r["text"].get<std::string>()));
      if (r.contains("id") && r["id"] == id) return r;
    }
  }
  // What arrived on channels so far.
  std::vector<json> messages;
  // A channel for the download's events; their messages are collected by `events`.
  json channel() {
    const int id = next_++;
    wux_.page().send({{"id", id}, {"new_channel", true}});
    for (;;) {
      json r = wux_.page().reply(20);
      if (r.is_null() || r["id"] == id) return r["ok"];
    }
  }
  std::string version() {
    // The restarted process may still be coming up.
    for (int i = 0; i < 200; ++i) {
      if (wux_.reconnect()) {
        json r = call("plugin:app|version");
        if (r.contains("ok")) return r["ok"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }
  const test::TempDir& dir() const { return dir_; }
  pid_t pid() const { return wux_.pid(); }
  // Where verified downloads wait for their install.
  std::string updates_folder() const { return wux_.home() + "/.cache/com.davrel.wuxagent/updates"; }
  // The files waiting there.
  std::vector<std::string> waiting() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates_folder(), ec)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  test::TempDir dir_;
  test::HeadlessWux wux_;
  int next_ = 1;
};

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = tar_of({{"wux", test::read_file(WUX_TEST_NET_NEXT_BIN)},
                       {"wux-gtk.so", "new desktop module"},
                       {"wux-extract-helper", test::read_file(WUX_INSTALLED_HELPER_BIN)}});
    signature_ = manifest_signature(key_, archive_);
    server_.handle([this](const Recorded& r) {
      Answer a;
      if (r.target == "/wuxagent/latest.json") {
        a.headers = {{"Content-Type", "application/json"}};
        a.body = dump_compact(json{{"version", version_},
                                   {"notes", notes_},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"platforms", {{platform::update_target(), {{"url", url_}, {"signature", signature_}}}}}});
      } else if (r.target == "/update.tar") {
        if (download_) return *download_;
        a.body = served_.empty() ? archive_ : served_;
      } else {
        a.status = 404;
        a.reason = "Not Found";
      }
      return a;
    });
    url_ = server_.url("/update.tar");
  }
  std::map<std::string, std::string> env() {
    return {{"WUX_TEST_CA_FILE", test_ca().ca_file()},
            {"WUX_TEST_UPDATER_ENDPOINT", server_.url("/wuxagent/latest.json")},
            {"WUX_TEST_UPDATER_PUBKEY", key_.pub_b64}};
  }
  // check, then download_and_install; the error of the first step that failed, or "".
  std::string update(Installed& app) {
    json c = app.call("plugin:updater|check");
    if (!c.contains("ok") || !c["ok"].is_object()) return c.dump();
    EXPECT_EQ(c["ok"]["version"], "9.9.9");
    EXPECT_EQ(c["ok"]["currentVersion"], "0.3.4");
    json r = app.call("plugin:updater|download_and_install", {{"rid", c["ok"]["rid"]}, {"onEvent", app.channel()}});
    return r.contains("err") ? r["err"].get<std::string>() : "";
  }

  // A download into the updates folder; the error, or "".
  std::string download(Installed& app, const json& rid) {
    json r = app.call("plugin:updater|download", {{"rid", rid}, {"onEvent", app.channel()}});
    if (r.is_null()) return "no answer";
    return r.contains("err") ? r["err"].get<std::string>() : "";
  }

  KeyPair key_;
  HttpsServer server_{test_ca()};
  std::string archive_, signature_, url_, served_;
  std::string version_ = "9.9.9", notes_ = "Better";
  std::optional<Answer> download_;  // how the update is served instead of whole and at once
};

// Resident memory of a process, in bytes.
std::uint64_t resident_bytes(pid_t pid) {
  const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST_F(Updater, AGoodUpdateIsInstalledAndStarted) {
  Installed app;
  ASSERT_TRUE(app.start(env()));
  EXPECT_EQ(app.version(), "0.3.4");
  EXPECT_EQ(update(app), "");
  // The download's events: its length, pieces that add up to it, the end.
  ASSERT_GE(app.messages.size(), 3u);
  EXPECT_EQ(app.messages.front(), json({{"event", "Started"}, {"data", {{"contentLength", archive_.size()}}}}));
  EXPECT_EQ(app.messages.back(), json({{"event", "Finished"}}));
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < app.messages.size(); ++i) {
    EXPECT_EQ(app.messages[i]["event"], "Progress");
    sum += app.messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, archive_.size());
  EXPECT_EQ(test::read_file(app.dir() / "wux-gtk.so"), "new desktop module");
  EXPECT_EQ(test::read_file(app.dir() / "wux"), test::read_file(WUX_TEST_NET_NEXT_BIN));
  // The page asks for the restart; the new executable starts, not the replaced file.
  EXPECT_EQ(app.call("plugin:process|restart")["ok"], nullptr);
  EXPECT_EQ(app.version(), "9.9.9");
  // Up to date now.
  EXPECT_EQ(app.call("plugin:updater|check")["ok"], nullptr);
  for (const auto& e : fs::directory_iterator(app.dir().path()))
    EXPECT_EQ(e.path().filename().string().front() != '.', true) << e.path();
}

TEST_F(Updater, FailuresLeaveTheOldVersionRunning) {
  struct Case {
    std::string what, expect;
  };
  const std::string old_exe = test::read_file(WUX_INSTALLED_BIN);
  for (const Case& c : {Case{"wrong key", "the update was signed with another key"},
                        Case{"tampered", "the update signature does not verify"},
                        Case{"plain http", "the update's download URL is not an https URL"},
                        Case{"install fails", "cannot replace "},
                        Case{"archive refused", "the update archive holds an unexpected entry `notes.txt`"}}) {
    SCOPED_TRACE(c.what);
    Installed app;
    if (c.what == "wrong key") signature_ = manifest_signature(KeyPair(), archive_);
    if (c.what == "tampered") served_ = archive_.substr(0, archive_.size() - 1) + "x";
    if (c.what == "plain http") url_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/update.tar";
    if (c.what == "archive refused") {
      // Signed as it should be, but not the set the updater installs.
      served_ = tar_of({{"wux", "a"}, {"wux-gtk.so", "b"}, {"wux-extract-helper", "c"}, {"notes.txt", "d"}});
      signature_ = manifest_signature(key_, served_);
    }
    if (c.what == "install fails") {
      // The desktop module's place is taken by a folder: the set cannot go in as one.
      fs::remove(app.dir() / "wux-gtk.so");
      fs::create_directory(app.dir() / "wux-gtk.so");
    }
    ASSERT_TRUE(app.start(env()));
    const std::string err = update(app);
    EXPECT_EQ(err.rfind(c.expect, 0), 0u) << err;
    EXPECT_EQ(test::read_file(app.dir() / "wux"), old_exe);
    EXPECT_EQ(test::read_file(app.dir() / "wux-extract-helper"), test::read_file(WUX_INSTALLED_HELPER_BIN));
    if (c.what != "install fails") {
      EXPECT_EQ(test::read_file(app.dir() / "wux-gtk.so"), "old desktop module");
    }
    EXPECT_EQ(app.version(), "0.3.4");
    // A download that cannot be installed is not kept; one that may install later is.
    EXPECT_EQ(app.waiting().size(), c.what == "install fails" ? 1u : 0u);
    signature_ = manifest_signature(key_, archive_);
    served_.clear();
    url_ = server_.url("/update.tar");
  }
}

TEST_F(Updater, StalledAndTricklingDownloadsEnd) {
  Installed app;
  auto e = env();
  e["WUX_TEST_UPDATER_STALL_SECONDS"] = "1";
  e["WUX_TEST_UPDATER_DOWNLOAD_TIMEOUT_MS"] = "2500";
  ASSERT_TRUE(app.start(e));
  json c = app.call("plugin:updater|check");
  ASSERT_TRUE(c["ok"].is_object()) << c.dump();
  struct Case {
    std::string what;
    int chunk, chunks, every_ms;
    std::string expect;
  };
  for (const Case& k : {Case{"stalls", 1, 600, 100, "too slow"},
                        Case{"trickles past the time limit", 4096, 600, 20, "timed out after "}}) {
    SCOPED_TRACE(k.what);
    Answer slow;
    slow.body = std::string(static_cast<std::size_t>(k.chunk), 'u');
    slow.slow_chunks = k.chunks;
    slow.slow_ms = k.every_ms;
    download_ = slow;
    const std::string err = download(app, c["ok"]["rid"]);
    EXPECT_EQ(err.rfind("the update could not be downloaded: ", 0), 0u) << err;
    EXPECT_NE(err.find(k.expect), std::string::npos) << err;
    EXPECT_TRUE(app.waiting().empty());
    // The update is free again: the next download goes ahead (and is answered at once).
    Answer gone;
    gone.status = 410;
    gone.reason = "Gone";
    download_ = gone;
    EXPECT_EQ(download(app, c["ok"]["rid"]), "the update download answered 410");
  }
  download_.reset();
}

TEST_F(Updater, ChecksKeepNoMoreThanTheirUpdates) {
  Installed app;
  ASSERT_TRUE(app.start(env()));
  notes_ = std::string(900'000, 'n');
  auto check = [&] {
    json c = app.call("plugin:updater|check");
    EXPECT_TRUE(c["ok"].is_object()) << c.dump().substr(0, 200);
    return c["ok"].is_object() ? c["ok"]["rid"] : json();
  };
  // The same update checked again is the same entry, its download with it.
  const json first = check();
  EXPECT_EQ(download(app, first), "");
  EXPECT_EQ(check(), first);
  EXPECT_EQ(app.waiting().size(), 1u);

  // Every check finds a later version, each with its long notes.
  int v = 10;
  auto later = [&] {
    version_ = "9.9." + std::to_string(v++);
    return check();
  };
  for (int i = 0; i < 10; ++i) later();
  const std::uint64_t before = resident_bytes(app.pid());
  for (int i = 0; i < 20; ++i) later();
  const std::uint64_t after = resident_bytes(app.pid());
  // 20 checks that kept their notes would hold 18 MB. Checks that keep nothing move the
  // resident size by some kB once the entries are full, or by what a new thread's heap keeps.
  EXPECT_LT(after, before + (8u << 20)) << before << " -> " << after;
  // The oldest entries went, and the download of the first with them.
  EXPECT_EQ(app.call("plugin:updater|install", {{"rid", first}})["err"], fmt::format("update {} not found", first.dump()));
  EXPECT_TRUE(app.waiting().empty());
  // The latest one still installs.
  const json last = later();
  json r = app.call("plugin:updater|download_and_install", {{"rid", last}, {"onEvent", app.channel()}});
  EXPECT_EQ(r["ok"], nullptr) << r.dump();
  EXPECT_EQ(test::read_file(app.dir() / "wux-gtk.so"), "new desktop module");
}

TEST_F(Updater, OneInstallAtATime) {
  Installed app;
  ASSERT_TRUE(app.start(env()));
  json a = app.call("plugin:updater|check")["ok"];
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(download(app, a["rid"]), "");
  version_ = "9.9.10";
  json b = app.call("plugin:updater|check")["ok"];
  ASSERT_TRUE(b.is_object());
  ASSERT_NE(a["rid"], b["rid"]);
  EXPECT_EQ(download(app, b["rid"]), "");

  // The first install reads its download from a pipe that the test fills when it wants:
  // until then that install is under way.
  const std::string file = app.updates_folder() + "/update-" + a["rid"].dump() + ".tar";
  ASSERT_TRUE(fs::exists(file));
  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  const int first = app.send("plugin:updater|install", {{"rid", a["rid"]}});
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once the install reads
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fd, 0);
  json second = app.call("plugin:updater|install", {{"rid", b["rid"]}});
  EXPECT_EQ(second["err"], "another update is being installed; try again when it has finished") << second.dump();

  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string_view left = archive_;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    ASSERT_GT(n, 0);
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(app.wait(first)["ok"], nullptr);
  EXPECT_EQ(test::read_file(app.dir() / "wux-gtk.so"), "new desktop module");
  EXPECT_EQ(test::read_file(app.dir() / "wux"), test::read_file(WUX_TEST_NET_NEXT_BIN));
  // Once it is done the other may go in.
  EXPECT_EQ(app.call("plugin:updater|install", {{"rid", b["rid"]}})["ok"], nullptr);
  for (const auto& e : fs::directory_iterator(app.dir().path()))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

TEST(UpdateParts, VersionsAndArchives) {
  struct V {
    const char *a, *b;
    int cmp;
  };
  for (const V& v : {V{"0.3.4", "0.3.4", 0}, V{"0.3.5", "0.3.4", 1}, V{"0.10.0", "0.9.9", 1}, V{"1.0.0-rc.1", "1.0.0", -1},
                     V{"v2.0", "1.9.9", 1}, V{"1.0.0+build", "1.0.0", 0}})
    EXPECT_EQ(platform::compare_versions(v.a, v.b), v.cmp) << v.a << " " << v.b;
  EXPECT_FALSE(platform::compare_versions("1.x", "1.0"));
  EXPECT_FALSE(platform::compare_versions("", "1.0"));

  auto ok = platform::read_update_archive(tar_of({{"wux", "a"}, {"wux-gtk.so", "b"}, {"wux-extract-helper", "c"}}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at("wux-gtk.so"), "b");
  EXPECT_EQ(platform::read_update_archive(tar_of({{"wux", "a"}, {"wux-gtk.so", "b"}})).error(),
            "the update archive lacks `wux-extract-helper`");
  EXPECT_EQ(platform::read_update_archive(tar_of({{"wux", "a"}, {"../evil", "b"}})).error(),
            "the update archive holds an unexpected entry `../evil`");
}

}  // namespace
}  // namespace wux
