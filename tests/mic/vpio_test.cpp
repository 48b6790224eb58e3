// The voice-processing unit's callbacks on a unit whose microphone side is given sample
// by sample: the peak cell's read-once, write-once rule against the delivery loop's take,
// mute and stop, failed renders, the render callback's clearing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "mic/null_unit.h"
#include "src/mic/voice_unit.h"

namespace wux::mic::vpio {
namespace {

// Stands in for the microphone side: a render call either fails with the status in `fail` and
// leaves the buffer unwritten, or fills it by repeating `samples`.
class GivenUnit final : public test::NullUnit {
 public:
  // Must not be empty when a render with frames succeeds, since the index is taken modulo its
  // size.
  std::vector<float> samples;  // the next call's, repeated as needed
  au::OSStatus fail = au::noErr;
  // Starts at a bus no test passes, so reading 1 afterwards proves that render was reached with
  // that bus.
  std::uint32_t rendered_bus = 99;

  au::OSStatus render(std::uint32_t*, const au::AudioTimeStamp*, std::uint32_t bus, std::uint32_t frames,
                      au::AudioBufferList* data) override {
    rendered_bus = bus;
    if (fail != au::noErr) return fail;
    auto* out = static_cast<float*>(data->mBuffers[0].mData);
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = samples[i % samples.size()];
    return au::noErr;
  }
};

class Callbacks : public ::testing::Test {
 protected:
  Callbacks()
      : cb{&unit, ChunkSender(chunks), stop, mute, overrun, peak, 16000, pcm::PcmFrames::new_(16000, 1), true, {}, {}, {}} {
  }
  // Runs the input callback directly on the test's thread, so its effects on the peak, the flags
  // and the queue can be checked as soon as it returns.
  au::OSStatus call(std::vector<float> s, std::uint32_t frames) {
    unit.samples = std::move(s);
    std::uint32_t flags = 0;
    const au::AudioTimeStamp ts{};
    return InputCallback::input_proc(&cb, &flags, &ts, 1, frames, nullptr);
  }
  // The cell holds a float's bit pattern in an integer atomic; a stored 0 therefore reads back as
  // 0.0f.
  float peak_value() const { return std::bit_cast<float>(peak->load()); }
  // Empties the queue without waiting, so a second call returns only chunks sent since the first.
  std::vector<Chunk> received() {
    std::vector<Chunk> out;
    Chunk c;
    while (chunks->recv_timeout(c, std::chrono::milliseconds(0)) == ChunkChannel::Recv::Chunk) out.push_back(c);
    return out;
  }

  GivenUnit unit;
  std::shared_ptr<ChunkChannel> chunks = std::make_shared<ChunkChannel>();
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  Flag mute = std::make_shared<std::atomic<bool>>(false);
  Flag overrun = std::make_shared<std::atomic<bool>>(false);
  PeakCell peak = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Stays the last member: members are built in declaration order, and its initialiser uses the
  // ones above.
  InputCallback cb;
};

TEST_F(Callbacks, PeakNeverLoweredByACallAndRestartsAfterATake) {
  // The largest magnitude counts eightfold: 0.05 gives 0.4.
  ASSERT_EQ(call({0.05f, -0.02f}, 64), au::noErr);
  EXPECT_EQ(unit.rendered_bus, 1u);
  EXPECT_FLOAT_EQ(peak_value(), 0.4f);
  ASSERT_EQ(call({0.0f}, 64), au::noErr);
  EXPECT_FLOAT_EQ(peak_value(), 0.4f) << "all-zero samples leave the peak";
  // 0.01 would give 0.08, below the 0.4 already held.
  ASSERT_EQ(call({0.01f}, 64), au::noErr);
  EXPECT_FLOAT_EQ(peak_value(), 0.4f);
  // The delivery loop's take, then the next call's own largest magnitude.
  EXPECT_FLOAT_EQ(std::bit_cast<float>(peak->exchange(0)), 0.4f);
  // The sign is ignored: -0.03 outweighs 0.01 and gives 8 * 0.03 = 0.24, which can show only
  // because the take reset the cell.
  ASSERT_EQ(call({0.01f, -0.03f}, 64), au::noErr);
  EXPECT_FLOAT_EQ(peak_value(), 0.24f);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  peak->store(0);
  ASSERT_EQ(call({nan}, 64), au::noErr);
  EXPECT_EQ(peak_value(), 0.0f) << "a NaN leaves the peak";
  // An infinite sample is capped at 1, whatever its sign.
  ASSERT_EQ(call({-inf}, 64), au::noErr);
  EXPECT_EQ(peak_value(), 1.0f);
}

TEST_F(Callbacks, MuteDiscardsAndRebuildsStopTouchesNothing) {
  // 300 samples make a partial chunk; the mute change drops it with the old state.
  ASSERT_EQ(call({0.05f}, 300), au::noErr);
  mute->store(true);
  // Clears the 0.4 left by the first call, so that only the muted call could raise the peak.
  peak->store(0);
  ASSERT_EQ(call({0.5f}, 300), au::noErr);
  EXPECT_EQ(peak_value(), 0.0f) << "muted audio leaves the peak";
  mute->store(false);
  // Had the first 300 samples survived, 600 would now be held and a chunk of 512 would have come
  // out.
  ASSERT_EQ(call({0.05f}, 300), au::noErr);
  EXPECT_TRUE(received().empty()) << "the partial chunk went with the mute";
  // 300 + 212 = 512 samples complete exactly one chunk, at two bytes a sample 1024 bytes.
  ASSERT_EQ(call({0.05f}, 212), au::noErr);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 1024u);
  // Once stopped: no chunk, no peak, no state change.
  stop->store(true);
  peak->store(0);
  // Enough for four chunks if the stop flag were not honoured.
  ASSERT_EQ(call({0.05f}, 2048), au::noErr);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(peak_value(), 0.0f);
}

TEST_F(Callbacks, FailedRenderIsHandedBackAndProcessesNothing) {
  unit.fail = au::kAudioUnitErr_NoConnection;
  // 1024 frames would have made two chunks, so the empty queue shows that the unfilled buffer was
  // not processed.
  EXPECT_EQ(call({0.1f}, 1024), au::kAudioUnitErr_NoConnection);
  EXPECT_EQ(peak_value(), 0.0f);
  EXPECT_TRUE(received().empty());
  // The buffer grows for a longer call, and full chunks come out in order.
  unit.fail = au::noErr;
  ASSERT_EQ(call({0.05f}, 100), au::noErr);
  // 100 + 3000 = 3100 samples make six chunks of 512, with 28 left waiting for a later call.
  ASSERT_EQ(call({0.05f}, 3000), au::noErr);
  EXPECT_EQ(received().size(), 6u);
  EXPECT_FALSE(overrun->load());
}

TEST_F(Callbacks, FullQueueSetsTheOverrunFlag) {
  // One call makes one chunk more than the queue holds; the callback still returns noErr and
  // reports the loss through the flag alone.
  ASSERT_EQ(call({0.05f}, 512 * (ChunkChannel::kCapacity + 1)), au::noErr);
  EXPECT_TRUE(overrun->load());
  EXPECT_EQ(received().size(), ChunkChannel::kCapacity);
}

TEST(RenderCallback, ClearsEveryBufferWithDataAndMarksSilence) {
  for (std::uint32_t frames : {0u, 1u, 512u}) {
    // Three samples more than `frames`, all within the byte size given below: clearing must follow
    // the buffer's size, and at 0 frames there is still data to clear.
    std::vector<float> left(frames + 3, 0.5f), right(frames + 3, -0.5f);
    // The middle buffer has no data and must be skipped without ending the loop, or the right one
    // would keep its -0.5.
    au::AudioBuffer bufs[3] = {{1, static_cast<std::uint32_t>(left.size() * 4), left.data()},
                               {1, 0, nullptr},
                               {1, static_cast<std::uint32_t>(right.size() * 4), right.data()}};
    au::AudioBufferList list{3, bufs};
    // A bit set beforehand shows that the silence flag is added to the flags and does not replace
    // them.
    std::uint32_t flags = 1u << 2;
    EXPECT_EQ(render_proc(nullptr, &flags, nullptr, 0, frames, &list), au::noErr);
    EXPECT_EQ(flags, (1u << 2) | au::kAudioUnitRenderAction_OutputIsSilence) << "other flags stay";
    for (float v : left) ASSERT_EQ(v, 0.0f);
    for (float v : right) ASSERT_EQ(v, 0.0f);
  }
}

}  // namespace
}  // namespace wux::mic::vpio
