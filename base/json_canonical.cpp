#include "base/json_canonical.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace wux {
namespace {

// What a byte means inside a string: plain ASCII, the end, an escape, never allowed
// raw, or the lead of a UTF-8 sequence whose second byte has a narrower range.
enum : unsigned char { kPlain, kQuote, kEscape, kBad, kLead2, kLeadE0, kLead3, kLeadED, kLeadF0, kLead4, kLeadF4 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    unsigned char k = kBad;
    if (c < 0x20) k = kBad;
    else if (c == '"') k = kQuote;
    else if (c == '\\') k = kEscape;
    else if (c < 0x80) k = kPlain;
    else if (c < 0xC2) k = kBad;
    else if (c < 0xE0) k = kLead2;
    else if (c == 0xE0) k = kLeadE0;
    else if (c == 0xED) k = kLeadED;
    else if (c < 0xF0) k = kLead3;
    else if (c == 0xF0) k = kLeadF0;
    else if (c < 0xF4) k = kLead4;
    else if (c == 0xF4) k = kLeadF4;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}
constexpr auto kClass = make_classes();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), max_(max_depth) {}
  bool run() { return value() && p_ == end_; }

 private:
  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool object() {
    if (++depth_ > max_) return false;
    ++p_;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    std::string_view prev;
    bool first = true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const unsigned char* start = p_ + 1;
      bool escaped = false;
      // An escaped key sorts by its decoded bytes, not by its text: left to the writer.
      if (!string(escaped) || escaped) return false;
      const std::string_view key(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - 1 - start));
      if (!first && !(prev < key)) return false;
      prev = key;
      first = false;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value() || p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool array() {
    if (++depth_ > max_) return false;
    ++p_;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!value() || p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // Skips plain ASCII, eight bytes at a time while none of them is a quote, a
  // backslash, a control character or part of a multi-byte sequence.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p_, 8);
      const std::uint64_t below_space = (v - kOnes * 0x20) & ~v;
      const std::uint64_t q = v ^ (kOnes * '"');
      const std::uint64_t b = v ^ (kOnes * '\\');
      const std::uint64_t quote = (q - kOnes) & ~q;
      const std::uint64_t backslash = (b - kOnes) & ~b;
      if ((v | below_space | quote | backslash) & kHighs) break;
      p_ += 8;
    }
    while (p_ < end_ && kClass[*p_] == kPlain) ++p_;
  }

  // At the opening quote; ends after the closing one.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      bool ok = false;
      switch (kClass[*p_]) {
        case kQuote:
          ++p_;
          return true;
        case kEscape:
          ok = escape();
          escaped = true;
          break;
        case kLead2:
          ok = sequence(1, 0x80, 0xBF);
          break;
        case kLeadE0:
          ok = sequence(2, 0xA0, 0xBF);
          break;
        case kLead3:
          ok = sequence(2, 0x80, 0xBF);
          break;
        case kLeadED:
          ok = sequence(2, 0x80, 0x9F);
          break;
        case kLeadF0:
          ok = sequence(3, 0x90, 0xBF);
          break;
        case kLead4:
          ok = sequence(3, 0x80, 0xBF);
          break;
        case kLeadF4:
          ok = sequence(3, 0x80, 0x8F);
          break;
        default:
          break;
      }
      if (!ok) return false;
    }
  }

  // A lead byte and n continuation bytes, the first of which lies in [lo, hi].
  bool sequence(std::ptrdiff_t n, unsigned char lo, unsigned char hi) {
    if (end_ - p_ <= n || p_[1] < lo || p_[1] > hi) return false;
    for (std::ptrdiff_t k = 2; k <= n; ++k)
      if ((p_[k] & 0xC0) != 0x80) return false;
    p_ += n + 1;
    return true;
  }

  // The writer's escapes only: the short forms, and \u00xx in lowercase hex for the
  // other control characters.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u': {
        if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
        int v = 0;
        if (p_[4] == '1') v = 16;
        else if (p_[4] != '0') return false;
        const unsigned char lo = p_[5];
        if (is_digit(lo)) v += lo - '0';
        else if (lo >= 'a' && lo <= 'f') v += lo - 'a' + 10;
        else return false;
        if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return false;
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  bool number() {
    const unsigned char* start = p_;
    const bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_) return false;
    const unsigned char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fraction(start);
    const auto n = static_cast<std::size_t>(p_ - digits);
    if (neg && n == 1 && *digits == '0') return false;  // read as the integer 0, written "0"
    if (n < 19) return true;
    // Beyond the 64-bit ranges the reader holds a double, written otherwise.
    if (neg) return n == 19 && std::memcmp(digits, "9223372036854775808", 19) <= 0;
    return n == 19 || (n == 20 && std::memcmp(digits, "18446744073709551615", 20) <= 0);
  }

  // A number with a fraction or an exponent is held as a double: canonical when the
  // writer prints that double as the same text.
  bool fraction(const unsigned char* start) {
    if (*p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const auto* b = reinterpret_cast<const char*>(start);
    const auto* e = reinterpret_cast<const char*>(p_);
    double d = 0;
    const auto [ptr, ec] = std::from_chars(b, e, d);
    if (ec != std::errc() || ptr != e || !std::isfinite(d)) return false;
    return json(d).dump() == std::string_view(b, static_cast<std::size_t>(e - b));
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t depth_ = 0;
  std::size_t max_;
};

}  // namespace

bool json_is_canonical(std::string_view text, std::size_t max_depth) { return Scanner(text, max_depth).run(); }

}  // namespace wux
