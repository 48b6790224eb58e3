// The extraction entry's dispatch, its cap and the shared text helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/text_extract/symbol_font.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract {
namespace {

TEST(Tidy, RightTrimsAndKeepsAtMostTwoBlankLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a  \r\n\n\n\n\nb\n", "a\n\n\nb"},
      {"", ""},
      {"\n\n  x \n", "x"},
      {"a\n\nb", "a\n\nb"},
      {"a\r\rb", "a\r\rb"},          // a lone CR is no line break
      {"a\xC2\xA0\n\xE3\x80\x80", "a"},  // Unicode white space counts
      {"x\r\n\r\n\r\n\r\ny", "x\n\n\ny"},
  };
  for (auto& c : cases) EXPECT_EQ(tidy(c.in), c.out) << c.in;
}

TEST(Tidy, InPlaceGivesWhatTidyGives) {
  // Every reader's text is tidied in its own buffer; it must equal tidy on every shape of
  // white space, blank-line run, line end and damaged byte. Fixed cases, then strings drawn
  // from the same pieces with a fixed seed.
  const std::vector<std::string> pieces = {
      "a", "word", " ", "\t", "\n", "\r", "\r\n", "\n\n\n", "\xE3\x80\x80" /* ideographic space */,
      "\xC2\xA0", "\xE2\x80\xA8" /* line separator */, "\xC2\x85", "\x0B\x0C", "\xE4\xB8\xAD", "\x80", "\xE3\x80",
      "\xBF", "\xF0\x9F\x98\x80", "\xC3"};
  std::vector<std::string> cases = {
      "", " ", "\n", "\n\n\n\n", "a", "a\n", "a\r\n", "a\r", "\ra", "  a  \n\n\n\n  b  \n", "\n\n\na\n\n\nb\n\n\n",
      "a\r\r\nb", "a\n\r\n\r\nb", "\xE3\x80\x80\na\xE3\x80\x80", "\x80\n", "a\xE3\x80\n\xE3\x80",
      "\xE3\x80\x80\x80", "\xC2\xA0\xC2\xA0", "x \n \n \n \n y", "last line no break  ", "trailing\n\n",
      "",
      "\n\n\n",
      "a",
      "a\n",
      "a\r\nb\r\n",
      "a \t\nb",
      "  lead\ntrail  ",
      "a\n\n\n\n\nb\n\n\n",
      "a\n \n\t\n\r\n\nb",
      "a\rb\r",
      "x\n   ",
      "\xE3\x80\x80wide\xE3\x80\x80\n\xC2\xA0\nz\xC2\xA0",  // U+3000 and U+00A0 are white space
      "\xE2\x80\x8B zero width stays\xE2\x80\x8B",
      "bad \xFF\n\xC3\n",
      "\n\n  \n--- Footnotes ---\nnote \n",
      "",
      "\n",
      "  \n",
      "a",
      "a\r",
      "a\rb\n",
      "a\r\n b \r\n\n\n\n c\u00A0\n",
      "\u3000lead \u2003\n\n\n\ny\n\r\n",
      "\r\n\r\n\r\n",
      "\n\n\n\nx\n\n\n\n",
      " \t",
      "tail  ",
      "x\xE3\x80",
      "x \xE3\x80\x80\n\xE3\x80\x80",
      "one\ntwo  \n\n\nthree\t\n\n\n\n\nfour"};
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const int n = static_cast<int>((seed >> 40) % 12);
    for (int k = 0; k < n; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      s += pieces[(seed >> 33) % pieces.size()];
    }
    cases.push_back(std::move(s));
  }
  for (const auto& c : cases) {
    std::string got = c;
    std::string scant = c;
    scant.shrink_to_fit();  // no spare room behind the text
    tidy_in_place(scant);
    ASSERT_EQ(scant, tidy(c)) << testing::PrintToString(c);
    tidy_in_place(got);
    ASSERT_EQ(got, tidy(c)) << testing::PrintToString(c);
  }
}

TEST(UniqueLines, TrimsDropsBlanksAndRepeats) {
  EXPECT_EQ(unique_lines(" x \n\nx\ny"), "x\ny");
  EXPECT_EQ(unique_lines("Page 1\r\nHeader\r\nHeader\r\nPage 1\n"), "Page 1\nHeader");
  EXPECT_EQ(unique_lines(" \n\t\n"), "");
}

TEST(AppendSection, AddsTitledBodyOrNothing) {
  std::string out = "body  \n";
  append_section(out, "Footnotes", "  \n \n");
  EXPECT_EQ(out, "body  \n");  // a blank body leaves the text as it was
  append_section(out, "Footnotes", "\n note \n");
  EXPECT_EQ(out, "body\n\n--- Footnotes ---\nnote");
  std::string empty;
  append_section(empty, "Endnotes", "e");
  EXPECT_EQ(empty, "\n\n--- Endnotes ---\ne");
}

TEST(BinaryFileMessage, LabelsByLastExtension) {
  const std::string archive = "Binary archive ({}), not a text file. Extract it with Bash first, then Read the files inside.";
  const std::string binary =
      "Binary file ({}), not a text file. Convert it to text with Bash first (or ask the user for a text/PDF version), "
      "then Read the result.";
  auto fill = [](std::string t, std::string label) { return t.replace(t.find("{}"), 2, label); };
  struct Case {
    std::string path;
    bool archive;
    std::string label;
  } cases[] = {
      {"/tmp/notes.zip", true, ".zip"},     {"bundle.jar", false, ".jar"},
      {"Report.PDF", false, ".pdf"},        {"data.tar.gz", true, ".gz"},
      {"x.7Z", true, ".7z"},                {"/home/u/.profile", false, "unknown type"},
      {"README", false, "unknown type"},    {"name.", false, "unknown type"},
      {"/", false, "unknown type"},         {"dir/..", false, "unknown type"},
      {"a/b.RAR/", true, ".rar"},           {"..foo", false, ".foo"},
      {"", false, "unknown type"},          {"dir/file.bin/.", false, ".bin"},
  };
  for (auto& c : cases)
    EXPECT_EQ(binary_file_message(c.path), fill(c.archive ? archive : binary, c.label)) << c.path;
}

TEST(LegacyOfficeMessage, FillsKindAndExtension) {
  EXPECT_EQ(legacy_office_message("PowerPoint 97-2003 presentation (.ppt)", ".pptx"),
            "This is a legacy PowerPoint 97-2003 presentation (.ppt); its text cannot be extracted directly. Ask the "
            "user to save it as .pptx or PDF, then Read that file.");
}

TEST(CapText, CutsAtCharacterBoundaryAndAppendsNotice) {
  EXPECT_EQ(kTruncationNotice.size(), 71u);
  std::string exact(kDocumentTextLimit, 'a');
  EXPECT_EQ(cap_text(exact), exact);

  // Byte 8,388,608 continues a 3-byte character that starts two bytes earlier.
  std::string t(kDocumentTextLimit - 2, 'a');
  t += "\xE2\x82\xAC";  // bytes 8388606..8388608
  ASSERT_EQ(t.size(), kDocumentTextLimit + 1);
  std::string capped = cap_text(t);
  EXPECT_EQ(capped, std::string(kDocumentTextLimit - 2, 'a') + std::string(kTruncationNotice));
  EXPECT_LE(cap_text(std::string(kDocumentTextLimit * 2, 'b')).size(), kDocumentTextLimit + 71);
}

TEST(ExtractDocument, DispatchesByFirstBytes) {
  // Empty content is plain text.
  auto empty = extract_document("x.txt", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // Upper-case signature is not RTF.
  auto upper = extract_document("x.rtf", "{\\RTF1 hi}");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, "{\\RTF1 hi}");
  // An RTF whose text is empty yields the empty text, not its source.
  auto blank = extract_document("x.rtf", "{\\rtf1{\\fonttbl{\\f0 Arial;}}}");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  // Four bytes that are not a ZIP header go to plain text.
  auto four = extract_document("x", "PK\x03\x05");
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, std::string("PK\x03\x05"));
}

TEST(ExtractDocument, RtfTextIsCapped) {
  std::string rtf = "{\\rtf1 ";
  rtf.append(kDocumentTextLimit + 100, 'x');
  rtf += "}";
  auto r = extract_document("big.rtf", rtf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kDocumentTextLimit + kTruncationNotice.size());
  EXPECT_TRUE(r->ends_with(kTruncationNotice));
}

TEST(SymbolFont, Table) {
  struct Case {
    int code;
    char32_t c;  // 0: none
  } cases[] = {{0x1F, 0},     {0x20, 0x20},   {0x22, 0x2200}, {0x41, 0x0391}, {0x61, 0x03B1},
               {0x60, 0},     {0x7E, 0x223C}, {0x7F, 0},      {0x9F, 0},      {0xA0, 0x20AC},
               {0xB7, 0x2022}, {0xBD, 0},     {0xBF, 0x21B5}, {0xE5, 0x2211}, {0xE6, 0},
               {0xF0, 0},     {0xF1, 0x232A}, {0xF5, 0x2321}, {0xF4, 0},      {0xFF, 0}};
  for (auto& c : cases) {
    auto r = symbol_font_char(static_cast<std::uint8_t>(c.code));
    if (c.c == 0)
      EXPECT_FALSE(r) << c.code;
    else
      EXPECT_EQ(r.value_or(0), c.c) << c.code;
  }
}

}  // namespace
}  // namespace wux::text_extract
