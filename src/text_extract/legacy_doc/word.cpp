#include "src/text_extract/legacy_doc/word.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/bytes.h"
#include "base/huge_pages.h"
#include "base/utf8.h"
#include "src/text_extract/legacy_doc/lists.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::legacy_doc {
namespace {

using bytes::le16;
using bytes::le32;

std::unexpected<std::string> corrupted() { return Err(std::string(kCorruptedMessage)); }

// Compressed text: the bytes 0x80..0x9F that stand for other characters.
constexpr std::array<char16_t, 32> kCompressed = {
    0x0080, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x008E, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x009E, 0x0178};

// A block of 16 characters at `src`, 8-bit text or 16-bit, written to `dst` as they stand;
// gives the characters that need a look of their own, one bit each: paragraph and cell
// marks, private-use symbol codes, and (8-bit) the bytes that stand for other characters.
// Without vector code every character needs one (and nothing is written).
#if defined(__SSE2__)
inline unsigned copy_block(const unsigned char* src, char16_t* dst) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  // Bytes 0x80..0x9F are the signed bytes below -0x60.
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(13)), _mm_cmpeq_epi8(x, _mm_set1_epi8(7))),
                                   _mm_cmplt_epi8(x, _mm_set1_epi8(-0x60)));
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(x, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi8(x, zero));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
// 16-bit units in little-endian order, as the stream holds them.
inline __m128i symbol_or_mark(__m128i x) {
  // c - 0xF020 below 0xE0, unsigned, as a signed compare with the top bits flipped.
  const __m128i t = _mm_xor_si128(_mm_sub_epi16(x, _mm_set1_epi16(static_cast<short>(0xF020))),
                                  _mm_set1_epi16(static_cast<short>(0x8000)));
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(x, _mm_set1_epi16(13)), _mm_cmpeq_epi16(x, _mm_set1_epi16(7))),
                      _mm_cmplt_epi16(t, _mm_set1_epi16(static_cast<short>(0x80E0))));
}
inline unsigned copy_block16(const unsigned char* src, char16_t* dst) {
  if constexpr (std::endian::native != std::endian::little) return 0xFFFF;
  const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), x1);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(symbol_or_mark(x0), symbol_or_mark(x1))));
}
#else
inline unsigned copy_block(const unsigned char*, char16_t*) { return 0xFFFF; }
inline unsigned copy_block16(const unsigned char*, char16_t*) { return 0xFFFF; }
#endif
constexpr std::size_t kUnitBlock = 16;

// Characters [i, j) of a piece whose character k is at stream offset start + k (8-bit
// pieces) or start + 2k (16-bit), all under the run `p`, into out.text from `at` on.
// `first` holds the bytes of character i and those after it.
template <bool Compressed>
void read_stretch(const unsigned char* first, std::uint64_t start, std::size_t i, std::size_t j,
                  const chp::CharProps* p, const chp::CharFormatting& fmt, PieceText& out, std::size_t at) {
  constexpr std::size_t width = Compressed ? 1 : 2;
  char16_t* dst = out.text.data() + at;
  auto byte = [&](std::size_t k) -> const unsigned char* { return first + width * (k - i); };
  auto unit = [&](std::size_t k) -> char16_t {
    const unsigned char* b = byte(k);
    if constexpr (Compressed) {
      return (b[0] >= 0x80 && b[0] <= 0x9F) ? kCompressed[b[0] - 0x80] : static_cast<char16_t>(b[0]);
    } else {
      return static_cast<char16_t>(b[0] | (b[1] << 8));
    }
  };
  auto offset = [&](std::size_t k) { return static_cast<std::uint32_t>(start + (Compressed ? k : 2 * k)); };
  if (!p || fmt.plain(*p)) {
    // No run, or one that changes no character: only the private-use symbol range is
    // dropped. Blocks with none of it, no paragraph or cell mark and (8-bit) no byte that
    // stands for another character are copied as they are.
    auto one = [&](std::size_t k) {
      char16_t c = unit(k);
      if (static_cast<unsigned>(c) - 0xF020u <= 0xDFu) c = chp::kDropped;
      else if (c == 13 || c == 7) out.paragraph_ends.push_back({at + k, offset(k)});
      dst[k] = c;
    };
    std::size_t k = i;
    for (; k + kUnitBlock <= j; k += kUnitBlock) {
      unsigned look = Compressed ? copy_block(byte(k), dst + k) : copy_block16(byte(k), dst + k);
      // In order: the paragraph ends follow the text.
      for (; look; look &= look - 1) one(k + static_cast<std::size_t>(std::countr_zero(look)));
    }
    for (; k < j; ++k) one(k);
    return;
  }
  for (std::size_t k = i; k < j; ++k) {
    const char16_t c = unit(k);
    std::uint16_t kept = c;
    if (c != 0x13 && c != 0x14 && c != 0x15) kept = fmt.apply(c, p);
    if (kept == 13 || kept == 7) out.paragraph_ends.push_back({at + k, offset(k)});
    dst[k] = static_cast<char16_t>(kept);
  }
}

// A unit that render writes as itself whatever comes before or after it: a character of
// the Basic Multilingual Plane from the space on, or a no-break space.
constexpr bool plain_unit(char16_t u) { return u >= 0x20 && u != 0xFFFF && (u < 0xD800 || u > 0xDFFF); }

// At least the UTF-8 length of the units: whole blocks of 32 are counted in a form the
// compiler turns into vector code.
std::size_t utf8_room(std::u16string_view text) {
  std::size_t need = 0, k = 0;
  for (; k + 32 <= text.size(); k += 32) {
    std::uint16_t block = 0;
    for (std::size_t m = 0; m < 32; ++m) {
      const std::uint16_t u = text[k + m];
      block = static_cast<std::uint16_t>(block + 1 + (u >= 0x80) + (u >= 0x800));
    }
    need += block;
  }
  for (; k < text.size(); ++k) need += 1 + (text[k] >= 0x80) + (text[k] >= 0x800);
  return need;
}

// Plain units are written a block at a time into room made for the block's longest form.
constexpr std::size_t kPlainBlock = 4096;

// The UTF-8 form of a plain unit in the low bytes of a word, the no-break space as a space;
// gives its length. Branch-free: Latin words and CJK phrases alternate within a line.
inline std::size_t encode_plain(char16_t u, char* p) {
  const std::uint32_t c = u;
  const std::uint32_t two = (0xC0 | (c >> 6)) | (0x80 | (c & 0x3F)) << 8;
  const std::uint32_t three = (0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
  std::uint32_t w = c < 0x80 ? c : c < 0x800 ? two : three;
  std::size_t len = 1 + (c >= 0x80) + (c >= 0x800);
  if (c == 160) w = ' ', len = 1;
  std::memcpy(p, &w, 4);
  return len;
}

#if defined(__x86_64__)
// For eight units of one or two UTF-8 bytes each, by which of them take two (one bit
// each): the byte shuffle that gathers their bytes from their 16-bit words in order, and
// how many bytes that gives.
struct Gather {
  std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> length{};
};
constexpr Gather make_gather() {
  Gather g;
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned u = 0; u < 8; ++u) {
      g.shuffle[m][n++] = static_cast<std::uint8_t>(2 * u);
      if ((m >> u) & 1) g.shuffle[m][n++] = static_cast<std::uint8_t>(2 * u + 1);
    }
    g.length[m] = static_cast<std::uint8_t>(n);
    for (; n < 16; ++n) g.shuffle[m][n] = 0x80;
  }
  return g;
}
constexpr Gather kGather = make_gather();

// Eight plain units below U+0800, none a no-break space, as UTF-8 at `p` (16 bytes are
// written); gives the length. Latin with accents, Cyrillic, Greek and Arabic between spaces.
__attribute__((target("ssse3"))) std::size_t put_narrow_ssse3(__m128i x, char* p) {
  const __m128i two = _mm_cmpgt_epi16(x, _mm_set1_epi16(0x7F));
  const __m128i lead = _mm_or_si128(_mm_srli_epi16(x, 6), _mm_set1_epi16(0xC0));
  const __m128i cont = _mm_slli_epi16(_mm_or_si128(_mm_and_si128(x, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80)), 8);
  const __m128i words = _mm_or_si128(_mm_and_si128(two, _mm_or_si128(lead, cont)), _mm_andnot_si128(two, x));
  const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(two, _mm_setzero_si128()))) & 0xFF;
  const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kGather.shuffle[m].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(words, order));
  return kGather.length[m];
}
#endif

// Writes the plain units from `i` on (before `limit`) that stay at script `v` as UTF-8 and
// gives where they stop.
template <bool Scripts>
std::size_t put_plain(std::string& out, std::u16string_view text, std::span<const std::uint8_t> vertical, int v,
                      std::size_t i, std::size_t limit) {
  std::size_t k = i;
  bool more = true;
  while (more && k < limit) {
    const std::size_t stop = std::min(limit, k + kPlainBlock);
    const std::size_t had = out.size();
    out.resize_and_overwrite(had + 3 * (stop - k) + 1, [&](char* data, std::size_t) {
      char* p = data + had;
#if defined(__SSE2__)
      if constexpr (!Scripts) {
        // Whole blocks of plain units of one UTF-8 length, one or two bytes (the text of one
        // script, mostly), are written in one step each; one of three-byte units without
        // the checks of each; a block that holds any other unit is left to the walk below.
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
#if defined(__x86_64__)
        static const bool ssse3 = __builtin_cpu_supports("ssse3");
#endif
        auto below = [&](__m128i flipped, unsigned bound) {  // unsigned units below `bound`
          return _mm_cmplt_epi16(flipped, _mm_set1_epi16(static_cast<short>(bound ^ 0x8000u)));
        };
        for (; k + 8 <= stop; k += 8) {
          const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
          const __m128i f = _mm_xor_si128(x, flip);
          const __m128i surrogate = below(_mm_xor_si128(_mm_sub_epi16(x, _mm_set1_epi16(static_cast<short>(0xD800))), flip), 0x800);
          const __m128i other =
              _mm_or_si128(_mm_or_si128(below(f, 0x20), surrogate), _mm_cmpeq_epi16(x, _mm_set1_epi16(-1)));
          if (_mm_movemask_epi8(other)) break;
          const int ascii = _mm_movemask_epi8(below(f, 0x80));
          if (ascii == 0xFFFF) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(x, x));
            p += 8;
            continue;
          }
          const int two = _mm_movemask_epi8(below(f, 0x800));
          const int nbsp = _mm_movemask_epi8(_mm_cmpeq_epi16(x, _mm_set1_epi16(160)));
          if (ascii == 0 && two == 0xFFFF && nbsp == 0) {
            // Each unit's two bytes, lead first, as one little-endian 16-bit word.
            const __m128i lead = _mm_or_si128(_mm_srli_epi16(x, 6), _mm_set1_epi16(0xC0));
            const __m128i cont = _mm_slli_epi16(_mm_or_si128(_mm_and_si128(x, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80)), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(lead, cont));
            p += 16;
            continue;
          }
#if defined(__x86_64__)
          if (ssse3 && two == 0xFFFF && nbsp == 0) {
            p += put_narrow_ssse3(x, p);
            continue;
          }
#endif
          for (std::size_t m = 0; m < 8; ++m) p += encode_plain(text[k + m], p);
        }
      }
#endif
      for (; k < stop; ++k) {
        const char16_t u = text[k];
        if (!plain_unit(u) || (Scripts && (k < vertical.size() ? vertical[k] : 0) != v)) {
          more = false;
          break;
        }
        p += encode_plain(u, p);
      }
      return static_cast<std::size_t>(p - data);
    });
  }
  return k;
}

}  // namespace

Result<std::string> read_stream(const compound_file::CompoundFile& cf, std::string_view name) {
  const auto* entry = cf.find(name);
  if (!entry) return corrupted();
  return compound_file::read_stream(cf, *entry);
}

Result<std::uint16_t> u16_at(std::string_view wd) {
  if (wd.size() < 12) return corrupted();
  return le16(wd, 10);
}

Result<Fib> Fib::parse(std::string_view wd) {
  if (wd.size() < 34) return corrupted();
  const std::size_t csw = le16(wd, 0x20);
  const std::size_t cslw_at = 0x22 + 2 * csw;
  if (cslw_at + 2 > wd.size()) return corrupted();
  const std::size_t cslw = le16(wd, cslw_at);
  if (cslw < 10) return corrupted();
  const std::size_t lw_at = 0x24 + 2 * csw;
  if (lw_at + 4 * cslw > wd.size()) return corrupted();
  Fib fib;
  fib.rg_lw.reserve(cslw);
  for (std::size_t i = 0; i < cslw; ++i) {
    const auto v = static_cast<std::int32_t>(le32(wd, lw_at + 4 * i));
    fib.rg_lw.push_back(v < 0 ? 0 : static_cast<std::uint64_t>(v));
  }
  const std::size_t cb_at = lw_at + 4 * cslw;
  if (cb_at + 2 > wd.size()) return corrupted();
  fib.pair_count = le16(wd, cb_at);
  if (fib.pair_count < 34) return corrupted();
  fib.pairs_offset = cb_at + 2;
  return fib;
}

Result<std::pair<std::uint32_t, std::uint32_t>> Fib::pair(std::string_view wd, std::size_t index) const {
  if (index >= pair_count) return corrupted();
  const std::size_t at = pairs_offset + 8 * index;
  if (at + 8 > wd.size()) return corrupted();
  return std::pair{le32(wd, at), le32(wd, at + 4)};
}

Result<std::string_view> slice(std::string_view table, std::uint32_t fc, std::uint32_t lcb) {
  const std::uint64_t end = std::uint64_t{fc} + lcb;
  if (end > table.size()) return corrupted();
  return table.substr(fc, lcb);
}

namespace {
// The PlcPcd of a Clx.
Result<std::string_view> piece_table(std::string_view clx) {
  std::size_t pos = 0;
  for (;;) {
    if (pos >= clx.size()) return corrupted();
    const auto kind = static_cast<unsigned char>(clx[pos]);
    if (kind == 1) {
      if (clx.size() - pos < 3) return corrupted();
      const auto len = static_cast<std::int16_t>(le16(clx, pos + 1));
      if (len < 0) return corrupted();
      pos += 3 + static_cast<std::size_t>(len);
    } else if (kind == 2) {
      if (clx.size() - pos < 5) return corrupted();
      const std::uint32_t lcb = le32(clx, pos + 1);
      if (clx.size() - pos - 5 < lcb || lcb < 4 || (lcb - 4) % 12 != 0) return corrupted();
      return clx.substr(pos + 5, lcb);
    } else {
      return corrupted();
    }
  }
}
}  // namespace

Result<PieceText> piece_text(std::string_view wd, std::string_view clx, const chp::CharFormatting& fmt,
                             const InFile* in_file) {
  auto table = piece_table(clx);
  WUX_TRY(table);
  const std::string_view plc = *table;
  const std::size_t n = (plc.size() - 4) / 12;
  PieceText out;
  // Pieces of a sound document never overlap, so its text has no more characters than
  // the stream has bytes; a piece table that repeats the same bytes over and over is damaged.
  const std::size_t max_positions = wd.size();
  // Positions carry vertical positions only when some run sets one.
  bool scripts = false;
  for (const auto& r : fmt.runs) scripts = scripts || r.props.vertical != 0;
  // Reserved once: the last character position, within the bound above.
  if (n > 0) {
    const std::size_t total = std::min<std::size_t>(le32(plc, 4 * n), max_positions);
    out.text.reserve(total);
    wux::prefault(out.text, total);
    if (scripts) out.vertical.reserve(total);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t cp_start = le32(plc, 4 * k), cp_end = le32(plc, 4 * (k + 1));
    const std::uint32_t fc = le32(plc, 4 * (n + 1) + 8 * k + 2);
    if (cp_end < cp_start || cp_start != out.text.size()) return corrupted();
    const std::size_t count = cp_end - cp_start;
    if (count > max_positions - out.text.size()) return corrupted();
    const bool compressed = (fc & 0x40000000u) != 0;
    const std::uint32_t base = fc & 0x3FFFFFFFu;
    const std::uint64_t start = compressed ? base / 2 : base;
    const std::uint64_t bytes = compressed ? count : 2 * std::uint64_t{count};
    if (start + bytes > wd.size()) return corrupted();
    const std::size_t at = out.text.size();
    // Every position of the piece is written below, stretch by stretch.
    out.text.resize_and_overwrite(at + count, [](char16_t*, std::size_t size) { return size; });
    // One stretch of one formatting at a time: the run is looked up once a stretch.
    const unsigned width = compressed ? 1 : 2;
    const std::uint64_t end = start + bytes;
    for (std::size_t i = 0; i < count;) {
      const auto span = fmt.span_at(static_cast<std::uint32_t>(start + width * i));
      const std::size_t j =
          span.end >= end ? count : static_cast<std::size_t>((span.end - start + width - 1) / width);
      std::size_t to = j;
      const unsigned char* first;
      unsigned char across[2];
      if (!in_file) {
        first = reinterpret_cast<const unsigned char*>(wd.data()) + start + width * i;
      } else {
        // The stretch ends where the stretch of the file that holds its first byte does; a
        // character split between two is put together.
        const std::uint64_t from = start + width * i;
        const auto e = in_file->holding(from);
        const std::uint64_t inside = from - e->at;
        first = reinterpret_cast<const unsigned char*>(in_file->file.data()) + e->file_offset + inside;
        const std::uint64_t whole = (e->size - inside) / width;
        if (whole == 0) {
          across[0] = first[0];
          across[1] = *(reinterpret_cast<const unsigned char*>(in_file->file.data()) + (e + 1)->file_offset);
          first = across;
          to = i + 1;
        } else {
          to = static_cast<std::size_t>(std::min<std::uint64_t>(j, i + whole));
        }
      }
      if (compressed) read_stretch<true>(first, start, i, to, span.props, fmt, out, at);
      else read_stretch<false>(first, start, i, to, span.props, fmt, out, at);
      if (scripts) out.vertical.insert(out.vertical.end(), to - i, span.props ? span.props->vertical : 0);
      i = to;
    }
  }
  return out;
}


std::optional<std::string> embed_placeholder(std::u16string_view instruction) {
  const std::string text = utf8::from_utf16(instruction);
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < text.size() && words.size() < 2) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (is_white_space(c)) {
      if (in_word) words.push_back(std::string_view(text).substr(word_start, at - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = at;
    }
  }
  if (in_word && words.size() < 2) words.push_back(std::string_view(text).substr(word_start));
  if (words.empty() || words[0].size() != 5) return std::nullopt;
  for (std::size_t k = 0; k < 5; ++k) {
    char c = words[0][k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "EMBED"[k]) return std::nullopt;
  }
  if (words.size() >= 2 && words[1].size() >= 8 && words[1].starts_with("Equation")) return "[equation]";
  return "[embedded object]";
}

std::string render(std::u16string_view text, std::span<const std::uint8_t> vertical, const Labels* labels) {
  // Open fields live on one stack, their instructions on a second stack of units; the
  // counts of collecting and placeholder fields answer "any open field ..." at once, so
  // hostile nesting costs linear time and memory.
  struct Field {
    std::size_t instruction_start;
    bool collecting;
    bool shown;
  };
  std::vector<Field> fields;
  std::u16string instructions;
  std::size_t collecting = 0, shown = 0;
  // Output units become UTF-8 as they are appended; a high surrogate waits for the unit
  // that follows it in the output.
  std::string out;
  // Room for every unit's UTF-8 form, counted before the walk: the text is one long
  // buffer filled once, so it should not move while it grows.
  std::size_t need = utf8_room(text);
  out.reserve(need + 3 * kPlainBlock + 64);
  wux::prefault(out, need);
  utf8::Utf16Joiner join;
  auto unit = [&](char16_t u) { join.unit(out, u); };
  auto ascii = [&](std::string_view a) {
    for (char c : a) unit(static_cast<char16_t>(c));
  };
  int v = 0;
  bool after_cell = false;
  auto close_script = [&] {
    if (v != 0) unit(u')');
    v = 0;
  };
  auto next_label = labels ? labels->begin() : Labels::const_iterator{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (labels) {
      while (next_label != labels->end() && next_label->first < i) ++next_label;
    }
    if (collecting == 0 && shown == 0 && !join.high) {
      // Ordinary characters up to the next label, control character or change of script
      // go out as they are, in one stretch.
      const std::size_t limit =
          labels && next_label != labels->end() ? std::min<std::size_t>(next_label->first, text.size()) : text.size();
      const std::size_t j = v == 0 && vertical.size() <= i ? put_plain<false>(out, text, vertical, v, i, limit)
                                                           : put_plain<true>(out, text, vertical, v, i, limit);
      if (j > i) {
        after_cell = false;
        i = j - 1;
        continue;
      }
    }
    const char16_t w = text[i];
    if (labels && next_label != labels->end() && next_label->first == i) {
      close_script();
      for (char16_t u : next_label->second) unit(u);
      unit(u' ');
    }
    if (w == 0xFFFF) continue;
    int d = 0;
    if (w >= 0x20 && collecting == 0 && shown == 0) d = i < vertical.size() ? vertical[i] : 0;
    if (d != v) {
      if (v != 0) unit(u')');
      if (d == 1) {
        ascii("^(");
        v = 1;
      } else if (d == 2) {
        ascii("_(");
        v = 2;
      } else {
        v = 0;
      }
    }
    if (w == 0x13) {
      fields.push_back({instructions.size(), true, false});
      ++collecting;
    } else if (w == 0x14) {
      if (!fields.empty()) {
        Field& f = fields.back();
        if (f.collecting) {
          f.collecting = false;
          --collecting;
        }
        if (auto p = embed_placeholder(std::u16string_view(instructions).substr(f.instruction_start))) {
          ascii(*p);
          if (!f.shown) ++shown;
          f.shown = true;
        }
      }
    } else if (w == 0x15) {
      if (!fields.empty()) {
        const Field f = fields.back();
        fields.pop_back();
        if (f.collecting) --collecting;
        if (f.shown) --shown;
        if (f.collecting && collecting == 0 && shown == 0) {
          if (auto p = embed_placeholder(std::u16string_view(instructions).substr(f.instruction_start)))
            ascii(*p);
        }
        instructions.resize(f.instruction_start);
      }
    } else if (collecting > 0) {
      if (fields.back().collecting) instructions.push_back(w);
    } else if (shown > 0) {
      // the field's result is replaced by its placeholder
    } else {
      switch (w) {
        case 11: case 12: case 13: case 14: unit(u'\n'); break;
        case 1: ascii("[image]"); break;
        case 8: ascii("[drawing]"); break;
        case 9: unit(u'\t'); break;
        case 30: unit(u'-'); break;
        case 160: unit(u' '); break;
        case 7:
          if (after_cell) {
            if (!join.high && !out.empty() && out.back() == '\t') out.pop_back();
            unit(u'\n');
          } else {
            unit(u'\t');
          }
          break;
        default:
          if (w >= 32) unit(w);
          break;
      }
    }
    after_cell = w == 7 && !after_cell;
  }
  if (v != 0) unit(u')');
  join.finish(out);
  return out;
}

namespace {

// A WordDocument stream whose sectors lie in several stretches of the file: gathered into
// `storage` without the pieces' text, which the reading of the pieces takes from the file
// itself; that is most of the stream, and a copy of it costs more than reading the text
// once. Everything else is copied: the FIB, the formatting pages the tables name, and
// whatever lies outside the text. None (and nothing gathered) when the stream is not so
// read: the text's place is not known without a whole copy, or the stream lies in one
// stretch of the file.
std::optional<std::string_view> gather_around_text(const InFile& in, std::uint64_t size,
                                                   std::optional<std::string_view> table, std::string& storage) {
  if (in.extents.size() < 2 || !table) return std::nullopt;
  // The FIB holds its pairs near the stream's start; one beyond this is copied whole.
  constexpr std::uint64_t kHead = 64 << 10;
  const std::uint64_t head = std::min(size, kHead);
  storage.resize_and_overwrite(static_cast<std::size_t>(size), [](char*, std::size_t n) { return n; });
  auto copy = [&](std::uint64_t from, std::uint64_t to) {
    auto e = in.holding(from);
    for (; from < to; ++e) {
      const std::uint64_t n = std::min(to, e->at + e->size) - from;
      std::memcpy(storage.data() + from, in.file.data() + e->file_offset + (from - e->at), static_cast<std::size_t>(n));
      from += n;
    }
  };
  copy(0, head);
  const std::string_view wd(storage);
  auto fail = [&] {
    storage.clear();
    return std::nullopt;
  };
  if (head < 34 || le16(wd, 2) <= 192 || le16(wd, 0) != 0xA5EC) return fail();
  // Read within the head alone; the pairs the reading uses lie in it too.
  const std::string_view first = wd.substr(0, static_cast<std::size_t>(head));
  auto fib = Fib::parse(first);
  if (!fib || fib->pairs_offset + 8 * 75 > head) return fail();
  auto clx_pair = fib->pair(first, 33);
  if (!clx_pair) return fail();
  auto clx = slice(*table, clx_pair->first, clx_pair->second);
  if (!clx) return fail();
  auto plc = piece_table(*clx);
  if (!plc) return fail();
  // The pieces' bytes, in stream order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> text;
  const std::size_t n = (plc->size() - 4) / 12;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t cp_start = le32(*plc, 4 * k), cp_end = le32(*plc, 4 * (k + 1));
    const std::uint32_t fc = le32(*plc, 4 * (n + 1) + 8 * k + 2);
    if (cp_end < cp_start) return fail();
    const bool compressed = (fc & 0x40000000u) != 0;
    const std::uint64_t start = compressed ? (fc & 0x3FFFFFFFu) / 2 : (fc & 0x3FFFFFFFu);
    const std::uint64_t end = start + (compressed ? 1 : 2) * std::uint64_t{cp_end - cp_start};
    if (end > size) return fail();
    if (end > start) text.emplace_back(start, end);
  }
  std::sort(text.begin(), text.end());
  std::uint64_t at = head;
  for (const auto& [from, to] : text) {
    if (from > at) copy(at, from);
    at = std::max(at, to);
  }
  if (at < size) copy(at, size);
  // The formatting pages, wherever they lie.
  for (const std::size_t index : {std::size_t{12}, std::size_t{13}}) {
    auto p = fib->pair(first, index);
    if (!p) continue;
    auto bte = slice(*table, p->first, p->second);
    if (!bte || bte->size() < 12 || (bte->size() - 4) % 8 != 0) continue;
    const std::size_t count = (bte->size() - 4) / 8;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t page = std::uint64_t{le32(*bte, 4 * (count + 1) + 4 * k) & 0x3FFFFF} * 512;
      if (page + 512 <= size) copy(page, page + 512);
    }
  }
  return wd;
}

}  // namespace

Result<std::string> extract(const compound_file::CompoundFile& cf) {
  const auto* wd_entry = cf.find("WordDocument");
  if (!wd_entry) return corrupted();
  std::string wd_storage, table_storage;
  auto table_stream = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto* e = cf.find(name);
    if (!e) return std::nullopt;
    return compound_file::stream_view(cf, *e, table_storage);
  };
  InFile in{cf.data, compound_file::stream_extents(cf, *wd_entry)};
  if (in.extents.size() >= 2) {
    const std::uint64_t size = in.extents.back().at + in.extents.back().size;
    // The table the FIB names, asked for once the FIB has been read.
    std::optional<std::optional<std::string_view>> table;
    if (size >= 12) table = table_stream((le16(cf.data, in.extents[0].file_offset + 10) & 0x0200) ? "1Table" : "0Table");
    if (table) {
      if (auto wd = gather_around_text(in, size, *table, wd_storage))
        return extract_streams(*wd, [&](std::string_view) { return *table; }, &in);
    }
  }
  const std::string_view wd = compound_file::stream_view(cf, *wd_entry, wd_storage);
  return extract_streams(wd, table_stream);
}

Result<std::string> extract_streams(std::string_view wd,
                                    const std::function<std::optional<std::string_view>(std::string_view)>& table_stream,
                                    const InFile* in_file) {
  if (wd.size() < 4) return corrupted();
  if (le16(wd, 2) <= 192) return Err(std::string(kWord6Message));
  if (le16(wd, 0) != 0xA5EC) return corrupted();
  auto flags = u16_at(wd);
  WUX_TRY(flags);
  if (*flags & 0x0100) return Err(std::string(kPasswordMessage));
  auto fib = Fib::parse(wd);
  WUX_TRY(fib);
  const auto table_bytes = table_stream((*flags & 0x0200) ? "1Table" : "0Table");
  if (!table_bytes) return corrupted();
  const std::string_view table = *table_bytes;

  auto clx_pair = fib->pair(wd, 33);
  WUX_TRY(clx_pair);
  auto clx = slice(table, clx_pair->first, clx_pair->second);
  WUX_TRY(clx);
  auto optional_slice = [&](std::size_t index) -> std::string_view {
    auto p = fib->pair(wd, index);
    if (!p) return {};
    auto s = slice(table, p->first, p->second);
    return s ? *s : std::string_view{};
  };
  const auto fmt = chp::CharFormatting::load(wd, optional_slice(12), optional_slice(15));
  auto pieces = piece_text(wd, *clx, fmt, in_file);
  WUX_TRY(pieces);

  const std::uint64_t ccp_text = fib->lw(3);
  const Labels labels = list_labels(wd, table, *fib, pieces->paragraph_ends, ccp_text);

  const std::u16string_view all = pieces->text;
  const std::span<const std::uint8_t> vert = pieces->vertical;
  const std::uint64_t n = all.size();
  struct Part {
    std::u16string_view text;
    std::span<const std::uint8_t> vertical;
  };
  std::array<Part, 6> parts;
  std::uint64_t p = 0;
  const std::array<std::size_t, 6> counts = {3, 4, 5, 7, 8, 9};
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const std::uint64_t c = fib->lw(counts[k]);
    const std::uint64_t from = std::min(p, n), to = std::min(p + c, n);
    parts[k] = {all.substr(from, to - from),
                vert.empty() ? std::span<const std::uint8_t>() : vert.subspan(from, to - from)};
    p += c;
  }
  std::string out = render(parts[0].text, parts[0].vertical, &labels);
  append_section(out, "Footnotes", render(parts[1].text, parts[1].vertical, nullptr));
  append_section(out, "Endnotes", render(parts[4].text, parts[4].vertical, nullptr));
  append_section(out, "Text boxes", render(parts[5].text, parts[5].vertical, nullptr));
  append_section(out, "Headers and footers", unique_lines(render(parts[2].text, parts[2].vertical, nullptr)));
  tidy_in_place(out);
  return out;
}

}  // namespace wux::text_extract::legacy_doc
