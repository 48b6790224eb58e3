#pragma once
// The 16 kHz conversion state of one audio callback: channel average, a 63-tap
// Hann-windowed sinc low-pass, linear resampling onto the 16 kHz grid and 16-bit
// quantisation into 1024-byte chunks. Our own code: the output is pinned sample for
// sample, which no general-purpose resampler reproduces.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wux::mic::pcm {

inline constexpr std::size_t kTaps = 63;
inline constexpr std::size_t kChunkBytes = 1024;
inline constexpr double kOutputRate = 16000.0;

// Takes the full chunks of a conversion; called on the audio thread, must not block.
class ChunkSink {
 public:
  virtual void take(std::vector<std::uint8_t>&& chunk) = 0;

 protected:
  ~ChunkSink() = default;
};

struct PcmFrames {
  std::vector<std::uint8_t> chunk;
  std::uint64_t channels = 1;
  std::uint64_t frame_fill = 0;
  float frame_sum = 0.0f;
  std::array<float, kTaps> taps{};
  // The frame-mean history, oldest first: the last 62 means, then room for the means of
  // one block, so that every frame's 63-mean window is one contiguous run.
  static constexpr std::size_t kBlock = 64;
  std::array<float, kTaps - 1 + kBlock> history{};
  std::uint64_t input_count = 0;
  double out_pos = 0.0;
  double step = 1.0;
  float prev = 0.0f;

  // `rate` must be above 0 (callers refuse a rate of 0); channels 0 counts as 1.
  static PcmFrames new_(std::uint32_t rate, std::uint16_t channels);

  // Feeds one channel value (already finite); each full 1024-byte chunk goes to `sink`.
  void push(float v, ChunkSink& sink);
  // The same for `n` values in a row; frames are filtered four at a time (each with its
  // own ordered sum, so the result is the same as one by one).
  void push_block(const float* v, std::size_t n, ChunkSink& sink);

 private:
  void resample(float y, ChunkSink& sink);
  void run_means(const float* means, std::size_t m, ChunkSink& sink);
  void append(float s, ChunkSink& sink);
};

// The filter coefficients for a rate (also used by the tests and the benchmark).
std::array<float, kTaps> design_taps(std::uint32_t rate);

// The 16-bit value of one output sample.
std::int16_t quantise(float s);

}  // namespace wux::mic::pcm
