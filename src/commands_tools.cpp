// The file, agent-tool, shell and log-tail commands.
#include <functional>
#include <future>
#include <memory>

#include "platform/app.h"
#include "src/agent_tools.h"
#include "src/file_ops.h"
#include "src/lib/commands.h"
#include "src/log_tail.h"
#include "src/shell.h"

namespace wux {
namespace {

// A fault inside a file command's step.
constexpr const char* kTaskFailed = "background task failed";

template <class F>
Reply guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return Err(kTaskFailed);
  }
}

// The same for a body that answers later: a fault before the answer is given answers it.
template <class F>
void guarded_later(const std::function<void(Reply)>& answer, F&& f) {
  try {
    f();
  } catch (...) {
    answer(Err(kTaskFailed));
  }
}

Reply text_reply(Result<std::string> r) {
  WUX_TRY(r);
  return ordered_json(std::move(*r));
}

// Waits on the runtime's timer; the pool thread sleeps on a future meanwhile.
auto timer_wait(platform::App& app) {
  return [&app](std::chrono::milliseconds d) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    app.runtime().after(d, [done] { done->set_value(); });
    fut.wait();
  };
}

}  // namespace

void register_tools_commands(CommandTable& t) {
  // ---- writing and editing ----
  // A file that takes its bytes as its reader reads them (a FIFO) is waited for holding no
  // thread: the call answers once the content is written or the reader took nothing for a while.
  t.async<std::string, std::string>("write_file", {"path", "content"},
                                    [](Call& c, std::string path, std::string content) -> Reply {
                                      auto answer = c.answer_later();
                                      guarded_later(answer, [&] {
                                        file_ops::write_file(c.app.runtime(), std::move(path), std::move(content),
                                                             [answer](Status s) { answer(null_or(s)); });
                                      });
                                      return ordered_json(nullptr);
                                    });
  t.async<std::string, std::string, std::string, std::optional<bool>>(
      "edit_file", {"path", "oldString", "newString", "replaceAll"},
      [](Call& c, std::string path, std::string old_s, std::string new_s, std::optional<bool> all) -> Reply {
        auto answer = c.answer_later();
        guarded_later(answer, [&] {
          file_ops::edit_file(c.app.runtime(), std::move(path), std::move(old_s), std::move(new_s), all.value_or(false),
                              [answer](Result<std::string> r) { answer(text_reply(std::move(r))); });
        });
        return ordered_json(nullptr);
      });

  // ---- raw access ----
  t.async<std::string>("read_file_base64", {"path"}, [](Call&, std::string path) -> Reply {
    return guarded([&] { return text_reply(file_ops::read_file_base64(path)); });
  });
  t.async<std::string>("file_size", {"path"}, [](Call&, std::string path) -> Reply {
    return guarded([&]() -> Reply {
      auto r = file_ops::file_size(path);
      WUX_TRY(r);
      return ordered_json(*r);
    });
  });
  t.async<std::string>("detect_local_path_kind", {"path"}, [](Call&, std::string path) -> Reply {
    return guarded([&] { return text_reply(file_ops::detect_local_path_kind(path)); });
  });

  // ---- pre-warming and diagnostics ----
  t.async<std::string, std::uint64_t>("prewarm_file", {"path", "maxBytes"},
                                      [](Call& c, std::string path, std::uint64_t max_bytes) -> Reply {
                                        return guarded([&]() -> Reply {
                                          auto r = file_ops::prewarm_file(path, max_bytes, timer_wait(c.app));
                                          WUX_TRY(r);
                                          return ordered_json(*r);
                                        });
                                      });
  t.async<std::string, std::string>("log_attachment_diagnostics", {"path", "context"},
                                    [](Call&, std::string path, std::string context) -> Reply {
                                      try {
                                        file_ops::log_attachment_diagnostics(path, context);
                                      } catch (...) {
                                        // It never fails once its arguments are decoded.
                                      }
                                      return ordered_json(nullptr);
                                    });

  // ---- shell and log tail ----
  // Its body only asks for the command's turn: the quick lane, so that a page's stream of
  // commands is taken in at once and the others' calls do not queue behind it.
  t.quick<std::string, std::optional<std::string>, std::optional<std::uint64_t>>(
      "run_command", {"command", "cwd", "timeoutMs"},
      [](Call& c, std::string command, std::optional<std::string> cwd, std::optional<std::uint64_t> timeout) -> Reply {
        // The child runs on its own: no thread waits for it, so a page's many long commands
        // hold no pool threads; they take turns with the other pages' commands.
        auto answer = c.answer_later();
        try {
          shell::run_command(c.app.runtime(), shell::bounds_of(c.app), c.caller, command, cwd, timeout,
                             [answer](Result<shell::CommandOutput> r) {
                               if (!r) return answer(Err(std::move(r.error())));
                               answer(shell::to_json(*r));
                             });
        } catch (...) {
          answer(Err(kTaskFailed));
        }
        return ordered_json(nullptr);
      });
  t.async<std::optional<std::uint64_t>>("read_log_tail", {"maxBytes"},
                                        [](Call& c, std::optional<std::uint64_t> max_bytes) -> Reply {
                                          return guarded([&] {
                                            return text_reply(log_tail::read_log_tail_impl(c.app, max_bytes));
                                          });
                                        });

  // ---- agent tools ----
  t.async<std::string, std::string, std::optional<std::string>, std::optional<bool>>(
      "agent_grep", {"pattern", "path", "include", "caseInsensitive"},
      [](Call&, std::string pattern, std::string path, std::optional<std::string> include,
         std::optional<bool> ci) -> Reply {
        return text_reply(agent_tools::run_blocking(
            [&] { return agent_tools::grep_files(pattern, path, include, ci.value_or(false)); }));
      });
  t.async<std::string, std::string>("agent_glob", {"pattern", "path"},
                                    [](Call&, std::string pattern, std::string path) -> Reply {
                                      return text_reply(agent_tools::run_blocking(
                                          [&] { return agent_tools::glob_files(pattern, path); }));
                                    });
  t.async<std::string>("agent_list_dir", {"path"}, [](Call&, std::string path) -> Reply {
    return text_reply(agent_tools::run_blocking([&] { return agent_tools::list_dir(path); }));
  });
  t.async<std::string, std::optional<std::string>>(
      "agent_open", {"target", "application"},
      [](Call&, std::string target, std::optional<std::string> application) -> Reply {
        return text_reply(agent_tools::run_blocking([&] { return agent_tools::open_target(target, application); }));
      });
}

}  // namespace wux
