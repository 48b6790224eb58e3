#pragma once
// Managed state of the microphone: the active capture session and the request ids.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/mic/poison.h"
#include "src/mic/release.h"

namespace wux::mic {

// The page that called: a page connection (headless), or the window's own page. Each page
// orders its own calls by its own request ids, and reaches only the sessions it started.
struct PageId {
  std::string window;             // empty for a page connection
  std::uintptr_t connection = 0;  // 0: the window's own page

  static PageId of(std::string window, std::uintptr_t connection) {
    if (connection) window.clear();
    return PageId{std::move(window), connection};
  }
  auto operator<=>(const PageId&) const = default;
};

// One accepted start's session, as the commands see it; the worker holds its own
// references to the flags and the release signal.
struct ActiveSession {
  std::uint64_t request_id = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> mute;
  std::shared_ptr<ReleaseSignal> release;
  std::optional<PageId> page;  // the page that started it; none once that page is gone
};

struct MicState {
  PoisonMutex mutex;  // a poisoned state answers "native_state_unavailable"
  std::optional<ActiveSession> active;  // guarded by mutex

  // The highest id a page has used in an accepted start or in any stop; 0 for a page that
  // has used none (lock held).
  std::uint64_t latest_request_id(const PageId& page) const {
    auto it = latest_.find(page);
    return it == latest_.end() ? 0 : it->second;
  }
  void set_latest_request_id(const PageId& page, std::uint64_t id) { latest_[page] = id; }

  // Pages that went away: their ids are forgotten, so a later page under the same name starts
  // from 0, and no page reaches a session one of them started.
  void pages_gone(const std::function<bool(const PageId&)>& gone) {
    auto g = mutex.lock();
    if (g.poisoned()) return;
    std::erase_if(latest_, [&](const auto& e) { return gone(e.first); });
    if (active && active->page && gone(*active->page)) active->page.reset();
  }

  ~MicState() {
    if (active) active->stop->store(true);
  }

 private:
  std::map<PageId, std::uint64_t> latest_;  // guarded by mutex
};

}  // namespace wux::mic
