// The voice-processing unit through the real executable's page and control sockets, on
// the simulated unit of a headless process: the environment, the set-up step by step, its
// failures and the fallback to the standard stream, the callbacks' gain, clamp and peak,
// and the teardown. The simulated microphone is "Built-in Microphone" (device 256, 48 kHz
// stereo, a 440 Hz tone at half scale), the speakers are device 257.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "mic/vpio_process.h"

namespace wux::test {
namespace {

// These ids are compared with the values the set-up writes to property 2000, element 1 for the
// microphone and element 0 for the speakers, so they must stay equal to the ids of the simulated
// devices.
constexpr std::uint32_t kMic = 256, kSpeakers = 257;
// The four characters are packed with the first in the highest byte: 0x66 'f', 0x73 's', 0x69 'i',
// 0x7a 'z'. calls_of prints properties in decimal, so the expected entry is built from this
// constant and reads "get 1718839674/0/0".
constexpr std::uint32_t kFsiz = 0x6673697a;  // "fsiz"

// The unit's calls in a short form: "initialize@16000", "set 2108/0/1", "get 8/1/0", ...
std::vector<std::string> calls_of(const json& state) {
  // The list keeps the order of the calls but drops the values that were set. A test checks the
  // order here and the values through call_value.
  std::vector<std::string> out;
  for (const auto& c : state["last"]["calls"]) {
    const std::string call = c["call"];
    if (call == "set" || call == "get")
      out.push_back(fmt::format("{} {}/{}/{}", call, c["property"].get<std::uint32_t>(), c["scope"].get<int>(),
                                c["element"].get<int>()));
    else if (call == "initialize")
      out.push_back(fmt::format("initialize@{}", c["rate"].get<double>()));
    else
      out.push_back(call);
  }
  return out;
}

// Returns the value of the first matching set call. The scope is not compared: for property 8 the
// element alone tells the microphone side (8/2/1) from the loudspeaker side (8/1/0). A null result
// means that no such call was recorded or that it carried no value, and tests use it to show that
// a property was left alone.
json call_value(const json& state, std::uint32_t property, int element) {
  for (const auto& c : state["last"]["calls"])
    if (c["call"] == "set" && c["property"] == property && c["element"] == element) return c.value("value", json());
  return json();
}

// The fallback is logged under kCapture, while the warnings of the single set-up steps are logged
// under kVpio. The reason must match to the last character, including the status name and number.
std::string fallback_line(const std::string& reason) {
  return fmt::format("WARN {} [mic-native] vpio unavailable reason={}; falling back to stream", kCapture, reason);
}

// The switch is compared as an exact string: "true" does not count, and " 1" shows that blanks are
// not trimmed. The environment is handed over when the process object is made, so each value needs
// a process of its own.
TEST(VpioBlackBox, OffUnlessExactlyOne) {
  const std::optional<std::string> values[] = {std::nullopt, "0", "true", " 1"};
  for (const auto& v : values) {
    SCOPED_TRACE(v ? "WUX_VPIO=\"" + *v + "\"" : "WUX_VPIO unset");
    std::map<std::string, std::string> env;
    // The unset case leaves the key out of the map, which is different from passing an empty
    // value.
    if (v) env["WUX_VPIO"] = *v;
    VpioProcess p(env);
    ASSERT_TRUE(p.start());
    auto ch = p.open_channel();
    auto r = p.start_capture(ch, 1);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["backend"], "stream");
    EXPECT_EQ(r["ok"]["aec"], false);
    // The stream reports the microphone's own 48000 Hz and two channels. The unit would report one
    // channel, so these two fields tell the backends apart as well.
    EXPECT_EQ(r["ok"]["sampleRate"], 48000);
    EXPECT_EQ(r["ok"]["channels"], 2);
    ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 2; }));
    EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
    EXPECT_TRUE(p.has_line(fmt::format("INFO {} [mic-native] vpio off (opt-in via WUX_VPIO=1); using stream", kCapture)));
    // Being switched off is an INFO line and not a failure, so the warning about an unavailable
    // unit must be absent.
    EXPECT_EQ(p.count("vpio unavailable"), 0u);
    EXPECT_EQ(p.control().ok("vpio_state")["made"], 0) << "no unit is created";
  }
}

// The state is read twice: while the unit runs, when the call list ends with "start", and again
// after the stop, when the teardown's calls have been added. Reading it once at the end would
// break the exact comparison with the set-up list.
TEST(VpioBlackBox, SetUpStepsReplyChunksAndTeardown) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["sampleRate"], 16000);
  EXPECT_EQ(r["ok"]["channels"], 1);
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(r["ok"]["aec"], true);
  EXPECT_EQ(r["ok"]["deviceLabel"], "Built-in Microphone");
  EXPECT_EQ(r["ok"]["inputSelection"], "default");

  // The page gets 16 kHz chunks of the tone (×8 clips it to a square wave at 440 Hz).
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 20; }))
      << ch.chunks.size() << " chunks; the capture's log:\n" << p.capture_log();
  // The tone's half scale times 8 is 4, far beyond full scale, so the chunks are heavily clipped,
  // but their size must stay constant.
  for (auto& c : ch.chunks) ASSERT_EQ(c.size(), 1024u);
  // Clipping adds harmonics but keeps the fundamental, and the search band from 300 to 600 Hz
  // leaves out the third harmonic at 1320 Hz. The first two chunks are skipped because the start
  // of a capture has not settled yet.
  EXPECT_NEAR(dominant_hz(pcm_samples(ch.chunks, 2), 16000, 300, 600), 440.0, 2.0);
  // A larger buffer per call: the capture buffer grows and chunks go on.
  p.control().ok("vpio_set", {{"buffer_frames", 1000}});
  // The count so far marks where the new chunks begin. Ten more must arrive, and the frequency is
  // then taken from two chunks after the mark, so that the audio around the change of buffer size
  // stays out of it.
  const auto more = ch.chunks.size();
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= more + 10; }))
      << ch.chunks.size() << " chunks; the capture's log:\n" << p.capture_log();
  EXPECT_NEAR(dominant_hz(pcm_samples(ch.chunks, more + 2), 16000, 300, 600), 440.0, 2.0);

  auto state = p.control().ok("vpio_state");
  // Creating the unit already initializes it at 48000. It has to be uninitialized before the
  // devices and formats are set, and it is initialized again at the chosen rate once both
  // callbacks are in place.
  const std::vector<std::string> setup = {
      "initialize@48000", "uninitialize",
      "set 2108/0/1",                                  // ducking
      "set 2000/0/1", "set 2000/0/0",                  // input and output device
      "set 2101/0/1",                                  // gain control
      "set 8/2/1", "get 8/1/0", "set 8/1/0",           // both formats at 16000
      "get 8/1/0", "set 23/1/0",                       // render callback
      "get 8/2/1", fmt::format("get {}/0/0", kFsiz), "set 2005/0/0",  // input callback
      "initialize@16000",
      "get 8/2/1", "get 8/1/0",  // the format log
      "start",
  };
  // The whole list is compared, so an added, missing or moved call fails here. No property 2100
  // appears in it, which shows that voice processing is not bypassed by default. The skip counts
  // in the failure tests also depend on this order.
  EXPECT_EQ(calls_of(state), setup);
  EXPECT_EQ(call_value(state, 2108, 1), (json{{"advanced", true}, {"level", 10}}));
  EXPECT_EQ(call_value(state, 2000, 1), kMic);
  EXPECT_EQ(call_value(state, 2000, 0), kSpeakers);
  EXPECT_EQ(call_value(state, 2101, 1), 1);
  const json mic = call_value(state, 8, 1);
  EXPECT_EQ(mic["rate"], 16000.0);
  EXPECT_EQ(mic["channels"], 1);
  EXPECT_EQ(mic["bits"], 32);
  // The sum is 41, or 0x29, the same flags that the format log line below shows.
  EXPECT_EQ(mic["flags"], 1 | 8 | 32);  // float, packed, non-interleaved
  // The set-up reads this format first and writes it back with the new rate, which is why the rate
  // follows the microphone's while the channels stay at two.
  EXPECT_EQ(call_value(state, 8, 0)["rate"], 16000.0);
  EXPECT_EQ(call_value(state, 8, 0)["channels"], 2) << "the loudspeaker side keeps its channels";
  // The render callback cleared every buffer and marked silence, every time.
  const json render = state["last"]["render"];
  EXPECT_GT(render["calls"].get<long>(), 10);
  // The unit is still running when the state is read, so one call may be counted that has not yet
  // been checked. With 12 calls, 11 cleared passes and 10 fails. The silence flag has the same
  // allowance.
  EXPECT_GE(render["cleared"].get<long>() + 1, render["calls"].get<long>());
  EXPECT_GE(render["silence_flag"].get<long>() + 1, render["calls"].get<long>());
  // No input call may have failed, including those made after the buffer was raised to 1000
  // frames.
  EXPECT_EQ(state["last"]["input"]["failed"], 0);

  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  state = p.control().ok("vpio_state");
  EXPECT_EQ(state["alive"], 0);
  auto all = calls_of(state);
  // The set-up alone has 18 calls, so stepping back five from the end is in range. Stop and
  // uninitialize appear twice, and dispose must come last.
  const std::vector<std::string> teardown(all.end() - 5, all.end());
  EXPECT_EQ(teardown, (std::vector<std::string>{"stop", "uninitialize", "stop", "uninitialize", "dispose"}));

  EXPECT_TRUE(p.has_line(fmt::format("INFO {} [mic-native] vpio ducking=min-advanced", kCapture)));
  EXPECT_TRUE(p.has_line(fmt::format(
      "INFO {} [mic-native] vpio formats mic=Ok(rate=16000 format=lpcm bits=32 flags=0x29 channels=1) "
      "speaker=Ok(rate=16000 format=lpcm bits=32 flags=0x29 channels=2)",
      kVpio)));
  // The log names the device by the reply's deviceName, not by the label shown to the user, so the
  // expected line takes it from the reply.
  EXPECT_TRUE(p.has_line(fmt::format(
      "INFO {} [mic-native] started rate=16000 channels=1 device={} selection=default backend=vpio aec=true", kCapture,
      r["ok"]["deviceName"].get<std::string>())));
  EXPECT_TRUE(p.has_line(fmt::format("INFO {} [mic-native] delivered frames=1 peak=1.0000", kCapture)));
  EXPECT_EQ(p.count("[mic-native] vpio released in "), 1u);
  EXPECT_EQ(p.count("vpio stop failed"), 0u);
  EXPECT_EQ(p.count("WARN"), 0u);
  // The release comes after the teardown.
  auto lines = p.log_lines();
  // The search stops at the first match. If the unit's release line were missing, the result would
  // be the end of the list, which is not less than any position, and the comparison would fail.
  auto released = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("vpio released in") != l.npos; });
  auto capture_released = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("capture released") != l.npos; });
  EXPECT_LT(released, capture_released);
}

// The mode is matched with its exact case: "system" leaves the property alone, while "System" is
// not recognized and gets the default, min-advanced. The null in the first case equals what
// call_value returns for a property that was not set.
TEST(VpioBlackBox, DuckingModes) {
  struct Case {
    std::string duck;
    std::string mode;
    json value;  // of the ducking property; null: not set
  } cases[] = {
      {"system", "system", nullptr},
      {"static", "min-static", {{"advanced", false}, {"level", 10}}},
      {"System", "min-advanced", {{"advanced", true}, {"level", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("WUX_VPIO_DUCK=" + c.duck);
    VpioProcess p(Env{{"WUX_VPIO", "1"}, {"WUX_VPIO_DUCK", c.duck}});
    ASSERT_TRUE(p.start());
    auto ch = p.open_channel();
    auto r = p.start_capture(ch, 1);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["backend"], "vpio");
    auto state = p.control().ok("vpio_state");
    EXPECT_EQ(call_value(state, 2108, 1), c.value);
    EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
    EXPECT_TRUE(p.has_line(fmt::format("INFO {} [mic-native] vpio ducking={}", kCapture, c.mode)));
    // Comparing the two truth values checks both directions: the warning must be there for
    // "system" and absent for the other modes.
    EXPECT_EQ(p.has_line(fmt::format("WARN {} [mic-native] vpio ducking left at system default by env", kVpio)),
              c.duck == "system");
  }
}

TEST(VpioBlackBox, BypassAndGainControl) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}, {"WUX_VPIO_BYPASS", "1"}});
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  // The reply goes on reporting echo cancellation while the bypass is on. It describes the backend
  // in use and not the state of the bypass.
  EXPECT_EQ(r["ok"]["aec"], true);
  EXPECT_EQ(call_value(p.control().ok("vpio_state"), 2100, 1), 1);
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  EXPECT_TRUE(p.has_line(fmt::format("WARN {} [mic-native] vpio voice processing BYPASSED by env", kVpio)));

  // Neither a refused gain control nor a refused bypass stops the set-up.
  p.control().ok("vpio_set", {{"failures",
                               {{{"call", "set"}, {"property", 2101}, {"status", -10879}},
                                {{"call", "set"}, {"property", 2100}, {"status", -10851}}}}});
  // The second session runs in the same process with the same environment, so the log below holds
  // the lines of both sessions.
  r = p.start_capture(ch, 2);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(p.stop_capture(ch, 2)["ok"], nullptr);
  EXPECT_TRUE(p.has_line(fmt::format(
      "WARN {} [mic-native] vpio agc configuration failed kAudioUnitErr_InvalidProperty (-10879)", kVpio)));
  EXPECT_TRUE(p.has_line(
      fmt::format("WARN {} [mic-native] vpio bypass failed kAudioUnitErr_InvalidPropertyValue (-10851)", kVpio)));
  // The one line comes from the first session. In the second the bypass was refused, and the
  // failure is logged in its place.
  EXPECT_EQ(p.count("vpio voice processing BYPASSED by env"), 1u);
}

TEST(VpioBlackBox, HardwareRateFirst) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}, {"WUX_VPIO_RATE", "hw"}});
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["sampleRate"], 48000);
  EXPECT_EQ(r["ok"]["channels"], 1);
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(r["ok"]["aec"], true);
  auto calls = calls_of(p.control().ok("vpio_state"));
  // One of the two comes from creating the unit and the other from the set-up. A single match
  // would mean that the hardware rate had not been used for the set-up.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "initialize@48000"), 2) << "created, then set up at 48000";
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 20; }));
  // The unit runs at 48000 but the page still gets 16000 Hz audio, so the capture converts in
  // between. Unconverted samples read at 16000 would put the tone at 440 × 16000 / 48000, about
  // 147 Hz, outside the searched band.
  EXPECT_NEAR(dominant_hz(pcm_samples(ch.chunks, 2), 16000, 300, 600), 440.0, 2.0);
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
}

TEST(VpioBlackBox, RateRefusedOnceThenTwice) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  // Once: 16000 is refused, the device's 48000 is taken.
  p.control().ok("vpio_set", {{"failures", {{{"call", "initialize"}, {"rate", 16000}}}}});
  // The failure is tied to the rate 16000, so the initialize at 48000 that creates the unit still
  // passes. It carries no status of its own, and the log below shows -10875 for it.
  auto r = p.start_capture(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["sampleRate"], 48000);
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  const std::string retry16 = fmt::format(
      "WARN {} [mic-native] native_vpio_initialize_failed@16000:kAudioUnitErr_FailedInitialization (-10875); "
      "retrying with another sample rate",
      kVpio);
  // The cut removes "WARN ", five characters, and the target name. Counting the rest finds the
  // message under any level or target, so the single match also rules out a second copy logged
  // elsewhere.
  EXPECT_EQ(p.count(retry16.substr(5 + std::string(kVpio).size())), 1u);
  EXPECT_TRUE(p.has_line(retry16));

  // Twice, on a 44.1 kHz microphone: two retry lines, the fallback with the second rate's reason.
  p.control().ok("audio_update_device", {{"device", kMic}, {"input_config", {{"rate", 44100}}}});
  // The second rate tried is the device's own, now 44100. The two failures carry different
  // statuses, so the reason in the fallback line shows which attempt it came from.
  p.control().ok("vpio_set", {{"failures",
                               {{{"call", "initialize"}, {"rate", 16000}},
                                {{"call", "initialize"}, {"rate", 44100}, {"status", -10868}}}}});
  r = p.start_capture(ch, 2);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["backend"], "stream");
  EXPECT_EQ(r["ok"]["aec"], false);
  EXPECT_EQ(r["ok"]["sampleRate"], 44100);
  EXPECT_EQ(r["ok"]["channels"], 2);
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 2; }));
  EXPECT_EQ(p.stop_capture(ch, 2)["ok"], nullptr);
  // The log is kept across sessions: one of these lines is from the first capture and one from the
  // second.
  EXPECT_EQ(p.count("native_vpio_initialize_failed@16000:kAudioUnitErr_FailedInitialization (-10875); retrying"), 2u);
  EXPECT_TRUE(p.has_line(fmt::format(
      "WARN {} [mic-native] native_vpio_initialize_failed@44100:kAudioUnitErr_FormatNotSupported (-10868); retrying "
      "with another sample rate",
      kVpio)));
  EXPECT_TRUE(p.has_line(
      fallback_line("native_vpio_initialize_failed@44100:kAudioUnitErr_FormatNotSupported (-10868)")));
  EXPECT_EQ(p.control().ok("vpio_state")["alive"], 0);
}

TEST(VpioBlackBox, SetUpFailuresDisposeTheUnitAndFallBack) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  // The cases follow the order of the set-up's calls. "times" limits a failure to that many calls:
  // failing initialize once hits the one that belongs to creating the unit. "skip" lets calls pass
  // first: the first read of 8/1/0 is for the loudspeaker format, the second belongs to the render
  // callback.
  struct Case {
    // The failures are cleared after each case but "present" is not, so the second case has to
    // switch it back on.
    json set;  // for vpio_set
    // The reason is the failed step, a colon and the status. Refused ducking with -10879, an
    // unknown property, is the exception and has a reason without a status; with -10851 it follows
    // the usual form.
    std::string reason;
  } cases[] = {
      {{{"present", false}}, "native_vpio_create_failed:no matching voice-processing unit"},
      {{{"present", true}, {"failures", {{{"call", "new"}, {"status", -10863}}}}},
       "native_vpio_create_failed:kAudioUnitErr_CannotDoInCurrentContext (-10863)"},
      {{{"failures", {{{"call", "initialize"}, {"times", 1}}}}},
       "native_vpio_create_failed:kAudioUnitErr_FailedInitialization (-10875)"},
      {{{"failures", {{{"call", "uninitialize"}, {"status", -50}, {"times", 1}}}}},
       "native_vpio_uninitialize_failed:kAudio_ParamError (-50)"},
      {{{"failures", {{{"call", "set"}, {"property", 2108}, {"status", -10879}}}}}, "native_vpio_ducking_unsupported"},
      {{{"failures", {{{"call", "set"}, {"property", 2108}, {"status", -10851}}}}},
       "native_vpio_ducking_failed:kAudioUnitErr_InvalidPropertyValue (-10851)"},
      {{{"failures", {{{"call", "set"}, {"property", 2000}, {"element", 1}, {"status", -10851}}}}},
       "native_vpio_input_device_failed:kAudioUnitErr_InvalidPropertyValue (-10851)"},
      {{{"failures", {{{"call", "set"}, {"property", 2000}, {"element", 0}, {"status", -10851}}}}},
       "native_vpio_output_device_failed:kAudioUnitErr_InvalidPropertyValue (-10851)"},
      {{{"failures", {{{"call", "set"}, {"property", 8}, {"scope", 2}, {"status", -10868}}}}},
       "native_vpio_input_format_failed:kAudioUnitErr_FormatNotSupported (-10868)"},
      {{{"failures", {{{"call", "get"}, {"property", 8}, {"scope", 1}, {"status", -10866}}}}},
       "native_vpio_output_format_read_failed:kAudioUnitErr_InvalidScope (-10866)"},
      {{{"failures", {{{"call", "set"}, {"property", 8}, {"scope", 1}, {"status", -10868}}}}},
       "native_vpio_output_format_failed:kAudioUnitErr_FormatNotSupported (-10868)"},
      {{{"failures", {{{"call", "get"}, {"property", 8}, {"scope", 1}, {"skip", 1}, {"status", -10866}}}}},
       "native_vpio_render_callback_failed:kAudioUnitErr_InvalidScope (-10866)"},
      {{{"failures", {{{"call", "set"}, {"property", 23}, {"status", -10865}}}}},
       "native_vpio_render_callback_failed:kAudioUnitErr_PropertyNotWritable (-10865)"},
      {{{"failures", {{{"call", "get"}, {"property", "fsiz"}, {"status", -10879}}}}},
       "native_vpio_input_callback_failed:kAudioUnitErr_InvalidProperty (-10879)"},
      {{{"failures", {{{"call", "set"}, {"property", 2005}, {"status", -10865}}}}},
       "native_vpio_input_callback_failed:kAudioUnitErr_PropertyNotWritable (-10865)"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    p.control().ok("vpio_set", c.set);
    auto r = p.start_capture(ch, id);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["backend"], "stream");
    EXPECT_EQ(r["ok"]["aec"], false);
    EXPECT_EQ(r["ok"]["sampleRate"], 48000);
    // The log grows over all cases, but no two reasons in the table are the same, so a line left
    // by an earlier case cannot satisfy this check.
    EXPECT_TRUE(p.has_line(fallback_line(c.reason)));
    EXPECT_EQ(p.control().ok("vpio_state")["alive"], 0) << "the unit made so far is disposed";
    EXPECT_EQ(p.stop_capture(ch, id)["ok"], nullptr);
    ++id;
    // Clearing the list after the last case matters too: the headset session below must fail for
    // its own reason and not for a leftover one.
    p.control().ok("vpio_set", {{"failures", json::array()}});
  }
  // None of the set-up's reasons reaches the page, and no unit was ever released as a backend.
  EXPECT_TRUE(ch.texts.empty());
  EXPECT_EQ(p.count("vpio released in"), 0u);
  // Several cases fail after the ducking was set and still log no mode, so this line belongs to a
  // set-up that went through to its end.
  EXPECT_EQ(p.count("vpio ducking="), 0u);

  // A selected device without input channels is missing for the unit as well.
  auto other = p.control().ok("audio_add_device", {{"name", "Headset"}, {"input_config", {{"rate", 16000}}}});
  p.control().ok("audio_fail_property", {{"selector", "slay"}, {"device", other["device"]}});
  // The channel is passed as a marked string, for example "__CHANNEL__:7" for channel 7.
  auto r = p.wux().call("mic_native_start", {{"channel", "__CHANNEL__:" + std::to_string(ch.channel)},
                                             {"requestId", id},
                                             {"muted", false},
                                             {"preferred", "Headset"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // The selection is reported as the user's although the unit could not use the device. The
  // fallback changes the backend but not the recorded choice.
  EXPECT_EQ(r["ok"]["inputSelection"], "user");
  EXPECT_EQ(r["ok"]["backend"], "stream");
  EXPECT_TRUE(p.has_line(fallback_line("native_selected_input_missing")));
  EXPECT_EQ(p.stop_capture(ch, id)["ok"], nullptr);
}

// With "system" the ducking property is not written, so a refusal that otherwise ends in
// native_vpio_ducking_unsupported is not met at all.
TEST(VpioBlackBox, RefusedDuckingWithSystemDuckingUsesTheUnit) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}, {"WUX_VPIO_DUCK", "system"}});
  ASSERT_TRUE(p.start());
  p.control().ok("vpio_set", {{"failures", {{{"call", "set"}, {"property", 2108}, {"status", -10879}}}}});
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(call_value(p.control().ok("vpio_state"), 2108, 1), json());
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  EXPECT_EQ(p.count("vpio unavailable"), 0u);
}

// The headset's 32000 Hz differs from the default microphone's 48000, so with the hardware rate
// asked for, the reply's rate shows which device it was read from.
TEST(VpioBlackBox, PreferredDeviceIsTheUnitsInput) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}, {"WUX_VPIO_RATE", "hw"}});
  ASSERT_TRUE(p.start());
  auto headset = p.control().ok("audio_add_device", {{"name", "Headset"}, {"input_config", {{"rate", 32000}, {"channels", 1}}}});
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1, false, "Headset");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["inputSelection"], "user");
  EXPECT_EQ(r["ok"]["deviceLabel"], "Headset");
  EXPECT_EQ(r["ok"]["sampleRate"], 32000);
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(call_value(p.control().ok("vpio_state"), 2000, 1), headset["device"]);
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 10; }));
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  // Without a default output there is no loudspeaker device to set.
  p.control().ok("audio_set_default", {{"output", nullptr}});
  ASSERT_TRUE(p.start_capture(ch, 2).contains("ok"));
  // The state now describes the second session's unit. A missing loudspeaker device leaves out one
  // step and does not cause a fallback.
  EXPECT_EQ(call_value(p.control().ok("vpio_state"), 2000, 0), json());
  EXPECT_EQ(p.stop_capture(ch, 2)["ok"], nullptr);
}

// A failure of the start call comes after the set-up is complete. It goes to the page twice, as
// the error of the start request and as an error message on the channel, unlike the set-up's
// reasons, which stay in the log.
TEST(VpioBlackBox, StartFailureEndsTheSession) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  p.control().ok("vpio_set", {{"failures", {{{"call", "start"}, {"status", -10863}}}}});
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1);
  const std::string reason = "native_vpio_start_failed:kAudioUnitErr_CannotDoInCurrentContext (-10863)";
  EXPECT_EQ(r["err"], reason) << r.dump();
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return !ch.texts.empty(); }));
  EXPECT_EQ(ch.texts, std::vector<std::string>{R"({"code":")" + reason + R"(","type":"error"})"});
  EXPECT_TRUE(ch.chunks.empty());
  // Waiting for this line lets the session's release finish before the log lines and the live
  // units are counted.
  EXPECT_TRUE(p.eventually_logged("[mic-native] capture released"));
  EXPECT_TRUE(p.has_line(fmt::format("WARN {} [mic-native] stopped reason={}", kCapture, reason)));
  EXPECT_EQ(p.count("vpio released in"), 1u);
  EXPECT_EQ(p.count("falling back"), 0u) << "once the unit is built there is no fallback";
  EXPECT_EQ(p.control().ok("vpio_state")["alive"], 0);
}

TEST(VpioBlackBox, CallbacksGainClampNonFiniteAndPeak) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  // The samples are multiplied by 8, clamped to ±1 and then checked for being finite. For 0.05
  // that gives 0.4, and 0.4 × 32767 is 13106.8, so about 13107. For -0.3 it gives -2.4, clamped to
  // -1. Infinity is already 1 after the clamp, while a NaN passes through it and is replaced by 0.
  struct Case {
    json samples;
    int expect;        // every sample of the settled chunks, ±2
    std::string peak;  // of the first delivered-frames line
  } cases[] = {
      {{0.05}, 13107, "0.4000"},  // 0.05 enters as 0.4
      {{-0.05}, -13107, "0.4000"},
      {{0.125}, 32767, "1.0000"},  // 0.125 and more enter at full scale
      {{0.9}, 32767, "1.0000"},
      {{-0.3}, -32767, "1.0000"},
      {{"inf"}, 32767, "1.0000"},  // clamped before the finite check
      {{"-inf"}, -32767, "1.0000"},
      {{"nan"}, 0, "0.0000"},      // becomes 0 and leaves the peak alone
      {{0.0}, 0, "0.0000"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples.dump());
    p.control().ok("audio_update_device", {{"device", kMic}, {"generator", {{"kind", "samples"}, {"samples", c.samples}}}});
    // The copy reads from the same channel but gathers its own chunks, so the wait below counts
    // the chunks of this case and not those of earlier ones.
    ChannelLog got = ch;
    got.chunks.clear();
    auto r = p.start_capture(got, id);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ASSERT_TRUE(got.read(p.wux().page(), std::chrono::seconds(5), [&] { return got.chunks.size() >= 4; }));
    EXPECT_EQ(p.stop_capture(got, id)["ok"], nullptr);
    // The input is constant, so after the first two chunks every sample must have the same value,
    // give or take 2 for rounding.
    for (std::size_t k = 2; k < got.chunks.size(); ++k)
      for (auto s : samples_of(got.chunks[k])) ASSERT_NEAR(s, c.expect, 2) << "chunk " << k;
    // The log still holds the lines of earlier cases, so the expected count is the number of cases
    // up to this one with the same peak. For "inf", the sixth case, that is four: 0.125, 0.9, -0.3
    // and itself. The range ends at &c + 1, so c must stay a reference into the array.
    EXPECT_EQ(p.count(fmt::format("delivered frames=1 peak={}", c.peak)),
              static_cast<std::size_t>(std::count_if(static_cast<const Case*>(cases), &c + 1, [&](const Case& o) { return o.peak == c.peak; })));
    ++id;
  }
}

TEST(VpioBlackBox, PeakIsTakenAtEachLogAndMutedAudioLeavesIt) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  // At the unit's own pace: faster than real time a busy machine's capture falls behind it and
  // the session ends with an overrun, as it would for a device that fast.
  auto ch = p.open_channel();
  auto samples = [&](json v) {
    p.control().ok("audio_update_device", {{"device", kMic}, {"generator", {{"kind", "samples"}, {"samples", v}}}});
  };
  // Started muted on full-scale audio: nothing reaches the page or the peak.
  samples({0.5});
  auto r = p.start_capture(ch, 1, true);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // The unit's input is called over and over meanwhile.
  auto input_calls = [&] { return p.control().ok("vpio_state")["last"]["input"]["calls"].get<long>(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The predicate is always false, so each read lasts its 20 ms and takes in whatever the page
  // received. A chunk that slipped through the mute would therefore show up in the check below.
  while (input_calls() <= 5 && std::chrono::steady_clock::now() < deadline)
    (void)ch.read(p.wux().page(), std::chrono::milliseconds(20), [] { return false; });
  EXPECT_GT(input_calls(), 5);
  EXPECT_TRUE(ch.chunks.empty());
  // Silence after unmuting: the first line shows 0. Then 0.05: the line of the hundred frames
  // it reaches first shows 0.4, each line before it 0 (the unit keeps real time, so which
  // hundred that is depends on the machine's pace); then silence again: a later line shows
  // 0, the peak taken anew at each line.
  samples({0.0});
  // The source is switched to silence before the unmute. The other way round, the full-scale audio
  // could reach the first delivered frames and their peak.
  EXPECT_EQ(p.wux().call("mic_native_set_muted", {{"requestId", 1}, {"muted", false}})["ok"], nullptr);
  ASSERT_TRUE(p.eventually_logged("delivered frames=1 peak=0.0000"));
  samples({0.05});
  const auto peaks = [&] {
    std::vector<std::string> out;
    for (const auto& l : p.log_lines())
      if (const auto at = l.find("delivered frames="); at != std::string::npos) out.push_back(l.substr(at));
    return out;
  };
  // The returned function keeps a view and not a copy of the text, so it must be given text that
  // outlives it, such as the literals used here.
  const auto ends = [](std::string_view with) { return [with](const std::string& l) { return l.ends_with(with); }; };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> got;
  bool quiet = false;
  for (;;) {
    got = peaks();
    const auto loud = std::find_if(got.begin(), got.end(), ends("peak=0.4000"));
    // The flag makes the switch back to silence happen once, as soon as a loud line has been seen.
    if (loud != got.end() && !quiet) {
      samples({0.0});
      quiet = true;
    }
    // The search starts at the loud line, because the silent lines before it would otherwise end
    // the loop too early.
    if (loud != got.end() && std::find_if(loud, got.end(), ends("peak=0.0000")) != got.end()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << testing::PrintToString(p.log_lines());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "delivered frames=1 peak=0.0000");
  std::size_t k = 1;
  // The first line is for frame 1 and later ones come every hundred frames, so the line at index k
  // reports 100 × k: index 1 is frame 100, index 2 is frame 200.
  for (; k < got.size() && !got[k].ends_with("peak=0.4000"); ++k)
    EXPECT_EQ(got[k], fmt::format("delivered frames={} peak=0.0000", 100 * k)) << "before the loud audio";
  ASSERT_LT(k, got.size());
  EXPECT_EQ(got[k], fmt::format("delivered frames={} peak=0.4000", 100 * k));
  // The space after the number keeps "frames=100 " from matching "frames=1000". Each index must
  // have its own hundred, so a missing or repeated line fails here.
  for (std::size_t j = 1; j < got.size(); ++j)
    EXPECT_TRUE(got[j].starts_with(fmt::format("delivered frames={} ", 100 * j))) << got[j];
}

TEST(VpioBlackBox, TeardownGoesOnAfterFailingStopAndUninitialize) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  // The set-up's one uninitialize passes; the teardown's stop and uninitialize fail.
  p.control().ok("vpio_set", {{"failures",
                               {{{"call", "stop"}, {"status", -10863}, {"times", 1}},
                                {{"call", "uninitialize"}, {"status", -10867}, {"skip", 1}, {"times", 1}}}}});
  auto ch = p.open_channel();
  ASSERT_TRUE(p.start_capture(ch, 1).contains("ok"));
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 2; }));
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  EXPECT_TRUE(p.has_line(
      fmt::format("WARN {} [mic-native] vpio stop failed kAudioUnitErr_CannotDoInCurrentContext (-10863)", kVpio)));
  EXPECT_TRUE(p.has_line(
      fmt::format("WARN {} [mic-native] vpio uninitialize failed kAudioUnitErr_Uninitialized (-10867)", kVpio)));
  EXPECT_EQ(p.count("[mic-native] vpio released in "), 1u);
  auto state = p.control().ok("vpio_state");
  EXPECT_EQ(state["alive"], 0);
  // The failure was limited to one stop call, so the second stop of the teardown is the one that
  // brings the unit to rest.
  EXPECT_EQ(state["last"]["running"], false);
  // The calls are the same five as in a teardown without errors: a failing step is logged and the
  // next one is still made.
  auto all = calls_of(state);
  EXPECT_EQ(std::vector<std::string>(all.end() - 5, all.end()),
            (std::vector<std::string>{"stop", "uninitialize", "stop", "uninitialize", "dispose"}));
  // The released unit's callbacks are gone with it: a new session starts cleanly.
  p.control().ok("vpio_set", {{"failures", json::array()}});
  ASSERT_TRUE(p.start_capture(ch, 2).contains("ok"));
  EXPECT_EQ(p.stop_capture(ch, 2)["ok"], nullptr);
}

// The start succeeds even though every render call fails, because the failures appear later, in
// the input callback. The session then ends with an error message about missing frames, so no stop
// request is sent here.
TEST(VpioBlackBox, FailedRenderDeliversNothing) {
  VpioProcess p(Env{{"WUX_VPIO", "1"}});
  ASSERT_TRUE(p.start());
  p.control().ok("vpio_set", {{"failures", {{{"call", "render"}, {"status", -10876}}}}});
  auto ch = p.open_channel();
  ASSERT_TRUE(p.start_capture(ch, 1).contains("ok"));
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(5), [&] { return !ch.texts.empty(); }));
  EXPECT_TRUE(ch.chunks.empty());
  EXPECT_EQ(ch.texts, std::vector<std::string>{R"({"code":"native_no_capture_frames","type":"error"})"});
  auto input = p.control().ok("vpio_state")["last"]["input"];
  // These counters show that the input callback did run and that its render calls were refused.
  // Without them, a callback that was not called at all would look the same to the page.
  EXPECT_GT(input["failed"].get<long>(), 0);
  EXPECT_EQ(input["last_status"], -10876);
}

}  // namespace
}  // namespace wux::test
