#pragma once
// Compound (OLE2) Office files: Word 97-2003 and Excel 97-2003 text, and the
// messages for the kinds we do not read (PowerPoint, older versions, encrypted).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::text_extract::legacy {

// `bytes` is the whole file; `path` names it in messages. The value is the
// document's text before the caller's cap; an error is the message for the agent.
Result<std::string> extract_compound(std::string_view path, std::string_view bytes);

// The workbook path for an Excel 97-2003 file.
Result<std::string> extract_xls(std::string_view bytes);
// The sheets of a bare BIFF8 workbook stream as text (the same path, without the container).
Result<std::string> extract_xls_stream(std::string stream);

inline constexpr std::uint64_t kMaxSheetCells = 2000000;

}  // namespace wux::text_extract::legacy

namespace wux::text_extract {
// The same entry under its module name.
inline Result<std::string> extract_compound_file(std::string_view path, std::string_view bytes) {
  return legacy::extract_compound(path, bytes);
}
}  // namespace wux::text_extract
