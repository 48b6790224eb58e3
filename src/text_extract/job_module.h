#pragma once
// The job switch (pool::handle) as the module wux-extract.so gives it. The helper links the
// switch itself; the app runs a job in process only when no helper can be had, so it loads
// the module, and with it the PDF libraries, only then.
#include <cstdint>
#include <string_view>

#include "src/text_extract/pool.h"

namespace wux::text_extract::pool {

using JobEntry = void (*)(JobKind kind, std::string_view path, std::uint32_t a, std::uint32_t b,
                          std::string_view data, int file_fd, std::uint32_t part, std::uint32_t parts,
                          Outcome& out);
inline constexpr const char* kJobModule = "wux-extract.so";
inline constexpr const char* kJobEntry = "wux_extract_job";

}  // namespace wux::text_extract::pool
