/*
 * Holds the process's current unit system behind a mutex and turns unit statuses into text.
 * Readers get their own shared_ptr, so a system replaced meanwhile lives on until they drop it.
 * The text lookup tries the named statuses first, then the processing library's range, then the
 * sound server's, and ends with the bare number.
 */
#include "platform/audio/vpio.h"

#include <mutex>

#include <fmt/format.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include "platform/audio/sound_server.h"

namespace wux::platform::audio::vpio {
namespace {

std::mutex g_m;
std::shared_ptr<UnitSystem> g_units;

// What the process has before it chose a unit system: no component matches.
class NoUnitSystem final : public UnitSystem {
 public:
  std::shared_ptr<AudioComponent> find_next(const AudioComponent*, const AudioComponentDescription&) override {
    return nullptr;
  }
};

// The audio processing library's error names, by error number (-1 ... -13).
constexpr const char* kProcessingErrors[] = {
    "kUnspecifiedError",       "kCreationFailedError",   "kUnsupportedComponentError",
    "kUnsupportedFunctionError", "kNullPointerError",    "kBadParameterError",
    "kBadSampleRateError",     "kBadDataLengthError",    "kBadNumberChannelsError",
    "kFileError",              "kStreamParameterNotSetError", "kNotEnabledError",
    "kBadStreamParameterWarning",
};

// Null means the status has no name here, which lets status_text go on to the number ranges.
const char* unit_status_name(OSStatus s) {
  switch (s) {
    case noErr: return "noErr";
    case kAudio_ParamError: return "kAudio_ParamError";
    case kAudioUnitErr_InvalidProperty: return "kAudioUnitErr_InvalidProperty";
    case kAudioUnitErr_InvalidParameter: return "kAudioUnitErr_InvalidParameter";
    case kAudioUnitErr_InvalidElement: return "kAudioUnitErr_InvalidElement";
    case kAudioUnitErr_NoConnection: return "kAudioUnitErr_NoConnection";
    case kAudioUnitErr_FailedInitialization: return "kAudioUnitErr_FailedInitialization";
    case kAudioUnitErr_FormatNotSupported: return "kAudioUnitErr_FormatNotSupported";
    case kAudioUnitErr_Uninitialized: return "kAudioUnitErr_Uninitialized";
    case kAudioUnitErr_InvalidScope: return "kAudioUnitErr_InvalidScope";
    case kAudioUnitErr_PropertyNotWritable: return "kAudioUnitErr_PropertyNotWritable";
    case kAudioUnitErr_CannotDoInCurrentContext: return "kAudioUnitErr_CannotDoInCurrentContext";
    case kAudioUnitErr_InvalidPropertyValue: return "kAudioUnitErr_InvalidPropertyValue";
    case kAudioUnitErr_Initialized: return "kAudioUnitErr_Initialized";
    default: return nullptr;
  }
}

}  // namespace

std::string status_text(OSStatus s) {
  if (const char* n = unit_status_name(s)) return fmt::format("{} ({})", n, s);
  // For example, -30007 gives lib = -7, so index 6: "kBadSampleRateError (-7)".
  const OSStatus lib = s - kProcessingErrorBase;
  if (lib <= -1 && lib >= -13) return fmt::format("{} ({})", kProcessingErrors[-lib - 1], lib);
  // Server errors count downwards from the base: -31006 gives 6. The base itself gives 0 and falls
  // through to the bare number.
  const OSStatus server = kServerErrorBase - s;
  if (server > 0 && server < PA_ERR_MAX) return fmt::format("sound server: {} ({})", sound_server_error_text(server), server);
  return fmt::format("OSStatus {}", s);
}

std::shared_ptr<UnitSystem> unit_system() {
  std::lock_guard l(g_m);
  if (!g_units) {
    // Callers get an object whose find_next finds nothing, so they needn't test for null.
    static const auto none = std::make_shared<NoUnitSystem>();
    return none;
  }
  return g_units;
}

void set_unit_system(std::shared_ptr<UnitSystem> s) {
  std::lock_guard l(g_m);
  // If this drops the last reference to the old system, its destructor runs with g_m held, so it
  // must not call unit_system or set_unit_system.
  g_units = std::move(s);
}

}  // namespace wux::platform::audio::vpio
