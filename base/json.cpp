#include "base/json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace wux {
namespace {

// Builds the value and stops the reader at the first container nested too deep.
template <class J>
class DepthSax : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  DepthSax(J& j, std::size_t max_depth) : Base(j, true), max_(max_depth) {}
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool too_deep = false;

 protected:
  bool enter() {
    if (++depth_ > max_) {
      too_deep = true;
      return false;
    }
    return true;
  }
  std::size_t depth_ = 0;
  std::size_t max_;
};

template <class J, class Sax>
Result<J> run_sax(std::string_view text, Sax& sax, J& out, std::size_t max_depth) {
  try {
    const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    if (sax.too_deep) return Err(json_too_deep_text(max_depth));
    if (!ok) return Err("invalid JSON");
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  return std::move(out);
}

// Rejects repeated keys while building the value.
class StrictSax : public DepthSax<json> {
 public:
  StrictSax(json& j, std::size_t max_depth) : DepthSax(j, max_depth) {}
  bool start_object(std::size_t n) {
    if (!DepthSax::start_object(n)) return false;
    keys_.emplace_back();
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return DepthSax::end_object();
  }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return DepthSax::key(k);
  }
  std::optional<std::string> duplicate;

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::string json_too_deep_text(std::size_t max_depth) {
  return fmt::format("JSON nested deeper than {} levels", max_depth);
}

Result<json> parse_json(std::string_view text, std::size_t max_depth) {
  json out;
  DepthSax<json> sax(out, max_depth);
  return run_sax(text, sax, out, max_depth);
}

Result<ordered_json> parse_ordered_json(std::string_view text, std::size_t max_depth) {
  ordered_json out;
  DepthSax<ordered_json> sax(out, max_depth);
  return run_sax(text, sax, out, max_depth);
}

Result<json> parse_json_strict(std::string_view text, std::size_t max_depth) {
  json out;
  StrictSax sax(out, max_depth);
  try {
    const bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    if (sax.too_deep) return Err(json_too_deep_text(max_depth));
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
