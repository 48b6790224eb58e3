#pragma once
// A simulated Wux with a scripted audio system and short microphone waits, playing the
// page: starts, stops and mutes sessions on a channel of its own and reads what arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/audio/sim_audio.h"
#include "src/mic/capture.h"
#include "src/mic/select.h"
#include "src/mic/waits.h"
#include "support/harness.h"

namespace wux::test {

namespace audio = platform::audio;

struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;  // "LEVEL target message"
  void add(log::Level l, std::string_view target, std::string_view msg) {
    static const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard g(m);
    lines.push_back(fmt::format("{} {} {}", names[static_cast<int>(l)], target, msg));
  }
  std::size_t lines_equal(std::string_view line) {
    std::lock_guard g(m);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::size_t count(std::string_view needle) {
    std::lock_guard g(m);
    std::size_t n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::size_t size() {
    std::lock_guard g(m);
    return lines.size();
  }
  // Lines containing `needle` from line `from` on, before the first one there containing
  // `upto`: what came ahead of a line, whatever the threads wrote after it.
  std::size_t count_until(std::size_t from, std::string_view upto, std::string_view needle) {
    std::lock_guard g(m);
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size() && lines[i].find(upto) == std::string::npos; ++i)
      n += lines[i].find(needle) != std::string::npos;
    return n;
  }
};

inline audio::SimDeviceSpec mic_spec(std::string name, std::uint32_t rate = 48000, std::uint16_t channels = 2,
                                     audio::SampleFormat f = audio::SampleFormat::F32) {
  audio::SimDeviceSpec s;
  s.name = std::move(name);
  s.input_config = audio::StreamConfig{channels, rate, 0, 0, f};
  return s;
}

class MicFixture : public ::testing::Test {
 public:
  explicit MicFixture(HarnessOptions options = {}) : h(std::move(options)) {
    speakers_ = [&] {
      audio::SimDeviceSpec s;
      s.name = "Built-in Output";
      s.input = false;
      s.output = true;
      s.output_config = audio::StreamConfig{2, 44100, 0, 0, audio::SampleFormat::F32};
      return sim->add_device(s);
    }();
    builtin = sim->add_device(mic_spec("Built-in Microphone"));
    sim->set_default_input(builtin);
    sim->set_default_output(speakers_);
    audio::use_sim_audio(sim);
    mic::Waits w;
    w.first_report = std::chrono::milliseconds(3000);
    w.poll = std::chrono::milliseconds(10);
    w.device_check = std::chrono::milliseconds(100);
    w.silence = std::chrono::milliseconds(1000);
    w.permission = std::chrono::milliseconds(300);
    mic::set_waits(w);
    log::set_sink([this](log::Level l, std::string_view t, std::string_view m) { logs.add(l, t, m); });
  }
  ~MicFixture() override {
    (void)h.call("mic_native_stop", {{"requestId", UINT64_MAX}});
    EXPECT_TRUE(eventually([&] { return sim->open_streams() == 0; })) << "a stream was left open";
    // Every worker has let go of the capture lock before the next test.
    { auto settled = mic::capture::INPUT_STREAM().lock(); }
    log::set_sink(nullptr);
    mic::set_waits(mic::Waits{});
  }

  std::string channel() { return fmt::format("__CHANNEL__:{}", h.app().new_channel("main")->id()); }
  static std::uint32_t id_of(const std::string& ch) { return static_cast<std::uint32_t>(std::stoul(ch.substr(12))); }

  CallResult start(std::uint64_t id, const std::string& ch, bool muted = false, json preferred = nullptr) {
    json a{{"channel", ch}, {"requestId", id}, {"muted", muted}};
    if (!preferred.is_null()) a["preferred"] = preferred;
    return h.call("mic_native_start", a);
  }
  CallResult stop(std::uint64_t id) { return h.call("mic_native_stop", {{"requestId", id}}); }
  CallResult mute(std::uint64_t id, bool m) { return h.call("mic_native_set_muted", {{"requestId", id}, {"muted", m}}); }

  std::vector<platform::sim::PageMessage> on(const std::string& ch) {
    std::vector<platform::sim::PageMessage> out;
    for (auto& m : h.app().delivered())
      if (m.kind == platform::sim::PageMessage::Kind::Channel && m.channel == id_of(ch)) out.push_back(m);
    return out;
  }
  std::size_t chunks(const std::string& ch) {
    std::size_t n = 0;
    for (auto& m : on(ch)) {
      EXPECT_TRUE(m.binary) << m.data;
      if (m.binary) {
        EXPECT_EQ(m.data.size(), 1024u);
        ++n;
      }
    }
    return n;
  }
  std::vector<std::string> records(const std::string& ch) {
    std::vector<std::string> out;
    for (auto& m : on(ch))
      if (!m.binary) out.push_back(m.data);
    return out;
  }
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Channel messages do not pass the main loop, so poll (bounded).
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      h.app().pump();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Lets `d` of real time pass while the loop runs.
  void idle(std::chrono::milliseconds d) {
    (void)eventually([] { return false; }, d);
  }
  bool ends_with(const std::string& ch, const std::string& code) {
    const std::string want = fmt::format("{{\"code\":\"{}\",\"type\":\"error\"}}", code);
    return eventually([&] { return !records(ch).empty(); }) && records(ch) == std::vector<std::string>{want};
  }

  std::shared_ptr<audio::SimAudio> sim = std::make_shared<audio::SimAudio>();
  audio::ObjectId builtin = 0;
  audio::ObjectId speakers_ = 0;
  LogLines logs;
  Harness h;
};

// The same on the virtual clock, with the devices delivering on it: a period of audio comes
// when the test advances the clock by it, and the session's watches over the stream count
// that time, so a busy machine neither floods nor starves a session.
class MicOnTheClock : public MicFixture {
 public:
  MicOnTheClock() : MicFixture(HarnessOptions{.virtual_clock = true}) { sim->pace_by(&h.app().runtime()); }
};

}  // namespace wux::test
