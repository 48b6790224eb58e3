/*
 * Runs the application in a simulation inside a temporary home directory, and adds small file
 * helpers for tests. The constructor sets up folders, clock, services, the command handler and the
 * windows, in that order. A command then travels from start() through the page's invoke path to
 * the handler, and its reply is posted back to the app's loop, where it fills a shared slot.
 * Nothing arrives unless the loop is pumped, which wait(), call(), advance() and control() do.
 */
#include "support/harness.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "context/app_context.h"
#include "platform/secrets.h"
#include "platform/services/log_service.h"
#include "platform/services/plugins.h"
#include "platform/sim/control_socket.h"
#include "src/lib/dispatch.h"
#include "src/lib/install.h"
#include "src/lib/run.h"

namespace wux::test {

// mkdtemp writes the generated name into its argument, so the template must be a writable array
// and not a literal.
TempDir::TempDir() {
  char tmpl[] = "/tmp/wux-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
// Gives the owner full rights on the directory again, since a test may have taken them away and
// the removal would then fail. The error_code overloads keep the destructor from throwing.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// Creates missing parent directories and replaces an existing file.
void write_file(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Matches do not overlap: "aa" occurs twice in "aaaa". An empty search text returns 0 early,
// because find would keep matching at the same place and the loop would never end.
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  if (what.empty()) return n;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Closing the descriptor does not remove the file that bind created, so a socket file without a
// listener stays behind.
void make_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the final zero byte from the
  // zeroed struct.
  if (fd < 0 || path.size() >= sizeof a.sun_path) throw std::runtime_error("cannot make a socket at " + path);
  path.copy(a.sun_path, path.size());
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  if (bound != 0) throw std::runtime_error("cannot bind a socket at " + path);
}

// A file that cannot be opened reads as an empty string, so a test that cares has to check for
// existence itself.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory iteration has no fixed order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A table passed in the options is kept by pointer and must outlive the harness.
Harness::Harness(HarnessOptions o) {
  install_channel_resolver();
  // The simulation keeps secrets in memory unless the test chose a store.
  if (!platform::secret_store()) platform::set_secret_store(platform::make_memory_store());
  platform::Folders f;
  f.home = home_.path();
  f.config = home_ / ".config";
  f.data = home_ / ".local/share/com.davrel.wuxagent";
  f.cache = home_ / ".cache/com.davrel.wuxagent";
  f.log = home_ / ".local/state/com.davrel.wuxagent/logs";
  f.download = home_ / "Downloads";
  f.runtime = home_ / "run";
  std::filesystem::create_directories(f.download);
  std::shared_ptr<platform::Clock> clock;
  // vclock_ stays null with the system clock, which is how advance() knows that it cannot be used.
  if (o.virtual_clock) {
    vclock_ = std::make_shared<platform::VirtualClock>();
    clock = vclock_;
  } else {
    clock = std::make_shared<platform::SystemClock>();
  }
  std::shared_ptr<const platform::Context> ctx = run::inner();
  app_ = std::make_unique<platform::sim::SimApp>(ctx, o.args, f, clock, "test-invoke-key-0000");
  if (o.with_logging) {
    platform::LogSettings ls;
    ls.to_stdout = false;
    ls.page_filter = log_page_filter;
    app_->add_service(std::make_unique<platform::LogService>(ls));
  }
  if (o.with_plugins)
    for (auto& s : platform::make_plugin_services(*ctx, platform::PluginOptions{})) app_->add_service(std::move(s));
  // Services are initialised together once they have all been added, and a failure stops the test
  // here.
  if (o.with_logging || o.with_plugins)
    if (auto st = app_->init_services(); !st) throw std::runtime_error(st.error());
  const CommandTable* table = o.table ? o.table : &command_table();
  if (o.shell)
    install_shell(*app_, *table);
  else
    app_->handlers.invoke = [table](platform::CoreApp& a, platform::Invocation& inv) { return dispatch(*table, a, inv); };
  // Windows come last, when the command handler is already in place for calls from their pages.
  for (const auto& w : ctx->windows) {
    auto r = app_->create_window(w);
    if (!r) throw std::runtime_error(r.error());
  }
}

Harness::~Harness() {
  // Let running tasks finish before the app goes away.
  app_->runtime().wait_idle();
  // Finished tasks may have posted replies that use the app by raw pointer, so they are delivered
  // while it still exists.
  app_->pump();
}

// The first pump lets work that is already queued run at the old time, so that timers it sets are
// counted from there. The second runs what the step made due.
void Harness::advance(std::int64_t ms) {
  if (!vclock_) throw std::logic_error("advance needs the virtual clock");
  app_->pump();
  vclock_->advance(platform::Millis(ms));
  app_->pump();
}

ordered_json Harness::control(const json& request) {
  platform::sim::register_desktop_verbs();
  auto answer = platform::sim::run_control_request(*app_, request);
  app_->pump();
  return answer;
}

std::string Harness::log_path() const { return app_->folders().log + "/wux-agent.log"; }

// Returns at once with an empty slot. The reply shares ownership of it, so an answer that comes
// after the caller gave up still has a place to go.
std::shared_ptr<std::optional<CallResult>> Harness::start(const std::string& cmd, const json& args,
                                                          const std::string& window) {
  auto slot = std::make_shared<std::optional<CallResult>>();
  auto mu = std::make_shared<std::mutex>();
  platform::Invocation inv;
  inv.window = window;
  inv.webview = window;
  inv.cmd = cmd;
  inv.args = args;
  platform::sim::SimApp* app = app_.get();
  inv.reply = std::make_shared<platform::ReplyOnce>([slot, app](bool ok, std::string text) {
    // Answers may come from any thread; hand them to the loop.
    app->post([slot, ok, text = std::move(text)] {
      CallResult r;
      r.ok = ok;
      if (ok) {
        // Keeps the keys in the order the command wrote them, so tests can compare the text.
        r.value = ordered_json::parse(text);
      } else {
        // An error that is a JSON string is unwrapped, so "\"no\"" becomes no; any other value is
        // kept as its JSON text.
        auto j = json::parse(text);
        r.error = j.is_string() ? j.get<std::string>() : j.dump();
      }
      *slot = std::move(r);
    });
  });
  app_->page_invoke(std::move(inv), app_->invoke_key());
  return slot;
}

// Sleeping would not do, as the slot is filled by a task on the loop that this pumps. False means
// the time ran out.
bool Harness::wait(const std::shared_ptr<std::optional<CallResult>>& slot, std::chrono::milliseconds timeout) {
  return app_->pump_until([&] { return slot->has_value(); }, timeout);
}

// A command that fails returns normally with ok set to false; only a missing answer throws.
CallResult Harness::call(const std::string& cmd, const json& args, const std::string& window,
                         std::chrono::milliseconds timeout) {
  auto slot = start(cmd, args, window);
  if (!wait(slot, timeout)) throw std::runtime_error("no answer to " + cmd);
  return std::move(**slot);
}

}  // namespace wux::test
