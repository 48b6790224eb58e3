#pragma once
// The RTF reader: one forward pass with a stack of group states. Paragraphs become
// lines, table cells tabs, footnotes a closing section, super/subscripts ^(..) and _(..).
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace wux::text_extract::encoding {
class Decoder;
}

namespace wux::text_extract::rtf {

// Formatting state of one group, copied when the group opens.
struct GroupState {
  std::optional<std::int32_t> font;
  std::uint32_t uc = 1;
  bool skip = false;
  bool hidden = false;
  bool deleted = false;
  bool in_font_table = false;
  bool in_footnote = false;
  std::uint8_t script = 0;  // 0 none, 1 superscript, 2 subscript
};

struct Font {
  std::string name;  // Latin-1 characters as UTF-8
  std::optional<std::int32_t> charset;
  // Whether the trimmed name is "Symbol" (ASCII case ignored); -1 until asked.
  mutable std::int8_t symbol = -1;
};

// Never fails: malformed input ends the text where reading stops.
std::string extract_text(std::string_view bytes);

// Groups nested deeper than this are read with their parent's state, so hostile
// nesting cannot grow the stack without bound.
inline constexpr std::size_t kMaxGroupDepth = 4096;

class Parser {
 public:
  explicit Parser(std::string_view data);
  ~Parser();
  std::string run();

 private:
  // Text written as UTF-8 as it comes; a high surrogate waits for its low half.
  struct Sink {
    std::string bytes;
    utf8::Utf16Joiner join;
    void unit(char16_t u) { join.unit(bytes, u); }
    void ascii(std::string_view run);
    void finish() { join.finish(bytes); }
  };

  void flush();
  void text_char(char16_t unit);
  void text_run(std::string_view run);
  void open_script();
  void close_script();
  void control_char(char16_t c);
  void paragraph_break();
  void special(char16_t c);
  void control_word(std::string_view name, std::optional<std::int32_t> param);
  bool suppressed() const {
    return state_.skip || state_.hidden || state_.deleted || state_.in_font_table;
  }
  Sink& out() { return state_.in_footnote ? notes_ : text_; }
  const Font* current_font();
  encoding::Decoder* decoder(std::uint32_t code_page);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::vector<GroupState> groups_;
  std::size_t overflow_ = 0;  // groups opened beyond kMaxGroupDepth
  GroupState state_;
  Sink text_, notes_;
  std::string pending_;
  std::map<std::int32_t, Font> fonts_;
  std::int32_t font_entry_ = 0;
  bool font_entry_open_ = false;
  // The current font, looked up again only when the font or the table changes.
  std::optional<std::int32_t> font_key_;
  std::size_t font_count_ = SIZE_MAX;
  const Font* font_ = nullptr;
  std::uint16_t code_page_ = 1252;
  std::uint32_t skip_count_ = 0;
  bool group_start_ = false;
  bool star_ = false;
  std::uint8_t script_open_ = 0;
  std::map<std::string, std::unique_ptr<encoding::Decoder>> decoders_;
  std::uint32_t last_code_page_ = 0;
  encoding::Decoder* last_decoder_ = nullptr;
  std::u16string units_;
};

}  // namespace wux::text_extract::rtf
