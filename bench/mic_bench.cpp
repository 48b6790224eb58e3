// CPU time of the microphone pipeline per second of input (48 kHz stereo f32 and
// 44.1 kHz stereo i16), beside libspeexdsp's resampler turning the same 48 kHz stereo
// samples into 16 kHz mono 16-bit. The pipeline filters every input frame with 63 taps;
// a polyphase resampler computes only the output samples, so it may come out ahead.
// And the Linux voice-processing unit's work per second of capture at 16 and 48 kHz: the
// WebRTC processing of both sides in 10 ms frames, then the input callback (gain, clamp,
// peak, the 16 kHz pipeline), beside the standard stream's pipeline above.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "mic/null_unit.h"
#include "platform/audio/webrtc_processing.h"
#include "src/mic/pcm.h"
#include "src/mic/stream.h"
#include "src/mic/voice_unit.h"

#ifdef WUX_BENCH_SPEEX
#include <speex/speex_resampler.h>
#endif

namespace {

using wux::platform::audio::SampleFormat;

template <class T>
std::vector<T> stereo_second(std::uint32_t rate) {
  std::vector<T> v(static_cast<std::size_t>(rate) * 2);
  for (std::size_t i = 0; i < rate; ++i) {
    const double s = 0.4 * std::sin(2 * std::numbers::pi * 440.0 * i / rate) +
                     0.1 * std::sin(2 * std::numbers::pi * 5000.0 * i / rate);
    if constexpr (std::is_same_v<T, float>) {
      v[2 * i] = static_cast<float>(s);
      v[2 * i + 1] = static_cast<float>(-s * 0.5);
    } else {
      v[2 * i] = static_cast<T>(s * 32767);
      v[2 * i + 1] = static_cast<T>(-s * 16000);
    }
  }
  return v;
}

struct Discard final : wux::mic::pcm::ChunkSink {
  std::size_t chunks = 0;
  void take(std::vector<std::uint8_t>&& c) override {
    benchmark::DoNotOptimize(c.data());
    ++chunks;
  }
};

template <class T>
void pipeline(benchmark::State& state, SampleFormat fmt, std::uint32_t rate) {
  const auto in = stereo_second<T>(rate);
  Discard sink;
  for (auto _ : state) {
    auto frames = wux::mic::pcm::PcmFrames::new_(rate, 2);
    wux::mic::stream::convert(fmt, in.data(), in.size(), frames, sink);
    benchmark::DoNotOptimize(frames.chunk.data());
  }
  state.counters["input_seconds"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("one second of input per iteration");
}

void BM_Pipeline_F32Stereo48k(benchmark::State& s) { pipeline<float>(s, SampleFormat::F32, 48000); }
void BM_Pipeline_I16Stereo44k1(benchmark::State& s) { pipeline<std::int16_t>(s, SampleFormat::I16, 44100); }
BENCHMARK(BM_Pipeline_F32Stereo48k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pipeline_I16Stereo44k1)->Unit(benchmark::kMicrosecond);

namespace au = wux::platform::audio::vpio;

// One second of a room at `rate`: the far end (four tones, modulated like syllables) and
// the microphone hearing its echo 30 ms later at half level, with a near-end tone.
struct Room {
  std::vector<float> far, mic;
  explicit Room(std::uint32_t rate) : far(rate), mic(rate) {
    const std::size_t delay = rate * 30 / 1000;
    for (std::size_t i = 0; i < rate; ++i) {
      const double t = static_cast<double>(i) / rate;
      double v = 0;
      for (double f : {300.0, 700.0, 1300.0, 2100.0}) v += std::sin(2 * std::numbers::pi * f * t + f);
      far[i] = static_cast<float>(0.025 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)));
    }
    for (std::size_t i = 0; i < rate; ++i)
      mic[i] = (i >= delay ? 0.5f * far[i - delay] : 0.0f) +
               static_cast<float>(0.02 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
  }
};

// Hands the unit's processed frame to the input callback.
class FrameUnit final : public wux::test::NullUnit {
 public:
  const float* frame = nullptr;
  au::OSStatus render(std::uint32_t*, const au::AudioTimeStamp*, std::uint32_t, std::uint32_t frames,
                      au::AudioBufferList* data) override {
    std::memcpy(data->mBuffers[0].mData, frame, frames * sizeof(float));
    return au::noErr;
  }
};

void vpio_unit(benchmark::State& state, std::uint32_t rate, bool with_callback) {
  const Room room(rate);
  au::OSStatus st = au::noErr;
  auto proc = au::EchoProcessor::create(static_cast<int>(rate), true, st);
  if (!proc) {
    state.SkipWithError("the audio processing cannot be made");
    return;
  }
  const std::size_t n = proc->frame_frames();
  // The chunks go to a queue that the benchmark empties.
  auto chunks = std::make_shared<wux::mic::ChunkChannel>();
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  FrameUnit unit;
  wux::mic::vpio::InputCallback cb{&unit, wux::mic::ChunkSender(chunks), flag(), flag(), flag(),
                                   std::make_shared<std::atomic<std::uint32_t>>(0), rate,
                                   wux::mic::pcm::PcmFrames::new_(rate, 1), false, {}, {}, {}};
  std::vector<float> frame(n);
  wux::mic::Chunk c;
  for (auto _ : state) {
    for (std::size_t at = 0; at + n <= room.mic.size(); at += n) {
      (void)proc->far_end(room.far.data() + at);
      std::memcpy(frame.data(), room.mic.data() + at, n * sizeof(float));
      (void)proc->near_end(frame.data(), 30);
      if (with_callback) {
        unit.frame = frame.data();
        std::uint32_t flags = 0;
        const au::AudioTimeStamp ts{};
        (void)wux::mic::vpio::InputCallback::input_proc(&cb, &flags, &ts, 1, static_cast<std::uint32_t>(n), nullptr);
        while (chunks->recv_timeout(c, std::chrono::milliseconds(0)) == wux::mic::ChunkChannel::Recv::Chunk)
          benchmark::DoNotOptimize(c.data());
      }
    }
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["input_seconds"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("one second of capture per iteration");
}

void BM_VpioUnit_16k(benchmark::State& s) { vpio_unit(s, 16000, true); }
void BM_VpioUnit_48k(benchmark::State& s) { vpio_unit(s, 48000, true); }
void BM_VpioProcessingOnly_16k(benchmark::State& s) { vpio_unit(s, 16000, false); }
void BM_VpioProcessingOnly_48k(benchmark::State& s) { vpio_unit(s, 48000, false); }
BENCHMARK(BM_VpioUnit_16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VpioUnit_48k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VpioProcessingOnly_16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VpioProcessingOnly_48k)->Unit(benchmark::kMicrosecond);

#ifdef WUX_BENCH_SPEEX
// The same samples through a general-purpose polyphase resampler: downmix, 48 kHz to
// 16 kHz at the given quality, then 16-bit quantisation.
void BM_Speex_F32Stereo48kTo16kMono(benchmark::State& state) {
  const auto in = stereo_second<float>(48000);
  std::vector<float> mono(48000), out(16000 + 64);
  std::vector<std::int16_t> pcm(out.size());
  int err = 0;
  for (auto _ : state) {
    SpeexResamplerState* r = speex_resampler_init(1, 48000, 16000, static_cast<int>(state.range(0)), &err);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (in[2 * i] + in[2 * i + 1]) / 2.0f;
    spx_uint32_t in_len = static_cast<spx_uint32_t>(mono.size()), out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(r, 0, mono.data(), &in_len, out.data(), &out_len);
    for (spx_uint32_t i = 0; i < out_len; ++i) pcm[i] = wux::mic::pcm::quantise(out[i]);
    benchmark::DoNotOptimize(pcm.data());
    speex_resampler_destroy(r);
  }
  state.counters["input_seconds"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Speex_F32Stereo48kTo16kMono)->Arg(SPEEX_RESAMPLER_QUALITY_DEFAULT)->Arg(SPEEX_RESAMPLER_QUALITY_MAX)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
