#pragma once
// The fallback workbook reader: sheets of an .xlsx package read straight from their XML,
// values as the file stores them (no number formats, dates or hidden marks).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/text_extract/ooxml/package.h"

namespace wux::text_extract::ooxml {

// The workbook's text (before tidy) or an error text for the agent.
Result<std::string> xlsx(Package& pkg);

// The items of xl/sharedStrings.xml: every `t` of an item joined, phonetic runs left out.
Result<std::vector<std::string>> read_shared_strings(Package& pkg);

namespace sheet {
// 0-based column of a cell reference such as "AB12"; nothing for no reference, no
// letters or more than three.
std::optional<std::uint32_t> cell_column(std::optional<std::string_view> reference);
}  // namespace sheet

}  // namespace wux::text_extract::ooxml
