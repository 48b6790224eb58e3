#include "src/pdf_ops_qpdf.h"

// qpdf: shared_ptr only, no PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>
#include <vector>

namespace wux::pdf_ops::qpdf_side {

struct Doc {
  QPDF q;
};

namespace {
// Removes every reference to a removed page from the direct objects inside `h`.
void scrub(QPDFObjectHandle h, const std::set<QPDFObjGen>& removed, int depth) {
  if (depth > 256) return;
  if (h.isArray()) {
    for (int i = h.getArrayNItems() - 1; i >= 0; --i) {
      QPDFObjectHandle item = h.getArrayItem(i);
      if (item.isIndirect()) {
        if (removed.count(item.getObjGen())) h.eraseItem(i);
      } else {
        scrub(item, removed, depth + 1);
      }
    }
  } else if (h.isDictionary() || h.isStream()) {
    QPDFObjectHandle dict = h.isStream() ? h.getDict() : h;
    for (const auto& key : dict.getKeys()) {
      QPDFObjectHandle v = dict.getKey(key);
      if (v.isIndirect()) {
        if (removed.count(v.getObjGen())) dict.removeKey(key);
      } else {
        scrub(v, removed, depth + 1);
      }
    }
  }
}
// qpdf's text leads with the file name, which the caller's message already names:
// "F (offset 9): detail" becomes "offset 9: detail".
std::string without_file_name(const QPDFExc& e) {
  std::string_view what = e.what();
  const std::string& file = e.getFilename();
  auto starts = [&](std::string_view p) { return what.substr(0, p.size()) == p; };
  if (file.empty() || !starts(file)) return std::string(what);
  what.remove_prefix(file.size());
  if (starts(": ")) return std::string(what.substr(2));
  if (starts(" (")) {
    const auto close = what.find("): ");
    if (close != std::string_view::npos)
      return std::string(what.substr(2, close - 2)) + ": " + std::string(what.substr(close + 3));
  }
  return std::string(what);
}

}  // namespace

Open open(std::FILE* file, const std::string& description, Doc*& doc, std::string& error) {
  auto d = new Doc();
  d->q.setSuppressWarnings(true);
  try {
    d->q.processFile(description.c_str(), file, true);
    // The page tree is read now, so a damaged one is a parse failure rather than a fault later.
    d->q.getAllPages();
  } catch (const QPDFExc& e) {
    delete d;
    error = without_file_name(e);
    // qpdf cannot even open a document whose user password is not empty.
    return e.getErrorCode() == qpdf_e_password ? Open::Password : Open::Unparsable;
  } catch (const std::exception& e) {
    delete d;
    error = e.what();
    return Open::Unparsable;
  }
  doc = d;
  return Open::Ok;
}

void close(Doc* doc) { delete doc; }

bool encrypted(Doc* doc) {
  try {
    return doc->q.getTrailer().getKey("/Encrypt").isDictionary() || doc->q.isEncrypted();
  } catch (const std::exception&) {
    return doc->q.isEncrypted();
  }
}

unsigned page_count(Doc* doc) { return static_cast<unsigned>(doc->q.getAllPages().size()); }

bool write_range(Doc* doc, unsigned first, unsigned last, std::string& out, std::string& error) {
  QPDF& q = doc->q;
  try {
    QPDFPageDocumentHelper pages(q);
    // Numbers refer to the page list taken once, before the first deletion.
    std::vector<QPDFPageObjectHelper> all = pages.getAllPages();
    std::set<QPDFObjGen> removed;
    for (unsigned n = 1; n <= all.size(); ++n) {
      if (n >= first && n <= last) continue;
      removed.insert(all[n - 1].getObjectHandle().getObjGen());
      pages.removePage(all[n - 1]);
    }
    if (!removed.empty())
      for (auto& obj : q.getAllObjects()) scrub(obj, removed, 0);
    // The writer keeps only what the trailer reaches, numbers objects densely and
    // deflates streams that carry no filter.
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setObjectStreamMode(qpdf_o_disable);
    w.setCompressStreams(true);
    w.setDecodeLevel(qpdf_dl_none);
    w.write();
    auto buf = w.getBufferSharedPointer();
    out.assign(buf ? reinterpret_cast<const char*>(buf->getBuffer()) : "", buf ? buf->getSize() : 0);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace wux::pdf_ops::qpdf_side
