#pragma once
// Word and slide part text: paragraphs as lines, cells separated by tabs, list labels,
// script marks, symbols and equations, in one streaming pass over the part.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/text_extract/ooxml/numbering.h"
#include "src/text_extract/ooxml/xml.h"

namespace wux::text_extract::ooxml::body {

struct Walker {
  std::string out;
  std::optional<std::string> style_id;
  std::optional<std::string> num_id;
  bool has_ilvl = false;
  std::uint8_t ilvl = 0;
  char script = 0;       // 0, '^' or '_'
  char open_script = 0;  // the mark whose "(" is written and whose ")" is due
  bool hidden = false;
  bool caps = false;
  bool symbol_font = false;
  numbering::Numbering* numbering = nullptr;
  std::uint32_t skip_depth = 0;
  std::uint32_t cell_depth = 0;
  bool in_text = false;
  bool in_ppr = false;

  void start(const xml::Tag& tag, bool empty);
  void push_run_text(std::string_view text);
  void close_script();
};

// The part's text (not trimmed), or "The Office file contains malformed XML: {}" /
// "unterminated math element". Numbering is given for the main document only.
Result<std::string> to_text(std::string_view part, numbering::Numbering* numbering);

std::optional<char32_t> symbol_char(std::uint32_t code, bool symbol);
bool toggle_on(const xml::Tag& tag);
// Trimmed, six letters, "symbol" in any ASCII case.
bool is_symbol_font(std::string_view name);

}  // namespace wux::text_extract::ooxml::body
