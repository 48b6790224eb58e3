#pragma once
// The voice-processing I/O unit: the microphone with echo cancellation against what the
// loudspeakers play, gain control and ducking of other audio. Shaped as the system's
// audio units are: find a component by its description, make an instance, set and get
// properties by id, scope and element with a status, initialise, start, and render the
// microphone side into a buffer list from the input callback. Two forms: the simulation
// (scripted failures, an I/O thread playing the simulated microphone) and the Linux unit
// (the WebRTC audio processing fed through the sound server).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio.h"

namespace wux::platform::audio::vpio {

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;

// Statuses of the unit's vocabulary.
inline constexpr OSStatus kAudio_ParamError = -50;
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr OSStatus kAudioUnitErr_Initialized = -10849;
// The Linux unit's own statuses: the audio processing library's errors (-1 ... -13) and
// the sound server's error numbers, each in a range of its own.
inline constexpr OSStatus kProcessingErrorBase = -30000;  // + the library's error
inline constexpr OSStatus kServerErrorBase = -31000;      // - the server's error number

// The status's name and number, e.g. "kAudioUnitErr_InvalidProperty (-10879)".
std::string status_text(OSStatus status);

// Component description.
inline constexpr std::uint32_t kAudioUnitType_Output = fourcc("auou");
inline constexpr std::uint32_t kAudioUnitSubType_VoiceProcessingIO = fourcc("vpio");
inline constexpr std::uint32_t kAudioUnitManufacturer_Apple = fourcc("appl");
struct AudioComponentDescription {
  std::uint32_t componentType = 0;
  std::uint32_t componentSubType = 0;
  std::uint32_t componentManufacturer = 0;
  std::uint32_t componentFlags = 0;
  std::uint32_t componentFlagsMask = 0;
};
// Whether a description asks for the voice-processing unit.
inline bool is_voice_processing(const AudioComponentDescription& d) {
  return d.componentType == kAudioUnitType_Output && d.componentSubType == kAudioUnitSubType_VoiceProcessingIO &&
         d.componentManufacturer == kAudioUnitManufacturer_Apple;
}

// Property ids.
inline constexpr std::uint32_t kAudioUnitProperty_StreamFormat = 8;
inline constexpr std::uint32_t kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr std::uint32_t kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr std::uint32_t kAudioOutputUnitProperty_SetInputCallback = 2005;
inline constexpr std::uint32_t kAUVoiceIOProperty_BypassVoiceProcessing = 2100;
inline constexpr std::uint32_t kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101;
inline constexpr std::uint32_t kAUVoiceIOProperty_OtherAudioDuckingConfiguration = 2108;
inline constexpr std::uint32_t kAudioDevicePropertyBufferFrameSize = fourcc("fsiz");

// Scopes and elements: element 1 is the microphone side, element 0 the loudspeaker side.
inline constexpr std::uint32_t kAudioUnitScope_Global = 0;
inline constexpr std::uint32_t kAudioUnitScope_Input = 1;
inline constexpr std::uint32_t kAudioUnitScope_Output = 2;

// Stream formats.
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};

// Packed, non-interleaved 32-bit float: the form both units deliver and take.
inline AudioStreamBasicDescription float_format(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  f.mBytesPerPacket = f.mBytesPerFrame = 4;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

// The ducking of other audio while the unit runs (8 bytes).
inline constexpr std::uint32_t kAUVoiceIOOtherAudioDuckingLevelMin = 10;
struct AUVoiceIOOtherAudioDuckingConfiguration {
  bool mEnableAdvancedDucking = false;
  std::uint32_t mDuckingLevel = 0;
};
static_assert(sizeof(AUVoiceIOOtherAudioDuckingConfiguration) == 8);

struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};
// A list of `mNumberBuffers` buffers at `mBuffers`.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer* mBuffers = nullptr;
};

struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;
};

inline constexpr std::uint32_t kAudioUnitRenderAction_OutputIsSilence = 16;

// The render callback (loudspeaker side: fill `ioData`) and the input callback
// (microphone side: `ioData` is null; the callback renders bus 1 itself).
using AURenderCallback = OSStatus (*)(void* inRefCon, std::uint32_t* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                                      std::uint32_t inBusNumber, std::uint32_t inNumberFrames, AudioBufferList* ioData);
struct AURenderCallbackStruct {
  AURenderCallback inputProc = nullptr;
  void* inputProcRefCon = nullptr;
};

// A property value as a unit's set_property takes it: none unless `size` is T's and there is data.
template <class T>
std::optional<T> property_value(const void* data, std::uint32_t size) {
  if (size != sizeof(T) || !data) return std::nullopt;
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}
// A property value as a unit's get_property gives it: kAudio_ParamError when the room is short.
template <class T>
OSStatus put_property_value(const T& v, void* data, std::uint32_t* size) {
  if (!data || !size || *size < sizeof v) return kAudio_ParamError;
  std::memcpy(data, &v, sizeof v);
  *size = sizeof v;
  return noErr;
}

// One unit instance. Dropping it disposes the instance (its I/O has ended by then).
class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  virtual OSStatus initialize() = 0;
  virtual OSStatus uninitialize() = 0;
  virtual OSStatus set_property(std::uint32_t id, std::uint32_t scope, std::uint32_t element, const void* data,
                                std::uint32_t size) = 0;
  // `size` holds the room at `data` and gets the bytes written.
  virtual OSStatus get_property(std::uint32_t id, std::uint32_t scope, std::uint32_t element, void* data,
                                std::uint32_t* size) = 0;
  virtual OSStatus start() = 0;
  virtual OSStatus stop() = 0;
  // From the input callback only: the captured frames of `bus` into `data`.
  virtual OSStatus render(std::uint32_t* flags, const AudioTimeStamp* ts, std::uint32_t bus, std::uint32_t frames,
                          AudioBufferList* data) = 0;
};

class AudioComponent {
 public:
  virtual ~AudioComponent() = default;
  virtual OSStatus instance_new(std::unique_ptr<AudioUnit>& out) = 0;
};

// The components of the process's unit system.
class UnitSystem {
 public:
  virtual ~UnitSystem() = default;
  // The first component after `after` (null: the first of all) that matches `desc`, or null.
  virtual std::shared_ptr<AudioComponent> find_next(const AudioComponent* after,
                                                    const AudioComponentDescription& desc) = 0;
};

// The process's unit system, chosen with the audio system (the simulation's unit bound to
// the simulated audio system, the Linux unit on the sound server). Until then (or after a
// null) no component is found.
std::shared_ptr<UnitSystem> unit_system();
void set_unit_system(std::shared_ptr<UnitSystem> s);

// The Linux unit (echo cancellation, gain control and noise suppression of the WebRTC
// audio processing; microphone and output monitor through the sound server).
std::shared_ptr<UnitSystem> make_webrtc_unit_system();

}  // namespace wux::platform::audio::vpio
