// The page's three PDF commands: they read or open the file here and hand the parsing to a
// helper process (text_extract/pool.h). Apart from the parser side (pdf_ops.cpp), so the app,
// which never parses a PDF itself, does not link the PDF libraries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "platform/spawn.h"
#include "src/pdf_ops.h"
#include "src/text_extract/pool.h"

namespace wux::pdf_ops {

std::string invalid_range_message(std::uint32_t start, std::uint32_t end) {
  return fmt::format("invalid page range {}-{}: pages are 1-based and the range must not be descending", start, end);
}
std::string past_end_message(std::uint32_t start, std::uint32_t end, std::uint32_t total) {
  return fmt::format("page range {}-{} is past the end: the PDF has {} pages", start, end, total);
}

Result<TextReply> extract_text_command(std::string_view path, std::uint32_t start, std::uint32_t end) {
  namespace pool = text_extract::pool;
  // One byte past the bound tells a file that is, or grew, too large.
  auto data = pool::SharedBytes::read_file(path, kPdfReadLimit + 1);
  if (!data) return Err(fmt::format("cannot read {}: {}", path, data.error()));
  if (data->size() > kPdfReadLimit)
    return Err(fmt::format("cannot read {}: the file is larger than {} bytes", path, kPdfReadLimit));
  if (!(start - 1 < end)) return Err(invalid_range_message(start, end));
  pool::Job job{pool::JobKind::PdfText, path, start, end, &*data, -1};
  pool::Outcome o = pool::run(job);
  if (o.status == pool::Verdict::Fault) return Err(std::string(kTextCrashed));
  if (o.status == pool::Verdict::Refused) return Err(fmt::format("cannot extract text: {}", o.text));
  const std::uint32_t total = o.a;
  if (total == 0) return Err(std::string(kNoPages));
  if (start > total) return Err(past_end_message(start, end, total));
  TextReply r;
  r.total = total;
  r.last = std::min(end, total);
  r.pages = std::move(o.items);
  return r;
}

namespace {
Result<int> open_for_reading(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return Err(fmt::format("cannot parse PDF {}: {}", path, platform::kNulByteText));
  auto fd = open_regular_for_reading(std::string(path));
  if (!fd) return Err(fmt::format("cannot parse PDF {}: {}", path, fd.error()));
  return *fd;
}
}  // namespace

Result<std::uint32_t> page_count_command(std::string_view path) {
  namespace pool = text_extract::pool;
  auto fd = open_for_reading(path);
  WUX_TRY(fd);
  pool::Job job{pool::JobKind::PdfPageCount, path, 0, 0, nullptr, *fd};
  pool::Outcome o = pool::run(job);
  ::close(*fd);
  if (o.status == pool::Verdict::Fault) return Err(std::string(pool::kTaskFailed));
  if (o.status == pool::Verdict::Refused) return Err(std::move(o.text));
  return o.a;
}

Result<PagesReply> extract_pages_command(std::string_view path, std::uint32_t start, std::uint32_t end) {
  namespace pool = text_extract::pool;
  auto fd = open_for_reading(path);
  WUX_TRY(fd);
  pool::Job job{pool::JobKind::PdfPages, path, start, end, nullptr, *fd};
  pool::Outcome o = pool::run(job);
  ::close(*fd);
  if (o.status == pool::Verdict::Fault) return Err(std::string(pool::kTaskFailed));
  if (o.status == pool::Verdict::Refused) return Err(std::move(o.text));
  return PagesReply{std::move(o.text), o.a, o.b};
}

}  // namespace wux::pdf_ops
