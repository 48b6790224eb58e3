#include "src/text_extract/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include "base/bytes.h"
#include "base/huge_pages.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/locale.h"
#include "src/text_extract/survey.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::encoding {
namespace {

using bytes::word8;

constexpr std::string_view kTarget = "wux_agent_desktop_lib::text_extract::encoding";
constexpr std::size_t kSample = 8192;

std::string decode_utf16(std::string_view b, bool little) {
  std::string out;
  reserve_text(out, b.size() + b.size() / 2);
  utf8::Utf16Joiner join;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const std::size_t n = b.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = little ? char16_t(p[2 * i] | (p[2 * i + 1] << 8)) : char16_t((p[2 * i] << 8) | p[2 * i + 1]);
    join.unit(out, u);
  }
  join.finish(out);
  if (b.size() % 2) utf8::append(out, 0xFFFD);
  return out;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Non-ASCII characters in the valid stretches and the number of invalid sequences, as far
// as step 7 needs them: the count stops once `invalid` exceeds what `valid_non_ascii`
// could still reach.
void count_utf8(std::string_view s, std::size_t& valid_non_ascii, std::size_t& invalid) {
  valid_non_ascii = invalid = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t check = 0;
  while (i < n) {
    // Each valid character takes two bytes or more: once the invalid ones lead by more
    // than half of what is left, the comparison of the counts is decided.
    if (i >= check) {
      if (invalid > valid_non_ascii + (n - i) / 2) return;
      check = i + 65536;
    }
    while (i + 8 <= n && !(word8(p + i) & kHighBits)) i += 8;
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) break;
    // Legacy text is mostly bytes that start no sequence or a lead without its
    // continuation: each is one invalid sequence of one byte.
    const unsigned char b = p[i];
    if (b < 0xC2 || b > 0xF4 || i + 1 == n || (p[i + 1] & 0xC0) != 0x80) {
      ++invalid;
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = utf8::sequence_length(s, i, bad);
    if (len) {
      ++valid_non_ascii;
      i += len;
    } else {
      ++invalid;
      i += bad;
    }
  }
}

// Index of the first byte at or after `i` that is a NUL or above 0x7F, and with `Escape` an
// escape (0x1B) too.
template <bool Escape = false>
std::size_t ascii_end(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen at a time: the signed compare with 1 catches bytes above 0x7F too.
  const __m128i one = _mm_set1_epi8(1), esc = _mm_set1_epi8(0x1B);
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmplt_epi8(x, one);
    if constexpr (Escape) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, esc));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<unsigned>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && p[i] != 0 && p[i] < 0x80 && (!Escape || p[i] != 0x1B)) ++i;
  return i;
}

// Past the run of non-ASCII characters that begins at `i`, or npos when one of them is not
// UTF-8.
std::size_t past_utf8_run(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  do {
    std::size_t bad = 0;
    const std::size_t len = utf8::quick_sequence_length(s, i, bad);
    if (!len) return std::string_view::npos;
    i += len;
  } while (i < s.size() && p[i] >= 0x80);
  return i;
}

// Well-formed UTF-8 text without its NUL characters. False, with `out` unspecified, when the
// bytes are not UTF-8. The check reads without writing and the text is then copied whole
// (or between its NULs): cheaper than moving each character as it is checked.
bool valid_without_nuls(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, nuls = 0;
  while (i < n) {
    i = ascii_end(p, i, n);
    if (i >= n) break;
    if (p[i] == 0) {
      ++nuls;
      ++i;
      continue;
    }
    // A run of non-ASCII characters is checked without going back to the scan above.
    i = past_utf8_run(s, i);
    if (i == std::string_view::npos) return false;
  }
  reserve_text(out, n - nuls, n - nuls);
  if (!nuls) {
    out.assign(s);
    return true;
  }
  for (std::size_t at = 0; at < n;) {
    const void* z = std::memchr(p + at, 0, n - at);
    const std::size_t stop = z ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - p) : n;
    out.append(s.data() + at, stop - at);
    at = stop + 1;
  }
  return true;
}

struct Alias {
  std::string_view detector;  // uchardet's name, upper case
  std::string_view whatwg;
};
// uchardet names to the WHATWG encodings that decode them.
constexpr Alias kAliases[] = {
    {"ASCII", "windows-1252"},        {"ISO-8859-1", "windows-1252"},     {"WINDOWS-1252", "windows-1252"},
    {"ISO-8859-9", "windows-1254"},   {"ISO-8859-11", "windows-874"},     {"TIS-620", "windows-874"},
    {"WINDOWS-874", "windows-874"},   {"WINDOWS-1250", "windows-1250"},   {"WINDOWS-1251", "windows-1251"},
    {"WINDOWS-1253", "windows-1253"}, {"WINDOWS-1254", "windows-1254"},   {"WINDOWS-1255", "windows-1255"},
    {"WINDOWS-1256", "windows-1256"}, {"WINDOWS-1257", "windows-1257"},   {"WINDOWS-1258", "windows-1258"},
    {"ISO-8859-2", "ISO-8859-2"},     {"ISO-8859-3", "ISO-8859-3"},       {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},     {"ISO-8859-6", "ISO-8859-6"},       {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},     {"ISO-8859-10", "ISO-8859-10"},     {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},   {"ISO-8859-15", "ISO-8859-15"},     {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},             {"KOI8-U", "KOI8-U"},               {"IBM866", "IBM866"},
    {"MAC-CYRILLIC", "x-mac-cyrillic"}, {"MACINTOSH", "macintosh"},       {"SHIFT_JIS", "Shift_JIS"},
    {"EUC-JP", "EUC-JP"},             {"ISO-2022-JP", "ISO-2022-JP"},     {"EUC-KR", "EUC-KR"},
    {"UHC", "EUC-KR"},                {"BIG5", "Big5"},                   {"GB18030", "gb18030"},
    {"GB2312", "GBK"},                {"GBK", "GBK"},                     {"UTF-8", "UTF-8"},
};

// The ICU converter that decodes a WHATWG encoding; other names are given to ICU as they are.
const char* icu_name(std::string_view whatwg) {
  struct M {
    std::string_view w;
    const char* icu;
  };
  // GBK decodes as gb18030 does (four-byte sequences too); Big5 includes HKSCS.
  static constexpr M kMap[] = {
      {"Shift_JIS", "windows-31j"}, {"GBK", "gb18030"},           {"gb18030", "gb18030"},
      {"Big5", "ibm-1375_P100-2008"}, {"EUC-KR", "windows-949"},  {"windows-874", "windows-874"},
      {"IBM866", "ibm-866"},        {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
  };
  for (auto& m : kMap)
    if (m.w == whatwg) return m.icu;
  return nullptr;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

struct ErrFlag {
  bool hit = false;
  // What a lone byte 0x80 stands for where the converter has no mapping (0: an error).
  char16_t lone_80 = 0;
};

// Every malformed sequence becomes U+FFFD, whatever substitution character the
// converter's table names (windows-31j's is U+001A).
void to_u_callback(const void* ctx, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                   UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  auto& flag = *static_cast<ErrFlag*>(const_cast<void*>(ctx));
  UChar c = 0xFFFD;
  if (flag.lone_80 && length == 1 && static_cast<unsigned char>(units[0]) == 0x80)
    c = flag.lone_80;
  else
    flag.hit = true;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &c, 1, 0, err);
}

bool private_use(char16_t u) { return u >= 0xE000 && u <= 0xF8FF; }

}  // namespace

struct Decoder::Impl {
  UConverter* cnv = nullptr;
  ErrFlag flag;
  bool single_byte = false;
  std::array<char16_t, 256> table{};
  std::array<bool, 256> table_bad{};
  // The table's UTF-8 forms (three bytes at most) in four bytes, so that each is stored
  // with one move; the fourth holds the form's length and kReplaced.
  static constexpr unsigned char kReplaced = 0x80;
  std::array<std::array<unsigned char, 4>, 256> utf8{};
  unsigned longest_high = 1;  // the longest form of a byte above 0x7F
  bool ascii_same = true;  // every byte below 0x80 stands for itself
  // Where the converter maps bytes that the encoding leaves undefined (lone 0x80 and
  // 0xFF, user-defined rows) to U+0080 or private-use characters, those are errors.
  bool c1_80_bad = false, private_use_bad = false;
  // Carries a high surrogate at the end of one piece of a text that arrives in pieces.
  utf8::Utf16Joiner carried;
  void mend(UChar* b, UChar* e) {
    if (!c1_80_bad && !private_use_bad) return;
    for (UChar* q = b; q < e; ++q) {
      if ((c1_80_bad && *q == 0x80) || (private_use_bad && private_use(*q))) {
        *q = 0xFFFD;
        flag.hit = true;
      }
    }
  }
  // Converts `bytes` onto `out`; `flush`: the text ends with them.
  void convert(std::string_view bytes, std::string& out, utf8::Utf16Joiner& join, bool flush) {
    UChar buf[16384];
    const char* src = bytes.data();
    const char* src_end = bytes.data() + bytes.size();
    for (;;) {
      UChar* t = buf;
      UErrorCode e = U_ZERO_ERROR;
      ucnv_toUnicode(cnv, &t, buf + std::size(buf), &src, src_end, nullptr, flush, &e);
      mend(buf, t);
      for (UChar* q = buf; q < t; ++q) join.unit(out, *q);
      if (e != U_BUFFER_OVERFLOW_ERROR) return;
    }
  }
  ~Impl() {
    if (cnv) ucnv_close(cnv);
  }
};

std::unique_ptr<Decoder> Decoder::open(std::string_view name) {
  std::string n(name);
  const char* icu = icu_name(name);
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(icu ? icu : n.c_str(), &err);
  if (U_FAILURE(err) || !cnv) {
    if (cnv) ucnv_close(cnv);
    return nullptr;
  }
  std::unique_ptr<Decoder> d(new Decoder());
  d->impl_ = std::make_unique<Impl>();
  Impl& m = *d->impl_;
  m.cnv = cnv;
  ucnv_setToUCallBack(cnv, to_u_callback, &m.flag, nullptr, nullptr, &err);
  if (name == "Shift_JIS") m.flag.lone_80 = 0x80;
  if (name == "GBK" || name == "gb18030") m.flag.lone_80 = 0x20AC;
  if (name == "EUC-KR" || name == "Big5") m.c1_80_bad = m.private_use_bad = true;
  const auto type = ucnv_getType(cnv);
  if (ucnv_getMaxCharSize(cnv) == 1 && type != UCNV_UTF8) {
    // A single-byte encoding decodes through a table built once from the converter.
    m.single_byte = true;
    const bool windows = name.starts_with("windows-");
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      UChar outbuf[4];
      UErrorCode e = U_ZERO_ERROR;
      m.flag.hit = false;
      ucnv_reset(cnv);
      int32_t len = ucnv_toUChars(cnv, outbuf, 4, &in, 1, &e);
      const bool undefined = len == 1 && private_use(outbuf[0]) && name != "macintosh";
      if (U_FAILURE(e) || len != 1 || m.flag.hit || undefined) {
        // Windows code pages show an undefined 0x80..0x9F byte as the C1 control.
        if (windows && b >= 0x80 && b <= 0x9F) {
          m.table[b] = static_cast<char16_t>(b);
        } else {
          m.table[b] = 0xFFFD;
          m.table_bad[b] = true;
        }
      } else {
        m.table[b] = outbuf[0];
      }
      std::string u;
      utf8::append(u, m.table[b]);
      std::memcpy(m.utf8[b].data(), u.data(), u.size());
      m.utf8[b][3] = static_cast<unsigned char>(u.size() | (m.table_bad[b] ? Impl::kReplaced : 0));
      if (b >= 0x80) m.longest_high = std::max(m.longest_high, static_cast<unsigned>(u.size()));
      if (b < 0x80 && (m.table[b] != b || m.table_bad[b])) m.ascii_same = false;
    }
    m.flag.hit = false;
  }
  return d;
}

Decoder::~Decoder() = default;

bool Decoder::decode_utf8(std::string_view bytes, std::string& out) {
  Impl& m = *impl_;
  if (m.single_byte) {
    // By table in one go, into room for the longest form of each byte: the bytes above
    // 0x7F, counted a word at a time, bound the text's length.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) high += static_cast<std::size_t>(__builtin_popcountll(word8(p + i) & kHighBits));
    for (; i < n; ++i) high += p[i] >> 7;
    const std::size_t at = out.size();
    // A table that moves ASCII may lengthen every byte.
    const std::size_t room = (m.ascii_same ? n + high * (m.longest_high - 1) : 3 * n) + 4;
    reserve_text(out, room);
    unsigned flags = 0;
    out.resize_and_overwrite(at + room, [&](char* base, std::size_t) {
      char* d = base + at;
      const unsigned char* q = p;
      const unsigned char* const end = p + n;
      while (q < end) {
        if (m.ascii_same && end - q >= 8 && !(word8(q) & kHighBits)) {
          std::memcpy(d, q, 8);
          d += 8;
          q += 8;
          continue;
        }
        const unsigned char* const stop = q + std::min<std::ptrdiff_t>(8, end - q);
        do {
          const auto& e = m.utf8[*q++];
          std::memcpy(d, e.data(), 4);
          d += e[3] & 3;
          flags |= e[3];
        } while (q < stop);
      }
      return static_cast<std::size_t>(d - base);
    });
    return flags & Impl::kReplaced;
  }
  ucnv_reset(m.cnv);
  m.flag.hit = false;
  utf8::Utf16Joiner join;
  reserve_text(out, bytes.size() + bytes.size() / 2);
  m.convert(bytes, out, join, true);
  join.finish(out);
  return m.flag.hit;
}

bool Decoder::decode_utf8_piece(std::string_view bytes, std::string& out, bool last) {
  Impl& m = *impl_;
  if (m.single_byte) return decode_utf8(bytes, out);
  m.flag.hit = false;
  m.convert(bytes, out, m.carried, last);
  if (last) {
    m.carried.finish(out);
    ucnv_reset(m.cnv);
  }
  return m.flag.hit;
}

void Decoder::decode_utf16(std::string_view bytes, std::u16string& out) {
  Impl& m = *impl_;
  if (m.single_byte) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[at + i] = m.table[p[i]];
    return;
  }
  ucnv_reset(m.cnv);
  UChar buf[4096];
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  for (;;) {
    UChar* t = buf;
    UErrorCode e = U_ZERO_ERROR;
    ucnv_toUnicode(m.cnv, &t, buf + std::size(buf), &src, src_end, nullptr, true, &e);
    m.mend(buf, t);
    out.append(reinterpret_cast<const char16_t*>(buf), static_cast<std::size_t>(t - buf));
    if (e == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
}

void reserve_text(std::string& text, std::size_t extra, std::size_t filled) {
  const std::size_t want = text.size() + extra;
  if (want <= text.capacity()) return;
  text.reserve(want);
  if (filled) prefault(text, filled);
  else advise_huge_pages(text);
}

bool utf8_without_nul_or_escape(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = ascii_end<true>(p, 0, n); i < n; i = ascii_end<true>(p, i, n)) {
    if (p[i] < 0x80) return false;
    i = past_utf8_run(s, i);
    if (i == std::string_view::npos) return false;
  }
  return true;
}

std::string decode_utf16le(std::string_view bytes) { return decode_utf16(bytes, true); }
std::string decode_utf16be(std::string_view bytes) { return decode_utf16(bytes, false); }

std::string_view code_page_encoding(std::uint32_t cp) {
  switch (cp) {
    case 874: return "windows-874";
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "EUC-KR";
    case 950: return "Big5";
    case 1250: return "windows-1250";
    case 1251: return "windows-1251";
    case 1252: return "windows-1252";
    case 1253: return "windows-1253";
    case 1254: return "windows-1254";
    case 1255: return "windows-1255";
    case 1256: return "windows-1256";
    case 1257: return "windows-1257";
    case 1258: return "windows-1258";
    case 10000: return "macintosh";
    default: return "windows-1252";
  }
}

std::optional<std::string> locale_hint(std::string_view tag) {
  const auto a = tag.find_first_of("-_");
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view seg = tag.substr(a + 1);
  seg = seg.substr(0, seg.find_first_of("-_"));
  if (seg.size() != 2) return std::nullopt;
  std::string hint;
  for (char c : seg) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
    hint += c;
  }
  return hint;
}

namespace {
// The double-byte encoding that text from a region is most likely in.
std::string_view region_encoding(std::string_view hint) {
  if (hint == "cn" || hint == "sg") return "GBK";
  if (hint == "tw" || hint == "hk" || hint == "mo") return "Big5";
  if (hint == "jp") return "Shift_JIS";
  if (hint == "kr") return "EUC-KR";
  return {};
}

bool east_asian_multi_byte(std::string_view name) {
  for (std::string_view n : {"Shift_JIS", "EUC-JP", "ISO-2022-JP", "GBK", "gb18030", "Big5", "EUC-KR"})
    if (n == name) return true;
  return false;
}

// What the statistical model reads of a longer text: its cost is the model's, about 8 MB/s,
// while the survey that picks the sample runs at memory speed.
constexpr std::size_t kModelBudget = 256 * 1024;

std::string model_guess(std::string_view text) {
  uchardet_t ud = uchardet_new();
  // Handed over in slices: the model filters each slice into buffers of its size, so one
  // huge slice costs far more memory traffic than many.
  constexpr std::size_t kSlice = 64 * 1024;
  for (std::size_t off = 0; off < text.size(); off += kSlice)
    uchardet_handle_data(ud, text.data() + off, std::min(kSlice, text.size() - off));
  uchardet_data_end(ud);
  const char* cs = uchardet_get_charset(ud);
  std::string name = cs ? cs : "";
  uchardet_delete(ud);
  if (name.empty()) return "windows-1252";
  const std::string up = upper(name);
  for (auto& a : kAliases)
    if (a.detector == up) return std::string(a.whatwg);
  return name;
}

// The detector is a composite: a short text goes to the statistical model whole; of a
// longer one the survey reads every byte and the model reads a sample that holds every
// place that rules a multi-byte encoding out and every byte value the text uses, so it
// judges the same evidence at a bounded cost.
//
// The model takes no hint, so the hint takes effect around it: a short text of a few
// double-byte characters reads to its models as single-byte text, while the region's
// own double-byte encoding would decode it without a fault. Such a guess gives way to
// the region's encoding; a guess of a double-byte encoding stands. Where it wins, the
// probe's text goes to `decoded`, so that the caller need not decode the bytes again.
std::string detect_into(std::string_view bytes, std::string_view hint, std::optional<std::string>* decoded) {
  std::optional<Survey> survey;
  std::string sample;
  if (bytes.size() > kModelBudget) {
    survey.emplace(bytes);
    sample = survey->model_sample(kModelBudget);
  }
  std::string name = model_guess(survey ? std::string_view(sample) : bytes);
  const std::string_view regional = region_encoding(hint);
  if (regional.empty() || east_asian_multi_byte(name)) return name;
  // A fault of its structure anywhere is a replacement the probe would find.
  if (survey && !survey->may_decode(regional)) return name;
  if (auto d = Decoder::open(regional)) {
    std::string probe;
    if (!d->decode_utf8(bytes, probe)) {
      if (decoded) *decoded = std::move(probe);
      return std::string(regional);
    }
  }
  return name;
}
}  // namespace

std::string detect(std::string_view bytes, std::string_view hint) { return detect_into(bytes, hint, nullptr); }

// Seven-bit ISO-2022-JP is also valid UTF-8; its escapes into JIS X 0208 or JIS X 0201
// Roman tell it apart, and it is taken only when it decodes without a fault.
std::optional<std::string> seven_bit_iso_2022_jp(std::string_view path, std::string_view bytes) {
  if (std::memchr(bytes.data(), 0x1B, bytes.size()) == nullptr) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (p[i] >= 0x80) return std::nullopt;
  bool escaped = false;
  for (std::string_view esc : {"\x1B$B", "\x1B$@", "\x1B(J"})
    if (bytes.find(esc) != std::string_view::npos) escaped = true;
  if (!escaped) return std::nullopt;
  auto d = Decoder::open("ISO-2022-JP");
  std::string out;
  if (!d || d->decode_utf8(bytes, out)) return std::nullopt;
  if (log::enabled(log::Level::Info))
    log::info(kTarget, "[text-extract] decoded non-UTF-8 text as {} (errors={}): {}", "ISO-2022-JP", "false", path);
  return out;
}

Result<std::string> decode_text(std::string_view path, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // 1. Byte-order marks.
  if (bytes.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return utf8::lossy(bytes.substr(3));
  if (bytes.size() >= 2 && p[0] == 0xFF && p[1] == 0xFE) return decode_utf16le(bytes.substr(2));
  if (bytes.size() >= 2 && p[0] == 0xFE && p[1] == 0xFF) return decode_utf16be(bytes.substr(2));
  // 2.
  if (bytes.empty()) return std::string();
  // 3.
  const std::size_t sample = std::min(bytes.size(), kSample);
  std::size_t nuls = 0;
  for (std::size_t i = 0; i < sample; ++i) nuls += p[i] == 0;
  if (nuls != 0) {
    // 4. UTF-16 without a mark.
    if (bytes.size() >= 16) {
      const std::size_t u = sample / 2;
      std::size_t even = 0, odd = 0;
      for (std::size_t k = 0; k < u; ++k) {
        even += p[2 * k] == 0;
        odd += p[2 * k + 1] == 0;
      }
      if (20 * even <= u && 10 * odd >= 4 * u) return decode_utf16le(bytes);
      if (10 * even >= 4 * u && 20 * odd <= u) return decode_utf16be(bytes);
    }
    // 5.
    std::string text;
    if (100 * nuls > sample || !valid_without_nuls(bytes, text)) return Err(binary_file_message(path));
    return text;
  }
  // 6.
  if (std::string text; valid_without_nuls(bytes, text)) {
    if (auto jis = seven_bit_iso_2022_jp(path, bytes)) return std::move(*jis);
    return text;
  }
  // 7. Damaged UTF-8 or a legacy encoding.
  std::size_t v = 0, inv = 0;
  count_utf8(bytes, v, inv);
  if (v >= 1 && v >= inv) {
    if (log::enabled(log::Level::Info))
      log::info(kTarget, "[text-extract] decoded UTF-8 with invalid bytes: {}", path);
    return utf8::lossy(bytes);
  }
  // 8.
  const auto locale = platform::locale::preferred();
  const auto hint = locale ? locale_hint(*locale) : std::nullopt;
  std::optional<std::string> probed;
  std::string name = detect_into(bytes, hint.value_or(""), &probed);
  std::string out;
  bool errors = false;
  if (probed) {
    out = std::move(*probed);
  } else if (name == "UTF-8") {
    std::size_t repl = 0;
    out = utf8::lossy(bytes, repl);
    errors = repl > 0;
  } else {
    auto dec = Decoder::open(name);
    if (!dec) {
      name = "windows-1252";
      dec = Decoder::open(name);
    }
    errors = dec->decode_utf8(bytes, out);
  }
  if (log::enabled(log::Level::Info))
    log::info(kTarget, "[text-extract] decoded non-UTF-8 text as {} (errors={}): {}", name, errors ? "true" : "false",
              path);
  return out;
}

}  // namespace wux::text_extract::encoding
