// Capture sessions, device choice, listing and permission on the simulated audio system.
#include <gtest/gtest.h>

#include <condition_variable>

#include "mic/mic_fixture.h"
#include "platform/audio/vpio.h"
#include "src/mic/mic.h"
#include "src/mic/state.h"

namespace wux::test {
namespace {

const std::string kBuiltinTag = mic::capture::device_tag("Built-in Microphone");

std::string default_reply(std::uint32_t rate = 48000, int channels = 2, const std::string& label = "Built-in Microphone",
                          const std::string& selection = "default") {
  return fmt::format(
      R"({{"sampleRate":{},"deviceName":"{}","channels":{},"deviceLabel":"{}","inputSelection":"{}","backend":"stream","aec":false}})",
      rate, mic::capture::device_tag(label), channels, label, selection);
}

using MicSession = MicFixture;

TEST_F(MicSession, StartDeliversChunksAndStopReleasesTheDevice) {
  const auto ch = channel();
  auto r = start(1, ch);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value.dump(), default_reply());
  ASSERT_TRUE(eventually([&] { return chunks(ch) >= 3; }));
  EXPECT_EQ(sim->playing_streams(), 1u);
  EXPECT_EQ(logs.count("INFO wux_agent_desktop_lib::mic::capture [mic-native] vpio off (opt-in via WUX_VPIO=1); using stream"), 1u);
  EXPECT_EQ(logs.count(fmt::format("[mic-native] started rate=48000 channels=2 device={} selection=default "
                                   "backend=stream aec=false", kBuiltinTag)), 1u);
  EXPECT_EQ(logs.lines_equal("INFO wux_agent_desktop_lib::mic::capture [mic-native] delivered frames=1"), 1u);
  auto s = stop(1);
  ASSERT_TRUE(s) << s.error;
  EXPECT_EQ(s.value, nullptr);
  // The release is given after the device is closed.
  EXPECT_EQ(sim->open_streams(), 0u);
  EXPECT_EQ(logs.count("INFO wux_agent_desktop_lib::mic::capture [mic-native] capture released"), 1u);
  EXPECT_TRUE(records(ch).empty());
  // A stop that finds nothing registered answers at once.
  EXPECT_EQ(stop(1).value, nullptr);
}

TEST_F(MicSession, RequestIdRules) {
  const auto ch = channel();
  EXPECT_EQ(start(0, ch).error, "native_start_cancelled");
  EXPECT_EQ(stop(7).value, nullptr);  // nothing registered
  EXPECT_EQ(start(7, ch).error, "native_start_cancelled");
  ASSERT_TRUE(start(8, ch));
  EXPECT_EQ(start(8, ch).error, "native_start_cancelled");  // the first keeps running
  // A stop or mute for a lower id changes nothing.
  EXPECT_EQ(stop(5).value, nullptr);
  EXPECT_EQ(mute(5, true).value, nullptr);
  const auto before = chunks(ch);
  ASSERT_TRUE(eventually([&] { return chunks(ch) > before + 2; }));
  // Muted by its own id: no chunk reaches the page until unmuted.
  EXPECT_EQ(mute(8, true).value, nullptr);
  idle(std::chrono::milliseconds(100));
  const auto muted = chunks(ch);
  idle(std::chrono::milliseconds(1200));  // longer than the silence watchdog
  EXPECT_EQ(chunks(ch), muted);
  EXPECT_TRUE(records(ch).empty());
  EXPECT_EQ(mute(8, false).value, nullptr);
  ASSERT_TRUE(eventually([&] { return chunks(ch) > muted; }));
  EXPECT_EQ(stop(8).value, nullptr);
}

TEST_F(MicSession, NewStartReplacesTheRunningSession) {
  const auto a = channel(), b = channel();
  ASSERT_TRUE(start(3, a));
  auto r = start(4, b);
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(eventually([&] { return chunks(b) > 0; }));
  const auto left = chunks(a);
  idle(std::chrono::milliseconds(100));
  EXPECT_EQ(chunks(a), left);  // the old session stopped, quietly
  EXPECT_TRUE(records(a).empty());
  EXPECT_EQ(sim->open_streams(), 1u);
  EXPECT_EQ(stop(3).value, nullptr);  // below the active id: session 4 keeps capturing
  EXPECT_EQ(sim->open_streams(), 1u);
}

// On the desktop the windows' pages share the one ordering and the one session: the
// companion window's mute with the session's id reaches the main page's session, its stop
// ends it, and no later start of either page at or below that stop's id is accepted.
TEST_F(MicSession, WindowPagesShareOneOrderingAndOneSession) {
  const auto ch = channel();
  ASSERT_TRUE(start(3, ch));
  auto state = h.app().state<mic::MicState>();
  auto muted = [&] {
    auto g = state->mutex.lock();
    return state->active && state->active->mute->load();
  };
  EXPECT_EQ(h.call("mic_native_set_muted", {{"requestId", 3}, {"muted", true}}, "pet").value, nullptr);
  EXPECT_TRUE(muted());
  EXPECT_EQ(h.call("mic_native_set_muted", {{"requestId", 3}, {"muted", false}}, "pet").value, nullptr);
  EXPECT_FALSE(muted());
  EXPECT_EQ(h.call("mic_native_stop", {{"requestId", UINT64_MAX}}, "pet").value, nullptr);
  EXPECT_EQ(sim->open_streams(), 0u);
  EXPECT_EQ(start(4, ch).error, "native_start_cancelled");
  const auto pet = fmt::format("__CHANNEL__:{}", h.app().new_channel("pet")->id());
  EXPECT_EQ(h.call("mic_native_start", {{"channel", pet}, {"requestId", UINT64_MAX}, {"muted", false}}, "pet").error,
            "native_start_cancelled");
  EXPECT_EQ(logs.count("[mic-native] started rate="), 1u);
  EXPECT_TRUE(records(ch).empty());
}


TEST_F(MicSession, PreferredDeviceChoice) {
  sim->add_device(mic_spec("USB Mic", 44100, 1, audio::SampleFormat::I16));
  auto speaker_twin = mic_spec("Desk Speaker");
  speaker_twin.input = false;
  sim->add_device(speaker_twin);
  struct Case {
    json preferred;
    std::string reply;
    std::size_t warns;
  } cases[] = {
      {"USB Mic", default_reply(44100, 1, "USB Mic", "user"), 0},
      {"usb mic", default_reply(), 1},        // no case folding
      {"USB Mic ", default_reply(), 1},       // no trimming
      {"Desk Speaker", default_reply(), 1},   // no input
      {"", default_reply(), 0},               // no preference
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.preferred.dump());
    const auto from = logs.size();
    const auto ch = channel();
    auto r = start(id, ch, false, c.preferred);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value.dump(), c.reply);
    // The start's own choice comes before its "started" line; the worker's device checks,
    // every 100 ms from then on, warn again.
    EXPECT_EQ(logs.count_until(from, "[mic-native] started rate=",
                               "WARN wux_agent_desktop_lib::mic::select [mic-native] preferred input missing; "
                               "using the system default input"),
              c.warns);
    ASSERT_TRUE(stop(id++));
  }
}

TEST_F(MicSession, MissingPreferredDeviceComingBackEndsTheSession) {
  const auto ch = channel();
  auto r = start(1, ch, false, "Headset");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value["inputSelection"], "default");
  ASSERT_TRUE(eventually([&] { return logs.count("preferred input missing") >= 3; }));  // every check again
  sim->add_device(mic_spec("Headset"));
  EXPECT_TRUE(ends_with(ch, "native_default_input_changed"));
  EXPECT_EQ(logs.count("WARN wux_agent_desktop_lib::mic::capture [mic-native] stopped reason=native_default_input_changed"), 1u);
}

TEST_F(MicSession, SessionEnds) {
  struct Case {
    const char* what;
    std::function<void(MicFixture&)> act;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"default changes", [](MicFixture& f) { f.sim->set_default_input(f.sim->add_device(mic_spec("Other"))); },
       {"native_default_input_changed"}},
      {"default unreadable",
       [](MicFixture& f) { f.sim->fail_property(audio::selector::kDefaultInputDevice, 0, true); },
       {"native_default_input_changed"}},
      {"device disappears", [](MicFixture& f) { (void)f.sim->remove_device(f.builtin); },
       {"native_stream_error_or_overrun", "native_default_input_changed"}},
      {"stream error", [](MicFixture& f) { (void)f.sim->stream_error(f.builtin); }, {"native_stream_error_or_overrun"}},
      {"stall", [](MicFixture& f) { (void)f.sim->stall(f.builtin, true); }, {"native_no_capture_frames"}},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->fail_property(audio::selector::kDefaultInputDevice, 0, false);
    if (!sim->spec(builtin)) builtin = sim->add_device(mic_spec("Built-in Microphone"));
    sim->set_default_input(builtin);
    (void)sim->stall(builtin, false);
    const auto ch = channel();
    ASSERT_TRUE(start(id, ch));
    ASSERT_TRUE(eventually([&] { return chunks(ch) > 0; }));
    c.act(*this);
    ASSERT_TRUE(eventually([&] { return !records(ch).empty(); }));
    const auto rec = json::parse(records(ch).at(0));
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), rec["code"]), c.codes.end()) << rec.dump();
    EXPECT_EQ(records(ch).size(), 1u);
    EXPECT_TRUE(eventually([&] { return sim->open_streams() == 0; }));
    // The session stays registered until the next stop, which finds it released.
    EXPECT_EQ(stop(id++).value, nullptr);
  }
}

TEST_F(MicSession, StartFailuresAreTheWorkersReasons) {
  struct Case {
    const char* what;
    std::function<void(audio::SimDeviceSpec&)> dev;
    std::function<void(MicFixture&)> sys;
    json preferred;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"build refused", [](auto& s) { s.fail_build = true; }, nullptr, nullptr, "native_build_failed"},
      {"play refused", [](auto& s) { s.fail_play = true; }, nullptr, nullptr, "native_play_failed"},
      {"config unreadable", [](auto& s) { s.input_config.reset(); }, nullptr, nullptr, "native_config_failed"},
      {"rate 0", [](auto& s) { s.input_config->sample_rate = 0; }, nullptr, nullptr, "native_invalid_config"},
      {"no channels", [](auto& s) { s.input_config->channels = 0; }, nullptr, nullptr, "native_invalid_config"},
      {"name unreadable", [](auto& s) { s.name.reset(); }, nullptr, nullptr, "native_device_name_failed"},
      {"no default input", nullptr, [](MicFixture& f) { f.sim->set_default_input(std::nullopt); }, nullptr,
       "native_no_input_device"},
      {"device list unreadable", nullptr, [](MicFixture& f) { f.sim->fail_devices(true); }, "Headset",
       "native_devices_unavailable"},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dev = sim->add_device(mic_spec("Built-in Microphone"));
    if (c.dev) (void)sim->update_device(dev, c.dev);
    sim->set_default_input(dev);
    if (c.sys) c.sys(*this);
    const auto ch = channel();
    EXPECT_EQ(start(id, ch, false, c.preferred).error, c.code);
    EXPECT_TRUE(ends_with(ch, c.code));
    EXPECT_EQ(sim->open_streams(), 0u);
    EXPECT_EQ(stop(id++).value, nullptr);
    sim->fail_devices(false);
    (void)sim->remove_device(dev);
  }
}

TEST_F(MicSession, EveryFormatStreams) {
  std::uint64_t id = 1;
  for (auto fmt : audio::kSampleFormats) {
    SCOPED_TRACE(std::string(audio::format_name(fmt)));
    const auto dev = sim->add_device(mic_spec(fmt::format("Mic {}", audio::format_name(fmt)), 44100, 2, fmt));
    sim->set_default_input(dev);
    const auto ch = channel();
    auto r = start(id, ch);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value["sampleRate"], 44100);
    ASSERT_TRUE(eventually([&] { return chunks(ch) >= 2; }));
    // A 440 Hz tone at half scale: clearly not silence.
    const std::string last = on(ch).back().data;
    int peak = 0;
    for (std::size_t i = 0; i + 1 < last.size(); i += 2)
      peak = std::max(peak, std::abs(static_cast<std::int16_t>(static_cast<std::uint8_t>(last[i]) |
                                                               (static_cast<std::uint8_t>(last[i + 1]) << 8))));
    EXPECT_GT(peak, 12000);
    EXPECT_LT(peak, 20000);
    ASSERT_TRUE(stop(id++));
  }
}

TEST_F(MicSession, WorkerThatNeverGetsTheLockTimesOutAndOpensNothing) {
  auto w = mic::waits();
  w.first_report = std::chrono::milliseconds(200);
  mic::set_waits(w);
  const auto ch = channel();
  {
    auto held = mic::capture::INPUT_STREAM().lock();
    EXPECT_EQ(start(1, ch).error, "native_start_timeout");
    // The timed-out start set the stop flag: the worker gives its wait up without the lock,
    // but the device stays with the holder until it lets go.
    ASSERT_TRUE(eventually([&] { return logs.count("[mic-native] capture released") == 1; }));
  }
  EXPECT_EQ(stop(1).value, nullptr);
  // Nothing opened, nothing sent.
  EXPECT_EQ(sim->open_streams(), 0u);
  EXPECT_EQ(logs.count("[mic-native] started"), 0u);
  EXPECT_TRUE(on(ch).empty());
}

TEST_F(MicSession, StopRunsOutOfTimeWhileTheWorkerHoldsOn) {
  auto w = mic::waits();
  w.first_report = std::chrono::milliseconds(100);
  w.release = std::chrono::milliseconds(150);
  mic::set_waits(w);
  const auto ch = channel();
  // The worker is stuck inside the device's set-up (a busy sound server), so it cannot
  // release in time.
  sim->hold_properties(true);
  EXPECT_EQ(start(1, ch).error, "native_start_timeout");
  EXPECT_EQ(stop(1).error, "native_release_timeout");
  sim->hold_properties(false);
  // The session was unregistered all the same: a new start works at once.
  const auto next = channel();
  auto r = start(2, next);
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(eventually([&] { return chunks(next) > 0; }));
  EXPECT_TRUE(on(ch).empty());
}

TEST_F(MicSession, FailedFirstReportWaitStopsTheCapture) {
  // The worker has reported its device when the starter's wait fails: the page is told the
  // start failed, so the capture must not keep the microphone.
  mic::set_report_wait_fault(true);
  const auto ch = channel();
  EXPECT_EQ(start(1, ch).error, "native_start_failed");
  mic::set_report_wait_fault(false);
  // The worker says so once it has closed the device, some time after the answer.
  ASSERT_TRUE(eventually([&] { return logs.count("[mic-native] capture released") == 1; }));
  EXPECT_EQ(sim->open_streams(), 0u);
  const auto sent = chunks(ch);
  idle(std::chrono::milliseconds(100));
  EXPECT_EQ(chunks(ch), sent);
  EXPECT_EQ(stop(1).value, nullptr);
}

TEST_F(MicSession, PoisonedStateRefusesEveryCommand) {
  h.app().state<mic::MicState>()->mutex.poison();
  const auto ch = channel();
  EXPECT_EQ(start(1, ch).error, "native_state_unavailable");
  EXPECT_EQ(stop(1).error, "native_state_unavailable");
  EXPECT_EQ(mute(1, true).error, "native_state_unavailable");
}

// A page channel that goes away after a few messages.
class ClosingChannel final : public platform::Channel {
 public:
  explicit ClosingChannel(int ok) : left_(ok) {}
  std::uint32_t id() const override { return 999; }
  Status send_binary(std::string_view b) override { return take(b, true); }
  Status send_text(std::string_view t) override { return take(t, false); }
  std::atomic<int> binary{0}, text{0};

 private:
  Status take(std::string_view, bool bin) {
    if (left_.fetch_sub(1) <= 0) {
      ++text_attempts;
      return Err("the page is gone");
    }
    ++(bin ? binary : text);
    return Ok();
  }
  std::atomic<int> left_;

 public:
  std::atomic<int> text_attempts{0};
};

TEST_F(MicSession, ClosedPageChannelEndsTheSession) {
  auto ch = std::make_shared<ClosingChannel>(3);
  auto state = h.app().state<mic::MicState>();
  auto r = mic::mic_native_start(h.app(), *state, ch, 1, false, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(eventually([&] {
    return logs.count("WARN wux_agent_desktop_lib::mic::capture [mic-native] stopped reason=native_channel_closed") == 1;
  }));
  EXPECT_EQ(ch->binary.load(), 3);
  EXPECT_EQ(ch->text.load(), 0);  // the record's send failed too, and was ignored
  ASSERT_TRUE(eventually([&] { return logs.count("[mic-native] capture released") == 1; }));
  EXPECT_EQ(sim->open_streams(), 0u);
}

// A page channel whose sends wait at a gate, so the worker falls behind the audio.
class GatedChannel final : public platform::Channel {
 public:
  std::uint32_t id() const override { return 998; }
  Status send_binary(std::string_view) override {
    std::unique_lock l(m);
    ++sent;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return Ok();
  }
  Status send_text(std::string_view t) override {
    std::lock_guard l(m);
    texts.emplace_back(t);
    return Ok();
  }
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int sent = 0;
  std::vector<std::string> texts;
};

TEST_F(MicSession, WorkerFallingBehindEndsWithOverrun) {
  auto ch = std::make_shared<GatedChannel>();
  auto state = h.app().state<mic::MicState>();
  ASSERT_TRUE(mic::mic_native_start(h.app(), *state, ch, 1, false, std::nullopt));
  {
    std::unique_lock l(ch->m);
    ASSERT_TRUE(ch->cv.wait_for(l, std::chrono::seconds(5), [&] { return ch->sent == 1; }));
  }
  // The worker waits in its first send: the queue fills and the converter sets the flag.
  const std::uint64_t burst = 512 * 3 * 12;  // twelve chunks' worth at once
  const auto before = sim->delivered_frames();
  ASSERT_TRUE(sim->burst(builtin, burst));
  ASSERT_TRUE(eventually([&] { return sim->delivered_frames() >= before + burst; }));  // converted
  {
    std::lock_guard l(ch->m);
    ch->open = true;
  }
  ch->cv.notify_all();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(ch->m);
    return !ch->texts.empty();
  }));
  std::lock_guard l(ch->m);
  EXPECT_EQ(ch->texts, std::vector<std::string>{R"({"code":"native_stream_error_or_overrun","type":"error"})"});
}

// The first delivered chunk and every hundredth are logged. The device gives one chunk's
// worth (512 frames at 16 kHz) a period on the test's clock, and each is taken up before
// the next: 101 chunks, none lost to a full queue.
TEST_F(MicOnTheClock, DeliveredFramesAreLoggedAtTheFirstAndEveryHundredth) {
  auto fast = mic_spec("Fast", 16000, 1);
  fast.period_frames = 512;
  sim->set_default_input(sim->add_device(fast));
  const auto ch = channel();
  ASSERT_TRUE(start(1, ch));
  for (std::size_t n = 1; n <= 101; ++n) {
    h.advance(32);
    ASSERT_TRUE(eventually([&] { return chunks(ch) >= n; })) << n;
  }
  EXPECT_EQ(chunks(ch), 101u);
  EXPECT_TRUE(records(ch).empty());
  EXPECT_EQ(logs.lines_equal("INFO wux_agent_desktop_lib::mic::capture [mic-native] delivered frames=1"), 1u);
  EXPECT_EQ(logs.lines_equal("INFO wux_agent_desktop_lib::mic::capture [mic-native] delivered frames=100"), 1u);
  EXPECT_EQ(logs.count("[mic-native] delivered frames="), 2u);
}

// The session's device checks, which log while the preferred device is missing, show where
// the worker stands: a check comes at a time the clock has reached, and right after it the
// worker's watch over the silence looks at the same time, so the next check shows that watch
// did not end the session.
struct Checks {
  MicFixture& f;
  // Advances the clock by `ms` and waits for a check it brings about. A worker that had not
  // yet taken its first reading of the clock counts from after the advance: the clock is
  // moved on a little until it checks.
  bool after(std::int64_t ms) {
    const auto seen = f.logs.count("preferred input missing");
    f.h.advance(ms);
    for (int nudges = 0; nudges < 50; ++nudges) {
      if (f.eventually([&] { return f.logs.count("preferred input missing") > seen; }, std::chrono::milliseconds(500)))
        return true;
      f.h.advance(100);
    }
    return false;
  }
};

// Started muted: the start answers, nothing reaches the page and the silence watchdog holds
// for longer than its limit on the device's clock; unmuted, the audio comes.
TEST_F(MicOnTheClock, StartedMutedRepliesButSendsNothing) {
  const auto ch = channel();
  auto r = start(1, ch, true, "Headset");
  ASSERT_TRUE(r) << r.error;
  Checks checks{*this};
  ASSERT_TRUE(checks.after(100));   // the worker watches
  ASSERT_TRUE(checks.after(1200));
  ASSERT_TRUE(checks.after(100));   // 1200 ms or more later: beyond the watchdog's 1000 ms
  ASSERT_TRUE(checks.after(100));   // and the session was still there
  EXPECT_EQ(chunks(ch), 0u);
  EXPECT_TRUE(records(ch).empty());
  mute(1, false);
  h.advance(100);
  ASSERT_TRUE(eventually([&] { return chunks(ch) > 0; }));
  EXPECT_TRUE(records(ch).empty());
}

// The silence watchdog counts the device's time, not the machine's: a stalled device ends the
// session once its clock passed the limit, and not before, however long either takes.
TEST_F(MicOnTheClock, SilenceIsMeasuredOnTheDevicesClock) {
  auto w = mic::waits();
  w.silence = std::chrono::milliseconds(60000);
  mic::set_waits(w);
  const auto ch = channel();
  ASSERT_TRUE(start(1, ch, false, "Headset"));
  h.advance(100);
  ASSERT_TRUE(eventually([&] { return chunks(ch) >= 2; }));
  ASSERT_TRUE(sim->stall(builtin, true));
  Checks checks{*this};
  ASSERT_TRUE(checks.after(40000));
  ASSERT_TRUE(checks.after(100));  // at 40100 ms or later, well within the limit
  ASSERT_TRUE(checks.after(100));  // and the session was still there
  EXPECT_TRUE(records(ch).empty());
  h.advance(20000);
  EXPECT_TRUE(ends_with(ch, "native_no_capture_frames"));
}

// ---- listing ----

using MicListing = MicFixture;

TEST_F(MicListing, InputsWithSortedKeysAndOutputSnapshot) {
  auto nameless = mic_spec("x", 16000, 1);
  nameless.name.reset();
  sim->add_device(nameless);
  auto noconfig = mic_spec("No Config");
  noconfig.input_config.reset();
  sim->add_device(noconfig);
  sim->add_device(mic_spec("Built-in Microphone", 96000, 4));  // same name, same tag
  for (json arg : {json::object(), json{{"outputSnapshot", nullptr}}, json{{"outputSnapshot", false}}}) {
    auto r = h.call("mic_native_devices", arg);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value.dump(),
              fmt::format(R"([{{"aec":false,"backend":"stream","channels":2,"deviceLabel":"Built-in Microphone","deviceName":"{0}","inputSelection":"list","sampleRate":48000}},)"
                          R"({{"aec":false,"backend":"stream","channels":1,"deviceLabel":"","deviceName":"input-d41d8cd9","inputSelection":"list","sampleRate":16000}},)"
                          R"({{"aec":false,"backend":"stream","channels":4,"deviceLabel":"Built-in Microphone","deviceName":"{0}","inputSelection":"list","sampleRate":96000}}])",
                          kBuiltinTag));
  }
  auto snap = h.call("mic_native_devices", {{"outputSnapshot", true}});
  ASSERT_TRUE(snap) << snap.error;
  EXPECT_EQ(snap.value.dump(), fmt::format(R"({{"channels":2,"deviceName":"output-{}","sampleRate":44100}})",
                                           mic::md5_hex("Built-in Output").substr(0, 12)));
  EXPECT_EQ(mic::capture::device_tag(""), "input-d41d8cd9");
  EXPECT_EQ(mic::capture::device_tag("abc"), "input-90015098");
}

TEST_F(MicListing, Failures) {
  sim->fail_devices(true);
  EXPECT_EQ(h.call("mic_native_devices").error, "native_devices_unavailable");
  sim->fail_devices(false);
  for (auto d : sim->device_ids()) (void)sim->remove_device(d);
  EXPECT_EQ(h.call("mic_native_devices").value, json::array());
  EXPECT_EQ(h.call("mic_native_devices", {{"outputSnapshot", true}}).error, "native_no_output_device");
  auto out = mic_spec("Speaker");
  out.input = false;
  out.output = true;
  const auto spk = sim->add_device(out);
  sim->set_default_output(spk);
  EXPECT_EQ(h.call("mic_native_devices", {{"outputSnapshot", true}}).error, "native_output_config_failed");
  (void)sim->update_device(spk, [](auto& s) { s.output_config = audio::StreamConfig{1, 8000}; s.name.reset(); });
  EXPECT_EQ(h.call("mic_native_devices", {{"outputSnapshot", true}}).error, "native_output_name_failed");
  EXPECT_NE(h.call("mic_native_devices", {{"outputSnapshot", "yes"}}).error.find("outputSnapshot"), std::string::npos);
}

// ---- device choice details ----

TEST_F(MicListing, BluetoothDefaultNotesTheBuiltInMicrophone) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> transport;
    std::string name;
    bool builtin_present;
    std::size_t info_lines, transport_warns;
  } cases[] = {
      {"bluetooth with built-in", audio::transport::kBluetooth, "Headset", true, 1, 0},
      {"bluetooth LE with built-in", audio::transport::kBluetoothLE, "Buds", true, 1, 0},
      {"bluetooth alone", audio::transport::kBluetooth, "Headset", false, 0, 0},
      {"unreadable transport, Beats", std::nullopt, "Beats Solo", true, 1, 1},
      {"unreadable transport, beats", std::nullopt, "beats solo", true, 0, 1},
      {"usb", audio::transport::kUsb, "USB Mic", true, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto d : sim->device_ids()) (void)sim->remove_device(d);
    auto head = mic_spec(c.name);
    head.transport = c.transport;
    const auto id = sim->add_device(head);
    if (c.builtin_present) {
      auto b = mic_spec("Built-in \"Mic\"");
      b.transport = audio::transport::kBuiltIn;
      sim->add_device(b);
    }
    sim->set_default_input(id);
    const auto infos = logs.count("[mic-native] default input is bluetooth (built-in \"Built-in \\\"Mic\\\"\" available); keeping the default input");
    const auto warns = logs.count("[mic-native] transport type query failed; using name heuristic");
    auto choice = mic::select::choose(*sim, std::nullopt);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->name, c.name);
    EXPECT_EQ(choice->selection, "default");
    EXPECT_EQ(logs.count("default input is bluetooth") - infos, c.info_lines);
    EXPECT_EQ(logs.count("transport type query failed") - warns, c.transport_warns);
  }
}

// ---- permission ----

using MicPermission = MicFixture;

TEST_F(MicPermission, StatusWords) {
  for (auto [v, word] : std::vector<std::pair<long, std::string>>{
           {0, "prompt"}, {1, "restricted"}, {2, "denied"}, {3, "granted"}, {4, "unknown"}, {-1, "unknown"}}) {
    sim->set_authorization_status(v);
    EXPECT_EQ(h.call("mic_permission_status").value, word);
    EXPECT_EQ(logs.count("INFO wux_agent_desktop_lib::mic [mic-native] permission status=" + word), 1u) << word;
    logs.lines.clear();
  }
}

TEST_F(MicPermission, RequestOutcomes) {
  using M = audio::SimAudio::AuthMode;
  // The system's prompt keeps real time: a wait far longer than an answer that needs none,
  // or far shorter than a late one, so a busy machine does not turn one into the other.
  struct Case {
    const char* what;
    M mode;
    std::uint8_t byte;
    unsigned late_ms;
    unsigned wait_ms;
    bool granted;
  } cases[] = {
      {"granted", M::Answer, 1, 0, 10000, true},
      {"denied", M::Answer, 0, 0, 10000, false},
      {"BOOL byte 2", M::Answer, 2, 0, 10000, false},
      {"late within the wait", M::Late, 1, 50, 10000, true},
      {"later than the wait", M::Late, 1, 1000, 200, false},
      {"never", M::Never, 1, 0, 200, false},
      {"dropped", M::Drop, 1, 0, 10000, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.lines.clear();
    auto w = mic::waits();
    w.permission = std::chrono::milliseconds(c.wait_ms);
    mic::set_waits(w);
    sim->set_authorization_status(0);
    sim->set_request_mode(c.mode, c.byte, c.late_ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = h.call("mic_permission_request");
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value, c.granted);
    EXPECT_EQ(logs.count("INFO wux_agent_desktop_lib::mic [mic-native] permission request started"), 1u);
    EXPECT_EQ(logs.count(fmt::format("[mic-native] permission request granted={}", c.granted)), 1u);
    if (c.mode == M::Drop || c.mode == M::Answer) {  // no need to wait for the limit
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.wait_ms / 2));
    }
  }
}

// Before an audio system is chosen there is none: the microphone's commands fail as on a
// system that cannot be reached, access is restricted and no voice-processing unit is
// found, where a simulation used to stand in unasked.
TEST(AudioChoice, NoneChosenFailsInsteadOfSimulating) {
  audio::set_audio_system(nullptr);
  audio::vpio::set_unit_system(nullptr);
  Harness h;
  EXPECT_EQ(h.call("mic_native_devices").error, "native_devices_unavailable");
  EXPECT_EQ(h.call("mic_native_devices", {{"outputSnapshot", true}}).error, "native_no_output_device");
  EXPECT_EQ(h.call("mic_permission_status").value, "restricted");
  EXPECT_EQ(h.call("mic_permission_request").value, false);

  auto sys = audio::audio_system();
  EXPECT_FALSE(std::dynamic_pointer_cast<audio::SimAudio>(sys));
  auto devices = sys->devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), audio::kNoAudioSystem);
  const audio::vpio::AudioComponentDescription vpio{audio::vpio::kAudioUnitType_Output,
                                                    audio::vpio::kAudioUnitSubType_VoiceProcessingIO,
                                                    audio::vpio::kAudioUnitManufacturer_Apple, 0, 0};
  EXPECT_EQ(audio::vpio::unit_system()->find_next(nullptr, vpio), nullptr);

  // Chosen, the simulation's unit is found on it.
  audio::use_sim_audio(audio::SimAudio::standard());
  EXPECT_TRUE(std::dynamic_pointer_cast<audio::SimAudio>(audio::audio_system()));
  EXPECT_NE(audio::vpio::unit_system()->find_next(nullptr, vpio), nullptr);
}

}  // namespace
}  // namespace wux::test
