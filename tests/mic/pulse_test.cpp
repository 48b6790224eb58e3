// The microphone on a real sound server: runs inside tests/mic/with_pulse.sh, which starts
// a private PulseAudio whose default microphone hears a 440 Hz sine.
#include <gtest/gtest.h>

#include <cstdio>

#include "mic/page_audio.h"
#include "support/process.h"

namespace wux::test {
namespace {

// Samples per second over the chunks from `first` on, by their arrival. Load only ever
// delays an arrival (in the server, in Wux, in this reader), so the rate is the slope of
// the arrivals' lower envelope: the earliest arrival of the window's first quarter and
// of its last quarter, each against the chunk's place in the stream (32 ms per chunk).
double arrival_rate(const std::vector<std::chrono::steady_clock::time_point>& when, std::size_t first) {
  constexpr double kChunk = 512.0 / 16000.0;
  // The window needs at least four chunks: with fewer, the last quarter is empty and its index
  // would point past the end of the arrivals.
  const std::size_t n = when.size() - first, quarter = n / 4;
  // How late chunk i came against a steady 32 ms grid begun at the window's first arrival. Chunk
  // 10 arriving after 330 ms gives +10 ms; a late first chunk makes others negative.
  auto lead = [&](std::size_t i) {
    return std::chrono::duration<double>(when[first + i] - when[first]).count() - kChunk * static_cast<double>(i);
  };
  auto earliest = [&](std::size_t from, std::size_t to) {
    std::size_t best = from;
    for (std::size_t i = from; i < to; ++i)
      if (lead(i) < lead(best)) best = i;
    return best;
  };
  // The two quarters do not overlap, so b is greater than a and the division below has a non-zero
  // divisor.
  const std::size_t a = earliest(0, quarter), b = earliest(n - quarter, n);
  // The drift between the two points is spread over the chunks between them: 12 ms over 120 chunks
  // makes 32.1 ms per chunk, or about 15950 samples per second.
  const double per_chunk = kChunk + (lead(b) - lead(a)) / static_cast<double>(b - a);
  return 512.0 / per_chunk;
}

class PulseMic : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp() here with w and pactl still empty, and TearDown() runs all the same,
    // hence its two checks.
    if (!std::getenv("WUX_PULSE_PID")) GTEST_SKIP() << "needs the private server of with_pulse.sh";
    const std::string server = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
    w = std::make_unique<HeadlessWux>(std::map<std::string, std::string>{{"WUX_AUDIO", "pulse"}, {"PULSE_SERVER", server}});
    // Set before the process starts, so that TearDown() puts the server back even when the start
    // fails.
    pactl = "PULSE_SERVER=" + server + " pactl ";
    ASSERT_TRUE(w->start());
  }
  void TearDown() override {
    if (w) w->stop();
    if (!pactl.empty()) {
      // The server outlives the test, so the next one needs the usual default source back.
      command_output(pactl + "set-default-source vmic");
      for (auto& m : loaded) command_output(pactl + "unload-module " + m);
    }
  }
  json start(ChannelLog& ch, std::uint64_t id) {
    return w->call("mic_native_start",
                   {{"channel", "__CHANNEL__:" + std::to_string(ch.channel)}, {"requestId", id}, {"muted", false}});
  }
  // Recording streams of clients (the remapped microphones record from the monitor too).
  std::size_t recording_streams() {
    // The filter leaves out streams that modules open inside the server. With no match grep -c
    // prints 0, and atoi also makes 0 of empty output.
    const auto out = command_output(pactl + "list short source-outputs | grep -c protocol-native");
    return static_cast<std::size_t>(std::atoi(out.c_str()));
  }

  std::unique_ptr<HeadlessWux> w;
  std::string pactl;
  std::vector<std::string> loaded;
};

TEST_F(PulseMic, ListsSourcesButNoMonitors) {
  auto r = w->call("mic_native_devices");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  bool sine = false, other = false;
  for (auto& d : r["ok"]) {
    EXPECT_NE(d["deviceLabel"], "Monitor of Speakers") << d;
    if (d["deviceLabel"] == "VirtualMic") {
      sine = true;
      EXPECT_EQ(d["sampleRate"], 48000);
      EXPECT_EQ(d["channels"], 2);
      EXPECT_EQ(d["inputSelection"], "list");
      EXPECT_EQ(d["backend"], "stream");
    }
    if (d["deviceLabel"] == "OtherMic") {
      other = true;
      EXPECT_EQ(d["sampleRate"], 44100);
    }
  }
  EXPECT_TRUE(sine && other) << r.dump();
  auto snap = w->call("mic_native_devices", {{"outputSnapshot", true}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();
  EXPECT_EQ(snap["ok"]["sampleRate"], 48000);
  EXPECT_EQ(snap["ok"]["channels"], 2);
  // The prefix "output-" has 7 characters and the hex digits after it are 12.
  EXPECT_EQ(snap["ok"]["deviceName"].get<std::string>().size(), 19u);
  EXPECT_EQ(w->call("mic_permission_status")["ok"], "granted");
  EXPECT_EQ(w->call("mic_permission_request")["ok"], true);
}

TEST_F(PulseMic, DeliversTheToneAtSixteenKilohertzAndReleases) {
  auto ch = open_channel(*w);
  auto r = start(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["sampleRate"], 48000);
  EXPECT_EQ(r["ok"]["channels"], 2);
  EXPECT_EQ(r["ok"]["deviceLabel"], "VirtualMic");
  EXPECT_EQ(r["ok"]["inputSelection"], "default");
  EXPECT_EQ(recording_streams(), 1u);
  // Settle, then five seconds of chunks.
  ASSERT_TRUE(ch.read(w->page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 10; }));
  const std::size_t first = ch.chunks.size();
  // 160 chunks of 32 ms are 5.12 seconds of audio; the limit is far longer to leave room for a
  // loaded machine.
  ASSERT_TRUE(ch.read(w->page(), std::chrono::seconds(15), [&] { return ch.chunks.size() >= first + 160; }));
  for (auto& c : ch.chunks) ASSERT_EQ(c.size(), 1024u);
  EXPECT_TRUE(ch.texts.empty());
  EXPECT_NEAR(arrival_rate(ch.when, first), 16000.0, 160.0);
  EXPECT_NEAR(dominant_hz(pcm_samples(ch.chunks, first), 16000, 300, 600), 440.0, 2.0);
  EXPECT_EQ(w->call("mic_native_stop", {{"requestId", 1}})["ok"], nullptr);
  // Can be checked at once because the stop answers after the device is closed.
  EXPECT_EQ(recording_streams(), 0u);
}

TEST_F(PulseMic, AnotherDefaultSourceEndsTheSession) {
  auto ch = open_channel(*w);
  ASSERT_TRUE(start(ch, 1).contains("ok"));
  ASSERT_TRUE(ch.read(w->page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 3; }));
  command_output(pactl + "set-default-source othermic");
  const auto t0 = std::chrono::steady_clock::now();
  // Waits longer than the 1500 ms allowed below, so a late record fails on its time and a missing
  // one fails here.
  ASSERT_TRUE(ch.read(w->page(), std::chrono::milliseconds(3000), [&] { return !ch.texts.empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(ch.texts, std::vector<std::string>{R"({"code":"native_default_input_changed","type":"error"})"});
  EXPECT_EQ(recording_streams(), 0u);
}

TEST_F(PulseMic, UnloadedSourceEndsTheSession) {
  const std::string id = command_output(pactl + "load-module module-remap-source master=vsink.monitor source_name=gone "
                                       "source_properties=device.description=Gone");
  ASSERT_FALSE(id.empty());
  // Cuts the line end off the printed module number, which goes into later commands.
  loaded.push_back(id.substr(0, id.find('\n')));
  command_output(pactl + "set-default-source gone");
  auto ch = open_channel(*w);
  auto r = start(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["deviceLabel"], "Gone");
  ASSERT_TRUE(ch.read(w->page(), std::chrono::seconds(5), [&] { return ch.chunks.size() >= 3; }));
  command_output(pactl + "unload-module " + loaded.back());
  // Already unloaded, so TearDown() must not try it again.
  loaded.pop_back();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ch.read(w->page(), std::chrono::milliseconds(3000), [&] { return !ch.texts.empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  ASSERT_EQ(ch.texts.size(), 1u);
  // The lost source was also the default, so either the broken stream or the changed default may
  // be noticed first.
  EXPECT_TRUE(ch.texts[0] == R"({"code":"native_stream_error_or_overrun","type":"error"})" ||
              ch.texts[0] == R"({"code":"native_default_input_changed","type":"error"})")
      << ch.texts[0];
  // A higher id than the session's own is accepted too, and the session that ended by itself is
  // found released.
  EXPECT_EQ(w->call("mic_native_stop", {{"requestId", 2}})["ok"], nullptr);
  EXPECT_EQ(recording_streams(), 0u);
}

}  // namespace
}  // namespace wux::test
