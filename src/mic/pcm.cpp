/*
 * Turns interleaved samples into 16-bit chunks in stages: `push_block` averages each frame's
 * channels, `run_means` filters the means, `resample` interpolates to the output rate, and
 * `append` packs the bytes and hands full chunks to the sink. The state kept between calls makes
 * the result independent of how the input is cut up, so samples must be fed in order. A chunk that
 * isn't full yet stays in `chunk`.
 */
#include "src/mic/pcm.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wux::mic::pcm {

std::array<float, kTaps> design_taps(std::uint32_t rate) {
  // The cutoff in cycles per input sample, 0.45 of the lower of the two rates: 48000 gives 0.45 /
  // 3 = 0.15, while 8000 is capped at 0.45.
  const double fc = 0.45 * std::min(kOutputRate / static_cast<double>(rate), 1.0);
  const double pi = std::numbers::pi;
  std::array<float, kTaps> taps{};
  for (std::size_t i = 0; i < kTaps; ++i) {
    const double x = static_cast<double>(i) - 31.0;
    const double h = x != 0.0 ? std::sin(2.0 * pi * fc * x) / (pi * x) : 2.0 * fc;
    const double w = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / 62.0);
    taps[i] = static_cast<float>(w * h);
  }
  // Dividing by the sum gives a constant input a gain of one.
  float sum = 0.0f;
  for (float t : taps) sum = sum + t;
  for (float& t : taps) t = t / sum;
  return taps;
}

PcmFrames PcmFrames::new_(std::uint32_t rate, std::uint16_t channels) {
  PcmFrames p;
  p.chunk.reserve(kChunkBytes);
  p.channels = std::max<std::uint64_t>(channels, 1);
  p.taps = design_taps(rate);
  p.step = static_cast<double>(rate) / kOutputRate;
  return p;
}

void PcmFrames::resample(float y, ChunkSink& sink) {
  const double n = static_cast<double>(input_count);
  // Output positions count in input frames. At 44100 the step is 2.75625, so the second output
  // waits for frame 3 and lies 0.75625 of the way from frame 2 to it. At 8000 the step is 0.5 and
  // each frame after the first gives two outputs.
  while (out_pos <= n) {
    const float f = static_cast<float>(out_pos - n + 1.0);
    const float s = (y - prev) * f + prev;
    append(s, sink);
    out_pos = out_pos + step;
  }
  prev = y;
  input_count = input_count + 1;
}

void PcmFrames::push(float v, ChunkSink& sink) { push_block(&v, 1, sink); }

// Filters the means of one block (at most kBlock) in order. Each output is the ordered sum
// from -0.0 of tap k times the mean k frames back (tap 0 on the newest); four frames run
// at once as independent chains that the processor overlaps, each in its own term order.
void PcmFrames::run_means(const float* means, std::size_t m, ChunkSink& sink) {
  constexpr std::size_t kOld = kTaps - 1;
  std::copy(means, means + m, history.begin() + kOld);
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const float* x = history.data() + kOld + j;  // newest of the first of the four
    float y0 = -0.0f, y1 = -0.0f, y2 = -0.0f, y3 = -0.0f;
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(kTaps); ++k) {
      const float t = taps[static_cast<std::size_t>(k)];
      y0 = y0 + t * x[-k];
      y1 = y1 + t * x[1 - k];
      y2 = y2 + t * x[2 - k];
      y3 = y3 + t * x[3 - k];
    }
    resample(y0, sink);
    resample(y1, sink);
    resample(y2, sink);
    resample(y3, sink);
  }
  for (; j < m; ++j) {
    const float* x = history.data() + kOld + j;
    float y = -0.0f;
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(kTaps); ++k) y = y + taps[static_cast<std::size_t>(k)] * x[-k];
    resample(y, sink);
  }
  // The last 62 means become the history of the next block. The ranges may overlap, which a
  // forward copy towards the front handles.
  std::copy(history.begin() + static_cast<std::ptrdiff_t>(m), history.begin() + static_cast<std::ptrdiff_t>(m + kOld),
            history.begin());
}

void PcmFrames::push_block(const float* v, std::size_t n, ChunkSink& sink) {
  float means[kBlock];
  std::size_t m = 0;
  const float ch = static_cast<float>(channels);
  for (std::size_t i = 0; i < n; ++i) {
    // A frame cut off by the end of a call carries over: its sum and fill wait in the members for
    // the next call.
    frame_sum = frame_sum + v[i];
    frame_fill = frame_fill + 1;
    if (frame_fill < channels) continue;
    means[m++] = frame_sum / ch;
    frame_sum = 0.0f;
    frame_fill = 0;
    if (m == kBlock) {
      run_means(means, m, sink);
      m = 0;
    }
  }
  if (m) run_means(means, m, sink);
}

void PcmFrames::append(float s, ChunkSink& sink) {
  const auto q = static_cast<std::uint16_t>(quantise(s));
  chunk.push_back(static_cast<std::uint8_t>(q & 0xFF));
  chunk.push_back(static_cast<std::uint8_t>(q >> 8));
  if (chunk.size() == kChunkBytes) {
    std::vector<std::uint8_t> full;
    full.reserve(kChunkBytes);
    full.swap(chunk);
    sink.take(std::move(full));
  }
}

std::int16_t quantise(float s) {
  if (!std::isfinite(s)) return 0;
  s = std::clamp(s, -1.0f, 1.0f);
  // Each side has its own scale so that both ends are reached: -1.0 gives -32768 and 1.0 gives
  // 32767. An input of 0.5 gives 16383.5, which rounds to 16384.
  const float scaled = s < 0.0f ? s * 32768.0f : s * 32767.0f;
  const float r = std::round(scaled);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

}  // namespace wux::mic::pcm
