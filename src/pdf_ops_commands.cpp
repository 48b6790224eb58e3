// The page's three PDF commands: they read or open the file here and hand the parsing to a
// helper process (text_extract/pool.h). Apart from the parser side (pdf_ops.cpp), so the app,
// which never parses a PDF itself, does not link the PDF libraries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "base/log.h"
#include "platform/spawn.h"
#include "src/pdf_ops.h"
#include "src/text_extract/pool.h"
#include "src/text_extract/shared_bytes.h"

namespace wux::pdf_ops {

std::string invalid_range_message(std::uint32_t start, std::uint32_t end) {
  return fmt::format("invalid page range {}-{}: pages are 1-based and the range must not be descending", start, end);
}
std::string past_end_message(std::uint32_t start, std::uint32_t end, std::uint32_t total) {
  return fmt::format("page range {}-{} is past the end: the PDF has {} pages", start, end, total);
}

namespace {
constexpr std::string_view kLogTarget = "wux_agent_desktop_lib::pdf_ops";

// Pages asked for per helper: each pays for its own parse of the document and for loading
// the fonts before its first page, about as much as three pages of text.
constexpr std::uint64_t kPagesPerShare = 12;

// As many helpers as the pool keeps waiting: starting more would cost more than they save.
unsigned text_share_width() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, std::min(text_extract::pool::limits().idle_helpers, cores));
}
}  // namespace

namespace {
// The text of the file's copy.
Result<TextReply> text_of_copy(std::string_view path, std::uint32_t start, std::uint32_t end,
                               Result<text_extract::pool::SharedBytes> data);

// One byte past the bound tells a file that is, or grew, too large.
constexpr std::size_t kReadAtMost = kPdfReadLimit + 1;
}  // namespace

Result<TextReply> extract_text_command(std::string_view path, std::uint32_t start, std::uint32_t end) {
  return text_of_copy(path, start, end, text_extract::pool::SharedBytes::read_file(path, kReadAtMost));
}

void extract_text_command(const std::shared_ptr<text_extract::pool::CopyBudget>& budget, std::string caller,
                          std::string path, std::uint32_t start, std::uint32_t end,
                          std::function<void(Result<TextReply>)> done) {
  namespace pool = text_extract::pool;
  std::string read_path = path;
  pool::SharedBytes::read_file(budget, std::move(caller), std::move(read_path), {kReadAtMost},
                               [path = std::move(path), start, end, done = std::move(done)](Result<pool::SharedBytes> data) {
                                 done(text_of_copy(path, start, end, std::move(data)));
                               });
}

namespace {
Result<TextReply> text_of_copy(std::string_view path, std::uint32_t start, std::uint32_t end,
                               Result<text_extract::pool::SharedBytes> data) {
  namespace pool = text_extract::pool;
  if (!data) return Err(fmt::format("cannot read {}: {}", path, data.error()));
  if (data->size() > kPdfReadLimit)
    return Err(fmt::format("cannot read {}: the file is larger than {} bytes", path, kPdfReadLimit));
  if (!(start - 1 < end)) return Err(invalid_range_message(start, end));
  // The pages are dealt out to several helpers in turn (helper k reads every parts-th page
  // from start + k), so a page heavier than the rest holds up none of them for long. Each
  // helper parses the document itself; a share is kept large enough to be worth that.
  const std::uint64_t wanted = std::uint64_t{end} - start + 1;
  std::uint32_t parts = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>((wanted + kPagesPerShare - 1) / kPagesPerShare, 1, text_share_width()));
  std::vector<pool::Job> jobs;
  jobs.reserve(parts);
  for (std::uint32_t p = 0; p < parts; ++p) jobs.push_back({pool::JobKind::PdfText, path, start, end, &*data, -1, p, parts});
  std::vector<pool::Outcome> outs = pool::run_all(jobs);
  // A helper whose extractor reported a problem among its pages may have seen the document
  // repaired (a rebuilt cross-reference table) where the others did not, or the reverse; one
  // reader going through the pages in order is the answer then.
  const auto reported = [](const pool::Outcome& o) { return o.status == pool::Verdict::Ok && o.b != 0; };
  if (parts > 1 && std::ranges::any_of(outs, reported)) {
    log::info(kLogTarget, "[pdf] the extractor reported a problem in {}; its pages are read again in one helper", path);
    parts = 1;
    outs.assign(1, pool::run({pool::JobKind::PdfText, path, start, end, &*data, -1}));
  }
  // Stopped at our time limit is no crash of the extractor: an ordinary error of its reading.
  for (const auto& o : outs)
    if (o.status == pool::Verdict::Fault && !o.stopped_at_time_limit()) return Err(std::string(kTextCrashed));
  for (const auto& o : outs)
    if (o.stopped_at_time_limit())
      return Err(fmt::format("cannot extract text: the extraction was stopped at its time limit of {}",
                             pool::time_limit_text(o.time_limit)));
  for (const auto& o : outs)
    if (o.status == pool::Verdict::Refused) return Err(fmt::format("cannot extract text: {}", o.text));
  const std::uint32_t total = outs[0].a;
  if (total == 0) return Err(std::string(kNoPages));
  if (start > total) return Err(past_end_message(start, end, total));
  TextReply r;
  r.total = total;
  r.last = std::min(end, total);
  const std::uint32_t n = r.last - start + 1;
  // Every helper read the same bytes, so they agree; one that does not is a broken job.
  for (std::uint32_t p = 0; p < parts; ++p) {
    const std::size_t share = n > p ? (n - p + parts - 1) / parts : 0;
    if (outs[p].a != total || outs[p].items.size() != share) return Err(std::string(kTextCrashed));
  }
  if (parts == 1) {
    r.pages = std::move(outs[0].items);
    return r;
  }
  r.pages.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) r.pages.push_back(std::move(outs[i % parts].items[i / parts]));
  return r;
}
}  // namespace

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
  // The last page is the end asked for, or the document's: any other is a broken answer.
  if (o.b != std::min(end, o.a)) return Err(std::string(pool::kTaskFailed));
  return PagesReply{std::move(o.text), o.a, o.b};
}

}  // namespace wux::pdf_ops
