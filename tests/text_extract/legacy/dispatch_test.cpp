/*
 * Checks which answer extract_compound gives for a container, judging by the streams at its root.
 * Word and Excel 97 content is built by the test writers and must come back as text, while other
 * containers must yield an exact message for the user. The container itself is tested last, with
 * bytes that cannot be opened.
 */
#include <gtest/gtest.h>

#include "src/text_extract/legacy_doc/legacy_extract.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/legacy/biff8_writer.h"
#include "text_extract/legacy/cfb_writer.h"
#include "text_extract/legacy/doc_writer.h"

namespace wux::text_extract::legacy {
namespace {

using namespace wux::test;

const std::string kPassword =
    "This document is password-protected, so its text cannot be extracted. Ask the user for an unprotected copy or "
    "a PDF export.";

TEST(LegacyDispatch, AnswersByRootStreams) {
  std::string doc_table;
  const std::string wd = doc_word_stream(simple_doc(u"Hello\r"), &doc_table);
  XlsBook book;
  book.sheets = {XlsSheet{"S", 0, 0, false, {xls_label(0, 0, "cell")}}};
  const std::string wb = write_biff8(book);
  struct Case {
    std::string name;
    std::vector<CfbEntry> entries;
    bool ok;
    std::string want;
  };
  // The first and third cases fix precedence: an encrypted package wins over a readable Word
  // stream, and Workbook wins over Book. Streams holding just "x" are enough where the name alone
  // decides. A root with nothing but storages gets the same answer as one with an unknown stream,
  // even though the storage has a stream inside.
  const std::vector<Case> cases = {
      {"encrypted beats word", {{"EncryptedPackage", "x"}, {"WordDocument", wd}, {"0Table", doc_table}}, false, kPassword},
      {"word in lower case", {{"worddocument", wd}, {"0Table", doc_table}}, true, "Hello"},
      {"workbook beats book", {{"Book", "x"}, {"Workbook", wb}}, true, "--- Sheet: S ---\ncell\n\n"},
      {"excel 95",
       {{"Book", "x"}},
       false,
       "This is a legacy Excel 5.0/95 workbook; its text cannot be extracted directly. Ask the user to save it as "
       ".xlsx or PDF, then Read that file."},
      {"powerpoint",
       {{"PowerPoint Document", "x"}},
       false,
       "This is a legacy PowerPoint 97-2003 presentation (.ppt); its text cannot be extracted directly. Ask the user "
       "to save it as .pptx or PDF, then Read that file."},
      {"only storages", {{"Store", "", true, {{"Inner", "x"}}}}, false, binary_file_message("/tmp/Thing.MSG")},
      {"unknown stream", {{"Other", "x"}}, false, binary_file_message("/tmp/Thing.MSG")},
  };
  for (const auto& c : cases) {
    auto r = extract_compound("/tmp/Thing.MSG", write_cfb(c.entries));
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.name;
  }
}

TEST(LegacyDispatch, DamagedContainer) {
  // The signature is right but the 108 bytes are shorter than a header, so the reader's own error
  // appears after the general corruption text.
  auto r = extract_compound("a.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The Office file appears to be corrupted: not an OLE compound file");
}

}  // namespace
}  // namespace wux::text_extract::legacy
