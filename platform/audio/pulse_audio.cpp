// The audio system on PulseAudio (or PipeWire's PulseAudio server) through libpulse and
// its threaded main loop. Sources are the input devices, except the monitors of sinks,
// which carry playback and are no microphones; sinks are output-only devices. A device's
// name is the source's or sink's description, the text the desktop's sound settings show.
// A default source that is a monitor counts as no default input. There is no permission
// prompt: the status is authorised and a request answers yes at once.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/audio/audio.h"
#include "platform/audio/pulse_ids.h"
#include "platform/audio/pulse_loop.h"

namespace wux::platform::audio {
namespace {

using pulse_ids::kSinkBase;
using pulse_ids::kSourceBase;

struct Node {
  ObjectId id = 0;
  bool source = false;
  std::string name;         // the server's name
  std::string description;  // what the user sees
  pa_sample_spec spec{};
  std::uint32_t transport = transport::kVirtual;
};

// The server's state as one query saw it. by_id and by_name return pointers into nodes, so these
// last only as long as the snapshot; null means no match.
struct Snapshot {
  std::string default_source, default_sink;
  std::vector<Node> nodes;  // sources first, then sinks, each in the server's order
  const Node* by_id(ObjectId id) const {
    for (auto& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  const Node* by_name(const std::string& name, bool source) const {
    for (auto& n : nodes)
      if (n.source == source && n.name == name) return &n;
    return nullptr;
  }
};

// Bluetooth and USB are tested before the form factor, so a USB device marked internal still
// counts as USB. Without a bus or an internal form the device is virtual; a bus not named here,
// such as isa, gives unknown unless the form is internal.
std::uint32_t transport_of(pa_proplist* p) {
  const char* bus = pa_proplist_gets(p, PA_PROP_DEVICE_BUS);
  const char* form = pa_proplist_gets(p, PA_PROP_DEVICE_FORM_FACTOR);
  if (bus && std::strcmp(bus, "bluetooth") == 0) return transport::kBluetooth;
  if (bus && std::strcmp(bus, "usb") == 0) return transport::kUsb;
  if ((form && std::strcmp(form, "internal") == 0) || (bus && (!std::strcmp(bus, "pci") || !std::strcmp(bus, "platform"))))
    return transport::kBuiltIn;
  return bus ? transport::kUnknown : transport::kVirtual;
}

// The stream format for a server format: its own where it is one of ours, else 32-bit float.
SampleFormat format_of(pa_sample_format_t f, pa_sample_format_t& request) {
  request = f;
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    default: request = PA_SAMPLE_FLOAT32LE; return SampleFormat::F32;
  }
}

// The way back from format_of, for the four formats it can yield. The others, I24 among them, give
// invalid, which build turns into an error before a stream is made.
pa_sample_format_t server_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return PA_SAMPLE_INVALID;
  }
}

class PulseSystem;

// A recording stream. Its callbacks run on the loop's thread with the loop's lock held, so data_
// and error_ must not destroy the stream or call PulseSystem methods that take the lock: libpulse
// does not allow locking from that thread.
class PulseStream final : public InputStream {
 public:
  PulseStream(PulseSystem& sys, pa_stream* s, DataCallback data, ErrorCallback error, std::size_t width);
  ~PulseStream() override;
  Status play() override;

  static void on_read(pa_stream* s, size_t, void* self);
  static void on_state(pa_stream* s, void* self);

 private:
  PulseSystem& sys_;
  pa_stream* s_;
  DataCallback data_;
  ErrorCallback error_;
  std::size_t width_;
  // Set once the end is dealt with, so that error_ runs at most once and not during destruction.
  bool reported_ = false;
};

// Works on a copy of one node: name and formats stay as they were when it was listed, even if the
// device has gone since. Only opening a stream asks the server again.
class PulseDevice final : public Device {
 public:
  PulseDevice(PulseSystem& sys, Node n) : sys_(sys), n_(std::move(n)) {}
  ObjectId id() const override { return n_.id; }
  Result<std::string> name() const override { return n_.description; }
  bool supports_input() const override { return n_.source; }
  Result<StreamConfig> default_input_config() const override {
    if (!n_.source) return Err("the device has no input");
    return config();
  }
  Result<StreamConfig> default_output_config() const override {
    if (n_.source) return Err("the device has no output");
    return config();
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& cfg, DataCallback data,
                                                          ErrorCallback error) override;

 private:
  // A stereo 48000 Hz source in packed 24-bit is reported as 2 channels, 48000, F32; the server
  // converts when recording. The zeros say that the buffer limits are unknown.
  StreamConfig config() const {
    pa_sample_format_t req;
    return StreamConfig{n_.spec.channels, n_.spec.rate, 0, 0, format_of(n_.spec.format, req)};
  }
  PulseSystem& sys_;
  Node n_;
};

// All calls share one context on one loop thread. A call locks the loop, starts its requests and
// waits on the loop's condition, which releases the lock meanwhile so that the callbacks can run
// and signal.
class PulseSystem final : public AudioSystem, public std::enable_shared_from_this<PulseSystem> {
 public:
  PulseSystem() : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(loop_, "wux-pulse");
    pa_threaded_mainloop_start(loop_);
  }
  // The context is dropped under the lock, but the loop must be stopped unlocked: stop joins the
  // loop's thread, which needs the lock to finish.
  ~PulseSystem() override {
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    pa_threaded_mainloop* l_;
  };
  pa_threaded_mainloop* loop() { return loop_; }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  void wait() { pa_threaded_mainloop_wait(loop_); }

  // Connected context, under the loop's lock; reconnects after the server went away.
  Result<pa_context*> context() {
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
    drop_context();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Wux");
    pa_context_set_state_callback(ctx_, [](pa_context*, void* self) { static_cast<PulseSystem*>(self)->signal(); }, this);
    // With no autospawn a missing server is an error here; the library does not start one.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // The error number lives in the context, so the text is taken before the context is dropped.
      auto e = Err(pa_strerror(pa_context_errno(ctx_)));
      drop_context();
      return e;
    }
    if (!pulse_loop::wait_ready(loop_, ctx_)) {
      auto e = Err(pa_strerror(pa_context_errno(ctx_)));
      drop_context();
      return e;
    }
    return ctx_;
  }

  Result<Snapshot> snapshot() {
    Lock l(loop_);
    auto c = context();
    WUX_TRY(c);
    // The callbacks write into this object on the stack, so no operation may stay live once the
    // function returns; hence the cancels on both ways out.
    struct Q {
      PulseSystem* sys;
      Snapshot snap;
      std::vector<Node> sinks;
      int pending = 3;
    } q{this, {}, {}};
    auto* op1 = pa_context_get_server_info(
        *c,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* q = static_cast<Q*>(u);
          if (i) {
            q->snap.default_source = i->default_source_name ? i->default_source_name : "";
            q->snap.default_sink = i->default_sink_name ? i->default_sink_name : "";
          }
          --q->pending;
          q->sys->signal();
        },
        &q);
    auto* op2 = pa_context_get_source_info_list(
        *c,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* q = static_cast<Q*>(u);
          // A nonzero eol marks the end of the list or a failure; i must not be read then.
          if (eol) {
            --q->pending;
            q->sys->signal();
            return;
          }
          if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // playback, not a microphone
          // The server numbers sources and sinks separately, so the index alone would not be a
          // unique id.
          q->snap.nodes.push_back(Node{kSourceBase | i->index, true, i->name ? i->name : "",
                                       i->description ? i->description : "", i->sample_spec, transport_of(i->proplist)});
        },
        &q);
    auto* op3 = pa_context_get_sink_info_list(
        *c,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* q = static_cast<Q*>(u);
          if (eol) {
            --q->pending;
            q->sys->signal();
            return;
          }
          // Kept apart until all answers are in, so that sinks follow the sources whatever order
          // the replies come in.
          q->sinks.push_back(Node{kSinkBase | i->index, false, i->name ? i->name : "",
                                  i->description ? i->description : "", i->sample_spec, transport_of(i->proplist)});
        },
        &q);
    // A request could not be sent. Those that were are cancelled, or their callbacks would later
    // write to q after it is gone.
    if (!op1 || !op2 || !op3) {
      for (auto* op : {op1, op2, op3})
        if (op) pa_operation_cancel(op);
      for (auto* op : {op1, op2, op3})
        if (op) pa_operation_unref(op);
      return Err(pa_strerror(pa_context_errno(*c)));
    }
    while (q.pending > 0) {
      // After a lost connection the missing answers never come; the context's state callback wakes
      // this loop and the check ends it.
      if (pa_context_get_state(*c) != PA_CONTEXT_READY) break;
      wait();
    }
    for (auto* op : {op1, op2, op3}) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (q.pending > 0) return Err("connection to the sound server lost");
    for (auto& s : q.sinks) q.snap.nodes.push_back(std::move(s));
    return std::move(q.snap);
  }

  Result<std::vector<std::uint8_t>> property(ObjectId object, std::uint32_t sel, std::uint32_t scope) {
    auto snap = snapshot();
    WUX_TRY(snap);
    if (object == kSystemObject) {
      if (sel == selector::kDefaultInputDevice) {
        // Monitors never enter the snapshot, so a default source that is one finds no match here.
        const Node* n = snap->by_name(snap->default_source, true);
        if (!n) return Err("no default input device");
        return property_word(n->id);
      }
      if (sel == selector::kDefaultOutputDevice) {
        const Node* n = snap->by_name(snap->default_sink, false);
        if (!n) return Err("no default output device");
        return property_word(n->id);
      }
      if (sel == selector::kDevices) {
        std::vector<std::uint8_t> b;
        for (auto& n : snap->nodes) {
          auto w = property_word(n.id);
          b.insert(b.end(), w.begin(), w.end());
        }
        return b;
      }
      return Err("unknown property");
    }
    const Node* n = snap->by_id(object);
    if (!n) return Err("no such device");
    if (sel == selector::kTransportType) return property_word(n->transport);
    if (sel == selector::kName) return std::vector<std::uint8_t>(n->description.begin(), n->description.end());
    if (sel == selector::kStreamConfiguration) {
      const bool has = scope == scope::kInput ? n->source : scope == scope::kOutput ? !n->source : false;
      // A stereo source asked in the input scope gives the words 1, 2, 0, 0 (16 bytes); a sink
      // asked the same gives the single word 0. In the global scope both give 0.
      auto b = property_word(has ? 1 : 0);
      if (has)
        for (std::uint32_t v : {std::uint32_t(n->spec.channels), 0u, 0u}) {
          auto w = property_word(v);
          b.insert(b.end(), w.begin(), w.end());
        }
      return b;
    }
    return Err("unknown property");
  }

  Result<std::uint32_t> property_size(ObjectId o, std::uint32_t sel, std::uint32_t scope) override {
    auto p = property(o, sel, scope);
    WUX_TRY(p);
    return static_cast<std::uint32_t>(p->size());
  }
  // Takes its own snapshot, so the list may have changed since property_size. A buffer for three
  // devices (12 bytes) gets the first three of four; if only two are left, 8 is returned.
  Result<std::uint32_t> property_data(ObjectId o, std::uint32_t sel, std::uint32_t scope, void* data,
                                      std::uint32_t size) override {
    auto p = property(o, sel, scope);
    WUX_TRY(p);
    const auto n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(p->size()));
    if (n) std::memcpy(data, p->data(), n);
    return n;
  }
  Result<std::vector<DeviceRef>> devices() override {
    auto snap = snapshot();
    WUX_TRY(snap);
    std::vector<DeviceRef> out;
    for (auto& n : snap->nodes) out.push_back(std::make_shared<PulseDevice>(*this, n));
    return out;
  }
  Result<DeviceRef> device(ObjectId id) override {
    auto snap = snapshot();
    WUX_TRY(snap);
    const Node* n = snap->by_id(id);
    if (!n) return Err("no such device");
    return DeviceRef(std::make_shared<PulseDevice>(*this, *n));
  }
  long authorization_status() override { return 3; }
  void request_authorization(AuthCompletion completion) override { completion(1); }

  // Opens the source by its server name and returns once the stream is ready but still corked.
  // From the moment the PulseStream exists it owns s, so the later error returns release it
  // through the destructor.
  Result<std::unique_ptr<InputStream>> build(const std::string& source, const StreamConfig& cfg, DataCallback data,
                                             ErrorCallback error) {
    Lock l(loop_);
    auto c = context();
    WUX_TRY(c);
    pa_sample_spec spec{server_format(cfg.format), cfg.sample_rate, static_cast<std::uint8_t>(cfg.channels)};
    if (spec.format == PA_SAMPLE_INVALID || !pa_sample_spec_valid(&spec)) return Err("format not supported");
    pa_stream* s = pa_stream_new(*c, "Wux microphone", &spec, nullptr);
    if (!s) return Err(pa_strerror(pa_context_errno(*c)));
    auto stream = std::make_unique<PulseStream>(*this, s, std::move(data), std::move(error), sample_bytes(cfg.format));
    // Short fragments: the server's default of about 2 s would flood the chunk queue at once.
    pa_buffer_attr attr;
    // All bits set is libpulse's mark for leaving a field to the server; only fragsize is then
    // given a value.
    std::memset(&attr, 0xff, sizeof attr);
    // For mono F32 at 48000 Hz, 15 ms are 720 samples, so 2880 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(15'000, &spec));
    // Adjusting the latency lets the fragment size govern the source's own latency too. A stream
    // that may not move ends when its source vanishes, and starting corked holds the data back
    // until play().
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) return Err(pa_strerror(pa_context_errno(*c)));
    if (!pulse_loop::wait_ready(loop_, s)) return Err(pa_strerror(pa_context_errno(*c)));
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  pa_threaded_mainloop* loop_;
  pa_context* ctx_ = nullptr;
};

// Takes over the caller's reference to s. The callbacks are set before the stream is connected, so
// no state change is missed; they hold this as a raw pointer until the destructor clears them.
PulseStream::PulseStream(PulseSystem& sys, pa_stream* s, DataCallback data, ErrorCallback error, std::size_t width)
    : sys_(sys), s_(s), data_(std::move(data)), error_(std::move(error)), width_(width) {
  pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
  pa_stream_set_state_callback(s_, &PulseStream::on_state, this);
}

// Must not run on the loop's thread, as it locks and may wait. Reading is cut off first, so data_
// gets nothing more while the disconnect is under way.
PulseStream::~PulseStream() {
  PulseSystem::Lock l(sys_.loop());
  pa_stream_set_read_callback(s_, nullptr, nullptr);
  reported_ = true;  // an end we ask for is no device loss
  // Closed means the server has let go of the source: wait for its answer to the
  // disconnect (or for the connection to fail), so a stop that answers has released it.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_)) && pa_stream_disconnect(s_) == 0)
    while (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) sys_.wait();
  // Kept until now because the signal in on_state is what wakes the wait above.
  pa_stream_set_state_callback(s_, nullptr, nullptr);
  pa_stream_unref(s_);
}

void PulseStream::on_state(pa_stream* s, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  const auto st = pa_stream_get_state(s);
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !me->reported_) {
    // The source went away (the stream may not move to another one): stopped, reported.
    me->reported_ = true;
    // Only a failure reaches error_; a plain termination just sets the flag.
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) me->error_("the device is no longer available");
  }
  // Sent on every state change, since a destructor may be waiting for the stream to leave its good
  // states.
  me->sys_.signal();
}

void PulseStream::on_read(pa_stream* s, size_t, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  // n is in bytes: 2880 bytes of F32 are 720 samples, counted over all channels together.
  pulse_loop::read_fragments(s, [me](const void* data, std::size_t n) { me->data_(InputData{data, n / me->width_}); });
}

Status PulseStream::play() {
  PulseSystem::Lock l(sys_.loop());
  struct W {
    PulseSystem* sys;
    int done = 0, ok = 0;
  } w{&sys_};
  // Uncorks the stream. w lives on the stack, so the wait ends only when the callback has run or
  // the operation was cancelled, as on a lost connection; in the second case ok is still 0 and
  // play fails.
  auto* op = pa_stream_cork(
      s_, 0,
      [](pa_stream*, int success, void* u) {
        auto* w = static_cast<W*>(u);
        w->ok = success;
        w->done = 1;
        w->sys->signal();
      },
      &w);
  if (!op) return Err("the stream cannot start");
  while (!w.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) sys_.wait();
  pa_operation_unref(op);
  if (!w.ok) return Err("the stream cannot start");
  return Ok();
}

Result<std::unique_ptr<InputStream>> PulseDevice::build_input_stream(const StreamConfig& cfg, DataCallback data,
                                                                     ErrorCallback error) {
  if (!n_.source) return Err("the device has no input");
  return sys_.build(n_.name, cfg, std::move(data), std::move(error));
}

}  // namespace

// Does not contact the server: without one this still gives a system, and the first call that
// needs the connection returns the error.
std::shared_ptr<AudioSystem> make_pulse_audio_system() { return std::make_shared<PulseSystem>(); }

}  // namespace wux::platform::audio
