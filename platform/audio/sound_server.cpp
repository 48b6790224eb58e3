#include "platform/audio/sound_server.h"

#include <string>

#include "base/log.h"
#include "platform/module.h"

namespace wux::platform::audio {
namespace {

struct Loaded {
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<vpio::UnitSystem> units;
  std::string error;
};

template <class T>
Result<std::shared_ptr<T>> make(const char* entry) {
  WUX_TRY_ASSIGN(void* f, module_entry(kAudioModule, entry));
  std::unique_ptr<std::shared_ptr<T>> p(static_cast<std::shared_ptr<T>*>(reinterpret_cast<void* (*)()>(f)()));
  return *p;
}

// Loaded once, on the first call of either system; kept for the process's life.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    auto audio = make<AudioSystem>(kAudioSystemEntry);
    auto units = make<vpio::UnitSystem>(kUnitSystemEntry);
    if (!audio || !units) {
      out.error = !audio ? audio.error() : units.error();
      log::error(log::kLib, "the sound server is unavailable: {}", out.error);
      return out;
    }
    out.audio = std::move(*audio);
    out.units = std::move(*units);
    return out;
  }();
  return l;
}

class OnDemandAudio final : public AudioSystem {
 public:
  Result<std::uint32_t> property_size(ObjectId object, std::uint32_t selector, std::uint32_t scope) override {
    if (auto* s = real()) return s->property_size(object, selector, scope);
    return Err(loaded().error);
  }
  Result<std::uint32_t> property_data(ObjectId object, std::uint32_t selector, std::uint32_t scope, void* data,
                                      std::uint32_t size) override {
    if (auto* s = real()) return s->property_data(object, selector, scope, data, size);
    return Err(loaded().error);
  }
  Result<std::vector<DeviceRef>> devices() override {
    if (auto* s = real()) return s->devices();
    return Err(loaded().error);
  }
  Result<DeviceRef> device(ObjectId id) override {
    if (auto* s = real()) return s->device(id);
    return Err(loaded().error);
  }
  long authorization_status() override {
    if (auto* s = real()) return s->authorization_status();
    return 1;  // restricted
  }
  void request_authorization(AuthCompletion completion) override {
    if (auto* s = real()) {
      s->request_authorization(std::move(completion));
      return;
    }
    completion(0);
  }

 private:
  static AudioSystem* real() { return loaded().audio.get(); }
};

class OnDemandUnits final : public vpio::UnitSystem {
 public:
  std::shared_ptr<vpio::AudioComponent> find_next(const vpio::AudioComponent* after,
                                                  const vpio::AudioComponentDescription& desc) override {
    auto* u = loaded().units.get();
    return u ? u->find_next(after, desc) : nullptr;
  }
};

}  // namespace

std::shared_ptr<AudioSystem> sound_server_audio_system() { return std::make_shared<OnDemandAudio>(); }
std::shared_ptr<vpio::UnitSystem> sound_server_unit_system() { return std::make_shared<OnDemandUnits>(); }

std::string sound_server_error_text(int code) {
  static const Result<void*> entry = module_entry(kAudioModule, kErrorTextEntry);
  if (!entry) return entry.error();
  return reinterpret_cast<const char* (*)(int)>(*entry)(code);
}

}  // namespace wux::platform::audio
