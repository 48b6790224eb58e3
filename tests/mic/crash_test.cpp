// A crash inside a capture leaves the capture lock poisoned for the rest of the process,
// so this runs in a binary of its own.
#include <gtest/gtest.h>

#include "mic/mic_fixture.h"

namespace wux::test {
namespace {

using MicCrash = MicFixture;

TEST_F(MicCrash, CrashInsideTheCaptureReleasesAndPoisonsTheLock) {
  (void)sim->update_device(builtin, [](audio::SimDeviceSpec& s) { s.crash_build = true; });
  const auto ch = channel();
  // The worker ends without a report: its starter sees the report channel close.
  EXPECT_EQ(start(1, ch).error, "native_start_timeout");
  // The release is still given.
  auto stopped = stop(1);
  EXPECT_TRUE(stopped) << stopped.error;
  EXPECT_EQ(sim->open_streams(), 0u);
  // Every later session ends at once, device or not.
  (void)sim->update_device(builtin, [](audio::SimDeviceSpec& s) { s.crash_build = false; });
  for (std::uint64_t id : {2, 3}) {
    const auto next = channel();
    EXPECT_EQ(start(id, next).error, "native_capture_lock_failed");
    EXPECT_TRUE(ends_with(next, "native_capture_lock_failed"));
    EXPECT_EQ(stop(id).value, nullptr);
  }
  EXPECT_EQ(logs.count("[mic-native] stopped reason=native_capture_lock_failed"), 2u);
}

}  // namespace
}  // namespace wux::test
