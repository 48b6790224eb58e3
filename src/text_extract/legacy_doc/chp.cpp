/*
 * Turns the binary formatting tables of a Word document into a sorted list of runs, and decides
 * with it which characters of the text stay, change or go. CharFormatting::load fills the runs and
 * the numbers of the Symbol fonts; the other methods read both and alter neither. Text is found by
 * its byte offset in the document stream: lookup or span_at gives the run, and apply then settles
 * one UTF-16 unit under it. Damaged input shortens the lists and raises no error.
 */
#include "src/text_extract/legacy_doc/chp.h"

#include <algorithm>
#include <limits>
#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/bytes.h"
#include "base/utf8.h"
#include "src/text_extract/symbol_font.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::legacy_doc::chp {
namespace {

using bytes::le16;
using bytes::le32;

// Decides which runs load keeps. A font counts whichever it is, since the font table is read after
// the runs; `vertical` counts although apply ignores it, because callers can ask for it.
bool any_set(const CharProps& p) {
  return p.has_symbol || p.has_font || p.deleted || p.hidden || p.caps || p.vertical != 0;
}

// Changes are applied in order, so a later one overrides an earlier one of its kind. A list cut
// short ends the walk, and what was read before the cut stays in `p`.
void apply_sprms(std::string_view grpprl, CharProps& p) {
  std::size_t i = 0;
  while (i + 2 <= grpprl.size()) {
    const std::uint16_t sprm = le16(grpprl, i);
    const std::size_t op = i + 2;
    std::size_t size;
    // The top three bits give the operand's size, needed even for a change of no interest, or the
    // walk would lose its place: 0x4A4F >> 13 is 2, so two bytes follow; 0x6A09 >> 13 is 3, so
    // four.
    switch (sprm >> 13) {
      case 0: case 1: size = 1; break;
      case 2: case 4: case 5: size = 2; break;
      case 3: size = 4; break;
      case 7: size = 3; break;
      default:  // 6: variable, the first operand byte gives the rest
        if (op >= grpprl.size()) return;
        size = static_cast<unsigned char>(grpprl[op]) + std::size_t{1};
        break;
    }
    if (op + size > grpprl.size()) return;
    const std::string_view o = grpprl.substr(op, size);
    const auto b0 = static_cast<unsigned char>(o[0]);
    switch (sprm) {
      // The operand's top bit is ignored: 0x01 and 0x81 both switch the property on, 0x00 and 0x80
      // switch it off.
      case 0x0800: p.deleted = (b0 & 0x7F) == 1; break;
      case 0x083B: p.caps = (b0 & 0x7F) == 1; break;
      case 0x083C: p.hidden = (b0 & 0x7F) == 1; break;
      case 0x2A48: p.vertical = b0; break;
      case 0x4A4F:
        p.has_font = true;
        p.font = le16(o, 0);
        break;
      case 0x6A09:
        p.has_symbol = true;
        p.symbol_font = le16(o, 0);
        p.symbol_char = le16(o, 2);
        break;
      default: break;
    }
    i = op + size;
  }
}

// Upper case when it is exactly one BMP character; anything else stays.
std::uint16_t upper_one(std::uint16_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  UChar src[1] = {static_cast<UChar>(c)};
  UChar dst[4];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToUpper(dst, 4, src, 1, "", &err);
  // One unit must give one unit, as apply returns a single one: ß would become SS, so n is 2 and ß
  // stays.
  if (U_FAILURE(err) || n != 1 || (dst[0] >= 0xD800 && dst[0] <= 0xDFFF)) return c;
  return static_cast<std::uint16_t>(dst[0]);
}

}  // namespace

CharFormatting CharFormatting::load(std::string_view word, std::string_view plcf, std::string_view sttbf) {
  CharFormatting cf;
  // n entries take n + 1 offsets and n page numbers of four bytes, 8n + 4 in all: 20 bytes are two
  // entries, with page numbers at 12 and 16. The offsets are passed over, as the pages carry the
  // bounds of their runs.
  if (plcf.size() >= 12 && (plcf.size() - 4) % 8 == 0) {
    const std::size_t n = (plcf.size() - 4) / 8;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t pn = le32(plcf, 4 * (n + 1) + 4 * k);
      const std::uint64_t page_at = std::uint64_t{pn & 0x3FFFFF} * 512;
      if (page_at + 512 > word.size()) continue;
      const std::string_view page = word.substr(static_cast<std::size_t>(page_at), 512);
      const unsigned crun = static_cast<unsigned char>(page[511]);
      // 101 runs take 408 bytes of offsets and 101 index bytes, 509 in all; 102 would take 514 and
      // run over the count in byte 511.
      if (crun < 1 || crun > 101) continue;
      for (unsigned j = 0; j < crun; ++j) {
        const unsigned b = static_cast<unsigned char>(page[4 * (crun + 1) + j]);
        if (b == 0) continue;
        // The index counts two-byte words: 5 points to byte 10, which holds the length of the list
        // after it.
        const std::size_t at = 2 * std::size_t{b};
        const std::size_t cb = static_cast<unsigned char>(page[at]);
        if (at + 1 + cb > 512) continue;
        Run run{le32(page, 4 * j), le32(page, 4 * (j + 1)), {}};
        apply_sprms(page.substr(at + 1, cb), run.props);
        if (run.end > run.start && any_set(run.props)) cf.runs.push_back(run);
      }
    }
    // The searches need this order. Runs with the same start keep their file order, so lookup
    // picks the last one read.
    std::stable_sort(cf.runs.begin(), cf.runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
  }
  if (sttbf.size() >= 2) {
    const std::uint16_t count = le16(sttbf, 0);
    std::size_t at = 4;
    // An entry's place in the table is its font number, so `k` also counts entries whose name is
    // missing or is another font's.
    for (std::uint32_t k = 0; k < count && at < sttbf.size(); ++k) {
      const std::size_t cb = static_cast<unsigned char>(sttbf[at]);
      if (at + cb + 1 > sttbf.size()) break;
      std::u16string name;
      if (cb >= 41) {
        // The name begins 40 bytes into the entry: with cb = 41 the entry has 42 bytes, room for
        // (41 - 39) / 2 = 1 unit.
        const std::size_t units = (cb - 39) / 2;
        for (std::size_t u = 0; u < units; ++u) {
          const std::size_t o = at + 40 + 2 * u;
          if (o + 2 > at + cb + 1) break;
          const char16_t c = static_cast<char16_t>(le16(sttbf, o));
          if (c == 0) break;
          name.push_back(c);
        }
      }
      const std::string decoded = utf8::from_utf16(name);
      const std::string_view trimmed = trim_ws(decoded);
      if (trimmed.size() == 6) {
        std::string lower(trimmed);
        for (char& ch : lower)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        // A number above 32767 turns negative here and in the casts of apply alike, so the two
        // still match.
        if (lower == "symbol") cf.symbol_fonts.push_back(static_cast<std::int16_t>(k));
      }
      at += cb + 1;
    }
  }
  return cf;
}

bool CharFormatting::is_symbol_font(std::int16_t font) const {
  return std::find(symbol_fonts.begin(), symbol_fonts.end(), font) != symbol_fonts.end();
}

std::uint16_t CharFormatting::symbol_char(std::int16_t font, std::uint16_t c) const {
  if (is_symbol_font(font)) {
    unsigned idx;
    // Both ranges name the same 224 codes: 0x61 and 0xF061 give index 0x61.
    if (c >= 0x20 && c <= 0xFF) idx = c;
    else if (c >= 0xF020 && c <= 0xF0FF) idx = c - 0xF000u;
    else return kDropped;
    const auto ch = symbol_font_char(static_cast<std::uint8_t>(idx));
    if (!ch) return kDropped;
    return static_cast<std::uint16_t>(*ch);
  }
  if (c >= 0xF020 && c <= 0xF0FF) return kDropped;
  return c;
}

const CharProps* CharFormatting::lookup(std::uint32_t f) const {
  // The run before the first one that starts after `f` is the sole candidate; an earlier run that
  // reaches further is not consulted.
  auto it = std::upper_bound(runs.begin(), runs.end(), f, [](std::uint32_t v, const Run& r) { return v < r.start; });
  if (it == runs.begin()) return nullptr;
  --it;
  return f < it->end ? &it->props : nullptr;
}

CharFormatting::Span CharFormatting::span_at(std::uint32_t f) const {
  // Between two run starts lookup consults the same run, which covers a prefix of the stretch.
  auto it = std::upper_bound(runs.begin(), runs.end(), f, [](std::uint32_t v, const Run& r) { return v < r.start; });
  // With runs [10, 20) and [30, 40), offset 5 gives no run until 10, 12 gives the first until 20,
  // and 25 gives none until 30. After the last start the limit is the 64-bit maximum, beyond any
  // 32-bit offset.
  const std::uint64_t next = it == runs.end() ? std::numeric_limits<std::uint64_t>::max() : it->start;
  if (it == runs.begin()) return {nullptr, next};
  --it;
  if (f < it->end) return {&it->props, std::min<std::uint64_t>(it->end, next)};
  return {nullptr, next};
}

std::uint8_t CharFormatting::vertical(std::uint32_t f) const {
  const CharProps* p = lookup(f);
  return p ? p->vertical : 0;
}

std::uint16_t CharFormatting::apply(std::uint16_t c, const CharProps* p) const {
  if (p) {
    if (p->deleted || p->hidden) return kDropped;
    if (p->has_symbol) return symbol_char(static_cast<std::int16_t>(p->symbol_font), p->symbol_char);
    // The range is tested here because symbol_char drops what lies outside it: a paragraph mark,
    // 0x0D, in a Symbol font has to pass on to the ordinary rule.
    if (p->has_font && is_symbol_font(static_cast<std::int16_t>(p->font)) &&
        ((c >= 0x20 && c <= 0xFF) || (c >= 0xF020 && c <= 0xF0FF)))
      return symbol_char(static_cast<std::int16_t>(p->font), c);
    if (p->caps) c = upper_one(c);
  }
  if (c >= 0xF020 && c <= 0xF0FF) return kDropped;
  return c;
}

}  // namespace wux::text_extract::legacy_doc::chp
