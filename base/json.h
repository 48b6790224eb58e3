#pragma once
// JSON helpers. `ordered_json` wherever key order is part of a text; strict parsing
// where repeated keys or inexact numbers must be refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace wux {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parsed text may have. Everything that walks a
// value (copies, dumps) recurses, so what comes from outside is bounded here.
inline constexpr std::size_t kJsonMaxDepth = 256;

// Parses one JSON value; trailing text other than white space is an error.
// The error is the reader's message; nesting beyond `max_depth` is refused.
Result<json> parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
Result<ordered_json> parse_ordered_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// As parse_json, and a repeated key in any object is an error too.
Result<json> parse_json_strict(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The refusal of a text nested deeper than `max_depth`.
std::string json_too_deep_text(std::size_t max_depth);

// Whole numbers written as integer literals only (no fraction, no exponent).
std::optional<std::uint64_t> json_u64(const json& v);
std::optional<std::int64_t> json_i64(const json& v);

// Appends the content of `s` as a JSON string, without its quotes, escaped as dump_compact
// escapes a string. False, with `out` as it was, when `s` is not well-formed UTF-8 (dump_compact
// replaces what is malformed).
bool append_json_escaped(std::string& out, std::string_view s);

// Compact text, invalid UTF-8 replaced rather than thrown on.
std::string dump_compact(const json& v);
std::string dump_compact(const ordered_json& v);

}  // namespace wux
