/*
 * Builds a .docx in memory whose main XML part has at least a requested size, and returns the
 * bytes of the zip. A loop appends blocks chosen by their index alone, so the same size gives the
 * same body. That body is then wrapped as the main part and packed with a numbering part, the
 * content types and two relationship files. Those parts refer to one another by path and id, so
 * renaming one means changing its references too.
 */
#pragma once
// A large, ordinary-looking Word document made for the benchmarks: styled paragraphs with
// several runs, numbered list items, small tables and the odd superscript.
#include <fmt/format.h>

#include <string>

#include "support/zip_writer.h"

namespace wux::bench {

inline std::string make_large_docx(std::size_t document_bytes) {
  std::string body;
  // The extra 4096 bytes leave room for the last block to overshoot the target without a
  // reallocation.
  body.reserve(document_bytes + 4096);
  // The size is checked only between blocks, so the body ends at the target or less than one block
  // beyond it; a target of 0 gives no blocks.
  for (std::size_t i = 0; body.size() < document_bytes; ++i) {
    // This test has to come first, because 99 % 20 is also 19. Of each 100 indices one becomes a
    // table, four (19, 39, 59, 79) become list items and 95 become paragraphs.
    if (i % 100 == 99) {
      body += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>";
      for (int r = 0; r < 3; ++r) {
        body += "<w:tr>";
        for (int c = 0; c < 2; ++c)
          body += fmt::format("<w:tc><w:tcPr><w:tcW w:w=\"4000\" w:type=\"dxa\"/></w:tcPr><w:p><w:r><w:t>cell {} {} of "
                              "table {}</w:t></w:r></w:p></w:tc>",
                              r, c, i);
        body += "</w:tr>";
      }
      body += "</w:tbl>";
    } else if (i % 20 == 19) {
      // The level alternates through (i / 20) % 2: index 19 gives 0, 39 gives 1, 59 gives 0 and 79
      // gives 1. The table takes the turn of 99, so 119 is at level 1 again.
      body += fmt::format(
          "<w:p><w:pPr><w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"1\"/>"
          "</w:numPr></w:pPr><w:r><w:t>List item {} with a little text</w:t></w:r></w:p>",
          (i / 20) % 2, i);
    } else {
      // The literal is split before the final "e." because e is a hex digit and would otherwise be
      // read as part of the \xA9 escape. The preserved leading spaces keep the words of
      // neighbouring runs apart.
      body += fmt::format(
          "<w:p><w:pPr><w:spacing w:after=\"120\"/><w:jc w:val=\"both\"/></w:pPr><w:r><w:rPr><w:b/><w:lang w:val=\"en-GB\"/>"
          "</w:rPr><w:t>Paragraph {}.</w:t></w:r><w:r><w:rPr><w:lang w:val=\"en-GB\"/></w:rPr><w:t xml:space=\"preserve\"> "
          "The quick brown fox jumps over the lazy dog &amp; keeps running past the river bank while E = mc</w:t></w:r>"
          "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>2</w:t></w:r><w:r><w:t xml:space=\"preserve\"> "
          "holds for every observer, caf\xC3\xA9 cr\xC3\xA8" "me br\xC3\xBB" "l\xC3\xA9" "e.</w:t></w:r></w:p>",
          i);
    }
  }
  std::string doc = wux::test::docx_document(body + "<w:sectPr/>");
  // The num with id 1 is the one the list items name, and it leads to abstract list 0, with level
  // 0 as "1." and level 1 as "a)". The %1 and %2 pass through fmt untouched, since only braces are
  // special to it.
  std::string numbering = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:numbering {}><w:abstractNum w:abstractNumId=\"0\">"
      "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl>"
      "<w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%2)\"/></w:lvl>"
      "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>",
      wux::test::kW);
  const char* content_types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "<Override PartName=\"/word/numbering.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
      "</Types>";
  // This target is resolved from the package root, hence the word/ prefix.
  const char* rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  // This one is resolved from the folder of document.xml, so it carries no prefix.
  const char* doc_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "numbering\" Target=\"numbering.xml\"/></Relationships>";
  return wux::test::make_zip({{"[Content_Types].xml", content_types},
                              {"_rels/.rels", rels},
                              {"word/_rels/document.xml.rels", doc_rels},
                              {"word/numbering.xml", numbering},
                              {"word/document.xml", doc}});
}

}  // namespace wux::bench
