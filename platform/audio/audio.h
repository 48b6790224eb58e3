#pragma once
// The audio system as the microphone sees it, in three parts:
// - device properties read as raw bytes from an object id, a selector and a scope
//   (the system object's device list, default input and output, a device's transport
//   type, stream configuration and name);
// - the general audio input library: devices with a name, input support, default input
//   and output configurations, and input streams in eleven sample formats with a data
//   and an error callback, started by play and stopped and closed when dropped;
// - the microphone authorisation: a status and a request whose completion may come from
//   any thread, late, never, or not at all (dropped).
// Two forms: the simulation (scripted devices, every test) and PulseAudio.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::platform::audio {

using ObjectId = std::uint32_t;
inline constexpr ObjectId kSystemObject = 1;

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

namespace selector {
inline constexpr std::uint32_t kDefaultInputDevice = fourcc("dIn ");   // 4-byte device id
inline constexpr std::uint32_t kDefaultOutputDevice = fourcc("dOut");  // 4-byte device id
inline constexpr std::uint32_t kDevices = fourcc("dev#");              // array of 4-byte ids
inline constexpr std::uint32_t kTransportType = fourcc("tran");        // 4-byte code
inline constexpr std::uint32_t kStreamConfiguration = fourcc("slay");  // buffer list: count, then per buffer
                                                                        // (channels, bytes, data) words
inline constexpr std::uint32_t kName = fourcc("lnam");                 // UTF-8 bytes of the name
}  // namespace selector

namespace scope {
inline constexpr std::uint32_t kGlobal = fourcc("glob");
inline constexpr std::uint32_t kInput = fourcc("inpt");
inline constexpr std::uint32_t kOutput = fourcc("outp");
}  // namespace scope

namespace transport {
inline constexpr std::uint32_t kBluetooth = fourcc("blue");
inline constexpr std::uint32_t kBluetoothLE = fourcc("blea");
inline constexpr std::uint32_t kBuiltIn = fourcc("bltn");
inline constexpr std::uint32_t kUsb = fourcc("usb ");
inline constexpr std::uint32_t kVirtual = fourcc("virt");
inline constexpr std::uint32_t kUnknown = 0;
}  // namespace transport

// A 4-byte property value as the audio system hands it out.
inline std::vector<std::uint8_t> property_word(std::uint32_t v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
inline constexpr SampleFormat kSampleFormats[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I24,
                                                  SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                                                  SampleFormat::U16, SampleFormat::U32, SampleFormat::U64,
                                                  SampleFormat::F32, SampleFormat::F64};
std::string_view format_name(SampleFormat f);  // "i8", "i16", "i24", ..., "f64"
bool parse_format(std::string_view name, SampleFormat& out);
std::size_t sample_bytes(SampleFormat f);

// A signed 24-bit sample in a 32-bit container (the container value, not masked).
struct I24 {
  std::int32_t value;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_min = 0, buffer_max = 0;  // frames; 0 when unknown
  SampleFormat format = SampleFormat::F32;
};

// One buffer of interleaved samples of the stream's format (native byte order); the count
// need not be a multiple of the channel count.
struct InputData {
  const void* samples = nullptr;
  std::size_t count = 0;
};
using DataCallback = std::function<void(const InputData&)>;
using ErrorCallback = std::function<void(std::string_view error)>;

class InputStream {
 public:
  // Dropping a stream stops it and closes the device; no callback runs afterwards.
  virtual ~InputStream() = default;
  virtual Status play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual ObjectId id() const = 0;
  virtual Result<std::string> name() const = 0;
  // Offers at least one input stream configuration.
  virtual bool supports_input() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  // Callbacks run on the system's audio thread; the format is `cfg.format`.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& cfg, DataCallback data,
                                                                  ErrorCallback error) = 0;
};
using DeviceRef = std::shared_ptr<Device>;

// The completion of an authorisation request: the granted BOOL's byte.
using AuthCompletion = std::function<void(std::uint8_t granted)>;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Property reads: the data size, then the data into a buffer of that size (gives the
  // bytes written, which may be fewer). Errors are the system's status text.
  virtual Result<std::uint32_t> property_size(ObjectId object, std::uint32_t selector, std::uint32_t scope) = 0;
  virtual Result<std::uint32_t> property_data(ObjectId object, std::uint32_t selector, std::uint32_t scope, void* data,
                                              std::uint32_t size) = 0;
  // The library's devices, in the system's order.
  virtual Result<std::vector<DeviceRef>> devices() = 0;
  // The library's device for a property object id, or an error when it is gone.
  virtual Result<DeviceRef> device(ObjectId id) = 0;
  // The authorisation status value: 0 not determined, 1 restricted, 2 denied, 3 authorised.
  virtual long authorization_status() = 0;
  // Asks for access; `completion` may be called on any thread, later, never, or be
  // destroyed without a call.
  virtual void request_authorization(AuthCompletion completion) = 0;
  // Monotonic milliseconds of the time the system's streams deliver in: a watch over a stream
  // (how long it has been silent) measures with it. The real systems: the steady clock.
  virtual std::int64_t mono_ms();
};

// The process's audio system, chosen once at start (the process: the sound server or the
// simulation; a test: the one it needs). Until then (or after a null) every read fails
// with kNoAudioSystem and access is restricted.
std::shared_ptr<AudioSystem> audio_system();
void set_audio_system(std::shared_ptr<AudioSystem> s);
inline constexpr std::string_view kNoAudioSystem = "no audio system was chosen";

// A system that cannot be reached: every read fails with `why`, and access is restricted.
std::shared_ptr<AudioSystem> unreachable_audio_system(std::string why);

// The PulseAudio form (PipeWire's PulseAudio server works the same); an error when the
// library cannot be set up. Connecting happens per call, so a server started later is seen.
std::shared_ptr<AudioSystem> make_pulse_audio_system();

}  // namespace wux::platform::audio
