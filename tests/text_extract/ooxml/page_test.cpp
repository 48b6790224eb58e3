// read_file_text of Office packages, called as the page calls it.
#include <gtest/gtest.h>

#include "src/text_extract/ooxml/package.h"
#include "support/harness.h"
#include "support/zip_writer.h"

namespace {

using wux::test::Harness;
using wux::test::make_zip;

TEST(ReadFileTextOoxml, WordAndPresentationThroughThePage) {
  Harness h;
  wux::test::TempDir dir;
  // The marker is resolved in steps: `numId` 1 leads to abstract list 0, whose level 0 starts at
  // 1, counts in upper-case Roman numerals and wraps the count as "%1.". The first item therefore
  // gets "I." and the second "II.".
  std::string numbering = std::string("<w:numbering ") + std::string(wux::test::kW) +
                          R"(><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/>)"
                          R"(<w:numFmt w:val="upperRoman"/><w:lvlText w:val="%1."/></w:lvl></w:abstractNum>)"
                          R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>)";
  // The paragraph gives a `numId` but no `w:ilvl`, so the expected markers also need a missing
  // level to be read as level 0.
  std::string li = R"(<w:p><w:pPr><w:numPr><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>item</w:t></w:r></w:p>)";
  wux::test::write_file(dir / "report.docx",
                        make_zip({{"word/numbering.xml", numbering},
                                  {"word/document.xml", wux::test::docx_document(li + li + "<w:p><w:r><w:t>x</w:t></w:r>"
                                                                                 "<w:r><w:rPr><w:vertAlign w:val=\"subscript\"/>"
                                                                                 "</w:rPr><w:t>i</w:t></w:r></w:p>")}}));
  auto doc = h.call("read_file_text", {{"path", dir / "report.docx"}});
  ASSERT_TRUE(doc) << doc.error;
  // Output lines are numbered from 1 with a tab after the number. The two runs of the last
  // paragraph join without a space, and the subscript one is written as `_(i)`.
  EXPECT_EQ(doc.value, "1\tI. item\n2\tII. item\n3\tx_(i)");

  // The presentation part lists no slides, yet `slide1.xml` must still come out, under a heading
  // that takes a numbered line of its own.
  wux::test::write_file(dir / "deck.pptx",
                        make_zip({{"ppt/presentation.xml", "<p:presentation xmlns:p='p'/>"},
                                  {"ppt/slides/slide1.xml", "<p:sld xmlns:p='p' xmlns:a='a'><a:p><a:r><a:t>Hi</a:t></a:r></a:p></p:sld>"}}));
  auto deck = h.call("read_file_text", {{"path", dir / "deck.pptx"}});
  ASSERT_TRUE(deck) << deck.error;
  EXPECT_EQ(deck.value, "1\t--- Slide 1 ---\n2\tHi");
}

TEST(ReadFileTextOoxml, RefusalsThroughThePage) {
  Harness h;
  wux::test::TempDir dir;
  wux::test::keep_freed_memory();
  // One byte past the cap is the smallest size that has to be refused. The content is all spaces,
  // so the expected error is about size and not about markup.
  const std::string big(wux::text_extract::ooxml::kPartCap + 1, ' ');
  wux::test::write_file(dir / "bomb.docx", make_zip({{"word/document.xml", "", false, big}}));
  wux::test::write_file(dir / "notes.zip", make_zip({{"a.txt", "hello"}}));
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"bomb.docx", std::string(wux::text_extract::ooxml::kTooLarge)},
      {"notes.zip",
       "Binary archive (.zip), not a text file. Extract it with Bash first, then Read the files inside."},
  };
  // Messages are compared whole, so a change of wording in the reader has to be repeated here. A
  // file that is read without an error ends the test at once, and the cases after it do not run.
  for (const auto& c : cases) {
    auto r = h.call("read_file_text", {{"path", dir / c.file}});
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error, c.want) << c.file;
  }
}

}  // namespace
