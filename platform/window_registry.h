#pragma once
// The windows a backend holds, by label. A destroyed window may stay listed until its label
// is taken again, but no lookup returns it. Safe to use from any thread.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/app.h"

namespace wux::platform {

template <class W>
class WindowRegistry {
 public:
  using Map = std::map<std::string, std::shared_ptr<W>, std::less<>>;

  // The live window of that label, or null.
  std::shared_ptr<W> find(std::string_view label) const {
    std::lock_guard l(m_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->destroyed()) return nullptr;
    return it->second;
  }

  // Every live window, in the order of their labels.
  template <class Ref = WindowRef>
  std::vector<Ref> live() const {
    std::lock_guard l(m_);
    std::vector<Ref> out;
    for (auto& [label, w] : windows_)
      if (!w->destroyed()) out.push_back(w);
    return out;
  }

  // Lists the window `make()` gives under `label`, unless a live window has the label.
  // `make` runs under the registry's lock: it must not look windows up.
  template <class Make>
  Result<std::shared_ptr<W>> add(const std::string& label, Make&& make) {
    std::shared_ptr<W> replaced;  // a destroyed window's last reference goes after the lock
    std::lock_guard l(m_);
    auto it = windows_.find(label);
    if (it != windows_.end() && !it->second->destroyed())
      return Err(fmt::format("a window with label `{}` already exists", label));
    std::shared_ptr<W> w = make();
    replaced = std::exchange(windows_[label], w);
    return w;
  }

  // Unlists this window (not another one that took its label since); true when none is left.
  bool remove(const std::shared_ptr<W>& w) {
    std::lock_guard l(m_);
    auto it = windows_.find(w->label());
    if (it != windows_.end() && it->second == w) windows_.erase(it);
    return windows_.empty();
  }

  // Unlists every window, for the owner to let go of outside the lock.
  Map take_all() {
    std::lock_guard l(m_);
    return std::exchange(windows_, Map{});
  }

 private:
  mutable std::mutex m_;
  Map windows_;
};

}  // namespace wux::platform
