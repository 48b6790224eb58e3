#include "src/text_extract/survey.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace wux::text_extract::encoding {
namespace {

constexpr std::uint8_t kDead = 0xFF;
constexpr std::size_t kStates = 8;
// Checkpoints of the between-characters offsets; only text without a byte below 0x30
// for a long stretch needs them.
constexpr std::size_t kStep = 512;
// How far a cut looks for a byte below 0x30, after which every encoding is between
// characters: no multi-byte form uses such a byte after its first.
constexpr std::size_t kLook = 256;
constexpr std::size_t kStretch = 4096;
constexpr std::size_t kAround = 32;

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// The state after byte `b` in state `s` of an encoding's structure: 0 between
// characters, kDead where its decoder would replace.
std::uint8_t next(Survey::Candidate c, unsigned s, unsigned b) {
  switch (c) {
    case Survey::kUtf8:
      switch (s) {
        case 0:
          if (b < 0x80) return 0;
          if (in(b, 0xC2, 0xDF)) return 1;
          if (b == 0xE0) return 4;
          if (b == 0xED) return 5;
          if (in(b, 0xE1, 0xEF)) return 2;
          if (b == 0xF0) return 6;
          if (b == 0xF4) return 7;
          if (in(b, 0xF1, 0xF3)) return 3;
          return kDead;
        case 1: return in(b, 0x80, 0xBF) ? 0 : kDead;
        case 2: return in(b, 0x80, 0xBF) ? 1 : kDead;
        case 3: return in(b, 0x80, 0xBF) ? 2 : kDead;
        case 4: return in(b, 0xA0, 0xBF) ? 1 : kDead;
        case 5: return in(b, 0x80, 0x9F) ? 1 : kDead;
        case 6: return in(b, 0x90, 0xBF) ? 2 : kDead;
        case 7: return in(b, 0x80, 0x8F) ? 2 : kDead;
      }
      return kDead;
    case Survey::kShiftJis:
      if (s == 0) {
        if (b <= 0x80 || in(b, 0xA1, 0xDF)) return 0;
        return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC) ? 1 : kDead;
      }
      return s == 1 && (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) ? 0 : kDead;
    case Survey::kEucJp:
      switch (s) {
        case 0:
          if (b < 0x80) return 0;
          if (b == 0x8E) return 2;
          if (b == 0x8F) return 3;
          return in(b, 0xA1, 0xFE) ? 1 : kDead;
        case 1: return in(b, 0xA1, 0xFE) ? 0 : kDead;
        case 2: return in(b, 0xA1, 0xDF) ? 0 : kDead;
        case 3: return in(b, 0xA1, 0xFE) ? 1 : kDead;
      }
      return kDead;
    case Survey::kGb18030:
      switch (s) {
        case 0:
          if (b <= 0x80) return 0;
          return b == 0xFF ? kDead : 1;
        case 1:
          if (in(b, 0x30, 0x39)) return 2;
          return in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE) ? 0 : kDead;
        case 2: return in(b, 0x81, 0xFE) ? 3 : kDead;
        case 3: return in(b, 0x30, 0x39) ? 0 : kDead;
      }
      return kDead;
    case Survey::kBig5:
      if (s == 0) return b < 0x80 ? 0 : in(b, 0x81, 0xFE) ? 1 : kDead;
      return s == 1 && (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) ? 0 : kDead;
    case Survey::kEucKr:
      if (s == 0) return b < 0x80 ? 0 : in(b, 0x81, 0xFE) ? 1 : kDead;
      return s == 1 && in(b, 0x41, 0xFE) ? 0 : kDead;
    case Survey::kEucTw:
      switch (s) {
        case 0:
          if (b < 0x80) return 0;
          if (b == 0x8E) return 2;
          return in(b, 0xA1, 0xFE) ? 1 : kDead;
        case 1: return in(b, 0xA1, 0xFE) ? 0 : kDead;
        case 2: return in(b, 0xA1, 0xB0) ? 3 : kDead;
        case 3: return in(b, 0xA1, 0xFE) ? 1 : kDead;
      }
      return kDead;
    case Survey::kCandidates: break;
  }
  return kDead;
}

struct Table {
  std::uint8_t next[Survey::kCandidates][kStates][256];
};

const Table& table() {
  static const Table t = [] {
    Table t{};
    for (std::size_t c = 0; c < Survey::kCandidates; ++c)
      for (unsigned s = 0; s < kStates; ++s)
        for (unsigned b = 0; b < 256; ++b) t.next[c][s][b] = next(static_cast<Survey::Candidate>(c), s, b);
    return t;
  }();
  return t;
}

}  // namespace

Survey::Survey(std::string_view bytes) : bytes_(bytes) {
  fault_.fill(kNone);
  first_high_.fill(kNone);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  sync_.assign(n / kStep + 1, kNone);
  const Table& t = table();
  std::array<std::uint8_t, kCandidates> st{};
  std::array<std::size_t, kCandidates> live{};
  for (std::size_t c = 0; c < kCandidates; ++c) live[c] = c;
  std::size_t alive = kCandidates;
  unsigned inside = 0;  // non-zero while some encoding is inside a character
  std::size_t checkpoint = 0;
  std::size_t i = 0;
  while (i < n && alive) {
    if (!inside) {
      for (; checkpoint <= i; checkpoint += kStep) sync_[checkpoint / kStep] = i;
      // ASCII between characters leaves every encoding between characters.
      if (i + 8 <= n && !(load8(p + i) & kHighBits)) {
        i += 8;
        continue;
      }
    }
    const unsigned b = p[i];
    if (b >= 0x80 && first_high_[b - 0x80] == kNone) first_high_[b - 0x80] = i;
    inside = 0;
    for (std::size_t k = 0; k < alive;) {
      const std::size_t c = live[k];
      const std::uint8_t s = t.next[c][st[c]][b];
      if (s == kDead) {
        fault_[c] = i;
        st[c] = 0;
        live[k] = live[--alive];
        continue;
      }
      st[c] = s;
      inside |= s;
      ++k;
    }
    ++i;
  }
  for (std::size_t k = 0; k < alive; ++k)
    if (st[live[k]]) fault_[live[k]] = n;
  // With no multi-byte encoding left every offset is between characters.
  if (!alive || !inside)
    for (; checkpoint <= n; checkpoint += kStep) sync_[checkpoint / kStep] = std::max(checkpoint, i);
  // The rest only for the first occurrence of each byte value above 0x7F.
  std::size_t unseen = 0;
  for (auto f : first_high_) unseen += f == kNone;
  for (; i < n && unseen; ++i) {
    while (i + 8 <= n && !(load8(p + i) & kHighBits)) i += 8;
    if (i >= n) break;
    const unsigned b = p[i];
    if (b >= 0x80 && first_high_[b - 0x80] == kNone) {
      first_high_[b - 0x80] = i;
      --unseen;
    }
  }
  if (const void* e = std::memchr(p, 0x1B, n)) first_escape_ = static_cast<std::size_t>(static_cast<const unsigned char*>(e) - p);
  // HZ's shift into GB2312.
  if (const auto hz = bytes.find("~{"); hz != std::string_view::npos) first_escape_ = std::min(first_escape_, hz);
}

bool Survey::may_decode(std::string_view encoding) const {
  struct M {
    std::string_view name;
    Candidate c;
  };
  static constexpr M kMap[] = {{"UTF-8", kUtf8}, {"Shift_JIS", kShiftJis}, {"EUC-JP", kEucJp}, {"GBK", kGb18030},
                               {"gb18030", kGb18030}, {"Big5", kBig5}, {"EUC-KR", kEucKr}};
  for (const auto& m : kMap)
    if (m.name == encoding) return fault_[m.c] == kNone;
  return true;
}

std::size_t Survey::cut_before(std::size_t at) const {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  at = std::min(at, bytes_.size());
  const std::size_t lo = at > kLook ? at - kLook : 0;
  for (std::size_t q = at; q > lo; --q)
    if (p[q - 1] < 0x30) return q;
  if (lo == 0) return 0;
  for (std::size_t k = at / kStep + 1; k-- > 0;)
    if (sync_[k] <= at) return sync_[k];
  return 0;
}

std::size_t Survey::cut_after(std::size_t at) const {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  const std::size_t n = bytes_.size();
  if (at >= n) return n;
  const std::size_t hi = std::min(n, at + kLook);
  for (std::size_t q = at; q < hi; ++q)
    if (p[q] < 0x30) return q + 1;
  for (std::size_t k = (at + kStep - 1) / kStep; k < sync_.size(); ++k)
    if (sync_[k] != kNone) return sync_[k];
  return n;
}

std::string Survey::model_sample(std::size_t budget) const {
  const std::size_t n = bytes_.size();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  auto add = [&](std::size_t a, std::size_t b) {
    if (b > a) spans.emplace_back(a, b);
  };
  // In document order, overlapping spans joined.
  auto merge = [&] {
    std::sort(spans.begin(), spans.end());
    std::size_t w = 0;
    for (const auto& s : spans) {
      if (w && s.first <= spans[w - 1].second) {
        spans[w - 1].second = std::max(spans[w - 1].second, s.second);
      } else {
        spans[w++] = s;
      }
    }
    spans.resize(w);
    std::size_t used = 0;
    for (const auto& s : spans) used += s.second - s.first;
    return used;
  };
  add(0, cut_after(kStretch));
  add(cut_before(n > kStretch ? n - kStretch : 0), n);
  auto around = [&](std::size_t e) {
    if (e < n) add(cut_before(e), cut_after(e + kAround));
  };
  for (auto f : fault_) around(f);
  for (auto f : first_high_) around(f);
  around(first_escape_);
  const std::size_t used = merge();
  // The rest of the budget in evenly spaced stretches, for the statistics.
  const std::size_t stretches = used < budget ? (budget - used) / kStretch : 0;
  for (std::size_t k = 1; k <= stretches; ++k) {
    const std::size_t x = static_cast<std::size_t>(static_cast<unsigned __int128>(n) * k / (stretches + 1));
    add(cut_before(x), cut_after(x + kStretch));
  }
  std::string out;
  out.reserve(merge() + spans.size());
  for (const auto& [a, b] : spans) {
    if (!out.empty()) out += '\n';
    out.append(bytes_.substr(a, b - a));
  }
  return out;
}

}  // namespace wux::text_extract::encoding
