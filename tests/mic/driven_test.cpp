// The microphone of the real executable, driven as a user and a desktop would drive it: the
// page socket plays the page, the control socket scripts the simulated audio system (a
// built-in microphone at 48 kHz stereo playing a 440 Hz tone, built-in speakers) and
// shortens the microphone's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "mic/driven.h"
#include "mic/page_audio.h"
#include "support/proc_usage.h"
#include "src/mic/select.h"

namespace wux::test {
namespace {

constexpr const char* kCapture = "[wux_agent_desktop_lib::mic::capture]";
constexpr const char* kSelect = "[wux_agent_desktop_lib::mic::select]";
constexpr const char* kMic = "[wux_agent_desktop_lib::mic]";

std::string record(const std::string& code) { return R"({"code":")" + code + R"(","type":"error"})"; }

std::string reply_text(const std::string& label, std::uint32_t rate, int channels, const std::string& selection) {
  return fmt::format(
      R"({{"sampleRate":{},"deviceName":"{}","channels":{},"deviceLabel":"{}","inputSelection":"{}","backend":"stream","aec":false}})",
      rate, mic::capture::device_tag(label), channels, label, selection);
}

bool all_equal(const std::string& chunk, int v) {
  for (int s : samples_of(chunk))
    if (s != v) return false;
  return true;
}

class MicDriven : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(w.start());
    // The silence watchdog keeps its 2 s unless a test is about it, so a busy machine
    // cannot end a session early.
    waits({{"first_report_ms", 3000}, {"poll_ms", 10}, {"device_check_ms", 100}, {"silence_ms", 2000},
           {"permission_ms", 300}, {"release_ms", 2000}});
    for (auto& d : w.control().ok("audio_devices")) {
      if (d["name"] == "Built-in Microphone") builtin = d["device"];
    }
    ASSERT_NE(builtin, 0u);
  }
  json waits(const json& set) {
    json r = w.control().ok("mic.waits", set);
    return r;
  }

  DrivenPage::Reply start(std::uint64_t id, std::uint32_t ch, bool muted = false, json preferred = nullptr) {
    json a{{"channel", DrivenPage::ref(ch)}, {"requestId", id}, {"muted", muted}};
    if (!preferred.is_null()) a["preferred"] = preferred;
    return w.page().call("mic_native_start", a);
  }
  DrivenPage::Reply stop(std::uint64_t id) { return w.page().call("mic_native_stop", {{"requestId", id}}); }
  DrivenPage::Reply mute(std::uint64_t id, bool m) {
    return w.page().call("mic_native_set_muted", {{"requestId", id}, {"muted", m}});
  }
  std::size_t chunks(std::uint32_t ch) { return w.page().on(ch).chunks.size(); }
  ::testing::AssertionResult more_chunks(std::uint32_t ch, std::size_t n,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto want = chunks(ch) + n;
    if (w.page().read_until([&] { return chunks(ch) >= want; }, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << chunks(ch) << " chunks of " << want << "; the capture's log:\n"
                                         << w.capture_log();
  }
  bool has_record(std::uint32_t ch) {
    return w.page().read_until([&] { return !w.page().on(ch).texts.empty(); });
  }
  std::string stopped(const std::string& code) {
    return std::string(kCapture) + "[WARN] [mic-native] stopped reason=" + code;
  }

  DrivenWux w;
  std::uint32_t builtin = 0;
};

// A stop before its start, a start at or below the latest id, a mute for another id and a
// start over a running session, each as the page sees it.
TEST_F(MicDriven, RequestIdRules) {
  waits({{"silence_ms", 600}});
  const auto a = w.page().new_channel();
  EXPECT_EQ(start(0, a).err(), "native_start_cancelled");  // the latest id starts at 0
  EXPECT_EQ(stop(7).j["ok"], nullptr);                     // nothing registered
  EXPECT_EQ(start(7, a).err(), "native_start_cancelled");  // the stop came first
  auto r = start(8, a);
  ASSERT_TRUE(r.ok()) << r.raw;
  EXPECT_EQ(r.raw, R"({"id":)" + std::to_string(r.j["id"].get<int>()) + R"(,"ok":)" +
                       reply_text("Built-in Microphone", 48000, 2, "default") + "}");
  ASSERT_TRUE(more_chunks(a, 3));
  EXPECT_EQ(start(8, w.page().new_channel()).err(), "native_start_cancelled");  // the same id again

  // A lower id neither stops nor mutes session 8.
  EXPECT_EQ(stop(5).j["ok"], nullptr);
  EXPECT_EQ(mute(5, true).j["ok"], nullptr);
  ASSERT_TRUE(more_chunks(a, 3));

  // Muted by its own id: nothing reaches the page, and the silence watchdog (600 ms here)
  // holds while muted.
  EXPECT_EQ(mute(8, true).j["ok"], nullptr);
  w.page().read_for(std::chrono::milliseconds(150));  // chunks already on their way
  const auto muted = chunks(a);
  w.page().read_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(chunks(a), muted);
  EXPECT_TRUE(w.page().on(a).texts.empty());
  EXPECT_EQ(mute(8, false).j["ok"], nullptr);
  ASSERT_TRUE(more_chunks(a, 2));

  // A newer start replaces the running session without a record on the old channel.
  const auto b = w.page().new_channel();
  r = start(9, b);
  ASSERT_TRUE(r.ok()) << r.raw;
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 1);
  w.page().read_for(std::chrono::milliseconds(100));
  const auto left = chunks(a);
  ASSERT_TRUE(more_chunks(b, 5));
  EXPECT_EQ(chunks(a), left);
  EXPECT_TRUE(w.page().on(a).texts.empty());
  EXPECT_EQ(stop(8).j["ok"], nullptr);  // below the active id: session 9 keeps capturing
  ASSERT_TRUE(more_chunks(b, 3));

  EXPECT_EQ(stop(9).j["ok"], nullptr);
  // The release is given after the device is closed.
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 0);
  EXPECT_TRUE(w.page().on(b).texts.empty());
  for (auto& c : {a, b})
    for (auto& chunk : w.page().on(c).chunks) ASSERT_EQ(chunk.size(), 1024u);
  EXPECT_EQ(w.log_count(std::string(kCapture) + "[INFO] [mic-native] capture released"), 2u);
  EXPECT_EQ(w.log_count("[mic-native] stopped reason="), 0u);
  EXPECT_EQ(w.log_count(std::string(kCapture) + "[INFO] [mic-native] started rate=48000 channels=2 device=" +
                        mic::capture::device_tag("Built-in Microphone") + " selection=default backend=stream aec=false"),
            2u);
  EXPECT_EQ(w.log_count(std::string(kCapture) + "[INFO] [mic-native] delivered frames=1\n"), 2u);
}

// A stop or a newer start that comes while a start waits for its device (the worker waits
// in its device choice on a busy audio system): that session opens nothing, reports
// nothing and sends nothing, and its start answers once its worker has ended.
TEST_F(MicDriven, StopOrNewerStartWhileTheDeviceOpens) {
  std::uint64_t id = 1;
  for (const bool newer_start : {false, true}) {
    SCOPED_TRACE(newer_start ? "newer start" : "stop");
    const auto ch = w.page().new_channel();
    const auto next = w.page().new_channel();
    const auto started = w.log_count("[mic-native] started rate=");
    w.control().ok("audio_hold_properties", {{"on", true}});
    const int waiting = w.page().send("mic_native_start", {{"channel", DrivenPage::ref(ch)}, {"requestId", id}, {"muted", false}});
    ASSERT_TRUE(w.page().read_until(
        [&] { return w.control().ok("audio_hold_properties")["held_reads"].get<int>() >= 1; }));
    const int other = newer_start ? w.page().send("mic_native_start",
                                                  {{"channel", DrivenPage::ref(next)}, {"requestId", id + 1}, {"muted", false}})
                                  : w.page().send("mic_native_stop", {{"requestId", id}});
    w.page().read_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(w.page().answered(waiting));
    w.control().ok("audio_hold_properties", {{"on", false}});
    EXPECT_EQ(w.page().reply(waiting).err(), "native_start_timeout");
    auto r = w.page().reply(other);
    ASSERT_TRUE(r.ok()) << r.raw;
    if (newer_start) {
      EXPECT_EQ(r.j["ok"]["deviceLabel"], "Built-in Microphone");
      ASSERT_TRUE(more_chunks(next, 2));
      EXPECT_EQ(w.log_count("[mic-native] started rate="), started + 1);
      EXPECT_EQ(stop(id + 1).j["ok"], nullptr);
    } else {
      EXPECT_EQ(r.j["ok"], nullptr);
      EXPECT_EQ(w.log_count("[mic-native] started rate="), started);
    }
    w.page().read_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(w.page().on(ch).chunks.empty());
    EXPECT_TRUE(w.page().on(ch).texts.empty());
    EXPECT_EQ(w.control().ok("audio_streams")["open"], 0);
    id += 2;
  }
  EXPECT_EQ(w.log_count("[mic-native] stopped reason="), 0u);
  EXPECT_EQ(w.log_count("[mic-native] capture released"), 3u);
}

// A session that captures while its device check is stuck on a busy audio system keeps the
// device open until the check returns. A newer start replaces it; stopping the newer one must
// not answer that the device is free while the old stream is still open: it waits its 2 s
// and answers the timeout. A stop that comes while the old session still holds on answers
// null once that session has closed the device.
TEST_F(MicDriven, StopAnswersReleasedOnlyOnceTheDeviceIsClosed) {
  waits({{"silence_ms", 10000}});  // A's held check outlasts the usual watchdog
  const pid_t pid = w.process().pid();
  auto workers_reach = [&](std::size_t n) {
    return w.page().read_until([&] { return threads_named(pid, "wux-microphone") == n; });
  };
  const auto a = w.page().new_channel(), b = w.page().new_channel(), c = w.page().new_channel();
  ASSERT_TRUE(start(1, a).ok());
  ASSERT_TRUE(more_chunks(a, 2));
  w.control().ok("audio_hold_properties", {{"on", true}});
  ASSERT_TRUE(w.page().read_until(
      [&] { return w.control().ok("audio_hold_properties")["held_reads"].get<int>() >= 1; }));
  const auto frames = w.control().ok("audio_streams")["frames"].get<std::uint64_t>();

  // B's worker waits behind A for the device.
  const int start_b = w.page().send("mic_native_start", {{"channel", DrivenPage::ref(b)}, {"requestId", 2}, {"muted", false}});
  ASSERT_TRUE(workers_reach(2));
  const auto asked = std::chrono::steady_clock::now();
  auto r = stop(2);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(r.err(), "native_release_timeout") << r.raw;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  RecordProperty("release_wait_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  auto streams = w.control().ok("audio_streams");
  EXPECT_EQ(streams["open"], 1);  // A's stream, still delivering
  EXPECT_GT(streams["frames"].get<std::uint64_t>(), frames);
  EXPECT_EQ(w.page().reply(start_b).err(), "native_start_timeout");

  // A stop while A still holds the device waits for it, and answers once A has closed it.
  const int start_c = w.page().send("mic_native_start", {{"channel", DrivenPage::ref(c)}, {"requestId", 3}, {"muted", false}});
  ASSERT_TRUE(workers_reach(2));
  const int stop_c = w.page().send("mic_native_stop", {{"requestId", 3}});
  EXPECT_FALSE(w.page().read_until([&] { return w.page().answered(stop_c); }, std::chrono::milliseconds(300)));
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 1);
  w.control().ok("audio_hold_properties", {{"on", false}});
  r = w.page().reply(stop_c);
  EXPECT_EQ(r.j["ok"], nullptr) << r.raw;
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 0);
  EXPECT_EQ(w.page().reply(start_c).err(), "native_start_timeout");

  // Replaced and stopped sessions end quietly; the microphone works again.
  for (auto ch : {a, b, c}) EXPECT_TRUE(w.page().on(ch).texts.empty());
  EXPECT_TRUE(w.page().on(b).chunks.empty());
  EXPECT_TRUE(w.page().on(c).chunks.empty());
  const auto d = w.page().new_channel();
  ASSERT_TRUE(start(4, d).ok());
  ASSERT_TRUE(more_chunks(d, 2));
  EXPECT_EQ(stop(4).j["ok"], nullptr);
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 0);
}

// Pages on connections of their own share the one microphone, and with it one ordering of
// request ids and one session: a start below an id another page used is refused and leaves
// that page capturing; a stop of another page, even with the largest id its script can
// write, ends the session and holds back every later start at or below it, from any page.
TEST_F(MicDriven, EveryPageSharesOneOrderingAndOneSession) {
  constexpr std::uint64_t kHuge = 18446744073709549568ull;  // 2^64 - 2048, a double the page can write
  Page second, third;
  ASSERT_TRUE(second.connect_to(w.process().socket_path(), 30));
  ASSERT_TRUE(third.connect_to(w.process().socket_path(), 30));
  DrivenPage two(second), three(third);
  auto start_on = [](DrivenPage& p, std::uint64_t id) {
    return p.call("mic_native_start", {{"channel", DrivenPage::ref(p.new_channel())}, {"requestId", id}, {"muted", false}});
  };
  const auto a = w.page().new_channel();
  ASSERT_TRUE(start(5, a).ok());
  ASSERT_TRUE(more_chunks(a, 2));

  // Below the first page's id: refused, and the first page goes on capturing.
  EXPECT_EQ(start_on(three, 1).err(), "native_start_cancelled");
  EXPECT_EQ(two.call("mic_native_stop", {{"requestId", 4}}).j["ok"], nullptr);  // below the session's id
  ASSERT_TRUE(more_chunks(a, 3));
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 1);
  EXPECT_EQ(w.log_count("[mic-native] capture released"), 0u);

  // Another page's stop ends the session and answers once the device is closed.
  auto r = two.call("mic_native_stop", {{"requestId", kHuge}});
  EXPECT_EQ(r.j["ok"], nullptr) << r.raw;
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 0);
  EXPECT_EQ(w.log_count("[mic-native] capture released"), 1u);
  EXPECT_EQ(stop(5).j["ok"], nullptr);  // nothing left to stop

  // Every page's later start is ordered after that stop.
  EXPECT_EQ(start(6, w.page().new_channel()).err(), "native_start_cancelled");
  EXPECT_EQ(start_on(two, 6).err(), "native_start_cancelled");
  EXPECT_EQ(start_on(three, kHuge).err(), "native_start_cancelled");
  EXPECT_EQ(w.log_count("[mic-native] started rate="), 1u);
  r = start_on(three, kHuge + 1);
  ASSERT_TRUE(r.ok()) << r.raw;
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 1);
  EXPECT_EQ(stop(kHuge + 1).j["ok"], nullptr);  // the first page stops the third page's session
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 0);
  EXPECT_TRUE(w.page().on(a).texts.empty());  // stopped, not failed
}

// Every sample format of a device: the reply, whole chunks of the tone, the format's zero
// level as silence and its most negative value as full scale.
// A burst of starts pipelined on one channel while the first session is stuck inside the
// device's set-up (holding the capture lock): each start replaces the one before, and the
// replaced workers end at once instead of queueing for the lock, so their starts answer and
// their threads end while the first still holds it, and the last session captures.
TEST_F(MicDriven, PipelinedStartsBehindAHeldDeviceEndAtOnce) {
  waits({{"first_report_ms", 60000}});  // the first start waits while the device is held
  const auto ch = w.page().new_channel();
  const pid_t pid = w.process().pid();
  auto start = [&](std::uint64_t id) {
    return w.page().send("mic_native_start", {{"channel", DrivenPage::ref(ch)}, {"requestId", id}, {"muted", false}});
  };
  w.control().ok("audio_hold_properties", {{"on", true}});
  const int first = start(1);
  ASSERT_TRUE(w.page().read_until(
      [&] { return w.control().ok("audio_hold_properties")["held_reads"].get<int>() >= 1; }));

  constexpr std::uint64_t kBurst = 1500;
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), threads_named(pid, "wux-microphone")));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> burst;
  for (std::uint64_t id = 2; id <= kBurst + 1; ++id) burst.push_back(start(id));
  // Every replaced start answers while the first session still holds the lock; only the
  // last waits for it. The starts run side by side, so one that comes after a newer one is
  // cancelled at once instead.
  std::size_t replaced = 0;
  for (std::size_t i = 0; i + 1 < burst.size(); ++i) {
    auto r = w.page().reply(burst[i], 60);
    const bool ended = r.err() == "native_start_timeout" || r.err() == "native_start_cancelled";
    EXPECT_TRUE(ended) << r.raw;
    replaced += ended;
  }
  EXPECT_EQ(replaced, kBurst - 1);
  EXPECT_FALSE(w.page().answered(first));
  EXPECT_FALSE(w.page().answered(burst.back()));
  // The held session and the last one's worker are all that is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads_named(pid, "wux-microphone") > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(threads_named(pid, "wux-microphone"), 2u);
  sampling.store(false);
  sampler.join();
  // How many were alive at once is the machine's pace (an ended worker still needs a
  // processor and its log line to go), so it is shown, not bounded; that none of them waits
  // for the device is what the answers and the count above show.
  RecordProperty("peak_microphone_threads", static_cast<int>(peak.load()));

  w.control().ok("audio_hold_properties", {{"on", false}});
  EXPECT_EQ(w.page().reply(first).err(), "native_start_timeout");
  auto last = w.page().reply(burst.back());
  ASSERT_TRUE(last.ok()) << last.raw;
  ASSERT_TRUE(w.page().read_until([&] { return w.page().on(ch).chunks.size() >= 5; }))
      << w.page().on(ch).chunks.size() << " chunks, records: " << json(w.page().on(ch).texts).dump();
  EXPECT_TRUE(w.page().call("mic_native_stop", {{"requestId", kBurst + 1}}).ok());
  // Replaced sessions were stopped, not failed: no error record on the channel.
  EXPECT_TRUE(w.page().on(ch).texts.empty());
}

TEST_F(MicDriven, EverySampleFormat) {
  struct Case {
    const char* format;
    json zero, lowest;
  } cases[] = {
      {"i8", 0, -128},
      {"i16", 0, -32768},
      {"i24", 0, -8388608},
      {"i32", 0, -2147483648LL},
      {"i64", 0, std::numeric_limits<std::int64_t>::min()},
      {"u8", 128, 0},
      {"u16", 32768, 0},
      {"u32", 2147483648u, 0},
      {"u64", 9223372036854775808ull, 0},
      {"f32", 0.0, -1.0},
      {"f64", 1e300, -1.0},  // beyond the 32-bit float range: infinite when narrowed, so silence
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string name = std::string("Mic ") + c.format;
    const auto dev = w.control().ok("audio_add_device",
                                    {{"name", name}, {"input_config", {{"rate", 44100}, {"channels", 2}, {"format", c.format}}}})["device"];
    w.control().ok("audio_set_default", {{"input", dev}});
    const auto ch = w.page().new_channel();
    auto r = start(id, ch);
    ASSERT_TRUE(r.ok()) << r.raw;
    EXPECT_EQ(r.j["ok"].dump(), json::parse(reply_text(name, 44100, 2, "default")).dump());
    ASSERT_TRUE(more_chunks(ch, 16));
    auto& got = w.page().on(ch).chunks;
    EXPECT_NEAR(dominant_hz(pcm_samples(got, 1), 16000, 300, 600), 440.0, 2.0);
    int peak = 0;
    for (int s : samples_of(got.back())) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 15000);  // half of full scale
    EXPECT_LT(peak, 17500);

    for (const auto& [level, want] : {std::pair{c.zero, 0}, std::pair{c.lowest, -32768}}) {
      SCOPED_TRACE(level.dump());
      w.control().ok("audio_update_device", {{"device", dev}, {"generator", {{"kind", "samples"}, {"samples", {level}}}}});
      // Within a few chunks the filter has settled on the constant.
      const auto from = got.size();
      ASSERT_TRUE(w.page().read_until([&] {
        for (auto i = from; i < got.size(); ++i)
          if (all_equal(got[i], want)) return true;
        return got.size() > from + 12;
      }));
      ASSERT_TRUE(all_equal(got.back(), want));
      ASSERT_TRUE(more_chunks(ch, 2));
      EXPECT_TRUE(all_equal(got[got.size() - 2], want) && all_equal(got.back(), want));
    }
    for (auto& chunk : got) ASSERT_EQ(chunk.size(), 1024u);
    EXPECT_EQ(stop(id++).j["ok"], nullptr);
    EXPECT_TRUE(w.page().on(ch).texts.empty());
    w.control().ok("audio_remove_device", {{"device", dev}});
  }
  EXPECT_EQ(w.control().ok("audio_streams")["open"], 0);
}

// A session ends by itself: the page gets one error record on its channel, the log the
// Warn line, the device is closed, and the next stop finds the session released.
TEST_F(MicDriven, SessionEnds) {
  struct Case {
    const char* what;
    std::function<void(MicDriven&)> act;
    std::vector<std::string> codes;  // any one of them
    int not_before_ms = 0;           // the record comes no sooner after the act
  };
  const std::vector<Case> cases = {
      {"another default input",
       [](MicDriven& t) {
         auto other = t.w.control().ok("audio_add_device", {{"name", "Other Mic"}})["device"];
         t.w.control().ok("audio_set_default", {{"input", other}});
       },
       {"native_default_input_changed"}},
      {"default input unreadable",
       [](MicDriven& t) { t.w.control().ok("audio_fail_property", {{"selector", "dIn "}, {"on", true}}); },
       {"native_default_input_changed"}},
      {"device unplugged",
       [](MicDriven& t) { t.w.control().ok("audio_remove_device", {{"device", t.builtin}}); },
       {"native_stream_error_or_overrun", "native_default_input_changed"}},
      {"stream error", [](MicDriven& t) { t.w.control().ok("audio_stream_error", {{"device", t.builtin}}); },
       {"native_stream_error_or_overrun"}},
      {"device stalls",
       [](MicDriven& t) {
         t.waits({{"silence_ms", 600}});
         t.w.control().ok("audio_stall", {{"device", t.builtin}});
       },
       {"native_no_capture_frames"}, 500},  // the watchdog's 600 ms, less the last chunk's 32
      {"queue overruns",
       [](MicDriven& t) {
         // The worker waits in its device check on a busy audio system while the device
         // delivers twelve chunks' worth at once: more than the queue's eight.
         t.waits({{"silence_ms", 10000}});
         EXPECT_EQ(t.w.control().ok("audio_hold_properties", {{"on", true}})["held_reads"], 0);
         ASSERT_TRUE(t.w.page().read_until(
             [&] { return t.w.control().ok("audio_hold_properties")["held_reads"].get<int>() >= 1; }));
         const auto before = t.w.control().ok("audio_streams")["frames"].get<std::uint64_t>();
         const std::uint64_t burst = 512 * 3 * 12;
         t.w.control().ok("audio_burst", {{"device", t.builtin}, {"frames", burst}});
         ASSERT_TRUE(t.w.page().read_until(
             [&] { return t.w.control().ok("audio_streams")["frames"].get<std::uint64_t>() >= before + burst; }));
         t.w.control().ok("audio_hold_properties", {{"on", false}});
       },
       {"native_stream_error_or_overrun"}},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ch = w.page().new_channel();
    auto r = start(id, ch);
    ASSERT_TRUE(r.ok()) << r.raw;
    ASSERT_TRUE(more_chunks(ch, 2));
    const auto released = w.log_count("[mic-native] capture released");
    const auto warned = w.log_count("[mic-native] stopped reason=");
    std::map<std::string, std::size_t> warned_for;
    for (auto& code : c.codes) warned_for[code] = w.log_count(stopped(code) + "\n");
    const auto acted = std::chrono::steady_clock::now();
    c.act(*this);
    ASSERT_TRUE(has_record(ch));
    EXPECT_GE(std::chrono::steady_clock::now() - acted, std::chrono::milliseconds(c.not_before_ms));
    auto& texts = w.page().on(ch).texts;
    const auto code = json::parse(texts.at(0)).value("code", "");
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << texts[0];
    EXPECT_EQ(texts[0], record(code));  // compact, code first
    EXPECT_TRUE(w.log_reaches("[mic-native] capture released", released + 1));
    EXPECT_EQ(w.log_count("[mic-native] stopped reason="), warned + 1);
    EXPECT_EQ(w.log_count(stopped(code) + "\n"), warned_for[code] + 1);
    EXPECT_TRUE(w.streams_reach(0));
    w.page().read_for(std::chrono::milliseconds(50));
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(stop(id++).j["ok"], nullptr);

    // The desktop as it was.
    w.control().ok("audio_fail_property", {{"selector", "dIn "}, {"on", false}});
    bool present = false;
    for (auto& d : w.control().ok("audio_devices")) present |= d["device"] == builtin;
    if (!present) builtin = w.control().ok("audio_add_device", {{"name", "Built-in Microphone"}})["device"];
    w.control().ok("audio_stall", {{"device", builtin}, {"on", false}});
    w.control().ok("audio_set_default", {{"input", builtin}});
    waits({{"silence_ms", 2000}});
  }
}

// A session that cannot start: the start answers the worker's reason, the page's channel
// gets the same reason as its record, and nothing stays open.
TEST_F(MicDriven, StartFailures) {
  struct Case {
    const char* what;
    json device;  // the default input's description; null: no default input
    json preferred;
    bool devices_unreadable;
    std::string code;
  };
  const Case cases[] = {
      {"stream refused", {{"fail_build", true}}, nullptr, false, "native_build_failed"},
      {"start refused", {{"fail_play", true}}, nullptr, false, "native_play_failed"},
      {"configuration unreadable", {{"input_config", nullptr}}, nullptr, false, "native_config_failed"},
      {"rate 0", {{"input_config", {{"rate", 0}}}}, nullptr, false, "native_invalid_config"},
      {"no channels", {{"input_config", {{"channels", 0}}}}, nullptr, false, "native_invalid_config"},
      {"name unreadable", {{"name", nullptr}}, nullptr, false, "native_device_name_failed"},
      {"no default input", nullptr, nullptr, false, "native_no_input_device"},
      {"device list unreadable", json::object(), "Headset", true, "native_devices_unavailable"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json dev = nullptr;
    if (!c.device.is_null()) {
      json spec = c.device;
      if (!spec.contains("name")) spec["name"] = "Failing Mic";
      dev = w.control().ok("audio_add_device", spec)["device"];
    }
    w.control().ok("audio_set_default", {{"input", dev}});
    w.control().ok("audio_fail_devices", {{"on", c.devices_unreadable}});
    const auto ch = w.page().new_channel();
    const auto warned = w.log_count(stopped(c.code) + "\n");
    EXPECT_EQ(start(id, ch, false, c.preferred).err(), c.code);
    ASSERT_TRUE(has_record(ch));
    EXPECT_EQ(w.page().on(ch).texts, std::vector<std::string>{record(c.code)});
    EXPECT_TRUE(w.page().on(ch).chunks.empty());
    EXPECT_EQ(w.log_count(stopped(c.code) + "\n"), warned + 1);
    EXPECT_TRUE(w.streams_reach(0));
    EXPECT_EQ(stop(id++).j["ok"], nullptr);
    w.control().ok("audio_fail_devices", {{"on", false}});
    if (!dev.is_null()) w.control().ok("audio_remove_device", {{"device", dev}});
  }
  w.control().ok("audio_set_default", {{"input", builtin}});
  EXPECT_TRUE(start(id, w.page().new_channel()).ok());
  EXPECT_EQ(w.log_count("[mic-native] started rate="), 1u);
}

// The page's channel goes away: by a reload of the page (the channel closes) or because
// the page's connection ends. The next chunk's send fails and ends the session; the record
// cannot be sent any more.
TEST_F(MicDriven, ClosedPageChannelEndsTheSession) {
  const auto ch = w.page().new_channel();
  ASSERT_TRUE(start(1, ch).ok());
  ASSERT_TRUE(more_chunks(ch, 2));
  w.control().ok("channel.close", {{"channel", ch}});
  ASSERT_TRUE(w.log_reaches(stopped("native_channel_closed"), 1));
  EXPECT_TRUE(w.log_reaches("[mic-native] capture released", 1));
  EXPECT_TRUE(w.streams_reach(0));
  EXPECT_TRUE(w.page().on(ch).texts.empty());
  EXPECT_EQ(stop(1).j["ok"], nullptr);

  {
    Page other;
    ASSERT_TRUE(other.connect_to(w.process().socket_path(), 10));
    DrivenPage second(other);
    const auto mine = second.new_channel();
    auto r = second.call("mic_native_start", {{"channel", DrivenPage::ref(mine)}, {"requestId", 2}, {"muted", false}});
    ASSERT_TRUE(r.ok()) << r.raw;
    ASSERT_TRUE(second.read_until([&] { return second.on(mine).chunks.size() >= 2; }));
  }  // the connection ends
  ASSERT_TRUE(w.log_reaches(stopped("native_channel_closed"), 2));
  EXPECT_TRUE(w.log_reaches("[mic-native] capture released", 2));
  EXPECT_TRUE(w.streams_reach(0));
  EXPECT_EQ(stop(2).j["ok"], nullptr);
}

// A preferred device that is missing: the session follows the default and looks for the
// preferred one at every device check; when it comes back, the session ends.
TEST_F(MicDriven, MissingPreferredDevice) {
  const std::string missing = std::string(kSelect) + "[WARN] [mic-native] preferred input missing; using the system default input";
  const auto ch = w.page().new_channel();
  auto r = start(1, ch, false, "Headset");
  ASSERT_TRUE(r.ok()) << r.raw;
  EXPECT_EQ(r.j["ok"].dump(), json::parse(reply_text("Built-in Microphone", 48000, 2, "default")).dump());
  EXPECT_TRUE(w.log_reaches(missing, 4));  // the start's choice and the checks after it
  ASSERT_TRUE(more_chunks(ch, 2));
  w.control().ok("audio_add_device", {{"name", "Headset"}, {"input_config", {{"rate", 16000}, {"channels", 1}, {"format", "i16"}}}});
  ASSERT_TRUE(has_record(ch));
  EXPECT_EQ(w.page().on(ch).texts, std::vector<std::string>{record("native_default_input_changed")});
  EXPECT_EQ(w.log_count(stopped("native_default_input_changed")), 1u);
  EXPECT_EQ(stop(1).j["ok"], nullptr);

  const auto missing_now = w.log_count(missing);
  const auto next = w.page().new_channel();
  r = start(2, next, false, "Headset");
  ASSERT_TRUE(r.ok()) << r.raw;
  EXPECT_EQ(r.j["ok"].dump(), json::parse(reply_text("Headset", 16000, 1, "user")).dump());
  ASSERT_TRUE(more_chunks(next, 3));
  EXPECT_EQ(w.log_count(missing), missing_now);
  EXPECT_EQ(stop(2).j["ok"], nullptr);
}

TEST_F(MicDriven, PermissionOutcomes) {
  struct Case {
    const char* what;
    long status;       // before the request
    const char* mode;  // how the system completes it
    int byte;          // the granted BOOL's byte
    unsigned late_ms;
    unsigned wait_ms;  // the request's wait
    bool granted;
    const char* status_after;
    bool at_once;  // answered well before the wait runs out
  } cases[] = {
      {"granted already", 3, "answer", 1, 0, 10000, true, "granted", true},
      {"denied already", 2, "answer", 0, 0, 10000, false, "denied", true},
      {"user allows", 0, "answer", 1, 0, 10000, true, "granted", true},
      {"user denies", 0, "answer", 0, 0, 10000, false, "denied", true},
      {"BOOL byte 2", 0, "answer", 2, 0, 10000, false, "denied", true},
      {"late, within the wait", 0, "late", 1, 50, 10000, true, "granted", true},
      {"later than the wait", 0, "late", 1, 1000, 200, false, "granted", false},  // decided after the answer
      {"never", 0, "never", 1, 0, 200, false, "prompt", false},
      {"completion dropped", 0, "drop", 1, 0, 10000, false, "prompt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    waits({{"permission_ms", c.wait_ms}});
    w.control().ok("audio_authorization", {{"status", c.status}});
    w.control().ok("audio_request_mode", {{"mode", c.mode}, {"granted", c.byte}, {"late_ms", c.late_ms}});
    const auto started = w.log_count(std::string(kMic) + "[INFO] [mic-native] permission request started");
    const std::string answer = fmt::format("{}[INFO] [mic-native] permission request granted={}", kMic, c.granted);
    const auto answered = w.log_count(answer);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = w.page().call("mic_permission_request");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok()) << r.raw;
    EXPECT_EQ(r.j["ok"], c.granted);
    if (c.at_once) {
      EXPECT_LT(took, std::chrono::milliseconds(c.wait_ms / 2));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(c.wait_ms));
    }
    EXPECT_EQ(w.log_count(std::string(kMic) + "[INFO] [mic-native] permission request started"), started + 1);
    EXPECT_EQ(w.log_count(answer), answered + 1);
    EXPECT_EQ(w.page().call("mic_permission_status").j["ok"], c.status_after);
  }
  for (auto [value, word] : {std::pair{1, "restricted"}, std::pair{7, "unknown"}, std::pair{-1, "unknown"}}) {
    w.control().ok("audio_authorization", {{"status", value}});
    EXPECT_EQ(w.page().call("mic_permission_status").j["ok"], word);
  }
  EXPECT_EQ(w.log_count(std::string(kMic) + "[INFO] [mic-native] permission status=unknown"), 2u);
}

// A burst of starts while the device cannot open yet (a busy sound server): each start
// waits for its first report without holding a thread of the pool, so a short command sent
// after the burst answers while the starts still wait. Once the server answers, every start
// is answered (each one stale or replaced, the last one capturing), a stop ends the last
// session, and the threads the pool added meanwhile end by themselves.
TEST_F(MicDriven, BurstOfStartsKeepsEveryCommandAnswered) {
  constexpr int kStarts = 1500;
  // A start whose worker is stuck in the held device waits until its limit.
  waits({{"first_report_ms", 10000}});
  const auto ch = w.page().new_channel();
  TempDir dir;
  const std::string note = dir / "note.txt";
  write_file(note, "a short read");
  w.control().ok("audio_hold_properties", {{"on", true}});
  std::vector<int> starts;
  for (int id = 1; id <= kStarts; ++id)
    starts.push_back(
        w.page().send("mic_native_start", {{"channel", DrivenPage::ref(ch)}, {"requestId", id}, {"muted", false}}));
  ASSERT_TRUE(w.page().read_until(
      [&] { return w.control().ok("audio_hold_properties")["held_reads"].get<int>() >= 1; }));
  const int read = w.page().send("read_file_text", {{"path", note}});
  ASSERT_TRUE(w.page().read_until([&] { return w.page().answered(read); }, std::chrono::seconds(20)));
  auto text = w.page().reply(read);
  EXPECT_TRUE(text.ok()) << text.raw;
  // The starts run on a lane of their own: every one has been taken before the device is
  // let go (all replaced ones have answered but the one whose worker holds the device).
  ASSERT_TRUE(w.page().read_until(
      [&] {
        int n = 0;
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) n += w.page().answered(starts[i]);
        return n >= kStarts - 2;
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(w.page().answered(starts.back()));

  w.control().ok("audio_hold_properties", {{"on", false}});
  const bool all = w.page().read_until(
      [&] {
        for (int s : starts)
          if (!w.page().answered(s)) return false;
        return true;
      },
      std::chrono::seconds(60));
  int unanswered = 0;
  for (int s : starts) unanswered += !w.page().answered(s);
  ASSERT_TRUE(all) << unanswered << " of " << kStarts << " starts gave no answer";
  std::map<std::string, int> outcomes;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    auto r = w.page().reply(starts[i]);
    ++outcomes[r.ok() ? "ok" : r.err()];
  }
  // Stale (an id below one that ran first) or replaced before the device opened.
  for (auto& [what, n] : outcomes)
    EXPECT_TRUE(what == "native_start_timeout" || what == "native_start_cancelled") << what << " x" << n;
  auto last = w.page().reply(starts.back());
  ASSERT_TRUE(last.ok()) << last.raw;
  EXPECT_EQ(last.j["ok"]["deviceLabel"], "Built-in Microphone");
  ASSERT_TRUE(more_chunks(ch, 2));

  EXPECT_EQ(stop(kStarts).j["ok"], nullptr);
  EXPECT_TRUE(w.streams_reach(0));
  EXPECT_TRUE(w.page().call("mic_native_devices").ok());
  const auto sent = chunks(ch);
  w.page().read_for(std::chrono::milliseconds(200));
  EXPECT_EQ(chunks(ch), sent);
  // Every accepted start's worker has ended.
  EXPECT_TRUE(w.log_reaches("[mic-native] capture released", kStarts - outcomes["native_start_cancelled"]));

  // The pool is back to its core within a bounded time after the burst.
  const pid_t pid = w.process().pid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_named(pid, "wux-blocking") > 4 && std::chrono::steady_clock::now() < deadline)
    w.page().read_for(std::chrono::milliseconds(100));
  EXPECT_LE(threads_named(pid, "wux-blocking"), 4u);
}

TEST_F(MicDriven, WaitsAreSetOnlyAsNumbersOfMilliseconds) {
  EXPECT_EQ(waits(json::object())["silence_ms"], 2000);
  EXPECT_TRUE(w.control().call("mic.waits", {{"silence_ms", -1}}).contains("err"));
  EXPECT_TRUE(w.control().call("mic.waits", {{"poll_ms", 0}}).contains("err"));
  EXPECT_TRUE(w.control().call("mic.waits", {{"release_ms", "2000"}}).contains("err"));
  EXPECT_EQ(waits(json::object())["poll_ms"], 10);  // a refused request changes nothing
}

}  // namespace
}  // namespace wux::test
