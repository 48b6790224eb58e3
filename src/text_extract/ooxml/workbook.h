#pragma once
// The workbook branch of package extraction (.xlsx).
#include <string>

#include "base/result.h"
#include "src/text_extract/ooxml/package.h"

namespace wux::text_extract::ooxml {

// Called for a package whose kind is workbook (it has xl/workbook.xml and neither
// word/document.xml nor ppt/presentation.xml). Reads the sheets with the workbook reader
// over pkg.bytes() (worksheets only, in workbook order, each with the budget left of
// 8,388,608 bytes, stopping after the truncation notice) and, when that reader fails at any
// point, logs the warning and returns the fallback reader's result over `pkg` instead.
// The value is the workbook's text before tidy (the caller tidies it); an error is the
// message for the agent, passed on unchanged.
Result<std::string> extract_workbook(Package& pkg);

}  // namespace wux::text_extract::ooxml
