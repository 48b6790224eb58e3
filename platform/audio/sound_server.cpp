/*
 * Hands out audio and unit systems that forward to the sound module, which is loaded by the first
 * call that needs it and not when they are created. Both forwarders read one function-local
 * result: either the module's two systems, or an unreachable audio system and no unit system. The
 * error-text function looks up its entry in the same module by itself and keeps that result
 * separately.
 */
#include "platform/audio/sound_server.h"

#include <string>

#include "base/log.h"
#include "platform/module.h"

namespace wux::platform::audio {
namespace {

struct Loaded {
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<vpio::UnitSystem> units;  // none when the module could not be loaded
};

// The entry returns a heap-allocated shared_ptr as void*. The unique_ptr frees that holder once
// its content has been copied into the result. Nothing checks the casts, so T must match what the
// entry makes.
template <class T>
Result<std::shared_ptr<T>> make(const char* entry) {
  WUX_TRY_ASSIGN(void* f, module_entry(kAudioModule, entry));
  std::unique_ptr<std::shared_ptr<T>> p(static_cast<std::shared_ptr<T>*>(reinterpret_cast<void* (*)()>(f)()));
  return *p;
}

// Loaded once, on the first call of either system; kept for the process's life.
const Loaded& loaded() {
  // The static's initialisation makes concurrent first callers wait for one load. A failed load is
  // kept as well and is not tried again.
  static const Loaded l = [] {
    Loaded out;
    auto audio = make<AudioSystem>(kAudioSystemEntry);
    auto units = make<vpio::UnitSystem>(kUnitSystemEntry);
    // Both or neither: if one entry fails, the other system is dropped and the first error found
    // becomes the reason.
    if (!audio || !units) {
      const std::string error = !audio ? audio.error() : units.error();
      log::error(log::kLib, "the sound server is unavailable: {}", error);
      out.audio = unreachable_audio_system(error);
      return out;
    }
    out.audio = std::move(*audio);
    out.units = std::move(*units);
    return out;
  }();
  return l;
}

// Forwards to the module's system, or to one that cannot be reached when the module
// could not be loaded.
class OnDemandAudio final : public AudioSystem {
 public:
  Result<std::uint32_t> property_size(ObjectId object, std::uint32_t selector, std::uint32_t scope) override {
    return real().property_size(object, selector, scope);
  }
  Result<std::uint32_t> property_data(ObjectId object, std::uint32_t selector, std::uint32_t scope, void* data,
                                      std::uint32_t size) override {
    return real().property_data(object, selector, scope, data, size);
  }
  Result<std::vector<DeviceRef>> devices() override { return real().devices(); }
  Result<DeviceRef> device(ObjectId id) override { return real().device(id); }
  long authorization_status() override { return real().authorization_status(); }
  void request_authorization(AuthCompletion completion) override { real().request_authorization(std::move(completion)); }

 private:
  static AudioSystem& real() { return *loaded().audio; }
};

class OnDemandUnits final : public vpio::UnitSystem {
 public:
  std::shared_ptr<vpio::AudioComponent> find_next(const vpio::AudioComponent* after,
                                                  const vpio::AudioComponentDescription& desc) override {
    // Without the module the search ends at once, which a caller can't tell from a description
    // that matches nothing.
    auto* u = loaded().units.get();
    return u ? u->find_next(after, desc) : nullptr;
  }
};

}  // namespace

std::shared_ptr<AudioSystem> sound_server_audio_system() { return std::make_shared<OnDemandAudio>(); }
std::shared_ptr<vpio::UnitSystem> sound_server_unit_system() { return std::make_shared<OnDemandUnits>(); }

std::string sound_server_error_text(int code) {
  // A failed lookup is cached too; its reason is then returned for whatever code is asked.
  static const Result<void*> entry = module_entry(kAudioModule, kErrorTextEntry);
  if (!entry) return entry.error();
  return reinterpret_cast<const char* (*)(int)>(*entry)(code);
}

}  // namespace wux::platform::audio
