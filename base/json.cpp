#include "base/json.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/huge_pages.h"
#include "base/utf8.h"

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

// Appends `s` as a JSON string the way the library's serialiser writes it (no escapes
// beyond the required ones, UTF-8 as it is). False, with `out` as it was, when `s` is not
// well-formed UTF-8.
static bool append_json_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const std::size_t start = out.size();
  // Room for the text as it is; escapes grow it as they come.
  out.reserve(start + n + n / 16 + 2);
  advise_huge_pages(out);
  out.push_back('"');
  std::size_t i = 0, run = 0;
  auto flush = [&](std::size_t upto) {
    out.append(s.data() + run, upto - run);
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_less = [](std::uint64_t w, std::uint64_t k) { return (w - kOnes * k) & ~w & kHigh; };
  auto has_byte = [&](std::uint64_t w, std::uint64_t b) { return has_less(w ^ (kOnes * b), 1); };
  while (i < n) {
    // Eight bytes of printable ASCII other than quote and backslash go over as they are.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHigh) || has_less(w, 0x20) || has_byte(w, '"') || has_byte(w, '\\')) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len = utf8::sequence_length(s, i, bad);
      if (len == 0) {
        out.resize(start);
        return false;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++i;
  }
  flush(n);
  out.push_back('"');
  return true;
}

// A lone string, the shape of large replies, is escaped without the library's per-byte
// serialiser; its text is the same.
std::string dump_compact(const json& v) {
  if (v.is_string()) {
    std::string out;
    if (append_json_string(out, v.get_ref<const std::string&>())) return out;
  }
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_compact(const ordered_json& v) {
  if (v.is_string()) {
    std::string out;
    if (append_json_string(out, v.get_ref<const std::string&>())) return out;
  }
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace wux
