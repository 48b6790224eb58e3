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

// Parses one JSON value; trailing text other than white space is an error.
// The error is the reader's message.
Result<json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);

// As parse_json, and a repeated key in any object is an error too.
Result<json> parse_json_strict(std::string_view text);

// Whole numbers written as integer literals only (no fraction, no exponent).
std::optional<std::uint64_t> json_u64(const json& v);
std::optional<std::int64_t> json_i64(const json& v);

// Compact text, invalid UTF-8 replaced rather than thrown on.
std::string dump_compact(const json& v);
std::string dump_compact(const ordered_json& v);

}  // namespace wux
