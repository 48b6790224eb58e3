#pragma once
// The data and error callbacks of the standard input stream, one data callback per
// sample format: each sample becomes a float, then runs through the 16 kHz pipeline;
// full chunks are offered to the chunk queue without waiting.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/audio.h"
#include "src/mic/chunk_channel.h"
#include "src/mic/pcm.h"

namespace wux::mic::stream {

using Flag = std::shared_ptr<std::atomic<bool>>;

// One sample of each format as a float, non-finite values as 0.
float to_float(std::int8_t x);
float to_float(std::int16_t x);
float to_float(platform::audio::I24 x);
float to_float(std::int32_t x);
float to_float(std::int64_t x);
float to_float(std::uint8_t x);
float to_float(std::uint16_t x);
float to_float(std::uint32_t x);
float to_float(std::uint64_t x);
float to_float(float x);
float to_float(double x);

// Offers each full chunk to the queue without waiting; a refused one sets `overrun`.
class QueueSink final : public pcm::ChunkSink {
 public:
  QueueSink(ChunkSender& sender, const Flag& overrun) : sender_(sender), overrun_(overrun) {}
  void take(std::vector<std::uint8_t>&& chunk) override {
    if (!sender_.try_send(std::move(chunk))) overrun_->store(true);
  }

 private:
  ChunkSender& sender_;
  const Flag& overrun_;
};

// Runs `count` interleaved samples of `format` through the pipeline.
void convert(platform::audio::SampleFormat format, const void* samples, std::size_t count, pcm::PcmFrames& frames,
             pcm::ChunkSink& sink);

// The data callback for `format`: stop, mute (rebuilding the state on every change; the
// remembered state starts muted) and the chunk hand-over, which sets `overrun` when the
// queue refuses a chunk.
platform::audio::DataCallback data_callback(platform::audio::SampleFormat format, ChunkSender sender, Flag stop,
                                            Flag mute, Flag overrun, std::uint32_t rate, std::uint16_t channels);
// Any stream error sets the overrun flag.
platform::audio::ErrorCallback error_callback(Flag overrun);

}  // namespace wux::mic::stream
