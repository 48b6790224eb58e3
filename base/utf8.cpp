/*
 * Checks, repairs and cuts UTF-8 text. Checking and repair share one step that gives a sequence's
 * length or the size of its broken part: the check stops there, while repair replaces that part
 * and moves past it. UTF-16 input goes unit by unit through a joiner, which must be finished to
 * flush a waiting surrogate.
 */
#include "base/utf8.h"

#include <cstdint>

#include "base/bytes.h"

namespace wux::utf8 {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the
// length of the maximal ill-formed subpart (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A smaller second byte after E0 would be an overlong form; a larger one after ED would encode
    // a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut off by the end counts the bytes present: a final E2 82 gives bad = 2.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, so the caller looks at it afresh: E2 41 gives bad = 1
      // and keeps the 41.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, bad = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the bulk of source and text files.
    while (i + 8 <= n) {
      if (bytes::word8(p + i) & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) break;
    const std::size_t len = sequence(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) { return sequence(s, i, bad); }

std::string lossy(std::string_view s, std::size_t& replacements) {
  replacements = 0;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, run = 0, bad = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence(s, i, bad);
    if (n) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    ++replacements;
    i += bad;
    run = i;
  }
  // Each replacement moves run forward by at least one byte, so zero means nothing was replaced.
  if (run == 0) return std::string(s);
  out.append(s.substr(run));
  return out;
}

std::string lossy(std::string_view s) {
  std::size_t n;
  return lossy(s, n);
}

std::string from_utf16(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  Utf16Joiner join;
  for (const char16_t c : u) join.unit(out, c);
  join.finish(out);
  return out;
}

std::size_t floor_boundary(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  // Here text[i] is the first byte left out. For 61 C3 A9 and a limit of 2, A9 is a continuation
  // byte, so the cut moves back to 1.
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace wux::utf8
