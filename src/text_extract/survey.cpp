#include "src/text_extract/survey.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/bytes.h"

namespace wux::text_extract::encoding {
namespace {

using bytes::word8;

// A failed encoding stays failed: its state maps every byte to itself. Live states are
// 0 to 7, so the low three bits of all states ORed together are zero exactly when every
// encoding still possible stands between characters.
constexpr std::uint8_t kDead = 8;
constexpr std::size_t kStates = 9;
// Bytes run through the encodings in blocks; a failure is placed by running its block
// again, and a failed encoding leaves the next blocks.
constexpr std::size_t kBlock = 64;
// Checkpoints of the between-characters offsets; only text without a byte below 0x30
// for a long stretch needs them.
constexpr std::size_t kStep = 512;
// How far a cut looks for a byte below 0x30, after which every encoding is between
// characters: no multi-byte form uses such a byte after its first.
constexpr std::size_t kLook = 256;
constexpr std::size_t kStretch = 4096;
constexpr std::size_t kAround = 32;

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// The state after byte `b` in state `s` of an encoding's structure: 0 between
// characters, kDead where its decoder would replace and after.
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

// The states of all encodings in one table: an encoding's state is the offset of its row,
// state * 2048 + encoding * 256, so that one look-up with the byte added gives the next
// row and the state's bits stand above bit 10 for tests of all states ORed together.
constexpr unsigned kRow = 2048;
struct Table {
  std::uint16_t next[kStates * kRow];
};

const Table& table() {
  static const Table t = [] {
    Table t{};
    for (std::size_t c = 0; c < Survey::kCandidates; ++c)
      for (unsigned s = 0; s < kStates; ++s)
        for (unsigned b = 0; b < 256; ++b)
          t.next[s * kRow + c * 256 + b] =
              static_cast<std::uint16_t>(next(static_cast<Survey::Candidate>(c), s, b) * kRow + c * 256);
    return t;
  }();
  return t;
}

unsigned state_of(unsigned row) { return row / kRow; }

#if defined(__x86_64__)
// The first occurrences of the byte values above 0x7F not yet seen, 16 bytes at a time:
// the values still unseen form a bit matrix of low nibble by high nibble, looked up by
// byte shuffles. Returns where it stopped, before the last 16 bytes or when all are seen.
__attribute__((target("ssse3"))) std::size_t mark_first_ssse3(const unsigned char* p, std::size_t i, std::size_t n,
                                                              std::array<std::size_t, 128>& first,
                                                              std::size_t& unseen) {
  alignas(16) unsigned char rows[16];
  auto matrix = [&] {
    std::memset(rows, 0, sizeof rows);
    for (unsigned v = 0; v < 128; ++v)
      if (first[v] == Survey::kNone) rows[v & 15] = static_cast<unsigned char>(rows[v & 15] | (1u << (v >> 4)));
    return _mm_load_si128(reinterpret_cast<const __m128i*>(rows));
  };
  __m128i unseen_rows = matrix();
  // A high nibble of 8 to 15 names its bit; ASCII names none.
  const __m128i column = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, static_cast<char>(-128));
  const __m128i low = _mm_set1_epi8(0x0F);
  for (; unseen && i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_and_si128(_mm_shuffle_epi8(unseen_rows, _mm_and_si128(x, low)),
                                      _mm_shuffle_epi8(column, _mm_and_si128(_mm_srli_epi16(x, 4), low)));
    unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hit, _mm_setzero_si128()))) & 0xFFFF;
    if (!m) continue;
    for (; m; m &= m - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(m));
      const unsigned v = p[at] - 0x80u;
      if (first[v] == Survey::kNone) {
        first[v] = at;
        --unseen;
      }
    }
    unseen_rows = matrix();
  }
  return i;
}
#endif

}  // namespace

// One block of bytes through the K encodings still possible, each row in a register of
// its own so that their chains of table look-ups overlap. Returns the rows ORed.
template <std::size_t K>
unsigned Survey::scan(std::size_t& i, std::size_t end, std::uint16_t* rows, unsigned all, std::size_t& checkpoint) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  const std::uint16_t* const t = table().next;
  unsigned r[K];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) r[k] = rows[k];
  while (i < end) {
    if (!(state_of(all) & 7)) {
      for (; checkpoint <= i; checkpoint += kStep) sync_[checkpoint / kStep] = i;
      // ASCII between characters leaves every encoding between characters.
      if (i + 8 <= end && !(word8(p + i) & kHighBits)) {
        i += 8;
        continue;
      }
    }
    const unsigned b = p[i];
    if (b >= 0x80 && first_high_[b - 0x80] == kNone) first_high_[b - 0x80] = i;
    all = 0;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      r[k] = t[r[k] + b];
      all |= r[k];
    }
    ++i;
  }
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) rows[k] = static_cast<std::uint16_t>(r[k]);
  return all;
}

Survey::Survey(std::string_view bytes) : bytes_(bytes) {
  fault_.fill(kNone);
  first_high_.fill(kNone);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  sync_.assign(n / kStep + 1, kNone);
  const std::uint16_t* const t = table().next;
  // The encodings still possible and their rows.
  std::array<std::size_t, kCandidates> live{};
  std::array<std::uint16_t, kCandidates> rows{};
  for (std::size_t c = 0; c < kCandidates; ++c) {
    live[c] = c;
    rows[c] = static_cast<std::uint16_t>(c * 256);
  }
  std::size_t alive = kCandidates;
  std::size_t checkpoint = 0;
  std::size_t i = 0;
  unsigned all = 0;
  while (i < n && alive) {
    const std::size_t from = i, end = std::min(n, i + kBlock);
    const auto before = rows;
    static_assert(kCandidates == 7);
    switch (alive) {
      case 1: all = scan<1>(i, end, rows.data(), all, checkpoint); break;
      case 2: all = scan<2>(i, end, rows.data(), all, checkpoint); break;
      case 3: all = scan<3>(i, end, rows.data(), all, checkpoint); break;
      case 4: all = scan<4>(i, end, rows.data(), all, checkpoint); break;
      case 5: all = scan<5>(i, end, rows.data(), all, checkpoint); break;
      case 6: all = scan<6>(i, end, rows.data(), all, checkpoint); break;
      default: all = scan<7>(i, end, rows.data(), all, checkpoint); break;
    }
    if (!(state_of(all) & kDead)) continue;
    // Each encoding that failed in the block: its block again, to the failing byte.
    std::size_t w = 0;
    all = 0;
    for (std::size_t k = 0; k < alive; ++k) {
      if (state_of(rows[k]) == kDead) {
        unsigned r = before[k];
        std::size_t q = from;
        for (; q < end && state_of(r) != kDead; ++q) r = t[r + p[q]];
        fault_[live[k]] = q - 1;
        continue;
      }
      live[w] = live[k];
      rows[w] = rows[k];
      all |= rows[w];
      ++w;
    }
    alive = w;
  }
  for (std::size_t k = 0; k < alive; ++k)
    if (state_of(rows[k]) != 0) fault_[live[k]] = n;
  // With no multi-byte encoding left every offset is between characters.
  if (!(state_of(all) & 7))
    for (; checkpoint <= n; checkpoint += kStep) sync_[checkpoint / kStep] = std::max(checkpoint, i);
  // The rest only for the first occurrence of each byte value above 0x7F.
  std::size_t unseen = 0;
  for (auto f : first_high_) unseen += f == kNone;
#if defined(__x86_64__)
  if (unseen && __builtin_cpu_supports("ssse3")) i = mark_first_ssse3(p, i, n, first_high_, unseen);
#endif
  for (; i < n && unseen; ++i) {
    while (i + 8 <= n && !(word8(p + i) & kHighBits)) i += 8;
    if (i >= n) break;
    const unsigned b = p[i];
    if (b >= 0x80 && first_high_[b - 0x80] == kNone) {
      first_high_[b - 0x80] = i;
      --unseen;
    }
  }
  // The escapes of ISO-2022 and HZ's shift into GB2312 matter to the model before the
  // first byte above 0x7F.
  first_escape_ = std::min(bytes.find('\x1B'), bytes.find("~{"));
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
