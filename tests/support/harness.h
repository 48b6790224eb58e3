#pragma once
// A simulated Wux for tests: a SimApp with the built-in context, its folders under a
// temporary home, and the process's command table (or one of the test's own). call()
// plays the page: it invokes a command and pumps the main loop until the one answer came.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/sim/sim_app.h"
#include "src/lib/commands.h"

namespace wux::test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);
// How often `what` stands in `text`, apart.
std::size_t occurrences(std::string_view text, std::string_view what);
// A socket file at `path` that no one listens on any more.
void make_socket_file(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir);

struct HarnessOptions {
  const CommandTable* table = nullptr;  // default: the process's table
  bool virtual_clock = false;
  std::vector<std::string> args{"wux"};
  bool with_logging = false;  // install the logging service (file under the log folder, no stdout)
  bool with_plugins = false;  // install the plugin services and the framework's areas (after logging)
  bool shell = true;          // the shell's state and handlers, as the process has them
};

// The outcome of one page call: the reply value, or the rejection's text.
struct CallResult {
  bool ok = false;
  ordered_json value;  // ok
  std::string error;   // !ok
  explicit operator bool() const { return ok; }
};

class Harness {
 public:
  explicit Harness(HarnessOptions o = {});
  ~Harness();

  platform::sim::SimApp& app() { return *app_; }
  const platform::Folders& folders() const { return app_->folders(); }
  const std::string& home() const { return home_.path(); }
  platform::VirtualClock* clock() { return vclock_.get(); }
  // Moves the virtual clock by `ms` (virtual_clock must be set): the due timers fire in due
  // order, each on its own thread, with the loop pumped in between and at the end.
  void advance(std::int64_t ms);
  // Runs one request of the control socket's verbs here, on the main thread: the answer
  // object ({"id", "ok"} or {"id", "err"}).
  ordered_json control(const json& request);

  // Invokes `cmd` as the page of `window` and waits (pumping the loop) for its answer.
  CallResult call(const std::string& cmd, const json& args = json::object(), const std::string& window = "main",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts a call without waiting; poll its slot with pump_until.
  std::shared_ptr<std::optional<CallResult>> start(const std::string& cmd, const json& args = json::object(),
                                                   const std::string& window = "main");
  bool wait(const std::shared_ptr<std::optional<CallResult>>& slot,
            std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Events delivered to pages so far.
  std::vector<platform::sim::PageMessage> events() const { return app_->delivered(); }
  std::string log_path() const;

 private:
  TempDir home_;
  std::shared_ptr<platform::VirtualClock> vclock_;
  std::unique_ptr<platform::sim::SimApp> app_;
};

}  // namespace wux::test
