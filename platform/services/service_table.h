#pragma once
// The platform services' page commands: each command is one function of its decoded
// arguments, and a service's `handle` looks the command up. Arguments are read in the
// services' wording of refusal (args::Wording::Plain).
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/commands.h"
#include "platform/core.h"

namespace wux::platform {

using wux::args::Bytes;

// What a service command's body gets besides its decoded arguments.
class ServiceCall {
 public:
  ServiceCall(CoreApp& app, Invocation& inv, std::string_view cmd) : app(app), inv(inv), cmd(cmd) {}
  CoreApp& app;
  Invocation& inv;
  const std::string_view cmd;

  // An argument read where the body needs it: after a check of the ones before it.
  template <class T>
  Result<T> arg(std::string_view key) {
    if (inv.args.is_null()) inv.args = json::object();
    return args::one<T>(app, cmd, inv.args, key, args::Wording::Plain);
  }
  // For a body that answers later or from another thread: what it returns is then not sent.
  ReplyRef later() {
    answered_ = true;
    return inv.reply;
  }
  bool answered() const { return answered_; }

 private:
  bool answered_ = false;
};

template <class S>
class ServiceTable {
 public:
  // Registers a body `Reply(S&, ServiceCall&, A...)` or `Reply(ServiceCall&, A...)`
  // whose arguments are decoded from `keys`, in order.
  template <class... A, class F>
  ServiceTable& add(std::string_view name, std::array<std::string_view, sizeof...(A)> keys, F body) {
    std::string cmd(name);
    auto run = [cmd, keys, body = std::move(body)](S& self, ServiceCall& call) -> Reply {
      return args::decode_and_run<A...>(
          call.app, cmd, call.inv.args, keys, args::Wording::Plain,
          [&](A... v) -> Reply {
            if constexpr (std::is_invocable_v<const F&, S&, ServiceCall&, A...>)
              return std::invoke(body, self, call, std::move(v)...);
            else
              return std::invoke(body, call, std::move(v)...);
          },
          std::index_sequence_for<A...>{});
    };
    const std::string copy = cmd;
    if (!entries_.emplace(std::move(cmd), Entry{std::move(run), sizeof...(A) > 0}).second)
      throw std::logic_error("service command registered twice: " + copy);
    return *this;
  }

  // False when the service has no such command.
  bool handle(S& self, CoreApp& app, std::string_view command, Invocation& inv) const {
    auto it = entries_.find(command);
    if (it == entries_.end()) return false;
    // A call without arguments reads as an empty object.
    if (it->second.reads && inv.args.is_null()) inv.args = json::object();
    ServiceCall call(app, inv, it->first);
    Reply r = it->second.run(self, call);
    if (call.answered()) return true;
    if (r)
      inv.reply->resolve(*r);
    else
      inv.reply->reject(r.error());
    return true;
  }

 private:
  struct Entry {
    std::function<Reply(S&, ServiceCall&)> run;
    bool reads;
  };
  NameMap<Entry> entries_;
};

}  // namespace wux::platform
