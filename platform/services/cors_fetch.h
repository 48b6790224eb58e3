#pragma once
// The fetch bridge: the page's http(s) requests run here, free of cross-origin limits. Each
// request lives from `fetch` until its body is read or it is cancelled, or its page goes; a
// page keeps a bounded number alive, holding a bounded number of body bytes. Redirects are
// followed as a browser's fetch follows them. Transfers run on one thread of their own (no
// pool thread waits on the network), each with a connect and a total time-out on the
// application's clock. Their connections are shared out by the runtime's admission: a
// request takes its turn as its page's window and the peer (scheme, host, port) the page
// asked for, keeping it through every redirect, so neither a window nor a peer that never
// answers takes the others' turns; a transfer that hears nothing for a while stops counting
// against its window.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core.h"

namespace wux::platform {

namespace http {
class Multi;
}
class Admission;
class ServiceCall;
template <class S>
class ServiceTable;

class CorsFetchService final : public Service {
 public:
  static constexpr std::size_t kMaxAlivePerWindow = 1024;
  static constexpr int kMaxRedirects = 20;
  // A body larger than this fails instead of filling memory.
  static constexpr std::uint64_t kMaxBody = 256ull << 20;
  // The body bytes all requests of one page hold together; a request past it fails.
  static constexpr std::uint64_t kMaxBufferedPerWindow = 512ull << 20;
  // Transfers holding a connection at once, stalled ones included (all pages); the rest wait
  // their turn. Far above what one window holds, so that a window that stalls leaves the
  // others theirs.
  static constexpr std::size_t kMaxTransfers = 256;
  // What one window holds, stalled transfers not counted: it leaves room for its own
  // requests to a peer that has nothing in flight.
  static constexpr std::size_t kMaxTransfersPerWindow = 32;
  // What one window holds to one peer, stalled transfers counted (a browser keeps 6 a host):
  // a peer that never answers holds a small part of its window's transfers.
  static constexpr std::size_t kMaxTransfersPerHost = 6;
  // A transfer that has received nothing for this long is stalled: it stops counting against
  // its window, still holding its connection and its share of the peer; at most
  // kMaxStalledLetOff are let off so at once.
  static constexpr long kStalledAfterMs = 5'000;
  static constexpr unsigned kMaxStalledLetOff = 64;
  // From the transfer's turn until the connection (and its TLS handshake) is up.
  static constexpr long kConnectTimeoutMs = 30'000;
  // From fetch_send until the last byte of the body, redirects and waiting included.
  static constexpr long kTotalTimeoutMs = 300'000;

  CorsFetchService();
  ~CorsFetchService() override;
  std::string name() const override { return "cors-fetch"; }
  bool handle(CoreApp& app, std::string_view command, Invocation& inv) override;
  // A closed page can read none of its requests again: they are cancelled and freed, with
  // those of labels that have no window.
  void window_closed(CoreApp& app, const std::string& label) override;
  // A page that went away while its window stays (a reload, a lost page connection) takes
  // its requests with it.
  void page_gone(CoreApp& app, const GonePage& page) override;
  // Requests alive now (all windows).
  std::size_t alive() const;

  struct Pending;
  struct Ledger;

 private:
  static const ServiceTable<CorsFetchService>& commands();
  Result<ordered_json> fetch(ServiceCall& c, json client_config);
  Result<ordered_json> send(ServiceCall& c, std::uint64_t rid);
  Result<ordered_json> read_body(ServiceCall& c, std::uint64_t rid);
  Result<ordered_json> cancel(ServiceCall& c, std::uint64_t rid);
  std::shared_ptr<Pending> take(std::uint64_t rid, const std::string& window, bool remove);
  http::Multi& transfers(CoreApp& app);
  void admit(const std::shared_ptr<Pending>& p);
  void start_hop(const std::shared_ptr<Pending>& p);
  void on_hop_done(const std::shared_ptr<Pending>& p, std::uint64_t rid, std::string error);
  void finish(const std::shared_ptr<Pending>& p, std::uint64_t rid, std::optional<std::string> error);
  void cancel_transfer(Pending& p);
  void drop_where(const std::function<bool(const Pending&)>& gone);

  mutable std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> requests_;
  std::uint64_t next_rid_ = 1;
  std::shared_ptr<Ledger> ledger_;
  CoreApp* app_ = nullptr;
  Clock* clock_ = nullptr;
  std::unique_ptr<http::Multi> multi_;
  // The turns for connections; it goes after the transfers, whose grants give back to it.
  std::unique_ptr<Admission> slots_;
};

}  // namespace wux::platform
