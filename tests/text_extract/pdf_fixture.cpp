/*
 * Builds small PDFs in memory and returns their bytes as a string. `make_pdf` writes a content
 * stream for each page text, adds the pages to an empty qpdf document, optionally links an outline
 * to the first page, and then serialises the result, encrypted if asked. The options change single
 * steps on that path, so one function serves both sound and damaged inputs. `make_numbered_pdf`
 * only prepares the texts and passes them on.
 */
#include "text_extract/pdf_fixture.h"

// qpdf's headers read this macro, so it has to stand before the first of them.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/JSON.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>

namespace wux::test {
std::string make_pdf(const std::vector<std::string>& pages, const PdfOptions& o) {
  QPDF q;
  q.emptyPDF();
  auto font = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper dh(q);
  QPDFObjectHandle first;
  unsigned number = 0;
  for (const auto& text : pages) {
    ++number;
    std::string content = "BT /F1 12 Tf 72 720 Td";
    std::size_t pos = 0;
    bool firstline = true;
    // The `<=` lets an empty text, or the empty piece after a final newline, go through once more.
    // Each line after the first moves down 16 units even when it is empty: "a\n\nb" puts a at
    // height 720 and b at 688.
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!firstline) content += " 0 -16 Td";
      if (!line.empty()) content += " (" + pdf_string_escape(line) + ") Tj";
      firstline = false;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    content += " ET";
    auto stream = QPDFObjectHandle::newStream(&q, content);
    auto page = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    const bool damaged = std::find(o.damaged_pages.begin(), o.damaged_pages.end(), number) != o.damaged_pages.end();
    // A number is a valid PDF object but not valid page content, so the file still parses and just
    // this page is broken.
    page.replaceKey("/Contents", damaged ? QPDFObjectHandle::newInteger(7) : stream);
    auto res = QPDFObjectHandle::newDictionary();
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    res.replaceKey("/Font", fonts);
    page.replaceKey("/Resources", res);
    dh.addPage(page, false);
    // The handle is read back from the page tree after the add, so that the outline's destination
    // refers to the object the tree holds.
    if (!first.isInitialized()) first = dh.getAllPages().front().getObjectHandle();
  }
  // With no pages there is nothing to point at, and the outline is left out even if it was
  // requested.
  if (o.outline_to_first_page && first.isInitialized()) {
    auto outlines = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines /Count 1 >>"));
    auto item = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (First) >>"));
    auto dest = QPDFObjectHandle::newArray();
    dest.appendItem(first);
    dest.appendItem(QPDFObjectHandle::newName("/Fit"));
    item.replaceKey("/Dest", dest);
    // The outline is a linked structure: the item names its parent, and as the sole entry it is
    // both first and last.
    item.replaceKey("/Parent", outlines);
    outlines.replaceKey("/First", item);
    outlines.replaceKey("/Last", item);
    q.getRoot().replaceKey("/Outlines", outlines);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(true);
  // Streams stay uncompressed so that a test can tell compression added by the code under test
  // from compression already in the source.
  w.setCompressStreams(false);
  // Encryption has to be set before `write()`, which produces the output.
  if (o.encrypt)
    w.setR6EncryptionParameters(o.user_password.c_str(), o.owner_password.c_str(), true, true, true, true, true, true,
                                qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  // The length is passed along because PDF bytes may contain NULs.
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::string make_numbered_pdf(unsigned n) {
  std::vector<std::string> pages;
  for (unsigned i = 1; i <= n; ++i) pages.push_back("Page " + std::to_string(i));
  return make_pdf(pages);
}

}  // namespace wux::test
