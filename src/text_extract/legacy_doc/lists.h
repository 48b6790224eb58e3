#pragma once
// List labels of a Word 97-2003 document's numbered and bulleted paragraphs, counted
// from its list tables (PlfLst, PlfLfo) and paragraph properties (PAPX pages).
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/text_extract/legacy_doc/word.h"

namespace wux::text_extract::legacy_doc {

namespace lists {

struct Level {
  bool no_restart = false;
  std::uint8_t restart_limit = 0;
  std::u16string number_text;
  std::vector<unsigned> placeholders;
  std::int32_t start = 0;
  std::uint8_t format = 0;
};

struct LfoLevel {
  std::optional<Level> level;
  bool start_at = false;
  std::int32_t start = 0;
  std::uint8_t index = 0;
};

struct Lfo {
  std::vector<LfoLevel> levels;
  std::int32_t list_id = 0;
};

struct ParagraphRef {
  std::uint32_t start, end;
  std::int16_t ilfo;
  std::uint8_t ilvl;
};

struct ListNumbering {
  std::vector<ParagraphRef> paragraphs;  // sorted by start
  std::unordered_map<std::int32_t, std::vector<Level>> lists;
  std::vector<Lfo> overrides;  // ilfo n names entry n - 1

  static ListNumbering load(std::string_view word_document, std::string_view table, const Fib& fib);
  // The parts of load, each on its own.
  void load_paragraphs(std::string_view word_document, std::string_view table, const Fib& fib);
  void load_lists(std::string_view word_document, std::string_view table, const Fib& fib);
  void load_overrides(std::string_view word_document, std::string_view table, const Fib& fib);
};

// A level record at `offset`, and its length in bytes.
std::optional<std::pair<Level, std::size_t>> parse_lvl(std::string_view bytes, std::size_t offset);

}  // namespace lists

// Labels for the main text's paragraphs, keyed by each paragraph's first position.
Labels list_labels(std::string_view word_document, std::string_view table, const Fib& fib,
                   const std::vector<ParagraphEnd>& paragraph_ends, std::uint64_t ccp_text);

}  // namespace wux::text_extract::legacy_doc
