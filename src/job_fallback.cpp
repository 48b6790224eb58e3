// The app's job switch: the app runs a job itself only when no helper process can be had,
// and then in the module wux-extract.so, loaded on that first job (text_extract/job_module.h).
// The helper and the in-process tests link the switch itself (pdf_ops_jobs.cpp) instead.
#include "base/log.h"
#include "platform/module.h"
#include "src/text_extract/job_module.h"

namespace wux::text_extract::pool {

Outcome handle(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b, std::string_view data,
               int file_fd, std::uint32_t part, std::uint32_t parts) {
  static const Result<void*> entry = platform::module_entry(kJobModule, kJobEntry);
  Outcome o;
  if (!entry) {
    log::error(log::kLib, "no helper and no in-process reader: {}", entry.error());
    return o;
  }
  reinterpret_cast<JobEntry>(*entry)(kind, path, a, b, data, file_fd, part, parts, o);
  return o;
}

}  // namespace wux::text_extract::pool
