#pragma once
// The fetch bridge: the page's http(s) requests run here, free of cross-origin limits. Each
// request lives from `fetch` until its body is read or it is cancelled; a page keeps a bounded
// number alive. Redirects are followed as a browser's fetch follows them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core.h"

namespace wux::platform {

class CorsFetchService final : public Service {
 public:
  static constexpr std::size_t kMaxAlivePerWindow = 1024;
  static constexpr int kMaxRedirects = 20;
  // A body larger than this fails instead of filling memory.
  static constexpr std::uint64_t kMaxBody = 256ull << 20;

  CorsFetchService();
  ~CorsFetchService() override;
  std::string name() const override { return "cors-fetch"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  // A closed page can read none of its requests again: they are cancelled and freed.
  void window_closed(CoreApp& app, const std::string& label) override;
  // Requests alive now (all windows).
  std::size_t alive() const;

  struct Pending;

 private:
  std::shared_ptr<Pending> take(std::uint64_t rid, const std::string& window, bool remove);
  mutable std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> requests_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace wux::platform
