#include "base/json.h"

#include <set>
#include <vector>

namespace wux {
namespace {

template <class J>
Result<J> parse_as(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

// Rejects repeated keys while building the value.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit StrictSax(json& j) : json_sax_dom_parser(j, true) {}
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return json_sax_dom_parser::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return json_sax_dom_parser::end_object();
  }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return json_sax_dom_parser::key(k);
  }
  std::optional<std::string> duplicate;

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

Result<json> parse_json(std::string_view text) { return parse_as<json>(text); }
Result<ordered_json> parse_ordered_json(std::string_view text) { return parse_as<ordered_json>(text); }

Result<json> parse_json_strict(std::string_view text) {
  json out;
  StrictSax sax(out);
  try {
    const bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    if (sax.duplicate) return Err("duplicate field `" + *sax.duplicate + "`");
    if (!ok) return Err("invalid JSON");
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  return out;
}

std::optional<std::uint64_t> json_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_compact(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

}  // namespace wux
