#include <mutex>

#include "platform/audio/audio.h"
#include "platform/audio/sim_audio.h"

namespace wux::platform::audio {
namespace {
std::mutex g_m;
std::shared_ptr<AudioSystem> g_system;
}  // namespace

std::shared_ptr<AudioSystem> audio_system() {
  std::lock_guard l(g_m);
  if (!g_system) g_system = SimAudio::standard();
  return g_system;
}

void set_audio_system(std::shared_ptr<AudioSystem> s) {
  std::lock_guard l(g_m);
  g_system = std::move(s);
}

}  // namespace wux::platform::audio
