#include "src/mic/mic.h"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"
#include "platform/audio/audio.h"
#include "src/mic/capture.h"
#include "src/mic/output.h"
#include "src/mic/permission.h"
#include "src/mic/waits.h"

namespace wux::mic {

namespace {
std::mutex g_waits_m;
Waits g_waits;
std::atomic<bool> g_report_wait_fault{false};

// Runs `f` on the blocking pool and waits for it; an exception of the job is the task's failure.
template <class F>
auto on_pool(platform::App& app, F f) -> std::optional<decltype(f())> {
  try {
    return app.runtime().blocking(std::move(f)).get();
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

void set_report_wait_fault(bool on) { g_report_wait_fault.store(on); }

Waits waits() {
  std::lock_guard l(g_waits_m);
  return g_waits;
}
void set_waits(const Waits& w) {
  std::lock_guard l(g_waits_m);
  g_waits = w;
}

Result<ordered_json> mic_native_start(platform::App& app, MicState& state, platform::ChannelRef channel,
                                      std::uint64_t request_id, bool muted, std::optional<std::string> preferred) {
  ActiveSession session;
  {
    auto g = state.mutex.lock();
    if (g.poisoned()) return Err("native_state_unavailable");
    if (request_id <= state.latest_request_id) return Err("native_start_cancelled");
    session.request_id = request_id;
    session.stop = std::make_shared<std::atomic<bool>>(false);
    session.mute = std::make_shared<std::atomic<bool>>(muted);
    session.release = std::make_shared<ReleaseSignal>();
    state.latest_request_id = request_id;
    if (state.active) state.active->stop->store(true);
    state.active = session;
  }
  auto reports = std::make_shared<ReportChannel>();
  try {
    WorkerInputs in{platform::audio::audio_system(), std::move(channel), session.stop, session.mute,
                    ReleaseGuard(session.release), std::move(preferred), ReportSender(reports)};
    std::thread([in = std::move(in)]() mutable {
      set_thread_name("wux-microphone");
      capture::capture_worker(std::move(in));
    }).detach();
  } catch (const std::system_error&) {
    // The inputs (and with them the release guard) were dropped with the thread that
    // never started, which gave the release signal.
    session.release->finish();
    return Err("native_thread_failed");
  }
  const auto limit = waits().first_report;
  auto got = on_pool(app, [reports, limit] {
    Report r;
    const auto g = reports->recv(r, limit);
    reports->close_receiver();
    if (g_report_wait_fault.load()) throw std::runtime_error("report wait failed");
    return std::make_pair(g, std::move(r));
  });
  if (!got) {
    // No capture may keep the microphone after the page was told the start failed.
    session.stop->store(true);
    return Err("native_start_failed");
  }
  auto& [g, report] = *got;
  if (g != ReportChannel::Got::Report) {
    session.stop->store(true);
    return Err("native_start_timeout");
  }
  if (auto* reason = std::get_if<std::string>(&report)) return Err(*reason);
  if (session.stop->load()) return Err("native_start_cancelled");
  return device_info_json(std::get<DeviceInfo>(report));
}

Status mic_native_stop(platform::App& app, MicState& state, std::uint64_t request_id) {
  std::shared_ptr<ReleaseSignal> release;
  {
    auto g = state.mutex.lock();
    if (g.poisoned()) return Err("native_state_unavailable");
    state.latest_request_id = std::max(state.latest_request_id, request_id);
    if (state.active && state.active->request_id <= request_id) {
      state.active->stop->store(true);
      release = std::move(state.active->release);
      state.active.reset();
    }
  }
  if (!release) return Ok();
  const auto limit = waits().release;
  auto r = on_pool(app, [release, limit] { return release->wait(limit); });
  if (!r) return Err("native_release_task_failed");
  return *r;
}

Status mic_native_set_muted(MicState& state, std::uint64_t request_id, bool muted) {
  auto g = state.mutex.lock();
  if (g.poisoned()) return Err("native_state_unavailable");
  if (state.active && state.active->request_id == request_id) state.active->mute->store(muted);
  return Ok();
}

Result<ordered_json> mic_native_devices(platform::App& app, bool output_snapshot) {
  auto sys = platform::audio::audio_system();
  auto r = on_pool(app, [sys, output_snapshot] {
    return output_snapshot ? output::snapshot(*sys) : output::list_inputs(*sys);
  });
  if (!r) return Err("native_devices_failed");
  if (!*r) return Err(r->error());
  return ordered_json(**r);
}

std::string mic_permission_status() {
  const std::string word = permission::status_word(platform::audio::audio_system()->authorization_status());
  log::info(kTarget, "[mic-native] permission status={}", word);
  return word;
}

Result<bool> mic_permission_request(platform::App& app) {
  log::info(kTarget, "[mic-native] permission request started");
  auto sys = platform::audio::audio_system();
  const auto limit = waits().permission;
  auto granted = on_pool(app, [sys, limit] { return permission::request(*sys, limit); });
  if (!granted) return Err("native_permission_request_failed");
  log::info(kTarget, "[mic-native] permission request granted={}", *granted);
  return *granted;
}

}  // namespace wux::mic
