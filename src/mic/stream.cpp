/*
 * Turns raw device samples of any supported format into floats in -1 to 1 for the integer formats,
 * and feeds them to the PCM pipeline from inside the audio callback. The closure from
 * data_callback owns one Converter, whose call operator checks stop and mute, then passes the
 * samples through convert and run to a QueueSink. The flags are shared atomics, so other holders
 * can steer or observe the stream without a lock.
 */
#include "src/mic/stream.h"

#include <algorithm>
#include <cmath>

namespace wux::mic::stream {
namespace audio = platform::audio;

namespace {
inline float finite(float v) { return std::isfinite(v) ? v : 0.0f; }
}  // namespace

float to_float(std::int8_t x) { return static_cast<float>(x) * 0x1p-7f; }
float to_float(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
float to_float(audio::I24 x) { return static_cast<float>(x.value) * 0x1p-23f; }
// The conversion to float rounds, so 2147483647 becomes 2^31 and the result is exactly 1.0, while
// the 8-bit and 16-bit maxima stay below 1.
float to_float(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
float to_float(std::int64_t x) { return static_cast<float>(x) * 0x1p-63f; }
// Flipping the top bit moves the unsigned midpoint to zero: 128 gives 0, 0 gives -1 and 255 gives
// 127/128. The wider unsigned formats work the same way.
float to_float(std::uint8_t x) { return static_cast<float>(static_cast<std::int8_t>(x ^ 0x80u)) * 0x1p-7f; }
float to_float(std::uint16_t x) { return static_cast<float>(static_cast<std::int16_t>(x ^ 0x8000u)) * 0x1p-15f; }
float to_float(std::uint32_t x) { return static_cast<float>(static_cast<std::int32_t>(x ^ 0x80000000u)) * 0x1p-31f; }
float to_float(std::uint64_t x) {
  return static_cast<float>(static_cast<std::int64_t>(x ^ 0x8000000000000000ull)) * 0x1p-63f;
}
float to_float(float x) { return finite(x); }
// The finite check comes after narrowing, so a double too large for a float also ends as 0.
float to_float(double x) { return finite(static_cast<float>(x)); }

namespace {

template <class T>
void run(const void* samples, std::size_t count, pcm::PcmFrames& frames, pcm::ChunkSink& sink) {
  const T* p = static_cast<const T*>(samples);
  float buf[256];
  for (std::size_t i = 0; i < count;) {
    // Blocks of 256 keep the conversion on the stack: 600 samples go out as 256, 256 and 88.
    const std::size_t n = std::min<std::size_t>(256, count - i);
    for (std::size_t j = 0; j < n; ++j) buf[j] = to_float(p[i + j]);
    frames.push_block(buf, n, sink);
    i += n;
  }
}

struct Converter {
  audio::SampleFormat format;
  ChunkSender sender;
  Flag overrun, stop, mute;
  std::uint32_t rate;
  std::uint16_t channels;
  pcm::PcmFrames frames;
  bool last_muted = true;

  void operator()(const audio::InputData& in) {
    if (stop->load()) return;
    const bool muted = mute->load();
    // Replacing the pipeline on each mute change drops what it held, so audio from before a mute
    // is not joined to audio after it. This must run before the muted return, or the change to
    // muted would go unrecorded.
    if (muted != last_muted) {
      frames = pcm::PcmFrames::new_(rate, channels);
      last_muted = muted;
    }
    if (muted) return;
    QueueSink sink(sender, overrun);
    convert(format, in.samples, in.count, frames, sink);
  }
};

}  // namespace

void convert(audio::SampleFormat format, const void* samples, std::size_t count, pcm::PcmFrames& frames,
             pcm::ChunkSink& sink) {
  using F = audio::SampleFormat;
  switch (format) {
    case F::I8: return run<std::int8_t>(samples, count, frames, sink);
    case F::I16: return run<std::int16_t>(samples, count, frames, sink);
    case F::I24: return run<audio::I24>(samples, count, frames, sink);
    case F::I32: return run<std::int32_t>(samples, count, frames, sink);
    case F::I64: return run<std::int64_t>(samples, count, frames, sink);
    case F::U8: return run<std::uint8_t>(samples, count, frames, sink);
    case F::U16: return run<std::uint16_t>(samples, count, frames, sink);
    case F::U32: return run<std::uint32_t>(samples, count, frames, sink);
    case F::U64: return run<std::uint64_t>(samples, count, frames, sink);
    case F::F32: return run<float>(samples, count, frames, sink);
    case F::F64: return run<double>(samples, count, frames, sink);
  }
}

audio::DataCallback data_callback(audio::SampleFormat format, ChunkSender sender, Flag stop, Flag mute, Flag overrun,
                                  std::uint32_t rate, std::uint16_t channels) {
  // The initialiser is positional and the three flags share one type, so overrun must stay ahead
  // of stop and mute as in the struct. The shared pointer lets copies of the callback use one
  // pipeline state.
  auto c = std::make_shared<Converter>(Converter{format, std::move(sender), std::move(overrun), std::move(stop),
                                                 std::move(mute), rate, channels,
                                                 pcm::PcmFrames::new_(rate, channels), true});
  return [c](const audio::InputData& in) { (*c)(in); };
}

audio::ErrorCallback error_callback(Flag overrun) {
  return [overrun](std::string_view) { overrun->store(true); };
}

}  // namespace wux::mic::stream
