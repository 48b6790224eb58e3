/*
 * Chooses a reader by the main part the package holds and returns that reader's text after
 * tidying. A Word document loads its numbering first, then its body, notes, headers and footers; a
 * presentation walks its slides in order; a workbook is handed to extract_workbook. The branches
 * draw on the same Package, so their reads count against one budget, and a part that cannot be
 * read ends the extraction with an error.
 */
#include "src/text_extract/ooxml/package_extract.h"

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "src/text_extract/ooxml/body.h"
#include "src/text_extract/ooxml/numbering.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/workbook.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::ooxml {
namespace {

constexpr std::string_view kLogTarget = "wux_agent_desktop_lib::text_extract::ooxml";

Result<std::string> word_document(Package& pkg) {
  // Must be filled before the body is converted, since to_text receives it to label list
  // paragraphs. Malformed XML in these two parts is only logged, whereas a failed read still ends
  // the extraction.
  numbering::Numbering num;
  auto defs = pkg.read_part("word/numbering.xml");
  WUX_TRY(defs);
  if (*defs) {
    if (auto st = num.load_definitions(**defs); !st)
      log::warn(kLogTarget, "[text-extract] numbering.xml ignored: {}", st.error());
  }
  auto styles = pkg.read_part("word/styles.xml");
  WUX_TRY(styles);
  if (*styles) {
    if (auto st = num.load_styles(**styles); !st)
      log::warn(kLogTarget, "[text-extract] styles.xml ignored: {}", st.error());
  }

  auto doc = pkg.read_part("word/document.xml");
  WUX_TRY(doc);
  auto out = body::to_text(*doc ? std::string_view(**doc) : std::string_view(), &num);
  WUX_TRY(out);
  std::string text = std::move(*out);
  // Frees the document's XML before the notes and headers are loaded, which keeps peak memory
  // down.
  doc->reset();

  for (auto [part, title] : {std::pair{"word/footnotes.xml", "Footnotes"}, std::pair{"word/endnotes.xml", "Endnotes"}}) {
    auto notes = pkg.read_part(part);
    WUX_TRY(notes);
    if (!*notes) continue;
    auto t = body::to_text(**notes, nullptr);
    WUX_TRY(t);
    append_section(text, title, *t);
  }

  // Headers and footers are gathered into one string so that unique_lines sees them together.
  std::string collected;
  auto parts = pkg.numbered_parts("word/header");
  auto footers = pkg.numbered_parts("word/footer");
  parts.insert(parts.end(), footers.begin(), footers.end());
  for (const auto& name : parts) {
    auto p = pkg.read_part(name);
    WUX_TRY(p);
    if (!*p) continue;
    auto t = body::to_text(**p, nullptr);
    WUX_TRY(t);
    collected += *t;
    // Keeps the last line of one part from running into the first line of the next.
    collected.push_back('\n');
  }
  append_section(text, "Headers and footers", unique_lines(collected));
  return text;
}

Result<std::string> presentation(Package& pkg) {
  auto rels = pkg.read_rels("ppt/presentation.xml");
  WUX_TRY(rels);
  auto pres = pkg.read_part("ppt/presentation.xml");
  WUX_TRY(pres);

  std::vector<std::string> slides;
  if (*pres) {
    xml::Reader reader(**pres);
    for (;;) {
      auto ev = reader.next();
      if (!ev) return Err(malformed_xml(ev.error()));
      if (ev->kind == xml::Kind::Eof) break;
      if ((ev->kind == xml::Kind::Start || ev->kind == xml::Kind::Empty) && ev->tag.local_name() == "sldId") {
        auto id = rel_id(ev->tag);
        if (!id) continue;
        auto it = rels->find(*id);
        if (it != rels->end()) slides.push_back(it->second);
      }
    }
  }
  // Used when the presentation lists no slide that resolves to a part; the order then comes from
  // the file numbers.
  if (slides.empty()) slides = pkg.numbered_parts("ppt/slides/slide");

  std::string out;
  std::size_t number = 0;
  for (const auto& name : slides) {
    // Counted before the checks that skip a slide, so a blank second slide leaves the third
    // labelled "Slide 3".
    ++number;
    // Checked between slides, so the text may pass the limit by the slide that crossed it.
    if (out.size() > kDocumentTextLimit) break;
    auto part = pkg.read_part(name);
    WUX_TRY(part);
    if (!*part) continue;
    auto t = body::to_text(**part, nullptr);
    WUX_TRY(t);
    std::string_view trimmed = trim_ws(*t);
    if (!trimmed.empty()) out += fmt::format("--- Slide {} ---\n{}\n\n", number, trimmed);
  }
  return out;
}

}  // namespace


Result<std::optional<std::string>> extract_package(std::string_view bytes) {
  auto pkg = Package::open(bytes);
  if (!pkg) return Err(fmt::format("The Office file appears to be corrupted: {}", pkg.error()));
  Result<std::string> out;
  // The order decides when several main parts exist: a package with both a document and a workbook
  // is read as a document.
  if (pkg->has("word/document.xml")) out = word_document(*pkg);
  else if (pkg->has("ppt/presentation.xml")) out = presentation(*pkg);
  else if (pkg->has("xl/workbook.xml")) out = extract_workbook(*pkg);
  else return std::optional<std::string>{};
  WUX_TRY(out);
  tidy_in_place(*out);
  return std::optional<std::string>(std::move(*out));
}

}  // namespace wux::text_extract::ooxml
