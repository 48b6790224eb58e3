// Files that another writer made: LibreOffice's own Word 97, Excel 97 and .xlsx export.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/text_extract/legacy_doc/legacy_extract.h"
#include "src/text_extract/ooxml/package_extract.h"

namespace wux::text_extract {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(WUX_LEGACY_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SavedByLibreOffice, WordDocument) {
  auto r = legacy::extract_compound("sample.doc", fixture("sample.doc"));
  ASSERT_TRUE(r) << r.error();
  // LibreOffice raises super/subscript by position (sprmCHpsPos), not by sprmCIss, so
  // those runs carry no script marks.
  EXPECT_EQ(*r,
            "Report\nEnergy is mc2 and water is H2O.\n1. First step\n2. Second step\n3. Third step\n"
            "\u2022 Apple\n\u2022 Pear\nA1\tB1\nA2\tB2\nCaf\u00e9 \u201cquoted\u201d \u2014 end.");
}

TEST(SavedByLibreOffice, Workbooks) {
  const std::string want =
      "--- Sheet: Data ---\nName\tValue\tWhen\tOk\nalpha\t3.5\t2023-03-15\t1\nbeta\t7\t\t1234567\n\n"
      "--- Sheet: Secret (hidden) ---\nhidden text\n\n";
  auto xls = legacy::extract_compound("book.xls", fixture("book.xls"));
  ASSERT_TRUE(xls) << xls.error();
  EXPECT_EQ(*xls, want);
  auto xlsx = ooxml::extract_package(fixture("book.xlsx"));
  ASSERT_TRUE(xlsx && *xlsx) << (xlsx ? "no package" : xlsx.error());
  EXPECT_EQ(**xlsx, want.substr(0, want.size() - 2));  // tidied
}

}  // namespace
}  // namespace wux::text_extract
