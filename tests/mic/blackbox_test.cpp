// The microphone through the real executable's page socket, on the simulated audio system
// of a headless process (a built-in microphone at 48 kHz stereo playing a 440 Hz tone).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mic/page_audio.h"
#include "src/mic/select.h"
#include "support/process.h"

namespace wux::test {
namespace {

// A call whose reply keeps the key order of the line (the page sees the text).
ordered_json ordered_call(HeadlessWux& w, const std::string& cmd, const json& args) {
  static int next = 5000;
  const int id = next++;
  w.page().send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
  for (;;) {
    auto l = w.page().line(20);
    if (!l) return nullptr;
    auto j = ordered_json::parse(*l);
    if (j.contains("id") && j["id"] == id) return j;
  }
}

TEST(MicBlackBox, PermissionListingAndOneSession) {
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.call("mic_permission_status")["ok"], "prompt");
  EXPECT_EQ(w.call("mic_permission_request")["ok"], true);
  EXPECT_EQ(w.call("mic_permission_status")["ok"], "granted");

  const std::string tag = mic::capture::device_tag("Built-in Microphone");
  auto list = w.call("mic_native_devices");
  EXPECT_EQ(list["ok"].dump(),
            R"([{"aec":false,"backend":"stream","channels":2,"deviceLabel":"Built-in Microphone","deviceName":")" + tag +
                R"(","inputSelection":"list","sampleRate":48000}])");
  EXPECT_EQ(w.call("mic_native_devices", {{"outputSnapshot", true}})["ok"].dump(),
            R"({"channels":2,"deviceName":"output-)" + mic::md5_hex("Built-in Output").substr(0, 12) +
                R"(","sampleRate":48000})");

  auto ch = open_channel(w);
  ASSERT_NE(ch.channel, 0u);
  const json args{{"channel", "__CHANNEL__:" + std::to_string(ch.channel)}, {"requestId", 0}, {"muted", false}};
  EXPECT_EQ(w.call("mic_native_start", args)["err"], "native_start_cancelled");
  json a1 = args;
  a1["requestId"] = 1;
  auto r = ordered_call(w, "mic_native_start", a1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"].dump(), R"({"sampleRate":48000,"deviceName":")" + tag +
                                R"(","channels":2,"deviceLabel":"Built-in Microphone","inputSelection":"default","backend":"stream","aec":false})");
  ASSERT_TRUE(ch.read(w.page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 31; }));
  for (auto& c : ch.chunks) ASSERT_EQ(c.size(), 1024u);
  EXPECT_NEAR(dominant_hz(pcm_samples(ch.chunks, 2), 16000, 300, 600), 440.0, 2.0);

  // The same id again is cancelled and the session keeps running; a mute for another id
  // changes nothing, the session's own mute silences the channel.
  EXPECT_EQ(w.call("mic_native_start", a1)["err"], "native_start_cancelled");
  EXPECT_EQ(w.call("mic_native_set_muted", {{"requestId", 7}, {"muted", true}})["ok"], nullptr);
  auto more = ch.chunks.size();
  ASSERT_TRUE(ch.read(w.page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= more + 3; }));
  EXPECT_EQ(w.call("mic_native_set_muted", {{"requestId", 1}, {"muted", true}})["ok"], nullptr);
  (void)ch.read(w.page(), std::chrono::milliseconds(200), [] { return false; });  // in flight
  more = ch.chunks.size();
  (void)ch.read(w.page(), std::chrono::milliseconds(600), [] { return false; });
  EXPECT_EQ(ch.chunks.size(), more);
  EXPECT_EQ(w.call("mic_native_set_muted", {{"requestId", 1}, {"muted", false}})["ok"], nullptr);
  ASSERT_TRUE(ch.read(w.page(), std::chrono::seconds(5), [&] { return ch.chunks.size() > more; }));

  EXPECT_EQ(w.call("mic_native_stop", {{"requestId", 1}})["ok"], nullptr);
  EXPECT_TRUE(ch.texts.empty());
  EXPECT_EQ(w.call("mic_native_start", a1)["err"], "native_start_cancelled");
  // Refusals of the framework, before anything runs.
  EXPECT_NE(w.call("mic_native_stop", {{"requestId", 1.5}})["err"].get<std::string>().find("requestId"), std::string::npos);
  EXPECT_NE(w.call("mic_native_stop", {{"requestId", "3"}})["err"].get<std::string>().find("requestId"), std::string::npos);
  EXPECT_NE(w.call("mic_native_start", {{"channel", "__CHANNEL__:424242"}, {"requestId", 5}, {"muted", false}})["err"]
                .get<std::string>()
                .find("channel"),
            std::string::npos);
  json no_muted = a1;
  no_muted.erase("muted");
  no_muted["requestId"] = 5;
  EXPECT_NE(w.call("mic_native_start", no_muted)["err"].get<std::string>().find("missing required key muted"),
            std::string::npos);
  a1["requestId"] = 6;
  EXPECT_TRUE(w.call("mic_native_start", a1).contains("ok"));
  EXPECT_EQ(w.call("mic_native_stop", {{"requestId", 6}})["ok"], nullptr);
  const auto log = read_file(w.log_file());
  EXPECT_NE(log.find("[mic-native] vpio off (opt-in via WUX_VPIO=1); using stream"), std::string::npos);
  EXPECT_NE(log.find("[mic-native] capture released"), std::string::npos);
}

TEST(MicBlackBox, AskedForVoiceProcessingUsesTheUnit) {
  HeadlessWux w(std::map<std::string, std::string>{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(w.start());
  auto ch = open_channel(w);
  auto r = w.call("mic_native_start",
                  {{"channel", "__CHANNEL__:" + std::to_string(ch.channel)}, {"requestId", 1}, {"muted", false}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(r["ok"]["aec"], true);
  EXPECT_EQ(r["ok"]["sampleRate"], 16000);
  EXPECT_EQ(w.call("mic_native_stop", {{"requestId", 1}})["ok"], nullptr);
  EXPECT_NE(read_file(w.log_file()).find("[mic-native] vpio ducking=min-advanced"), std::string::npos);
}

// Commands still being added by another area. Only data: empty it when they land. A
// pending command that answers fails the test, so the list never hides a missing one.
const std::set<std::string> kPendingCommands = {};

// Every command of the page's table answers through the page socket: a missing one gets
// the framework's "not found".
TEST(CommandTableBlackBox, EverySixtyTwoCommandsAnswer) {
  const std::vector<std::string> all = {
      "greet", "set_main_window_maximizable", "get_or_create_install_id", "activate_main_window",
      "pet_open_main_window", "pet_prepare", "take_pending_apns_click", "xnk_show_persistent_notification",
      "xnk_dismiss_all_notifications", "load_sessions", "save_sessions", "save_sessions_delta", "get_app_settings",
      "set_app_setting", "get_account_kv", "set_account_kv", "set_active_account", "get_stored_token",
      "set_stored_token", "clear_stored_token", "set_app_language", "get_app_language", "clear_app_language",
      "pdf_extract_text", "pdf_extract_pages", "pdf_page_count", "read_file_text", "read_file_base64", "file_size",
      "detect_local_path_kind", "prewarm_file", "log_attachment_diagnostics", "write_file", "edit_file",
      "agent_list_dir", "agent_glob", "agent_grep", "agent_open", "run_command", "read_log_tail",
      "mic_permission_status", "mic_permission_request", "mic_native_devices", "mic_native_start",
      "mic_native_set_muted", "mic_native_stop", "live_upload_material", "xnk_show_notification",
      "show_update_notification", "set_update_installing", "hide_main_window_to_tray", "quit_from_close_dialog",
      "has_window_state", "clear_window_state", "get_titlebar_metrics", "get_apns_token", "detect_default_browser",
      "pet_status", "pet_window_ready", "pet_close", "pet_detach",
      "pet_quit",  // last: it ends the process
  };
  ASSERT_EQ(all.size(), 62u);
  ASSERT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 62u);
  for (const auto& name : kPendingCommands) ASSERT_EQ(std::count(all.begin(), all.end(), name), 1) << name;
  HeadlessWux w;
  ASSERT_TRUE(w.start());
  std::vector<std::string> missing, answered_pending;
  for (const auto& name : all) {
    // No arguments: a command that needs some is refused for them, which shows it exists.
    auto r = w.call(name, json::object(), "main", 30);
    if (name == "pet_quit" && r.is_null()) continue;  // the process ended: it answered by quitting
    ASSERT_FALSE(r.is_null()) << name << " gave no answer";
    const bool not_found = r.contains("err") && r["err"] == "command " + name + " not found";
    if (not_found && !kPendingCommands.count(name)) missing.push_back(name);
    if (!not_found && kPendingCommands.count(name)) answered_pending.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << "missing: " << testing::PrintToString(missing);
  EXPECT_TRUE(answered_pending.empty()) << "answered now, take them off kPendingCommands: "
                                        << testing::PrintToString(answered_pending);
}

}  // namespace
}  // namespace wux::test
