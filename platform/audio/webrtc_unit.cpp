#include "platform/audio/vpio.h"

namespace wux::platform::audio::vpio {
namespace {
class NoUnits final : public UnitSystem {
 public:
  std::shared_ptr<AudioComponent> find_next(const AudioComponent*, const AudioComponentDescription&) override {
    return nullptr;
  }
};
}  // namespace

std::shared_ptr<UnitSystem> make_webrtc_unit_system() { return std::make_shared<NoUnits>(); }

}  // namespace wux::platform::audio::vpio
