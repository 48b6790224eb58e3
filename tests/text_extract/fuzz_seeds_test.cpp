// The PDF fixtures as the page-text fuzz target reads them (page_texts of pages 1..4 of
// bytes in memory); with WUX_FUZZ_SEED_DIR set they also become that target's seeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/pdf_ops.h"
#include "text_extract/fuzz_seeds.h"
#include "text_extract/pdf_fixture.h"

namespace wux {
namespace {

// Each case gives the whole expected reading. A run of four line breaks comes back as two, and the
// range 1..4 is cut to what the document has: six pages give four texts while the total stays 6,
// and a PDF with no pages succeeds with total 0 and an empty list.
TEST(PdfSeeds, FixturesReadAsTheFuzzTargetReadsThem) {
  struct Case {
    std::string name, pdf;
    bool ok;
    std::uint32_t total;
    std::vector<std::string> pages;
  };
  test::PdfOptions encrypted, outline;
  encrypted.encrypt = true;
  outline.outline_to_first_page = true;
  const Case cases[] = {
      {"one page", test::make_pdf({"Hello there\n\n\n\nSecond line"}), true, 1, {"Hello there\n\nSecond line"}},
      {"blank page first", test::make_pdf({"", "Two"}), true, 2, {"", "Two"}},
      {"six pages, four read", test::make_numbered_pdf(6), true, 6, {"Page 1", "Page 2", "Page 3", "Page 4"}},
      {"no pages", test::make_pdf({}), true, 0, {}},
      {"encrypted, empty user password", test::make_pdf({"Secret words"}, encrypted), true, 1,
       {"Secret words"}},
      {"outline", test::make_pdf({"First", "Second"}, outline), true, 2, {"First", "Second"}},
      {"not a PDF", "%PDF-1.7\n", false, 0, {}},
  };
  for (const auto& c : cases) {
    // Written before the reading is checked, so the refused input becomes a seed as well.
    test::write_fuzz_seed("extract_fuzz_pdf_text", c.pdf);
    auto r = pdf_ops::page_texts(c.pdf, 1, 4);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
    // A refused input has no result to compare, so the total and pages of its case go unused.
    if (!r) continue;
    EXPECT_EQ(r->total, c.total) << c.name;
    EXPECT_EQ(r->pages, c.pages) << c.name;
  }
}

}  // namespace
}  // namespace wux
