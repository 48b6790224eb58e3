#pragma once
// Objects a page made through the framework's commands (menus, images, trays, file handles,
// watches), by resource id. Each page sees only its own ids; a page holds a bounded number
// and a bounded amount of memory; everything it holds is released with `resources|close` or
// when its window goes away.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace wux::platform {

class CoreApp;

class Resources {
 public:
  static constexpr std::size_t kMaxPerPage = 1024;
  static constexpr std::uint64_t kMaxBytesPerPage = 256ull << 20;

  // Adds a resource of `kind` for the page of `window`; `cost` counts towards its memory,
  // `on_close` runs (outside the table's lock) when the resource is released.
  Result<std::uint32_t> add(const std::string& window, std::string kind, std::shared_ptr<void> value,
                            std::uint64_t cost = 0, std::function<void()> on_close = {});
  // The resource `rid` of this page when it has this kind.
  template <class T>
  std::shared_ptr<T> get(const std::string& window, std::uint64_t rid, std::string_view kind) const {
    return std::static_pointer_cast<T>(find(window, rid, kind));
  }
  std::string kind_of(const std::string& window, std::uint64_t rid) const;
  bool close(const std::string& window, std::uint64_t rid);
  void close_all(const std::string& window);
  std::size_t count(const std::string& window) const;

 private:
  struct Entry {
    std::string window, kind;
    std::shared_ptr<void> value;
    std::uint64_t cost = 0;
    std::function<void()> on_close;
  };
  std::shared_ptr<void> find(const std::string& window, std::uint64_t rid, std::string_view kind) const;
  mutable std::mutex m_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> entries_;
  std::map<std::string, std::pair<std::size_t, std::uint64_t>, std::less<>> use_;  // count, bytes
};

// The application's table (in its managed state).
Resources& resources(CoreApp& app);

}  // namespace wux::platform
