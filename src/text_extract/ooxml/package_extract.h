#pragma once
// Text of a ZIP-based Office package: a Word document, a presentation or a workbook.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wux::text_extract::ooxml {

// nullopt: a readable ZIP that holds none of word/document.xml, ppt/presentation.xml,
// xl/workbook.xml. Error: the message for the agent. Value: the tidied text, before the
// caller's 8 MiB cap.
Result<std::optional<std::string>> extract_package(std::string_view bytes);

}  // namespace wux::text_extract::ooxml
