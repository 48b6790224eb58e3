#pragma once
// Character formatting of a Word 97-2003 document, as far as it changes the text:
// hidden and deleted text, all caps, super/subscript, inserted symbols, Symbol font.
#include <cstdint>
#include <string_view>
#include <vector>

namespace wux::text_extract::legacy_doc::chp {

inline constexpr std::uint16_t kDropped = 0xFFFF;

struct CharProps {
  bool has_symbol = false;
  std::uint16_t symbol_font = 0;
  std::uint16_t symbol_char = 0;
  bool has_font = false;
  std::uint16_t font = 0;
  bool deleted = false;
  bool hidden = false;
  bool caps = false;
  std::uint8_t vertical = 0;  // 0 normal, 1 superscript, 2 subscript
};

struct Run {
  std::uint32_t start = 0, end = 0;
  CharProps props;
};

class CharFormatting {
 public:
  // Never fails: whatever cannot be read is left out.
  static CharFormatting load(std::string_view word_document, std::string_view plcf_bte_chpx,
                             std::string_view sttbf_ffn);

  // kDropped when the character is left out.
  std::uint16_t symbol_char(std::int16_t font, std::uint16_t code) const;
  // The run that applies at a WordDocument stream offset, if any.
  const CharProps* lookup(std::uint32_t offset) const;
  // What lookup gives at `offset`, and the first offset after it where lookup may give
  // another answer: text is read a stretch of one formatting at a time.
  struct Span {
    const CharProps* props;
    std::uint64_t end;
  };
  Span span_at(std::uint32_t offset) const;
  // The character rule: the unit to keep, or kDropped.
  std::uint16_t apply(std::uint16_t c, std::uint32_t offset) const { return apply(c, lookup(offset)); }
  // The same under the run `p` (nullptr for none).
  std::uint16_t apply(std::uint16_t c, const CharProps* p) const;
  std::uint8_t vertical(std::uint32_t offset) const;
  // The run changes no character: apply under it gives what it gives under no run.
  bool plain(const CharProps& p) const {
    return !p.deleted && !p.hidden && !p.has_symbol && !p.caps &&
           !(p.has_font && is_symbol_font(static_cast<std::int16_t>(p.font)));
  }
  bool is_symbol_font(std::int16_t font) const;

  std::vector<Run> runs;  // sorted by start
  std::vector<std::int16_t> symbol_fonts;
};

}  // namespace wux::text_extract::legacy_doc::chp
