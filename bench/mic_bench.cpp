// CPU time of the microphone pipeline per second of input (48 kHz stereo f32 and
// 44.1 kHz stereo i16), beside libspeexdsp's resampler turning the same 48 kHz stereo
// samples into 16 kHz mono 16-bit. The pipeline filters every input frame with 63 taps;
// a polyphase resampler computes only the output samples, so it may come out ahead.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "src/mic/pcm.h"
#include "src/mic/stream.h"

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
