#pragma once
// Word list numbering: the definitions of word/numbering.xml, the style links of
// word/styles.xml and the counters that list paragraphs advance.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.h"
#include "src/text_extract/ooxml/xml.h"

namespace wux::text_extract::ooxml::numbering {

inline constexpr std::size_t kLevels = 9;

struct Level {
  std::optional<std::uint64_t> restart;
  std::string format;
  std::string text;
  std::int64_t start = 0;
};

using Levels = std::array<Level, kLevels>;

struct NumInstance {
  std::string abstract_id;
  std::map<unsigned, std::int64_t> start_overrides;
  std::map<unsigned, Level> level_overrides;
};

struct StyleLink {
  std::string num_id;
  std::uint8_t level = 0;
};

struct Numbering {
  std::unordered_map<std::string, NumInstance> nums;
  std::unordered_map<std::string, Levels> abstracts;
  std::unordered_map<std::string, StyleLink> style_links;
  std::unordered_map<std::string, std::array<std::int64_t, kLevels>> counters;
  std::set<std::string> started;

  // Nothing, or "The Office file contains malformed XML: {}". Definitions finished before
  // a fault stay.
  Status load_definitions(std::string_view part);
  // Nothing, or the malformed-XML message; on a fault no link is added.
  Status load_styles(std::string_view part);
  // Advances the counters for one list paragraph and gives its label, if any.
  std::optional<std::string> next_label(std::string_view num_id, std::uint8_t level);
};

class DefinitionParser {
 public:
  void start(const xml::Tag& tag);
  void end(std::string_view local, Numbering& numbering);

 private:
  bool in_override_ = false;
  unsigned override_level_ = 0;
  std::optional<std::pair<unsigned, Level>> level_;
  std::optional<std::pair<std::string, Levels>> abstract_;
  std::optional<std::pair<std::string, NumInstance>> num_;
};

// Value readers of the numbering part: an optional sign and ASCII digits, nothing else.
std::optional<std::int64_t> parse_signed(std::string_view s);     // '+' or '-'
std::optional<std::uint64_t> parse_unsigned(std::string_view s);  // '+' only
std::optional<std::uint8_t> parse_u8(std::string_view s);         // '+' only
// An "ilvl" value below 9.
std::optional<unsigned> level_index(const std::optional<std::string>& value);

}  // namespace wux::text_extract::ooxml::numbering
