// The updater end to end: the test build of the executable, copied into a folder of its own
// with its desktop module and extraction helper, checks the manifest of a loopback HTTPS
// server, downloads and verifies the update, installs the set and is restarted by the page.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    fs::copy_file(WUX_BIN, dir_ / "wux");
    fs::copy_file(WUX_HELPER_BIN, dir_ / "wux-extract-helper");
    test::write_file(dir_ / "wux-gtk.so", "old desktop module");
    wux_.program() = dir_ / "wux";
  }
  bool start(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) wux_.env()[k] = v;
    return wux_.start();
  }
  json call(const std::string& cmd, const json& args = json::object()) {
    const int id = next_++;
    wux_.page().send({{"id", id}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      auto l = wux_.page().line(60);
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
                       {"wux-extract-helper", test::read_file(WUX_HELPER_BIN)}});
    signature_ = manifest_signature(key_, archive_);
    server_.handle([this](const Recorded& r) {
      Answer a;
      if (r.target == "/wuxagent/latest.json") {
        a.headers = {{"Content-Type", "application/json"}};
        a.body = dump_compact(json{{"version", "9.9.9"},
                                   {"notes", "Better"},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"platforms", {{platform::update_target(), {{"url", url_}, {"signature", signature_}}}}}});
      } else if (r.target == "/update.tar") {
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

  KeyPair key_;
  HttpsServer server_{test_ca()};
  std::string archive_, signature_, url_, served_;
};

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
  const std::string old_exe = test::read_file(WUX_BIN);
  for (const Case& c : {Case{"wrong key", "the update was signed with another key"},
                        Case{"tampered", "the update signature does not verify"},
                        Case{"plain http", "the update's download URL is not an https URL"},
                        Case{"install fails", "cannot replace "}}) {
    SCOPED_TRACE(c.what);
    Installed app;
    if (c.what == "wrong key") signature_ = manifest_signature(KeyPair(), archive_);
    if (c.what == "tampered") served_ = archive_.substr(0, archive_.size() - 1) + "x";
    if (c.what == "plain http") url_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/update.tar";
    if (c.what == "install fails") {
      // The desktop module's place is taken by a folder: the set cannot go in as one.
      fs::remove(app.dir() / "wux-gtk.so");
      fs::create_directory(app.dir() / "wux-gtk.so");
    }
    ASSERT_TRUE(app.start(env()));
    const std::string err = update(app);
    EXPECT_EQ(err.rfind(c.expect, 0), 0u) << err;
    EXPECT_EQ(test::read_file(app.dir() / "wux"), old_exe);
    EXPECT_EQ(test::read_file(app.dir() / "wux-extract-helper"), test::read_file(WUX_HELPER_BIN));
    if (c.what != "install fails") {
      EXPECT_EQ(test::read_file(app.dir() / "wux-gtk.so"), "old desktop module");
    }
    EXPECT_EQ(app.version(), "0.3.4");
    signature_ = manifest_signature(key_, archive_);
    served_.clear();
    url_ = server_.url("/update.tar");
  }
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
