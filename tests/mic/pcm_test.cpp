// The 16 kHz pipeline against a direct-form oracle: a whole-signal convolution with the
// taps and an explicit 16 kHz grid, instead of the callback's ring and running position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "platform/audio/sim_audio.h"
#include "src/mic/pcm.h"
#include "src/mic/stream.h"

namespace wux::mic {
namespace {

using pcm::PcmFrames;
namespace audio = platform::audio;

struct Collect final : pcm::ChunkSink {
  std::vector<std::vector<std::uint8_t>> chunks;
  void take(std::vector<std::uint8_t>&& c) override { chunks.push_back(std::move(c)); }
  std::vector<std::int16_t> samples(const PcmFrames& f) const {
    std::vector<std::int16_t> out;
    auto add = [&](const std::vector<std::uint8_t>& b) {
      for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
    };
    for (auto& c : chunks) add(c);
    // Samples short of a full chunk are still in the converter; without them a one-second run
    // would compare 15872 samples instead of 16000.
    add(f.chunk);
    return out;
  }
};

// The oracle: mono means, then y[n] = sum over k of taps[k] * x[n-k] in ascending k from
// -0.0, then for output j the input position j*step, interpolated between y[n-1] and y[n].
std::vector<std::int16_t> oracle(const std::vector<float>& interleaved, unsigned channels, std::uint32_t rate) {
  const auto taps = pcm::design_taps(rate);
  std::vector<float> x;
  for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
    float s = 0.0f;
    for (unsigned c = 0; c < channels; ++c) s = s + interleaved[i + c];
    x.push_back(s / static_cast<float>(channels));
  }
  std::vector<float> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    // Negative zero changes nothing it is added to, not even another negative zero, which a start
    // at +0.0 would turn positive.
    float acc = -0.0f;
    // Inputs before the start count as zero. The order of k matters because float addition is not
    // associative.
    for (std::size_t k = 0; k < pcm::kTaps; ++k) acc = acc + taps[k] * (n >= k ? x[n - k] : 0.0f);
    y[n] = acc;
  }
  const double step = rate / 16000.0;
  std::vector<std::int16_t> out;
  double pos = 0.0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    const float prev = n ? y[n - 1] : 0.0f;
    // One input can complete no output or several. At step 3, inputs 1 and 2 give none; at step
    // 0.5, input 1 gives the outputs at 0.5 and 1.0.
    while (pos <= static_cast<double>(n)) {
      // Positions up to n-1 are already used up, so f lies above 0 and at most at 1. Position
      // 2.75625 is reached at n = 3 with f = 0.75625, counted from y[2] towards y[3].
      const float f = static_cast<float>(pos - static_cast<double>(n) + 1.0);
      out.push_back(pcm::quantise((y[n] - prev) * f + prev));
      pos += step;
    }
  }
  return out;
}

// Pushes the signal through the real converter sample by sample and returns the full chunks
// followed by the waiting remainder, so the result lines up with oracle().
std::vector<std::int16_t> run(const std::vector<float>& in, unsigned channels, std::uint32_t rate, Collect* keep = nullptr) {
  auto f = PcmFrames::new_(rate, static_cast<std::uint16_t>(channels));
  Collect c;
  for (float v : in) f.push(v, c);
  for (auto& ch : c.chunks) EXPECT_EQ(ch.size(), 1024u);
  auto s = c.samples(f);
  if (keep) *keep = std::move(c);
  return s;
}

// Interleaved sine whose channel c is c radians ahead: the channels differ, so taking one of them
// instead of the mean would show.
std::vector<float> tone(std::uint32_t rate, unsigned channels, double seconds, double hz, double amp) {
  std::vector<float> v;
  const auto n = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v.push_back(static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / rate + c)));
  return v;
}

TEST(PcmTaps, ShapeWithinFloatRounding) {
  struct Case {
    std::uint32_t rate;
    double fc;
  };
  // The cut-off is in cycles per input sample, 0.45 of the lower of the two rates. 48 kHz gives
  // 0.45 * 16 / 48 = 0.15; at 8 kHz the input rate is the lower one, so it stays 0.45.
  for (Case c : {Case{16000, 0.45}, Case{48000, 0.15}, Case{44100, 0.45 * 16000.0 / 44100.0}, Case{8000, 0.45}}) {
    SCOPED_TRACE(c.rate);
    const auto taps = pcm::design_taps(c.rate);
    long double raw[pcm::kTaps], sum = 0;
    for (int i = 0; i < 63; ++i) {
      const long double x = i - 31, pi = std::numbers::pi_v<long double>;
      // At the centre, i = 31, the quotient would be 0 / 0; its limit 2 * fc takes its place.
      const long double h = x != 0 ? std::sin(2 * pi * c.fc * x) / (pi * x) : 2 * c.fc;
      raw[i] = h * (0.5L - 0.5L * std::cos(2 * pi * i / 62));
      sum += raw[i];
    }
    float total = 0;
    for (int i = 0; i < 63; ++i) {
      EXPECT_NEAR(taps[i], static_cast<double>(raw[i] / sum), 4e-7) << i;
      total += taps[i];
    }
    // The window is exactly 0 at i = 0, where the cosine is exactly 1; at i = 62 it depends on a
    // rounded 2 pi, hence the tolerance.
    EXPECT_EQ(taps[0], 0.0f);
    EXPECT_NEAR(taps[62], 0.0f, 1e-12);
    EXPECT_NEAR(total, 1.0f, 2e-7);
  }
  // Worked by hand, apart from the loop above: the centre is about 2 * 0.45 = 0.9, its neighbour
  // sin(0.9 pi) / pi = 0.098, and the 48 kHz centre 2 * 0.15 = 0.30.
  EXPECT_NEAR(pcm::design_taps(16000)[31], 0.9, 0.01);
  EXPECT_NEAR(pcm::design_taps(16000)[30], 0.098, 0.005);
  EXPECT_NEAR(pcm::design_taps(48000)[31], 0.30, 0.01);
}

// On a scale of 32768, -1/65536 is exactly -0.5 and must become -1, not 0. Finite input past full
// scale clamps, while infinities and NaN give 0.
TEST(PcmQuantise, RoundsHalvesAwayAndClamps) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{-1.0f, -32768}, {1.0f, 32767}, {0.5f, 16384}, {-0.5f, -16384}, {2.0f, 32767}, {-2.0f, -32768},
               {-0.0f, 0},     {inf, 0},      {-inf, 0},     {nan, 0},        {1.0f / 65534, 1}, {-1.0f / 65536, -1}};
  for (auto c : cases) EXPECT_EQ(pcm::quantise(c.in), c.out) << c.in;
}

TEST(PcmPipeline, MatchesTheOracleExactly) {
  struct Case {
    std::uint32_t rate;
    unsigned channels;
  };
  for (Case c : {Case{48000, 2}, Case{44100, 2}, Case{16000, 1}, Case{8000, 1}, Case{22050, 3}, Case{96000, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rate << "x" << c.channels);
    const auto in = tone(c.rate, c.channels, 1.0, 997.0, 0.7);
    // Exact equality holds only while the oracle does its float operations in the pipeline's
    // order: reordering a sum on either side can change a last bit and fail here.
    EXPECT_EQ(run(in, c.channels, c.rate), oracle(in, c.channels, c.rate));
  }
}

TEST(PcmPipeline, OneSecondGivesSixteenThousandSamples) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    Collect c;
    auto f = PcmFrames::new_(rate, 2);
    for (float v : tone(rate, 2, 1.0, 440, 0.3)) f.push(v, c);
    // Outputs sit at 0, step, 2 * step and so on below the input length, 16000 in all: 31 chunks
    // of 512 make 15872 and leave 128, or 256 bytes.
    EXPECT_EQ(c.chunks.size(), 31u) << rate;
    EXPECT_EQ(f.chunk.size(), 256u) << rate;  // 128 samples waiting
  }
  EXPECT_EQ(PcmFrames::new_(44100, 2).step, 2.75625);
}

TEST(PcmPipeline, ImpulseAt16kIsTheQuantisedTaps) {
  std::vector<float> in(100, 0.0f);
  in[0] = 1.0f;
  const auto out = run(in, 1, 16000);
  const auto taps = pcm::design_taps(16000);
  ASSERT_EQ(out.size(), 100u);
  for (std::size_t k = 0; k < 63; ++k) EXPECT_EQ(out[k], pcm::quantise(taps[k])) << k;
  for (std::size_t k = 63; k < 100; ++k) {
    EXPECT_EQ(out[k], 0) << k;
  }
}

TEST(PcmPipeline, At8kEverySecondSampleIsTheMidpoint) {
  const auto in = tone(8000, 1, 0.1, 300, 0.8);
  auto f = PcmFrames::new_(8000, 1);
  EXPECT_EQ(f.step, 0.5);
  // Filtered samples at 8 kHz are the 16 kHz outputs of even index; odd ones lie halfway.
  const auto out = run(in, 1, 8000);
  // 800 inputs give 1599 outputs: the first input completes one, at position 0, and each later one
  // two.
  ASSERT_EQ(out.size(), 2 * in.size() - 1);
  const auto taps = pcm::design_taps(8000);
  float prev = 0.0f;
  std::vector<float> y;
  for (std::size_t n = 0; n < in.size(); ++n) {
    float acc = -0.0f;
    for (std::size_t k = 0; k < 63; ++k) acc = acc + taps[k] * (n >= k ? in[n - k] : 0.0f);
    y.push_back(acc);
  }
  // Starts at 1 because a midpoint needs a predecessor: for n = 1, out[1] lies at position 0.5 and
  // out[2] at 1.
  for (std::size_t n = 1; n < y.size(); ++n) {
    prev = y[n - 1];
    EXPECT_EQ(out[2 * n - 1], pcm::quantise((y[n] - prev) * 0.5f + prev)) << n;
    EXPECT_EQ(out[2 * n], pcm::quantise(y[n])) << n;
  }
}

TEST(PcmPipeline, DcGainClampingAndChannelAverage) {
  // Settled constant input: unit gain, full scale clamps, beyond full scale never wraps.
  for (auto [v, want] : {std::pair{2.0f, 32767}, {-2.0f, -32768}, {1.0f, 32767}, {-1.0f, -32768}}) {
    const auto out = run(std::vector<float>(200, v), 1, 16000);
    // From index 62 on, all 63 taps see the constant; before that, part of the zero history is
    // still in the sum.
    for (std::size_t i = 62; i < out.size(); ++i) ASSERT_EQ(out[i], want) << v << " at " << i;
  }
  // Each frame is x and -x, whose float sum is exactly 0, so the mean leaves nothing for the
  // filter.
  std::vector<float> opposite;
  for (float x : tone(48000, 1, 0.2, 440, 0.9)) {
    opposite.push_back(x);
    opposite.push_back(-x);
  }
  for (auto s : run(opposite, 2, 48000)) {
    ASSERT_EQ(s, 0);
  }
  EXPECT_EQ(PcmFrames::new_(16000, 0).channels, 1u);
  // A frame split across two calls carries its partial sum.
  auto whole = PcmFrames::new_(48000, 3), split = PcmFrames::new_(48000, 3);
  Collect a, b;
  const auto in = tone(48000, 3, 0.1, 500, 0.5);
  stream::convert(audio::SampleFormat::F32, in.data(), in.size(), whole, a);
  // Buffers of 7 samples: most end inside a 3-channel frame.
  for (std::size_t i = 0; i < in.size(); i += 7)
    stream::convert(audio::SampleFormat::F32, in.data() + i, std::min<std::size_t>(7, in.size() - i), split, b);
  EXPECT_EQ(a.samples(whole), b.samples(split));
}

// ---- the eleven formats ----

template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

TEST(StreamFormats, ConvertByTheTable) {
  using stream::to_float;
  EXPECT_EQ(to_float(std::int8_t(-128)), -1.0f);
  EXPECT_EQ(to_float(std::int8_t(64)), 0.5f);
  EXPECT_EQ(to_float(std::int16_t(-32768)), -1.0f);
  EXPECT_EQ(to_float(std::int16_t(16384)), 0.5f);
  EXPECT_EQ(to_float(audio::I24{-8388608}), -1.0f);
  // The divisor is 2^23, so this is 8388608 / 8388608; keeping just the low 24 bits with their
  // sign would give -1.0, and 0.0 for the next case.
  EXPECT_EQ(to_float(audio::I24{0x00800000}), 1.0f);    // the container, not masked
  EXPECT_EQ(to_float(audio::I24{0x01000000}), 2.0f);
  EXPECT_EQ(to_float(std::int32_t(INT32_MIN)), -1.0f);
  EXPECT_EQ(to_float(std::int32_t(INT32_MAX)), 1.0f);  // nearest float is 2^31
  EXPECT_EQ(to_float(std::int64_t(INT64_MIN)), -1.0f);
  EXPECT_EQ(to_float(std::uint8_t(128)), 0.0f);
  EXPECT_EQ(to_float(std::uint8_t(0)), -1.0f);
  EXPECT_EQ(to_float(std::uint8_t(255)), 127.0f / 128);
  EXPECT_EQ(to_float(std::uint16_t(32768)), 0.0f);
  EXPECT_EQ(to_float(std::uint16_t(0)), -1.0f);
  EXPECT_EQ(to_float(std::uint32_t(0x80000000u)), 0.0f);
  EXPECT_EQ(to_float(std::uint32_t(0)), -1.0f);
  EXPECT_EQ(to_float(std::uint64_t(1ull << 63)), 0.0f);
  EXPECT_EQ(to_float(std::uint64_t(0)), -1.0f);
  EXPECT_EQ(to_float(0.25f), 0.25f);
  EXPECT_EQ(to_float(std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(to_float(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(to_float(1e300), 0.0f);
  EXPECT_EQ(to_float(0.1), 0.1f);
}

TEST(StreamFormats, SilenceInEveryFormatGivesZeroChunks) {
  for (auto fmt : audio::kSampleFormats) {
    SCOPED_TRACE(std::string(audio::format_name(fmt)));
    const std::size_t n = 48000;  // one second of mono 48 kHz
    std::vector<std::uint8_t> buf(n * audio::sample_bytes(fmt));
    // Silence has to be encoded, as zeroed bytes would not do: in the unsigned formats they mean
    // -1.0 and the midpoint means 0.
    for (std::size_t i = 0; i < n; ++i) audio::encode_sample(fmt, 0.0, false, buf.data() + i * audio::sample_bytes(fmt));
    if (fmt == audio::SampleFormat::U8) {
      EXPECT_EQ(buf[0], 128);
    }
    auto f = PcmFrames::new_(48000, 1);
    Collect c;
    stream::convert(fmt, buf.data(), n, f, c);
    ASSERT_EQ(c.chunks.size(), 31u);
    for (auto& ch : c.chunks) EXPECT_EQ(ch, std::vector<std::uint8_t>(1024, 0));
  }
}

TEST(StreamFormats, EachFormatFeedsTheSameSignal) {
  // A tone encoded in every format converts to (nearly) the same output; exactly the same
  // for the formats that hold the f32 value without loss of the 16-bit result.
  const auto reference = [] {
    auto f = PcmFrames::new_(48000, 1);
    Collect c;
    std::vector<std::uint8_t> buf(48000 * 4);
    for (std::size_t i = 0; i < 48000; ++i)
      audio::encode_sample(audio::SampleFormat::I16, 0.5 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0), false,
                           buf.data() + i * 2);
    stream::convert(audio::SampleFormat::I16, buf.data(), 48000, f, c);
    return c.samples(f);
  }();
  for (auto fmt : audio::kSampleFormats) {
    SCOPED_TRACE(std::string(audio::format_name(fmt)));
    const std::size_t w = audio::sample_bytes(fmt);
    std::vector<std::uint8_t> buf(48000 * w);
    for (std::size_t i = 0; i < 48000; ++i)
      audio::encode_sample(fmt, 0.5 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0), false, buf.data() + i * w);
    auto f = PcmFrames::new_(48000, 1);
    Collect c;
    stream::convert(fmt, buf.data(), 48000, f, c);
    const auto got = c.samples(f);
    ASSERT_EQ(got.size(), reference.size());
    // A one-byte format moves in steps of 1/128, which is 256 in the 16-bit result, so its
    // rounding needs a far wider tolerance than the other formats.
    const int tol = w == 1 ? 300 : 2;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], reference[i], tol) << i;
  }
}

// ---- the data callback: stop, mute, overrun ----

struct Callback {
  std::shared_ptr<ChunkChannel> ch = std::make_shared<ChunkChannel>();
  stream::Flag stop = std::make_shared<std::atomic<bool>>(false), mute = std::make_shared<std::atomic<bool>>(false),
               overrun = std::make_shared<std::atomic<bool>>(false);
  // Must be declared after the queue and the flags, which its initialiser uses. At 16 kHz mono the
  // step is 1, so 512 samples fed in make exactly one chunk.
  audio::DataCallback cb = stream::data_callback(audio::SampleFormat::F32, ChunkSender(ch), stop, mute, overrun, 16000, 1);
  void feed(std::size_t n, float v = 0.25f) {
    std::vector<float> buf(n, v);
    cb(audio::InputData{buf.data(), n});
  }
  std::size_t drain() {
    std::size_t got = 0;
    Chunk c;
    while (ch->recv_timeout(c, std::chrono::milliseconds(0)) == ChunkChannel::Recv::Chunk) ++got;
    return got;
  }
};

TEST(StreamCallback, FullQueueDropsTheNextChunkAndSetsOverrun) {
  Callback c;
  c.feed(512 * 8);
  EXPECT_FALSE(c.overrun->load());
  EXPECT_EQ(c.ch->queued(), 8u);
  // The eight waiting chunks fill the queue, so this ninth one finds no room.
  c.feed(512);
  EXPECT_TRUE(c.overrun->load());
  EXPECT_EQ(c.drain(), 8u);  // the earlier chunks are intact
}

TEST(StreamCallback, MuteDiscardsThePartialChunkAndRestartsTheFilter) {
  Callback c;
  c.feed(300);  // a partial chunk
  c.mute->store(true);
  c.feed(5000);  // discarded
  c.mute->store(false);
  c.feed(512);
  // The 5000 muted samples alone would fill nine chunks; just the 512 fed after unmuting come out
  // as one.
  ASSERT_EQ(c.drain(), 1u);
  // The chunk after unmuting starts from an empty chunk and a zero history: it equals a
  // fresh conversion of 512 samples.
  Callback fresh;
  fresh.feed(512);
  Chunk a, b;
  c.feed(512);
  ASSERT_EQ(c.ch->recv_timeout(a, std::chrono::milliseconds(0)), ChunkChannel::Recv::Chunk);
  fresh.feed(512);
  ASSERT_EQ(fresh.ch->recv_timeout(b, std::chrono::milliseconds(0)), ChunkChannel::Recv::Chunk);
  // The second receive overwrites the first, so b holds the second chunk since the start, just as
  // a holds the second since unmuting.
  ASSERT_EQ(fresh.ch->recv_timeout(b, std::chrono::milliseconds(0)), ChunkChannel::Recv::Chunk);
  EXPECT_EQ(a, b);
  c.stop->store(true);
  c.feed(5000);
  EXPECT_EQ(c.drain(), 0u);
}

TEST(ChunkQueue, DisconnectsWhenTheLastSenderGoes) {
  auto ch = std::make_shared<ChunkChannel>();
  Chunk c;
  {
    ChunkSender s(ch);
    ChunkSender copy(s);
    // With a sender alive an empty queue only times out; Disconnected is kept for when none is
    // left.
    EXPECT_EQ(ch->recv_timeout(c, std::chrono::milliseconds(1)), ChunkChannel::Recv::Timeout);
    EXPECT_TRUE(copy.try_send(Chunk(1024, 7)));
  }
  // Both senders are gone, yet the chunk they left is still handed over first; the disconnect
  // shows once the queue is empty.
  EXPECT_EQ(ch->recv_timeout(c, std::chrono::milliseconds(1)), ChunkChannel::Recv::Chunk);
  EXPECT_EQ(c, Chunk(1024, 7));
  EXPECT_EQ(ch->recv_timeout(c, std::chrono::milliseconds(1)), ChunkChannel::Recv::Disconnected);
  ChunkSender late(ch);
  // From here a send fails although the queue has room, since nobody is left to receive.
  ch->drop_receiver();
  EXPECT_FALSE(late.try_send(Chunk(1024)));
}

}  // namespace
}  // namespace wux::mic
