/*
 * Answers the device listing and the default output snapshot with JSON built from what the audio
 * system reports. The listing leaves out devices it can't describe, while the snapshot gives up
 * with an error word at the first thing it can't read.
 */
#include "src/mic/output.h"

#include "src/mic/capture.h"
#include "src/mic/select.h"

namespace wux::mic::output {
namespace audio = platform::audio;

Result<json> list_inputs(audio::AudioSystem& sys) {
  auto devices = sys.devices();
  if (!devices) return Err("native_devices_unavailable");
  json out = json::array();
  for (auto& d : *devices) {
    if (!d->supports_input()) continue;
    auto cfg = d->default_input_config();
    // A device without a readable input configuration is left out and doesn't fail the listing; a
    // missing name only leaves the label empty.
    if (!cfg) continue;
    auto name = d->name();
    const std::string label = name ? *name : std::string();
    DeviceInfo info{cfg->sample_rate, capture::device_tag(label), cfg->channels, label, "list",
                    std::string(kStandardBackend), false};
    try {
      out.push_back(json(device_info_json(info)));
    } catch (const json::exception&) {
      return Err("native_devices_encode_failed");
    }
  }
  return out;
}

Result<json> snapshot(audio::AudioSystem& sys) {
  auto id = select::coreaudio::device_id(sys, audio::selector::kDefaultOutputDevice);
  if (!id) return Err("native_no_output_device");
  auto dev = sys.device(*id);
  if (!dev) return Err("native_output_config_failed");
  auto cfg = (*dev)->default_output_config();
  if (!cfg) return Err("native_output_config_failed");
  auto name = (*dev)->name();
  if (!name) return Err("native_output_name_failed");
  try {
    json j;
    // The 7 characters of "output-" and the first 12 of the hash make 19, so the record doesn't
    // carry the device's name itself.
    j["deviceName"] = ("output-" + md5_hex(*name)).substr(0, 19);
    j["sampleRate"] = cfg->sample_rate;
    j["channels"] = cfg->channels;
    return j;
  } catch (const json::exception&) {
    return Err("native_output_encode_failed");
  }
}

}  // namespace wux::mic::output
