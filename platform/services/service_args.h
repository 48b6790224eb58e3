#pragma once
// Argument reading for the platform services' page commands, with the framework's refusal
// texts for a missing key and a wrong type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/core.h"

namespace wux::platform::svc {

inline std::string missing_key(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
}
inline std::string invalid_type(std::string_view cmd, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type, expected {}", key, cmd, expected);
}

// Reads `key` of the call's arguments; on a missing (when required) or mistyped value the call
// is rejected and nothing is returned. `present` tells an absent optional from a rejection.
class Args {
 public:
  Args(std::string_view cmd, Invocation& inv) : cmd_(cmd), inv_(inv) {}
  bool ok() const { return ok_; }

  std::optional<std::string> str(std::string_view key, bool required = true) {
    const json* v = find(key, required);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail(key, "a string"), std::nullopt;
    return v->get<std::string>();
  }
  std::optional<bool> boolean(std::string_view key, bool required = true) {
    const json* v = find(key, required);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return fail(key, "a boolean"), std::nullopt;
    return v->get<bool>();
  }
  std::optional<std::int64_t> i64(std::string_view key, bool required = true) {
    const json* v = find(key, required);
    if (!v) return std::nullopt;
    auto n = json_i64(*v);
    if (!n) return fail(key, "an integer"), std::nullopt;
    return n;
  }
  std::optional<std::uint64_t> u64(std::string_view key, bool required = true) {
    const json* v = find(key, required);
    if (!v) return std::nullopt;
    auto n = json_u64(*v);
    if (!n) return fail(key, "a non-negative integer"), std::nullopt;
    return n;
  }
  // Bytes as the page's IPC writes them: an array of byte values.
  std::optional<std::string> bytes(std::string_view key, bool required = true) {
    const json* v = find(key, required);
    if (!v) return std::nullopt;
    if (!v->is_array()) return fail(key, "a sequence of bytes"), std::nullopt;
    std::string out;
    out.reserve(v->size());
    for (const auto& b : *v) {
      auto n = json_u64(b);
      if (!n || *n > 255) return fail(key, "a sequence of bytes"), std::nullopt;
      out.push_back(static_cast<char>(*n));
    }
    return out;
  }
  // The raw value; null when absent (optional) or rejected.
  const json* value(std::string_view key, bool required = true) { return find(key, required); }

 private:
  const json* find(std::string_view key, bool required) {
    if (!ok_) return nullptr;
    if (inv_.args.is_null()) inv_.args = json::object();  // no arguments at all
    if (!inv_.args.is_object()) {
      ok_ = false;
      inv_.reply->reject(fmt::format("invalid args for command `{}`: expected a JSON object", cmd_));
      return nullptr;
    }
    auto it = inv_.args.find(std::string(key));
    if (it == inv_.args.end() || it->is_null()) {
      if (required) {
        ok_ = false;
        inv_.reply->reject(missing_key(cmd_, key));
      }
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string_view key, std::string_view expected) {
    ok_ = false;
    inv_.reply->reject(invalid_type(cmd_, key, expected));
  }
  std::string cmd_;
  Invocation& inv_;
  bool ok_ = true;
};

// Answers the call with a value or an error text.
inline void answer(Invocation& inv, const Result<ordered_json>& r) {
  if (r)
    inv.reply->resolve(*r);
  else
    inv.reply->reject(r.error());
}

}  // namespace wux::platform::svc
