/*
 * Holds the process's current audio system in one mutex-guarded pointer. While that pointer is
 * null, the getter hands out a shared substitute whose reads all fail with a fixed text, so
 * callers need no null check.
 */
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "platform/audio/audio.h"

namespace wux::platform::audio {
namespace {

class UnreachableAudioSystem final : public AudioSystem {
 public:
  explicit UnreachableAudioSystem(std::string why) : why_(std::move(why)) {}
  Result<std::uint32_t> property_size(ObjectId, std::uint32_t, std::uint32_t) override { return Err(why_); }
  Result<std::uint32_t> property_data(ObjectId, std::uint32_t, std::uint32_t, void*, std::uint32_t) override {
    return Err(why_);
  }
  Result<std::vector<DeviceRef>> devices() override { return Err(why_); }
  Result<DeviceRef> device(ObjectId) override { return Err(why_); }
  long authorization_status() override { return 1; }  // restricted
  // Answers refused on the caller's thread before returning, so a requester is not left waiting.
  void request_authorization(AuthCompletion completion) override { completion(0); }

 private:
  std::string why_;
};

std::mutex g_m;
std::shared_ptr<AudioSystem> g_system;

}  // namespace

std::int64_t AudioSystem::mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<AudioSystem> unreachable_audio_system(std::string why) {
  return std::make_shared<UnreachableAudioSystem>(std::move(why));
}

std::shared_ptr<AudioSystem> audio_system() {
  std::lock_guard l(g_m);
  if (!g_system) {
    // What the process has before it chose a system.
    static const auto none = unreachable_audio_system(std::string(kNoAudioSystem));
    return none;
  }
  return g_system;
}

// Replaces the system for later callers only; whoever already holds the earlier pointer keeps that
// system alive and goes on using it.
void set_audio_system(std::shared_ptr<AudioSystem> s) {
  std::lock_guard l(g_m);
  g_system = std::move(s);
}

}  // namespace wux::platform::audio
