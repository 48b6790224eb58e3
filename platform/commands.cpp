/*
 * Words the refusals for arguments that cannot be decoded, holds the one process-wide channel
 * resolver and keeps the table of commands. Registration ends in insert, which throws on a clash;
 * a call is then matched to its entry by find, and decoding its arguments uses the refusal texts
 * and the resolver.
 */
#include "platform/commands.h"

#include <mutex>
#include <stdexcept>

namespace wux {
namespace args {
namespace {
ChannelResolver& resolver() {
  static ChannelResolver r;
  return r;
}

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // The replace handler substitutes invalid UTF-8; the default one would throw while the refusal
    // is being worded.
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    case json::value_t::binary: return "bytes";
    default: return "value";
  }
}
}  // namespace

std::string missing_key(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
}
std::string invalid_type(std::string_view cmd, std::string_view key, const json& value, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, cmd, kind_of(value),
                     expected);
}
std::string raw_body(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: expected a JSON object, found a raw request body", key, cmd);
}
std::string invalid_type(std::string_view cmd, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type, expected {}", key, cmd, expected);
}
std::string not_an_object(std::string_view cmd) {
  return fmt::format("invalid args for command `{}`: expected a JSON object", cmd);
}
std::string unknown_channel(std::string_view cmd, std::string_view key) {
  // The text reports null whatever the page sent: "invalid type: null, expected an IPC channel".
  return invalid_type(cmd, key, json(nullptr), "an IPC channel");
}

void set_channel_resolver(ChannelResolver r) { resolver() = std::move(r); }
ChannelRef resolve_channel(platform::App& app, const json& value) {
  // Without a resolver the result is null, which Decode<ChannelRef> turns into a refusal.
  if (!resolver()) return nullptr;
  return resolver()(app, value);
}
}  // namespace args

const CommandEntry* CommandTable::find(std::string_view name) const {
  // The returned pointer survives later inserts, since a rehash does not move the map's elements.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : entries_) out.push_back(k);
  return out;
}

void CommandTable::insert(CommandEntry e) {
  // Copied because e is moved into the map below, while the error text still needs the name.
  auto name = e.name;
  if (!e.lane.empty()) {
    // The first command of a lane fixes its pace: after a Long one, a Quick one on the same lane
    // throws before its entry is added.
    auto [at, fresh] = lane_paces_.emplace(e.lane, e.pace);
    if (!fresh && at->second != e.pace) throw std::logic_error("lane of two paces: " + e.lane);
  }
  if (!entries_.emplace(name, std::move(e)).second) throw std::logic_error("command registered twice: " + name);
}

}  // namespace wux
