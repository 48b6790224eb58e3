// The Linux voice-processing unit on a real sound server: runs inside
// tests/mic/with_pulse.sh. The test builds a room: the default output "speakers" (a null
// sink) is looped into a second null sink "room", whose monitor, remapped, is the default
// microphone; a near-end talker plays into the room directly. The far end (what the
// speakers play) thus reaches the microphone as its echo, and the unit hears the speakers'
// monitor as the reference. One process per environment setting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>

#include "mic/page_audio.h"
#include "mic/vpio_process.h"

namespace wux::test {
namespace {

constexpr double kRate = 48000;
constexpr double kPeriod = 2.5;  // far end 1.5 s on, 1 s off; the near end talks in the pause
constexpr int kPeriods = 4;
constexpr double kFarTones[] = {300, 700, 1300, 2100};
constexpr double kNearTone = 1000;

// The far end: four tones, amplitude-modulated at 4 Hz like syllables, peak 0.1.
std::vector<std::int16_t> far_end() {
  std::vector<std::int16_t> s(static_cast<std::size_t>(kRate * kPeriod * kPeriods));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = i / kRate, in = std::fmod(t, kPeriod);
    if (in >= 1.5) continue;
    double v = 0;
    for (double f : kFarTones) v += std::sin(2 * std::numbers::pi * f * t + f);
    v *= 0.025 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t));
    s[i] = static_cast<std::int16_t>(std::lround(v * 32767));
  }
  return s;
}

// The near end: 0.5 s bursts of 1 kHz in the middle of each pause, peak 0.06, soft edges.
std::vector<std::int16_t> near_end() {
  std::vector<std::int16_t> s(static_cast<std::size_t>(kRate * kPeriod * kPeriods));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = i / kRate, in = std::fmod(t, kPeriod);
    if (in < 1.75 || in >= 2.25) continue;
    const double edge = std::min({1.0, (in - 1.75) / 0.02, (2.25 - in) / 0.02});
    s[i] = static_cast<std::int16_t>(std::lround(0.06 * edge * std::sin(2 * std::numbers::pi * kNearTone * t) * 32767));
  }
  return s;
}

void write_raw(const std::string& path, const std::vector<std::int16_t>& s) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

// The summed power at `hz` over 32 ms blocks (so that modulation sidebands count).
double band_power(const std::vector<double>& x, double hz) {
  const std::size_t block = 512;
  const double w = 2 * std::numbers::pi * hz / 16000, c = 2 * std::cos(w);
  double total = 0;
  for (std::size_t b = 0; b + block <= x.size(); b += block) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = b; i < b + block; ++i) {
      const double s0 = x[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    total += s1 * s1 + s2 * s2 - c * s1 * s2;
  }
  return total;
}

struct Heard {
  json reply;
  double far = 0, near = 0;  // band powers after settling
};

class PulseVpio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WUX_PULSE_PID")) GTEST_SKIP() << "needs the private server of with_pulse.sh";
    server = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
    pactl = "PULSE_SERVER=" + server + " pactl ";
    // The server's 440 Hz sine would follow the default output into the room.
    command_output(pactl + "unload-module module-sine 2>/dev/null");
    for (const char* m : {"module-null-sink sink_name=speakers rate=48000 channels=1 "
                          "sink_properties=device.description=RoomSpeakers",
                          "module-null-sink sink_name=room rate=48000 channels=1 sink_properties=device.description=Room",
                          "module-loopback source=speakers.monitor sink=room latency_msec=30 source_dont_move=true "
                          "sink_dont_move=true",
                          "module-remap-source master=room.monitor source_name=roommic "
                          "source_properties=device.description=RoomMic"}) {
      const auto id = command_output(pactl + "load-module " + m);
      ASSERT_FALSE(id.empty()) << m;
      loaded.push_back(id.substr(0, id.find('\n')));
    }
    command_output(pactl + "set-default-sink speakers");
    command_output(pactl + "set-default-source roommic");
    write_raw(dir / "far.raw", far_end());
    write_raw(dir / "near.raw", near_end());
  }
  void TearDown() override {
    if (pactl.empty()) return;
    command_output(pactl + "set-default-sink vsink");
    command_output(pactl + "set-default-source vmic");
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) command_output(pactl + "unload-module " + *it);
  }

  Env env(Env extra) {
    extra["WUX_AUDIO"] = "pulse";
    extra["PULSE_SERVER"] = server;
    return extra;
  }
  Proc play(const std::string& file, const std::string& sink) {
    return spawn({"/usr/bin/pacat", "--playback", "--raw", "-d", sink, "--format=s16le", "--rate=48000",
                  "--channels=1", "--latency-msec=20", file},
                 {{"PULSE_SERVER", server}, {"HOME", dir.path()}, {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}});
  }

  // One capture through the room by a process of its own.
  Heard run(Env extra) {
    Heard h;
    VpioProcess p(env(std::move(extra)));
    EXPECT_TRUE(p.start());
    auto ch = p.open_channel();
    h.reply = p.start_capture(ch, 1);
    if (!h.reply.contains("ok")) return h;
    const auto t0 = std::chrono::steady_clock::now();
    Proc far = play(dir / "far.raw", "speakers"), near = play(dir / "near.raw", "room");
    (void)ch.read(p.wux().page(), std::chrono::milliseconds(static_cast<int>(kPeriod * kPeriods * 1000) + 500),
                  [] { return false; });
    EXPECT_EQ(wait_exit(far.pid, 10), 0);
    EXPECT_EQ(wait_exit(near.pid, 10), 0);
    for (int fd : {far.out, far.err, near.out, near.err}) close(fd);
    EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
    EXPECT_TRUE(ch.texts.empty()) << ch.texts[0];
    // The canceller settles during the first two periods.
    std::vector<std::string> settled;
    for (std::size_t i = 0; i < ch.chunks.size(); ++i)
      if (ch.when[i] - t0 > std::chrono::milliseconds(static_cast<int>(2 * kPeriod * 1000))) settled.push_back(ch.chunks[i]);
    EXPECT_GT(settled.size(), 150u);
    const auto x = pcm_samples(settled);

    for (double f : kFarTones) h.far += band_power(x, f);
    h.near = band_power(x, kNearTone);
    lines = p.log_lines();
    return h;
  }

  TempDir dir;
  std::string server, pactl;
  std::vector<std::string> loaded;
  std::vector<std::string> lines;
};

TEST_F(PulseVpio, CancelsTheEchoAndKeepsTheNearEnd) {
  const Heard bypass = run({{"WUX_VPIO", "1"}, {"WUX_VPIO_BYPASS", "1"}});
  ASSERT_TRUE(bypass.reply.contains("ok")) << bypass.reply.dump();
  EXPECT_EQ(bypass.reply["ok"]["backend"], "vpio");
  EXPECT_EQ(bypass.reply["ok"]["aec"], true);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("WARN {} [mic-native] vpio voice processing BYPASSED by env", kVpio)),
            lines.end());

  const Heard vpio = run({{"WUX_VPIO", "1"}});
  ASSERT_TRUE(vpio.reply.contains("ok")) << vpio.reply.dump();
  EXPECT_EQ(vpio.reply["ok"]["backend"], "vpio");
  EXPECT_EQ(vpio.reply["ok"]["aec"], true);
  EXPECT_EQ(vpio.reply["ok"]["sampleRate"], 16000);
  EXPECT_EQ(vpio.reply["ok"]["channels"], 1);
  EXPECT_EQ(vpio.reply["ok"]["deviceLabel"], "RoomMic");

  ASSERT_GT(bypass.far, 0);
  ASSERT_GT(bypass.near, 0);
  ASSERT_GT(vpio.near, 0);
  const double echo_db = 10 * std::log10(bypass.far / std::max(vpio.far, 1e-9));
  const double near_db = 10 * std::log10(vpio.near / bypass.near);
  std::printf("echo attenuated by %.1f dB; near end changed by %+.1f dB\n", echo_db, near_db);
  RecordProperty("echo_attenuation_db", std::to_string(echo_db));
  RecordProperty("near_end_change_db", std::to_string(near_db));
  EXPECT_GE(echo_db, 15.0);
  EXPECT_LE(std::fabs(near_db), 6.0);
}

TEST_F(PulseVpio, HardwareRateOfFortyEightKilohertz) {
  VpioProcess p(env({{"WUX_VPIO", "1"}, {"WUX_VPIO_RATE", "hw"}}));
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["sampleRate"], 48000);
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  Proc far = play(dir / "far.raw", "speakers");
  ASSERT_TRUE(ch.read(p.wux().page(), std::chrono::seconds(20), [&] { return ch.chunks.size() >= 40; }));
  kill(far.pid, SIGTERM);
  (void)wait_exit(far.pid, 10);
  for (int fd : {far.out, far.err}) close(fd);
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  EXPECT_TRUE(p.has_line(fmt::format("INFO {} [mic-native] vpio ducking=min-advanced", kCapture)));
  EXPECT_EQ(p.count("[mic-native] vpio released in "), 1u);
}

TEST_F(PulseVpio, FortyFourPointOneKilohertzFailsAndTheNextRateIsTried) {
  // A microphone at 44.1 kHz (the server's null source delivers in long blocks, which
  // would overrun the chunk queue at once; a monitor delivers steadily).
  for (const char* m : {"module-null-sink sink_name=s44 rate=44100 channels=1 sink_properties=device.description=S44",
                        "module-remap-source master=s44.monitor source_name=mic44 "
                        "source_properties=device.description=Mic44"}) {
    const auto id = command_output(pactl + "load-module " + m);
    ASSERT_FALSE(id.empty()) << m;
    loaded.push_back(id.substr(0, id.find('\n')));
  }
  VpioProcess p(env({{"WUX_VPIO", "1"}, {"WUX_VPIO_RATE", "hw"}}));
  ASSERT_TRUE(p.start());
  auto ch = p.open_channel();
  auto r = p.start_capture(ch, 1, false, "Mic44");
  ASSERT_TRUE(r.contains("ok")) << r.dump() << "\n" << ::testing::PrintToString(p.log_lines());
  EXPECT_EQ(r["ok"]["sampleRate"], 16000);
  EXPECT_EQ(r["ok"]["backend"], "vpio");
  EXPECT_EQ(r["ok"]["inputSelection"], "user");
  EXPECT_EQ(p.stop_capture(ch, 1)["ok"], nullptr);
  EXPECT_TRUE(p.has_line(fmt::format(
      "WARN {} [mic-native] native_vpio_initialize_failed@44100:kBadSampleRateError (-7); retrying with another "
      "sample rate",
      kVpio)));
}

}  // namespace
}  // namespace wux::test
