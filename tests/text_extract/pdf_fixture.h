#pragma once
// Small PDFs made with qpdf for the tests: one text line (or several) per page.
#include <string>
#include <vector>

namespace wux::test {

struct PdfOptions {
  // Encrypt with these passwords (user may be empty: opens without one).
  bool encrypt = false;
  std::string user_password = "";
  std::string owner_password = "owner";
  // An outline entry pointing at the first page.
  bool outline_to_first_page = false;
  // Pages (1-based) whose content entry is a number instead of a stream: the text
  // extractor cannot make these pages, nor any page after them.
  std::vector<unsigned> damaged_pages = {};
};

// `s` as the body of a PDF literal string: parentheses and backslashes escaped.
inline std::string pdf_string_escape(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') r += '\\';
    r += c;
  }
  return r;
}

// Each element is one page; lines within a page are separated by "\n".
std::string make_pdf(const std::vector<std::string>& pages, const PdfOptions& o = {});
// N pages whose texts are "Page 1" .. "Page N".
std::string make_numbered_pdf(unsigned n);

}  // namespace wux::test
