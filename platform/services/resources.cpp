/*
 * Keeps page-made objects in one table by id, with a running count and byte total for each window.
 * A single mutex guards both maps, so an entry and its share of the totals change together.
 * Lookups answer only for the owning window, and both ways of closing take entries out under the
 * lock and run their callbacks after it is released.
 */
#include "platform/services/resources.h"

#include <fmt/format.h>

#include <vector>

#include "platform/core.h"

namespace wux::platform {

Result<std::uint32_t> Resources::add(const std::string& window, std::string kind, std::shared_ptr<void> value,
                                     std::uint64_t cost, std::function<void()> on_close) {
  std::lock_guard l(m_);
  auto& [n, bytes] = use_[window];
  if (n >= kMaxPerPage) return Err(fmt::format("the page holds {} resources already; close some first", kMaxPerPage));
  // The cost is checked alone first so that the sum cannot wrap: the stored total stays within the
  // limit, so adding a cost that is also within it fits easily in 64 bits.
  if (cost > kMaxBytesPerPage || bytes + cost > kMaxBytesPerPage)
    return Err(fmt::format("the page's resources would take more than {} bytes", kMaxBytesPerPage));
  const std::uint32_t rid = next_++;
  entries_[rid] = Entry{window, std::move(kind), std::move(value), cost, std::move(on_close)};
  ++n;
  bytes += cost;
  return rid;
}

std::shared_ptr<void> Resources::find(const std::string& window, std::uint64_t rid, std::string_view kind) const {
  std::lock_guard l(m_);
  // Ids are 32 bits wide; without this check 4294967297 would be cut to 1 and could find another
  // resource.
  if (rid > UINT32_MAX) return nullptr;
  auto it = entries_.find(static_cast<std::uint32_t>(rid));
  if (it == entries_.end() || it->second.window != window || it->second.kind != kind) return nullptr;
  return it->second.value;
}

std::string Resources::kind_of(const std::string& window, std::uint64_t rid) const {
  std::lock_guard l(m_);
  if (rid > UINT32_MAX) return {};
  auto it = entries_.find(static_cast<std::uint32_t>(rid));
  if (it == entries_.end() || it->second.window != window) return {};
  return it->second.kind;
}

bool Resources::close(const std::string& window, std::uint64_t rid) {
  // Declared outside the locked block so that the callback and the entry's destruction run
  // unlocked; a callback that used this table under the lock would deadlock.
  Entry e;
  {
    std::lock_guard l(m_);
    if (rid > UINT32_MAX) return false;
    auto it = entries_.find(static_cast<std::uint32_t>(rid));
    if (it == entries_.end() || it->second.window != window) return false;
    e = std::move(it->second);
    entries_.erase(it);
    auto& [n, bytes] = use_[window];
    --n;
    bytes -= e.cost;
  }
  if (e.on_close) e.on_close();
  return true;
}

void Resources::close_all(const std::string& window) {
  std::vector<Entry> gone;
  {
    std::lock_guard l(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.window == window) {
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    use_.erase(window);
  }
  for (auto& e : gone)
    if (e.on_close) e.on_close();
}

std::size_t Resources::count(const std::string& window) const {
  std::lock_guard l(m_);
  auto it = use_.find(window);
  return it == use_.end() ? 0 : it->second.first;
}

Resources& resources(CoreApp& app) { return *app.shared_state<Resources>(); }

}  // namespace wux::platform
