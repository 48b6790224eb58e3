#pragma once
// The qpdf side of pdf_ops, kept in its own translation unit: qpdf's headers do not build
// as C++23 with clang, so this file is compiled as C++17.
#include <cstdio>
#include <string>

namespace wux::pdf_ops::qpdf_side {

struct Doc;
enum class Open { Ok, Unparsable, Password };

// Loads the whole file (taken over and closed). On failure `error` is qpdf's description.
Open open(std::FILE* file, const std::string& description, Doc*& doc, std::string& error);
void close(Doc* doc);
bool encrypted(Doc* doc);
unsigned page_count(Doc* doc);
// Keeps pages first..last (1-based), prunes, renumbers, compresses and saves into `out`.
bool write_range(Doc* doc, unsigned first, unsigned last, std::string& out, std::string& error);

}  // namespace wux::pdf_ops::qpdf_side
