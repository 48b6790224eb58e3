// The module's entry (job_module.h). The module keeps its own copies of the readers (built
// with their symbols hidden), and takes the framework's from the executable.
#include "src/text_extract/job_module.h"

extern "C" __attribute__((visibility("default"))) void wux_extract_job(
    wux::text_extract::pool::JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b,
    std::string_view data, int file_fd, std::uint32_t part, std::uint32_t parts, wux::text_extract::pool::Outcome& out) {
  out = wux::text_extract::pool::handle(kind, path, a, b, data, file_fd, part, parts);
}

namespace {
// The entry has the switch's type.
[[maybe_unused]] constexpr wux::text_extract::pool::JobEntry kChecked = &wux_extract_job;
}  // namespace
