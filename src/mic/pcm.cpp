#include "src/mic/pcm.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wux::mic::pcm {

std::array<float, kTaps> design_taps(std::uint32_t rate) {
  const double fc = 0.45 * std::min(kOutputRate / static_cast<double>(rate), 1.0);
  const double pi = std::numbers::pi;
  std::array<float, kTaps> taps{};
  for (std::size_t i = 0; i < kTaps; ++i) {
    const double x = static_cast<double>(i) - 31.0;
    const double h = x != 0.0 ? std::sin(2.0 * pi * fc * x) / (pi * x) : 2.0 * fc;
    const double w = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / 62.0);
    taps[i] = static_cast<float>(w * h);
  }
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

float PcmFrames::filter_frame(float mean) {
  history[history_pos] = mean;
  // Ordered sum from -0.0, tap 0 on the newest mean; the ring is walked in two runs
  // instead of a modulo per tap.
  float y = -0.0f;
  const std::size_t p = history_pos;
  for (std::size_t k = 0; k <= p; ++k) y = y + taps[k] * history[p - k];
  for (std::size_t k = p + 1; k < kTaps; ++k) y = y + taps[k] * history[p + kTaps - k];
  history_pos = history_pos == kTaps - 1 ? 0 : history_pos + 1;
  return y;
}

void PcmFrames::push(float v, ChunkSink& sink) {
  frame_sum = frame_sum + v;
  frame_fill = frame_fill + 1;
  if (frame_fill < channels) return;
  const float mean = frame_sum / static_cast<float>(channels);
  frame_sum = 0.0f;
  frame_fill = 0;
  const float y = filter_frame(mean);
  const double n = static_cast<double>(input_count);
  while (out_pos <= n) {
    const float f = static_cast<float>(out_pos - n + 1.0);
    const float s = (y - prev) * f + prev;
    append(s, sink);
    out_pos = out_pos + step;
  }
  prev = y;
  input_count = input_count + 1;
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
  const float scaled = s < 0.0f ? s * 32768.0f : s * 32767.0f;
  const float r = std::round(scaled);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

}  // namespace wux::mic::pcm
