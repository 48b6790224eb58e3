// The job switch of the extraction pool: a helper, or the app when no helper could be had,
// runs a job here. It sits above both the document readers and the PDF commands, so the
// pool itself knows neither.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/os_error.h"
#include "src/pdf_ops.h"
#include "src/text_extract/pool.h"
#include "src/text_extract/text_extract.h"

namespace wux::text_extract::pool {

Outcome handle(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b, std::string_view data,
               int file_fd, std::uint32_t part, std::uint32_t parts) {
  Outcome o;
  try {
    switch (kind) {
      case JobKind::ExtractDocument: {
        auto r = extract_document(path, data);
        o.status = r ? Verdict::Ok : Verdict::Refused;
        o.text = r ? std::move(*r) : std::move(r.error());
        break;
      }
      case JobKind::PdfText: {
        auto r = pdf_ops::page_texts(data, a, b, part, parts);
        if (!r) {
          o.status = Verdict::Refused;
          o.text = std::move(r.error());
        } else {
          o.status = Verdict::Ok;
          o.a = r->total;
          o.b = r->reported ? 1 : 0;
          o.items = std::move(r->pages);
        }
        break;
      }
      case JobKind::PdfPageCount:
      case JobKind::PdfPages: {
        int fd = ::fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
        std::FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
        if (!f) {
          if (fd >= 0) ::close(fd);
          o.status = Verdict::Refused;
          o.text = fmt::format("cannot parse PDF {}: {}", path, last_os_error());
          break;
        }
        // Read from the start whatever the shared offset says.
        std::fseek(f, 0, SEEK_SET);
        auto doc = pdf_ops::load_file(f, path);
        if (!doc) {
          o.status = Verdict::Refused;
          o.text = std::move(doc.error());
          break;
        }
        const std::uint32_t total = pdf_ops::page_count_of(*doc);
        if (kind == JobKind::PdfPageCount) {
          o.status = Verdict::Ok;
          o.a = total;
          break;
        }
        auto bytes = pdf_ops::extract_range(std::move(*doc), a, b);
        if (!bytes) {
          o.status = Verdict::Refused;
          o.text = std::move(bytes.error());
          break;
        }
        o.status = Verdict::Ok;
        o.text = base64::encode(*bytes);
        o.a = total;
        o.b = std::min(b, total);
        break;
      }
      default: o.status = Verdict::Fault; break;
    }
  } catch (...) {
    o = Outcome{};
    o.status = Verdict::Fault;
  }
  return o;
}

}  // namespace wux::text_extract::pool
