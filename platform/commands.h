#pragma once
// Named commands with typed arguments: each entry knows its kind, decodes its own arguments
// and runs its body. A body returns the reply value or an error text.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/result.h"

namespace wux::platform {
class App;
class Channel;
}  // namespace wux::platform

namespace wux {

using Reply = Result<ordered_json>;

// The reply of a body whose only outcome is done or a failure text.
inline Reply null_or(const Status& s) {
  WUX_TRY(s);
  return ordered_json(nullptr);
}

// What the system hands a body besides its decoded arguments.
struct Call {
  platform::App& app;
  std::string window;  // label of the calling window
  std::uintptr_t page = 0;  // the page connection that called (0: the window's own page)
  // The ordered step of a body. A command of a lane runs whole in its turn, once every call
  // of the lane that arrived before has had its own, so its step runs at once.
  std::function<void(const std::function<void()>& step)> in_turn = [](const std::function<void()>& step) { step(); };
  // Async commands that wait for an event: hands over the call's answer, to be given once
  // from any thread, so no thread waits meanwhile; what the body returns is then not sent.
  std::function<std::function<void(Reply)>()> answer_later = nullptr;
  // The same for an answer given as its JSON text (see ready_json), or a refusal.
  std::function<std::function<void(Result<std::string>)>()> answer_json_later = nullptr;
  // A body whose answer is large may write its JSON text itself (in one pass, without a value
  // to dump) and leave it here; a successful return then sends it as it is.
  std::optional<std::string> ready_json = std::nullopt;
  // Who shares the engines with the others: the page that made the call (platform::caller_key).
  std::string caller = {};
};

// Argument types of the table. `Size` is the platform's unsigned machine word.
using Size = std::size_t;
using ChannelRef = std::shared_ptr<platform::Channel>;

enum class CommandKind { Sync, Async };

// Where an async command's body runs. Long: the blocking pool, for file, extraction, shell,
// device and secret-service work that may take its time. Quick: the runtime's quick lane,
// for the store's short reads and writes and for bodies that only hand their answer on, so
// that long jobs (of any page) never keep them waiting.
enum class Pace { Long, Quick };

namespace args {

// The framework speaks two dialects of refusal. The page commands of the application name the
// value they got and the type they wanted ("u64"), and hold a null against a required key;
// the platform services say only what they wanted, take a null as absent and a call without
// arguments as an empty object.
enum class Wording { Typed, Plain };

// The framework's refusal texts.
std::string missing_key(std::string_view cmd, std::string_view key);
std::string invalid_type(std::string_view cmd, std::string_view key, const json& value, std::string_view expected);
std::string raw_body(std::string_view cmd, std::string_view key);
std::string unknown_channel(std::string_view cmd, std::string_view key);
// The services' wording: what was wanted, not what came.
std::string invalid_type(std::string_view cmd, std::string_view key, std::string_view expected);
std::string not_an_object(std::string_view cmd);

// Resolves a channel identifier sent by the page; set by the framework core.
using ChannelResolver = std::function<ChannelRef(platform::App&, const json&)>;
void set_channel_resolver(ChannelResolver r);
ChannelRef resolve_channel(platform::App& app, const json& value);

// `expected` is the typed wording; `plain`, where present, the services' one.
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static constexpr std::string_view expected = "a string";
  static std::optional<std::string> from(platform::App&, const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  }
};
template <>
struct Decode<bool> {
  static constexpr std::string_view expected = "a boolean";
  static std::optional<bool> from(platform::App&, const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
  }
};
template <>
struct Decode<std::uint32_t> {
  static constexpr std::string_view expected = "u32";
  static std::optional<std::uint32_t> from(platform::App&, const json& v) {
    auto u = json_u64(v);
    if (u && *u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*u);
    return std::nullopt;
  }
};
template <>
struct Decode<std::uint64_t> {
  static constexpr std::string_view expected = "u64";
  static constexpr std::string_view plain = "a non-negative integer";
  static std::optional<std::uint64_t> from(platform::App&, const json& v) { return json_u64(v); }
};
template <>
struct Decode<std::int64_t> {
  static constexpr std::string_view expected = "i64";
  static constexpr std::string_view plain = "an integer";
  static std::optional<std::int64_t> from(platform::App&, const json& v) { return json_i64(v); }
};
template <>
struct Decode<ChannelRef> {
  static constexpr std::string_view expected = "an IPC channel";
  static std::optional<ChannelRef> from(platform::App& app, const json& v) {
    if (auto c = resolve_channel(app, v)) return c;
    return std::nullopt;
  }
};
// Bytes as the page's IPC writes them: an array of byte values.
struct Bytes {
  std::string data;
};
template <>
struct Decode<Bytes> {
  static constexpr std::string_view expected = "a sequence of bytes";
  static std::optional<Bytes> from(platform::App&, const json& v) {
    if (!v.is_array()) return std::nullopt;
    Bytes out;
    out.data.reserve(v.size());
    for (const auto& b : v) {
      auto n = json_u64(b);
      if (!n || *n > 255) return std::nullopt;
      out.data.push_back(static_cast<char>(*n));
    }
    return out;
  }
};
template <>
struct Decode<std::vector<std::string>> {
  static constexpr std::string_view expected = "a sequence of strings";
  static std::optional<std::vector<std::string>> from(platform::App&, const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};
// The value as sent, for a body that reads its shape itself.
template <>
struct Decode<json> {
  static constexpr std::string_view expected = "a value";
  static std::optional<json> from(platform::App&, const json& v) { return v; }
};

template <class T>
constexpr std::string_view expected_text(Wording w) {
  if constexpr (requires { Decode<T>::plain; })
    if (w == Wording::Plain) return Decode<T>::plain;
  return Decode<T>::expected;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

// Decodes one argument; the error is the framework's refusal. A Plain caller has made a call
// without arguments an empty object.
template <class T>
Result<T> one(platform::App& app, std::string_view cmd, const json& obj, std::string_view key,
              Wording w = Wording::Typed) {
  const bool plain = w == Wording::Plain;
  if (!obj.is_object()) return Err(plain ? not_an_object(cmd) : raw_body(cmd, key));
  auto it = obj.find(key);
  if constexpr (IsOptional<T>::value) {
    using I = typename IsOptional<T>::inner;
    if (it == obj.end() || it->is_null()) return T{};
    auto v = Decode<I>::from(app, *it);
    if (!v) return Err(plain ? invalid_type(cmd, key, expected_text<I>(w)) : invalid_type(cmd, key, *it, expected_text<I>(w)));
    return T{std::move(*v)};
  } else {
    if (it == obj.end() || (plain && it->is_null())) return Err(missing_key(cmd, key));
    auto v = Decode<T>::from(app, *it);
    if (!v) return Err(plain ? invalid_type(cmd, key, expected_text<T>(w)) : invalid_type(cmd, key, *it, expected_text<T>(w)));
    return std::move(*v);
  }
}

// Decodes the arguments named by `keys`, in order, and hands them to `run`; stops at the
// first that cannot be decoded.
template <class... A, class Run, std::size_t... I>
Reply decode_and_run(platform::App& app, std::string_view cmd, const json& a,
                     const std::array<std::string_view, sizeof...(A)>& keys, Wording w, const Run& run,
                     std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> decoded;
  std::string refusal;
  bool ok = true;
  [[maybe_unused]] auto unused = std::tie(app, cmd, a, keys, w);  // a body without arguments reads none
  (
      [&] {
        if (!ok) return;
        auto r = one<A>(app, cmd, a, keys[I], w);
        if (!r) {
          refusal = std::move(r.error());
          ok = false;
          return;
        }
        std::get<I>(decoded).emplace(std::move(*r));
      }(),
      ...);
  if (!ok) return Err(std::move(refusal));
  return run(std::move(*std::get<I>(decoded))...);
}

}  // namespace args

// Commands by name, looked up by the name as it came, without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct CommandEntry {
  std::string name;
  CommandKind kind;
  // Decodes the arguments and runs the body; the caller decides the thread.
  std::function<Reply(Call&, const json& args)> run;
  // Async commands of one lane take their turns in the order the calls arrived.
  std::string lane;
  Pace pace = Pace::Long;
  // The database a quick command may wait on (its lock): the calls on one database share
  // their own quick threads. Empty: none.
  std::string db;
};

class CommandTable {
 public:
  // Registers a body `Reply(Call&, A...)` whose arguments are decoded from `keys`, in order.
  template <class... A, class F>
  void sync(std::string_view name, std::array<std::string_view, sizeof...(A)> keys, F body) {
    add<A...>(name, CommandKind::Sync, keys, std::move(body));
  }
  template <class... A, class F>
  void async(std::string_view name, std::array<std::string_view, sizeof...(A)> keys, F body) {
    add<A...>(name, CommandKind::Async, keys, std::move(body));
  }
  // An async command on the quick lane (see Pace).
  template <class... A, class F>
  void quick(std::string_view name, std::array<std::string_view, sizeof...(A)> keys, F body) {
    add<A...>(name, CommandKind::Async, keys, std::move(body), {}, Pace::Quick);
  }
  // A quick command on database `db` (see CommandEntry::db).
  template <class... A, class F>
  void quick_on(std::string_view db, std::string_view name, std::array<std::string_view, sizeof...(A)> keys, F body) {
    add<A...>(name, CommandKind::Async, keys, std::move(body), {}, Pace::Quick, db);
  }

  // An async command whose `Call::in_turn` steps run one at a time, in arrival order, with
  // those of the other commands of `lane` (writes to one database, so the last one sent is
  // what stays). The commands of one lane share one pace, so that an earlier turn is never
  // queued behind a later one.
  template <class... A, class F>
  void async_in_order(std::string_view name, std::string_view lane, std::array<std::string_view, sizeof...(A)> keys,
                      F body, Pace pace = Pace::Long, std::string_view db = {}) {
    add<A...>(name, CommandKind::Async, keys, std::move(body), lane, pace, db);
  }
  // Exact match: same bytes, same length.
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> names() const;

 private:
  template <class... A, class F>
  void add(std::string_view name, CommandKind kind, std::array<std::string_view, sizeof...(A)> keys, F body,
           std::string_view lane = {}, Pace pace = Pace::Long, std::string_view db = {}) {
    std::string cmd(name);
    auto run = [cmd, keys, body = std::move(body)](Call& call, const json& a) -> Reply {
      return args::decode_and_run<A...>(
          call.app, cmd, a, keys, args::Wording::Typed, [&](A... v) { return body(call, std::move(v)...); },
          std::index_sequence_for<A...>{});
    };
    insert(CommandEntry{std::move(cmd), kind, std::move(run), std::string(lane), pace, std::string(db)});
  }

  void insert(CommandEntry e);

  NameMap<CommandEntry> entries_;
  NameMap<Pace> lane_paces_;
};

}  // namespace wux
