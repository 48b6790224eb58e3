#include "base/json.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Index of the first byte at or after `i` that the escaping looks at: a control character,
// a quote, a backslash or a byte above 0x7F.
std::size_t plain_end(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen at a time: the signed compare with the space catches bytes above 0x7F too.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<unsigned>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

}  // namespace

bool append_json_escaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const std::size_t start = out.size();
  std::size_t i = 0, run = 0;
  while (i < n) {
    i = plain_end(p, i, n);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      // A run of non-ASCII characters is checked without going back to the scan above.
      do {
        std::size_t bad = 0;
        const std::size_t len = utf8::quick_sequence_length(s, i, bad);
        if (len == 0) {
          out.resize(start);
          return false;
        }
        i += len;
      } while (i < n && p[i] >= 0x80);
      continue;
    }
    out.append(s.data() + run, i - run);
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
  out.append(s.data() + run, n - run);
  return true;
}

// Appends `s` as a JSON string the way the library's serialiser writes it (no escapes
// beyond the required ones, UTF-8 as it is). False, with `out` as it was, when `s` is not
// well-formed UTF-8.
static bool append_json_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  // Room for the text as it is; escapes grow it as they come.
  out.reserve(start + s.size() + s.size() / 16 + 2);
  prefault(out, s.size() + 2);
  out.push_back('"');
  if (!append_json_escaped(out, s)) {
    out.resize(start);
    return false;
  }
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
