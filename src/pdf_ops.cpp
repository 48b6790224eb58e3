#include "src/pdf_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "base/file_kind.h"
#include "base/os_error.h"
#include "platform/spawn.h"
#include "src/text_extract/pool.h"
#include "src/pdf_ops_qpdf.h"
#include "src/text_extract/text_extract.h"

namespace wux::pdf_ops {

struct Document::Impl {
  qpdf_side::Doc* doc = nullptr;
  ~Impl() { qpdf_side::close(doc); }
};
Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {
std::string password_message(std::string_view path) {
  return fmt::format("PDF is password-protected: {}. Ask the user for an unprotected copy.", path);
}
}  // namespace

Result<Document> load_file(std::FILE* file, std::string_view path) {
  Document d;
  d.impl = std::make_unique<Document::Impl>();
  std::string error;
  switch (qpdf_side::open(file, std::string(path), d.impl->doc, error)) {
    case qpdf_side::Open::Password: return Err(password_message(path));
    case qpdf_side::Open::Unparsable: return Err(fmt::format("cannot parse PDF {}: {}", path, error));
    case qpdf_side::Open::Ok: break;
  }
  if (qpdf_side::encrypted(d.impl->doc)) return Err(password_message(path));
  return d;
}

Result<Document> load(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return Err(fmt::format("cannot parse PDF {}: {}", path, platform::kNulByteText));
  std::string p(path);
  std::FILE* f = std::fopen(p.c_str(), "rbe");
  if (!f) return Err(fmt::format("cannot parse PDF {}: {}", path, last_os_error()));
  return load_file(f, path);
}

std::uint32_t page_count_of(const Document& doc) { return qpdf_side::page_count(doc.impl->doc); }

Result<std::string> extract_range(Document doc, std::uint32_t start, std::uint32_t end) {
  const std::uint32_t total = page_count_of(doc);
  if (total == 0) return Err(std::string(kNoPages));
  if (!(start - 1 < end)) return Err(invalid_range_message(start, end));
  if (start > total) return Err(past_end_message(start, end, total));
  const std::uint32_t last = std::min(end, total);
  const std::uint32_t span = last - start + 1;
  if (span > kMaxPagesPerRead)
    return Err(fmt::format("page range {}-{} spans {} pages; at most {} pages per Read", start, last, span,
                           kMaxPagesPerRead));
  std::string out, error;
  if (!qpdf_side::write_range(doc.impl->doc, start, last, out, error))
    return Err(fmt::format("cannot write extracted PDF: {}", error));
  if (out.empty()) return Err(std::string("extracted PDF is empty"));
  return out;
}

std::string normalize_page_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int32_t blanks = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      std::size_t e = nl;
      if (e > pos && text[e - 1] == '\r') --e;
      line = text.substr(pos, e - pos);
      pos = nl + 1;
    }
    line = text_extract::trim_ws_end(line);
    if (line.empty()) {
      ++blanks;
      if (blanks < 2) out += '\n';
    } else {
      out += line;
      out += '\n';
      blanks = 0;
    }
  }
  return std::string(text_extract::trim_ws(out));
}

namespace {
thread_local std::string* t_poppler_error = nullptr;
thread_local std::uint64_t t_poppler_reports = 0;
void poppler_error(const std::string& msg, void*) {
  if (!t_poppler_error) return;
  *t_poppler_error = msg;
  ++t_poppler_reports;
}
}  // namespace

Result<PageTexts> page_texts(std::string_view bytes, std::uint32_t start, std::uint32_t end, std::uint32_t part,
                             std::uint32_t parts) {
  std::string last_error;
  t_poppler_error = &last_error;
  poppler::set_debug_error_function(poppler_error, nullptr);
  struct Reset {
    ~Reset() { t_poppler_error = nullptr; }
  } reset;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return Err(std::string("the file is too large to load"));
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return Err(last_error.empty() ? std::string("the file could not be loaded as a PDF") : last_error);
  if (doc->is_locked()) return Err(std::string("the document is password-protected"));
  PageTexts r;
  const std::uint64_t reports_at_load = t_poppler_reports;
  const int n = doc->pages();
  r.total = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  if (start == 0 || start > r.total) return r;
  const std::uint32_t last = std::min(end, r.total);
  if (parts == 0) parts = 1;
  for (std::uint64_t i = std::uint64_t{start} + part; i <= last; i += parts) {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i - 1)));
    if (!page) {
      r.pages.emplace_back();
      continue;
    }
    poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    r.pages.push_back(normalize_page_text(std::string_view(utf8.data(), utf8.size())));
  }
  r.reported = t_poppler_reports != reports_at_load;
  return r;
}

}  // namespace wux::pdf_ops
