#include "src/notification.h"

#include <future>
#include <memory>

#include "base/log.h"
#include "platform/app.h"
#include "src/pet_window.h"

namespace wux::notification {
namespace {

// One restore step, on the main thread: the window forward again and the keyboard back in
// its web view.
Status restore_step(platform::App& app) {
  auto w = app.window("main");
  if (!w) return Err("main window not found");
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
  return w->focus_web_view();
}

// Runs the steps from `next` on, each at its delay after the start: a runtime timer per step
// counts from the previous step's due time.
void restore_from(platform::App* app, std::shared_ptr<const std::vector<std::uint64_t>> delays, std::size_t next,
                  std::uint64_t previous) {
  if (next >= delays->size()) return;
  const std::uint64_t d = (*delays)[next];
  const std::uint64_t wait = d > previous ? d - previous : 0;
  app->runtime().after(platform::Millis(static_cast<std::int64_t>(wait)), [app, delays, next, d] {
    log::info(kTarget, "[XNotificationKit] restore main webview interaction state after {}ms", d);
    if (auto st = run_on_main_thread_with_result(*app, [app] { return restore_step(*app); }); !st)
      log::error(kTarget, "failed to restore main webview interaction state: {}", st.error());
    restore_from(app, delays, next + 1, d);
  });
}

}  // namespace

Status run_on_main_thread_with_result(platform::App& app, std::function<Status()> task) {
  try {
    return app.run_on_main(std::move(task));
  } catch (const std::future_error&) {
    // The loop dropped the task unrun.
    return Err("receiving on a closed channel");
  }
}

void activate_window_cocoa(platform::App& app) {
  auto w = app.window("main");
  if (!w) return;
  log::info(kTarget, "[XNotificationKit] activate main window via Cocoa");
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
  app.activate();
}

void schedule_restore_main_webview_interaction_state(platform::App& app, std::vector<std::uint64_t> delays) {
  restore_from(&app, std::make_shared<const std::vector<std::uint64_t>>(std::move(delays)), 0, 0);
}

Status activate_main_window_handle(platform::App& app) {
  log::info(kTarget, "[window-activation] scheduling main window activation on main thread");
  platform::App* a = &app;
  auto r = run_on_main_thread_with_result(app, [a]() -> Status {
    if (log::enabled(log::Level::Info))
      log::info(kTarget, "[window-activation] running on main thread: main_window_found={}",
                static_cast<bool>(a->window("main")));
    pet_window::close(*a);
    activate_window_cocoa(*a);
    log::info(kTarget, "[window-activation] main-thread activation task completed");
    return Ok();
  });
  if (!r) return r;
  log::info(kTarget, "[window-activation] main window activation completed");
  return Ok();
}

}  // namespace wux::notification
