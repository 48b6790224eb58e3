/*
 * Runs the microphone commands against one shared state that holds the newest request id and the
 * active session. A start records its session under the state's lock, gives the worker thread the
 * session's stop, mute and release objects, and answers from a runtime wait on the worker's first
 * report. A stop takes the session out of the state, asks it to end, and answers once the release
 * signal is given or the wait limit passes. The blocking forms wrap the callback forms; muting and
 * the device listing answer directly.
 */
#include "src/mic/mic.h"

#include <exception>
#include <future>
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

// Gives the answer of a continuation-style command to a caller that may block.
template <class R, class F>
R blocking_answer(F start) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // answer may come inside `start` itself, on an early return; the future then already holds it
  // when `get` runs.
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  start([p](R r) { p->set_value(std::move(r)); });
  return f.get();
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

void mic_native_start(platform::App& app, MicState& state, platform::ChannelRef channel, std::uint64_t request_id,
                      bool muted, std::optional<std::string> preferred, Done<ordered_json> done) {
  ActiveSession session;
  {
    auto g = state.mutex.lock();
    if (g.poisoned()) return done(Err("native_state_unavailable"));
    // Ids must rise: after id 5, a start with 5 or 4 is refused before it touches the active
    // session.
    if (request_id <= state.latest_request_id) return done(Err("native_start_cancelled"));
    session.request_id = request_id;
    session.stop = std::make_shared<std::atomic<bool>>(false);
    session.mute = std::make_shared<std::atomic<bool>>(muted);
    session.release = std::make_shared<ReleaseSignal>();
    state.latest_request_id = request_id;
    // The earlier session's worker holds its own references to the flags, so it still sees the
    // stop after `active` is replaced below.
    if (state.active) capture::request_stop(state.active->stop);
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
    return done(Err("native_thread_failed"));
  }
  // The first report is awaited without a thread: the worker's report (or its end) or the
  // limit settles the wait, and the answer is given from there.
  auto stop = session.stop;
  auto waiter = app.runtime().await_signal(waits().first_report, [reports, stop, done = std::move(done)](bool) {
    Report report;
    ReportChannel::Got g;
    try {
      g = reports->take(report);
      reports->close_receiver();
      // Thrown after the report is taken, so a forced fault takes the failure path even when the
      // worker reported success.
      if (g_report_wait_fault.load()) throw std::runtime_error("report wait failed");
    } catch (...) {
      // No capture may keep the microphone after the page was told the start failed.
      capture::request_stop(stop);
      return done(Err("native_start_failed"));
    }
    // What was taken decides, not the wait's own result, so a report that arrives right at the
    // limit still counts.
    if (g != ReportChannel::Got::Report) {
      capture::request_stop(stop);
      return done(Err("native_start_timeout"));
    }
    if (auto* reason = std::get_if<std::string>(&report)) return done(Err(*reason));
    // A stop or a newer start may have come while the worker was starting; the device info is then
    // withheld and the start counts as cancelled.
    if (stop->load()) return done(Err("native_start_cancelled"));
    done(device_info_json(std::get<DeviceInfo>(report)));
  });
  // Weak, because the waiter's function owns `reports`: a strong reference here would make a cycle
  // that keeps both alive.
  reports->on_ready([w = std::weak_ptr(waiter)] {
    if (auto s = w.lock()) s->signal();
  });
}

void mic_native_stop(platform::App& app, MicState& state, std::uint64_t request_id, Done<std::nullptr_t> done) {
  std::shared_ptr<ReleaseSignal> release;
  {
    auto g = state.mutex.lock();
    if (g.poisoned()) return done(Err("native_state_unavailable"));
    // Raised even when nothing is active: if stop 7 arrives before start 7, that start finds 7 <=
    // 7 and is cancelled.
    state.latest_request_id = std::max(state.latest_request_id, request_id);
    // A stop ends its own session or an older one: stop 7 ends session 5 but leaves session 8
    // running.
    if (state.active && state.active->request_id <= request_id) {
      capture::request_stop(state.active->stop);
      release = std::move(state.active->release);
      state.active.reset();
    }
  }
  if (!release) return done(nullptr);
  if (release->poisoned()) return done(Err("native_release_lock_failed"));
  if (release->done()) return done(nullptr);
  auto waiter = app.runtime().await_signal(waits().release, [release, done = std::move(done)](bool) {
    auto st = release->outcome();
    if (!st) return done(Err(st.error()));
    done(nullptr);
  });
  // The signal may be given between the check above and this call; `on_finish` then runs the
  // callback at once, so the waiter is still woken. The reference is weak because the waiter's
  // function owns `release`.
  if (!release->on_finish([w = std::weak_ptr(waiter)] {
        if (auto s = w.lock()) s->signal();
      }))
    waiter->signal();  // poisoned meanwhile: the waiter finds it so
}

Result<ordered_json> mic_native_start(platform::App& app, MicState& state, platform::ChannelRef channel,
                                      std::uint64_t request_id, bool muted, std::optional<std::string> preferred) {
  return blocking_answer<Result<ordered_json>>([&](Done<ordered_json> done) {
    mic_native_start(app, state, std::move(channel), request_id, muted, std::move(preferred), std::move(done));
  });
}

Status mic_native_stop(platform::App& app, MicState& state, std::uint64_t request_id) {
  auto r = blocking_answer<Result<std::nullptr_t>>(
      [&](Done<std::nullptr_t> done) { mic_native_stop(app, state, request_id, std::move(done)); });
  WUX_TRY(r);
  return Ok();
}

Status mic_native_set_muted(MicState& state, std::uint64_t request_id, bool muted) {
  auto g = state.mutex.lock();
  if (g.poisoned()) return Err("native_state_unavailable");
  // An id that isn't the active one changes nothing and still answers Ok, so a late mute for a
  // replaced session can't reach the new one.
  if (state.active && state.active->request_id == request_id) state.active->mute->store(muted);
  return Ok();
}

Result<ordered_json> mic_native_devices(platform::App&, bool output_snapshot) {
  // The caller is a job of the blocking pool already: the reads block only its thread.
  auto sys = platform::audio::audio_system();
  try {
    auto r = output_snapshot ? output::snapshot(*sys) : output::list_inputs(*sys);
    WUX_TRY(r);
    return ordered_json(*r);
  } catch (...) {
    return Err("native_devices_failed");
  }
}

std::string mic_permission_status() {
  const std::string word = permission::status_word(platform::audio::audio_system()->authorization_status());
  log::info(kTarget, "[mic-native] permission status={}", word);
  return word;
}

void mic_permission_request(platform::App& app, Done<bool> done) {
  log::info(kTarget, "[mic-native] permission request started");
  auto sys = platform::audio::audio_system();
  try {
    permission::request(*sys, app.runtime(), waits().permission, [done](bool granted) {
      log::info(kTarget, "[mic-native] permission request granted={}", granted);
      done(granted);
    });
  } catch (...) {
    done(Err("native_permission_request_failed"));
  }
}

Result<bool> mic_permission_request(platform::App& app) {
  return blocking_answer<Result<bool>>([&](Done<bool> done) { mic_permission_request(app, std::move(done)); });
}

}  // namespace wux::mic
