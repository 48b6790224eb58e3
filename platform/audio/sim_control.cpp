// Control-socket verbs for the simulated audio system, so a black-box test can script
// devices, signals, failures and the authorisation of a running headless process.
#include <cmath>

#include "base/json.h"
#include "platform/audio/sim_audio.h"
#include "platform/audio/sim_vpio.h"
#include "platform/sim/control.h"

namespace wux::platform::audio {
namespace {

// The system is looked up for each request, so a verb acts on whichever one is current. A real one
// fails the cast and gives an error.
Result<std::shared_ptr<SimAudio>> sim() {
  auto s = std::dynamic_pointer_cast<SimAudio>(audio_system());
  if (!s) return Err("the audio system is not simulated");
  return s;
}

// Lays the keys present in `j` over `base` and keeps the rest: {"channels": 1} over 48000 Hz
// stereo f32 gives 48000 Hz mono f32. `base` is a copy, so an unknown format leaves the caller's
// config as it was.
Result<StreamConfig> config_of(const json& j, StreamConfig base) {
  if (j.contains("rate")) base.sample_rate = j["rate"].get<std::uint32_t>();
  if (j.contains("channels")) base.channels = j["channels"].get<std::uint16_t>();
  if (j.contains("format") && !parse_format(j["format"].get<std::string>(), base.format))
    return Err("unknown format " + j["format"].dump());
  return base;
}

// Applies the keys of `r` that describe a device to `s`.
Status apply(SimDeviceSpec& s, const json& r) {
  // Keys take effect one by one in the order below, and an error keeps those already applied: a
  // good "name" with a three-letter "transport" renames the device and then fails.
  try {
    // An absent key keeps the value, while null clears it. The configs and the transport follow
    // the same rule.
    if (r.contains("name")) s.name = r["name"].is_null() ? std::nullopt : std::optional(r["name"].get<std::string>());
    if (r.contains("input")) s.input = r["input"].get<bool>();
    if (r.contains("output")) s.output = r["output"].get<bool>();
    if (r.contains("input_config")) {
      if (r["input_config"].is_null()) {
        s.input_config.reset();
      } else {
        // A partial config builds on the device's present one, or on 48000 Hz stereo f32 if it has
        // none, so {"rate": 16000} alone is enough.
        auto c = config_of(r["input_config"], s.input_config.value_or(StreamConfig{2, 48000, 0, 0, SampleFormat::F32}));
        WUX_TRY(c);
        s.input_config = *c;
      }
    }
    if (r.contains("output_config")) {
      if (r["output_config"].is_null()) {
        s.output_config.reset();
      } else {
        auto c = config_of(r["output_config"], s.output_config.value_or(StreamConfig{2, 48000, 0, 0, SampleFormat::F32}));
        WUX_TRY(c);
        s.output_config = *c;
      }
    }
    if (r.contains("transport")) {
      if (r["transport"].is_null()) {
        s.transport.reset();
      } else {
        // Exactly four characters are needed, so a shorter code carries its padding, as in "usb "
        // with a trailing space.
        const auto t = parse_fourcc(r["transport"].get<std::string>());
        if (!t) return Err("a transport is four characters");
        s.transport = *t;
      }
    }
    if (r.contains("fail_build")) s.fail_build = r["fail_build"].get<bool>();
    if (r.contains("fail_play")) s.fail_play = r["fail_play"].get<bool>();
    if (r.contains("period_frames")) s.period_frames = r["period_frames"].get<std::uint32_t>();
    if (r.contains("generator")) {
      const auto& g = r["generator"];
      const auto kind = g.value("kind", std::string("tone"));
      if (kind == "tone") {
        s.generator.kind = Generator::Kind::Tone;
        // Omitted tone keys go back to 440 Hz and 0.5; they do not keep the generator's earlier
        // values.
        s.generator.frequency = g.value("frequency", 440.0);
        s.generator.amplitude = g.value("amplitude", 0.5);
      } else if (kind == "silence") {
        s.generator.kind = Generator::Kind::Silence;
      } else if (kind == "samples") {
        s.generator.kind = Generator::Kind::Samples;
        // Numbers, or "inf", "-inf" and "nan", which JSON has no numbers for.
        s.generator.samples.clear();
        // `at` throws if "samples" is missing, and the catch below turns that into an error. By
        // then the old samples are gone.
        for (const auto& v : g.at("samples")) {
          if (!v.is_string()) {
            s.generator.samples.push_back(v.get<double>());
            continue;
          }
          const auto t = v.get<std::string>();
          if (t == "inf" || t == "-inf")
            s.generator.samples.push_back(t == "inf" ? HUGE_VAL : -HUGE_VAL);
          else if (t == "nan")
            s.generator.samples.push_back(std::nan(""));
          else
            return Err("unknown sample " + t);
        }
      } else {
        return Err("unknown generator " + kind);
      }
    }
  } catch (const json::exception& e) {
    // Caught here because `apply` also runs as the callback of `update_device`, and a badly typed
    // value must not throw through that call.
    return Err(e.what());
  }
  return Ok();
}

// Throws when "device" is missing or no number; `verb` turns that into an error reply.
ObjectId device_arg(const json& r) { return r.at("device").get<ObjectId>(); }

// Registers `f` under `op` with the two steps the verbs share: finding the simulated system, and
// turning JSON exceptions into errors. So `f` may use `at` and `get` without checks of its own.
template <class F>
void verb(const char* op, F f) {
  sim::register_control_verb(op, [f](sim::SimApp&, const json& r) -> Result<ordered_json> {
    auto s = sim();
    WUX_TRY(s);
    try {
      return f(**s, r);
    } catch (const json::exception& e) {
      return Err(e.what());
    }
  });
}

// Turns a status into a reply: the error itself, or JSON null on success.
Result<ordered_json> done(const Status& st) {
  WUX_TRY(st);
  return ordered_json(nullptr);
}

}  // namespace

void register_sim_audio_verbs() {
  // The voice-processing verbs come along, so one call registers both sets.
  vpio::register_sim_vpio_verbs();
  verb("audio_devices", [](SimAudio& s, const json&) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    const auto def = s.default_input();
    for (auto id : s.device_ids()) {
      auto sp = s.spec(id);
      if (!sp) continue;
      out.push_back({{"device", id}, {"name", sp->name ? ordered_json(*sp->name) : ordered_json(nullptr)},
                     {"input", sp->input}, {"output", sp->output}, {"default_input", def == id}});
    }
    return out;
  });
  verb("audio_add_device", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    SimDeviceSpec spec;
    // A new spec has no formats. This gives it a readable input format, which the request can
    // alter, or clear with null; the output format stays unset unless given.
    spec.input_config = StreamConfig{2, 48000, 0, 0, SampleFormat::F32};
    // Runs before the device is added, so a bad request adds none.
    WUX_TRY(apply(spec, r));
    return ordered_json{{"device", s.add_device(spec)}};
  });
  verb("audio_update_device", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    // The callback returns nothing, so its result is carried out in `applied`. The status of
    // `update_device` is checked first, because `applied` still says Ok if the callback never ran.
    Status applied = Ok();
    auto st = s.update_device(device_arg(r), [&](SimDeviceSpec& spec) { applied = apply(spec, r); });
    WUX_TRY(st);
    return done(applied);
  });
  verb("audio_remove_device", [](SimAudio& s, const json& r) { return done(s.remove_device(device_arg(r))); });
  verb("audio_set_default", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    // Null means no default device. A key left out of the request leaves that default alone.
    auto id = [](const json& v) { return v.is_null() ? std::optional<ObjectId>() : std::optional(v.get<ObjectId>()); };
    if (r.contains("input")) s.set_default_input(id(r["input"]));
    if (r.contains("output")) s.set_default_output(id(r["output"]));
    return ordered_json(nullptr);
  });
  verb("audio_fail_property", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    const auto sel = parse_fourcc(r.at("selector").get<std::string>());
    if (!sel) return Err("a selector is four characters");
    s.fail_property(*sel, r.value("device", ObjectId(0)), r.value("on", true));
    return ordered_json(nullptr);
  });
  verb("audio_fail_devices", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    s.fail_devices(r.value("on", true));
    return ordered_json(nullptr);
  });
  // "on" is true unless given, so the bare verb stalls and {"on": false} ends the stall.
  verb("audio_stall", [](SimAudio& s, const json& r) { return done(s.stall(device_arg(r), r.value("on", true))); });
  verb("audio_burst", [](SimAudio& s, const json& r) {
    return done(s.burst(device_arg(r), r.at("frames").get<std::uint64_t>()));
  });
  verb("audio_stream_error", [](SimAudio& s, const json& r) { return done(s.stream_error(device_arg(r))); });
  verb("audio_hold_properties", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    // Without "on" the hold stays as it is and only the count is returned, so a test can poll
    // until a reader is waiting.
    if (r.contains("on")) s.hold_properties(r["on"].get<bool>());
    return ordered_json{{"held_reads", s.held_reads()}};
  });
  verb("audio_authorization", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    s.set_authorization_status(r.at("status").get<long>());
    return ordered_json(nullptr);
  });
  verb("audio_request_mode", [](SimAudio& s, const json& r) -> Result<ordered_json> {
    const auto mode = r.at("mode").get<std::string>();
    // Has no initial value: each branch below must set it or return.
    SimAudio::AuthMode m;
    if (mode == "answer")
      m = SimAudio::AuthMode::Answer;
    else if (mode == "late")
      m = SimAudio::AuthMode::Late;
    else if (mode == "never")
      m = SimAudio::AuthMode::Never;
    else if (mode == "drop")
      m = SimAudio::AuthMode::Drop;
    else
      return Err("unknown mode " + mode);
    // Omitted keys go back to granted 1 and no delay, whatever an earlier request set.
    s.set_request_mode(m, r.value("granted", std::uint8_t(1)), r.value("late_ms", 0u));
    return ordered_json(nullptr);
  });
  verb("audio_streams", [](SimAudio& s, const json&) -> Result<ordered_json> {
    // Three separate reads, so the numbers may belong to slightly different moments while streams
    // run.
    return ordered_json{{"open", s.open_streams()}, {"playing", s.playing_streams()}, {"frames", s.delivered_frames()}};
  });
}

}  // namespace wux::platform::audio
