#pragma once
// A voice-processing unit whose set-up calls all pass and change nothing: the base of the
// doubles that hand the input callback a microphone side of their own (render()).
#include <cstdint>

#include "platform/audio/vpio.h"

namespace wux::test {

class NullUnit : public platform::audio::vpio::AudioUnit {
 public:
  using OSStatus = platform::audio::vpio::OSStatus;
  OSStatus initialize() override { return platform::audio::vpio::noErr; }
  OSStatus uninitialize() override { return platform::audio::vpio::noErr; }
  OSStatus set_property(std::uint32_t, std::uint32_t, std::uint32_t, const void*, std::uint32_t) override {
    return platform::audio::vpio::noErr;
  }
  OSStatus get_property(std::uint32_t, std::uint32_t, std::uint32_t, void*, std::uint32_t*) override {
    return platform::audio::vpio::noErr;
  }
  OSStatus start() override { return platform::audio::vpio::noErr; }
  OSStatus stop() override { return platform::audio::vpio::noErr; }
};

}  // namespace wux::test
