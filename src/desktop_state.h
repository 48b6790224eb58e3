#pragma once
// The desktop integration's process-wide state: the exit protocol's flags, the main
// window's last reported visibility and the companion window's flags, link and position.
// It lives in the application's managed state, so each application (and each test's)
// starts from zero.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace wux::platform {
class App;
}

namespace wux {

// The companion's link record (`seq`, `ready`, `visible`, `generation`).
struct PetLink {
  std::uint64_t seq = 0;
  bool ready = false;
  bool visible = false;
  std::uint64_t generation = 0;
};

// A position in logical points, top-left origin.
struct PetPosition {
  double x = 0, y = 0;
};

struct DesktopState {
  // system_tray
  std::atomic<bool> exit_allowed{false};         // EXIT_ALLOWED
  std::atomic<bool> update_installing{false};    // UPDATE_INSTALLING
  std::atomic<bool> install_notice_sent{false};  // INSTALL_NOTICE_SENT
  std::atomic<std::uint8_t> main_window_visibility{0};  // 0 unknown, 1 visible, 2 hidden or minimised
  bool close_question_open = false;  // main thread: asked, and the page has not taken it yet
  // pet_window
  std::atomic<bool> pet_ready{false};           // READY
  std::atomic<bool> pet_show_requested{false};  // SHOW_REQUESTED
  std::mutex link_m;
  PetLink link;  // LINK
  std::mutex position_m;
  std::optional<PetPosition> last_position;   // LAST_POSITION
  std::atomic<std::uint64_t> last_saved_at{0};  // LAST_SAVED_AT, ms since the Unix epoch
};

// The application's state, made on first use.
DesktopState& desktop_state(platform::App& app);

}  // namespace wux
