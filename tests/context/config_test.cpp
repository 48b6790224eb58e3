// The built-in context: plugin settings, the eleven start-up scripts, the updater's
// configuration checks and update signatures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/base64.h"
#include "context/app_context.h"
#include "context/plugin_config.h"
#include "platform/services/plugin_services.h"
#include "platform/services/updater.h"
#include "platform/sim/sim_app.h"
#include "support/harness.h"
#include "support/minisign.h"

namespace wux {
namespace {

using test::KeyPair;

// Checks the context built into the program and the updater that reads part of it. The first tests
// take the context from run::inner() and look at its plugin settings, icon, page serving and
// start-up scripts, the last by running them in node. The updater tests then feed altered settings
// to the parser and to an application's service set-up, where a refusal must stop the start, and
// verify signatures made with throwaway keys.
TEST(ContextConfig, PluginSettings) {
  auto ctx = run::inner();
  const json& p = ctx->plugins;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p["deep-link"], json::parse(R"({"desktop":{"schemes":["davrel"]}})"));
  const json& u = p["updater"];
  // Stops the test here if the list is empty, before its first element is read.
  ASSERT_EQ(u["endpoints"].size(), 1u);
  const std::string ep = u["endpoints"][0];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ep.rfind("https://", 0), 0u);
  EXPECT_TRUE(ep.ends_with("/wuxagent/latest.json"));
  EXPECT_EQ(u["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(u["active"], true);
  EXPECT_EQ(u["dialog"], false);
  // Takes the whole plugins object and finds "updater" in it by itself.
  auto cfg = platform::parse_updater_config(p);
  ASSERT_TRUE(cfg) << cfg.error();
  // The 152 characters are Base64 around a minisign key text; what remains after parsing is the
  // bare 32-byte Ed25519 key.
  EXPECT_EQ(cfg->public_key.size(), 32u);
}

TEST(ContextConfig, ContextMembers) {
  auto ctx = run::inner();
  // 32 x 32 pixels at four bytes each make 4096.
  EXPECT_EQ(ctx->default_icon_rgba.size(), 4096u);
  EXPECT_EQ(ctx->default_icon_width, 32u);
  ASSERT_TRUE(ctx->acl && ctx->assets && ctx->serve);
  const auto r = ctx->serve("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.mime, "text/html");
  EXPECT_NE(r.body.find("<html"), std::string::npos);
  EXPECT_EQ(ctx->scripts.size(), 11u);
}

// Runs the scripts in node, in a stand-in page.
TEST(ContextConfig, StartupScriptsInTheirOrder) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  auto ctx = run::inner();
  test::TempDir dir;
  std::string cmd = std::string("node ") + WUX_SOURCE_DIR + "/tests/context/scripts_check.js";
  for (std::size_t i = 0; i < ctx->scripts.size(); ++i) {
    // Counting from 100 keeps the names at three digits, 100.js to 110.js for eleven scripts, so
    // sorting by name gives the same order as the arguments.
    const std::string f = dir / (std::to_string(100 + i) + ".js");
    test::write_file(f, ctx->scripts[i]);
    cmd += " " + f;
  }
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Reached after the output was read to its end, so node is not left blocked on a full pipe. The
  // status is node's own, and a failed run shows what it printed.
  ASSERT_EQ(::pclose(p), 0) << out;
  const json r = json::parse(out);
  ASSERT_TRUE(r["checks"].is_object()) << out;
  // A lower bound, so that a run reporting few checks or none cannot pass through the loop below.
  EXPECT_GE(r["checks"].size(), 17u) << out;
  for (auto& [name, ok] : r["checks"].items()) EXPECT_EQ(ok, true) << name << ": " << out;
}

TEST(Updater, ConfigurationRefusals) {
  KeyPair k;
  struct Case {
    json updater;
    // A part of the expected message, not the whole of it.
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"endpoints", {"https://update.example/wuxagent/latest.json"}}, {"pubkey", k.pub_b64}}, ""},
      {{{"endpoints", {"https://update.example/wuxagent/latest.json"}}}, "missing field `pubkey`"},
      {{{"endpoints", {"https://update.example/wuxagent/latest.json"}}, {"pubkey", ""}}, "missing field `pubkey`"},
      {{{"endpoints", {"http://update.example/wuxagent/latest.json"}}, {"pubkey", k.pub_b64}}, "is not an https URL"},
      {{{"endpoints", {"HTTPS://update.example/x"}}, {"pubkey", k.pub_b64}}, "is not an https URL"},
      {{{"endpoints", {"ftp://update.example/x"}}, {"pubkey", k.pub_b64}}, "is not an https URL"},
      {{{"endpoints", json::array()}, {"pubkey", k.pub_b64}}, "missing field `endpoints`"},
      {{{"endpoints", {"https://u.example/a"}}, {"pubkey", "not base64!"}}, "`pubkey` is not Base64"},
      {{{"endpoints", {"https://u.example/a"}}, {"pubkey", base64::encode("untrusted comment: x\nRWQ=\n")}},
       "not a minisign Ed25519 public key"},
  };
  for (const auto& c : cases) {
    // Wrapped under "updater" to look like the context's full plugins object.
    auto r = platform::parse_updater_config(json{{"updater", c.updater}});
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.updater.dump() << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.updater.dump();
      EXPECT_NE(r.error().find("invalid configuration of plugin `updater`"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(Updater, ARefusedConfigurationFailsTheBuildOfTheApplication) {
  // A copy, so the change below does not reach the context that inner() returned.
  auto ctx = std::make_shared<platform::Context>(*run::inner());
  // Only the endpoint changes; the built-in key stays, which leaves the http scheme as the one
  // reason to refuse.
  ctx->plugins["updater"]["endpoints"] = json::array({"http://update.example/wuxagent/latest.json"});
  test::TempDir home;
  platform::Folders f;
  f.home = home.path();
  platform::sim::SimApp app(ctx, {"wux"}, f, std::make_shared<platform::SystemClock>(), "k");
  app.add_service(std::make_unique<platform::UpdaterService>());
  auto st = app.init_services();
  ASSERT_FALSE(st);
  // The set-up error carries the parser's message behind its own prefix, so the log names both the
  // plugin and the cause.
  EXPECT_EQ(st.error().rfind("failed to set up plugin `updater`: invalid configuration of plugin `updater`", 0), 0u)
      << st.error();
}

TEST(Updater, SignatureVerification) {
  KeyPair k, other;
  const std::string data = "update archive bytes";
  // Minisign signs either the data itself or a hash of it, and both kinds must verify.
  for (bool prehash : {false, true}) {
    EXPECT_TRUE(platform::verify_update_signature(k.pub_b64, data, k.sign(data, prehash)));
    // The signature may arrive as minisign text or as that text in Base64.
    EXPECT_TRUE(platform::verify_update_signature(k.pub_b64, data, base64::encode(k.sign(data, prehash))));
    EXPECT_FALSE(platform::verify_update_signature(k.pub_b64, data + "x", k.sign(data, prehash)));
    EXPECT_FALSE(platform::verify_update_signature(other.pub_b64, data, k.sign(data, prehash)));
  }
  // A changed trusted comment fails the global signature.
  std::string s = k.sign(data, true, "timestamp:1");
  // Both comments are 11 characters long, so nothing else moves. The signature over the data stays
  // valid, and only the one covering the comment can fail.
  s.replace(s.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_FALSE(platform::verify_update_signature(k.pub_b64, data, s));
  EXPECT_FALSE(platform::verify_update_signature(k.pub_b64, data, "garbage"));
}

}  // namespace
}  // namespace wux
