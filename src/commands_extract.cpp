#include <cstdint>
#include <exception>

#include "src/file_ops.h"
#include "src/lib/commands.h"
#include "src/pdf_ops.h"
#include "src/text_extract/pool.h"

namespace wux {
namespace {

// A body that throws is a job that could not run to its end.
template <class F>
Reply guarded(F f) {
  try {
    return f();
  } catch (...) {
    return Err(std::string(text_extract::pool::kTaskFailed));
  }
}

}  // namespace

void register_extract_commands(CommandTable& t) {
  t.async<std::string, std::optional<std::uint64_t>, std::optional<std::uint64_t>>(
      "read_file_text", {"path", "offset", "limit"},
      [](Call& call, std::string path, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) -> Reply {
        return guarded([&]() -> Reply {
          // The numbered text is written as JSON text straight away: it may be megabytes.
          auto r = file_ops::read_file_text_json(path, offset, limit);
          WUX_TRY(r);
          call.ready_json = std::move(*r);
          return ordered_json(nullptr);
        });
      });
  t.async<std::string, std::uint32_t, std::uint32_t>(
      "pdf_extract_text", {"path", "start", "end"},
      [](Call&, std::string path, std::uint32_t start, std::uint32_t end) -> Reply {
        return guarded([&]() -> Reply {
          auto r = pdf_ops::extract_text_command(path, start, end);
          WUX_TRY(r);
          return ordered_json::array({ordered_json(std::move(r->pages)), r->total, r->last});
        });
      });
  t.async<std::string>("pdf_page_count", {"path"}, [](Call&, std::string path) -> Reply {
    return guarded([&]() -> Reply {
      auto r = pdf_ops::page_count_command(path);
      WUX_TRY(r);
      return ordered_json(*r);
    });
  });
  t.async<std::string, std::uint32_t, std::uint32_t>(
      "pdf_extract_pages", {"path", "start", "end"},
      [](Call&, std::string path, std::uint32_t start, std::uint32_t end) -> Reply {
        return guarded([&]() -> Reply {
          auto r = pdf_ops::extract_pages_command(path, start, end);
          WUX_TRY(r);
          return ordered_json::array({std::move(r->base64), r->total, r->last});
        });
      });
}

}  // namespace wux
