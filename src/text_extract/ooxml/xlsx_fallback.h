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
#include "src/text_extract/ooxml/xml.h"

namespace wux::text_extract::ooxml {

// The workbook's text (before tidy) or an error text for the agent.
Result<std::string> xlsx(Package& pkg);

// The items of xl/sharedStrings.xml: every `t` of an item joined, phonetic runs left out.
Result<std::vector<std::string>> read_shared_strings(Package& pkg);

namespace sheet {
// 0-based column of a cell reference such as "AB12"; nothing for no reference, no
// letters or more than three.
std::optional<std::uint32_t> cell_column(std::optional<std::string_view> reference);

// The phonetic runs (`rPh`, the reading guide over East Asian text) that the text of a cell
// or a shared string leaves out. Every event of the part passes `skip` first.
struct PhoneticRuns {
  std::size_t depth = 0;  // elements open within a run, the run's own included

  // True for the events within a run, its own start and end included.
  bool skip(const xml::Event& ev) {
    switch (ev.kind) {
      case xml::Kind::Start:
        if (depth == 0 && ev.tag.local_name() != "rPh") return false;
        ++depth;
        return true;
      case xml::Kind::End:
        if (depth == 0) return false;
        --depth;
        return true;
      case xml::Kind::Eof: return false;
      default: return depth > 0;
    }
  }
};
}  // namespace sheet

}  // namespace wux::text_extract::ooxml
