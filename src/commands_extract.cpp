#include <cstdint>
#include <exception>
#include <functional>

#include "src/file_ops.h"
#include "src/lib/commands.h"
#include "src/pdf_ops.h"
#include "src/text_extract/pool.h"
#include "src/text_extract/shared_bytes.h"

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

// The same for a body that answers later: a fault answers the failure once.
template <class Answer, class F>
void guarded_later(const Answer& answer, F f) {
  try {
    f();
  } catch (...) {
    answer(Err(std::string(text_extract::pool::kTaskFailed)));
  }
}

}  // namespace

void register_extract_commands(CommandTable& t) {
  t.async<std::string, std::optional<std::uint64_t>, std::optional<std::uint64_t>>(
      "read_file_text", {"path", "offset", "limit"},
      [](Call& call, std::string path, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) -> Reply {
        // A copy whose turn comes at once is read here; one that waits for its turn holds no
        // thread and answers later. The numbered text is written as JSON text straight away:
        // it may be megabytes.
        std::function<void(Result<std::string>)> answer;  // once the read waits
        try {
          auto now = file_ops::read_file_text_json(
              text_extract::pool::copy_budget(call.app), call.caller, path, offset, limit, [&] {
                answer = call.answer_json_later();
                return [answer](Result<std::string> r) { guarded_later(answer, [&] { answer(std::move(r)); }); };
              });
          if (!now) return ordered_json(nullptr);
          WUX_TRY(*now);
          call.ready_json = std::move(**now);
          return ordered_json(nullptr);
        } catch (...) {
          if (!answer) return Err(std::string(text_extract::pool::kTaskFailed));
          answer(Err(std::string(text_extract::pool::kTaskFailed)));
          return ordered_json(nullptr);
        }
      });
  t.async<std::string, std::uint32_t, std::uint32_t>(
      "pdf_extract_text", {"path", "start", "end"},
      [](Call& call, std::string path, std::uint32_t start, std::uint32_t end) -> Reply {
        auto answer = call.answer_later();
        guarded_later(answer, [&] {
          pdf_ops::extract_text_command(text_extract::pool::copy_budget(call.app), call.caller, std::move(path), start,
                                        end, [answer](Result<pdf_ops::TextReply> r) {
                                          guarded_later(answer, [&] {
                                            if (!r) return answer(Err(std::move(r.error())));
                                            answer(ordered_json::array(
                                                {ordered_json(std::move(r->pages)), r->total, r->last}));
                                          });
                                        });
        });
        return ordered_json(nullptr);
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
