#include <mutex>

#include "platform/audio/audio.h"

namespace wux::platform::audio {
namespace {

// What the process has before it chose a system: every read fails as a system that cannot
// be reached would, and access is not to be had.
class NoAudioSystem final : public AudioSystem {
 public:
  Result<std::uint32_t> property_size(ObjectId, std::uint32_t, std::uint32_t) override { return Err(std::string(kNoAudioSystem)); }
  Result<std::uint32_t> property_data(ObjectId, std::uint32_t, std::uint32_t, void*, std::uint32_t) override {
    return Err(std::string(kNoAudioSystem));
  }
  Result<std::vector<DeviceRef>> devices() override { return Err(std::string(kNoAudioSystem)); }
  Result<DeviceRef> device(ObjectId) override { return Err(std::string(kNoAudioSystem)); }
  long authorization_status() override { return 1; }  // restricted
  void request_authorization(AuthCompletion completion) override { completion(0); }
};

std::mutex g_m;
std::shared_ptr<AudioSystem> g_system;

}  // namespace

std::shared_ptr<AudioSystem> audio_system() {
  std::lock_guard l(g_m);
  if (!g_system) {
    static const auto none = std::make_shared<NoAudioSystem>();
    return none;
  }
  return g_system;
}

void set_audio_system(std::shared_ptr<AudioSystem> s) {
  std::lock_guard l(g_m);
  g_system = std::move(s);
}

}  // namespace wux::platform::audio
