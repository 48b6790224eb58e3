#include "platform/opener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "platform/desktop_entry.h"
#include "platform/spawn.h"

namespace wux::platform::opener {
namespace {

std::mutex g_m;
bool g_recording = false;
int g_recorded_exit = 0;
std::vector<Command> g_recorded;

// Started programs whose failure someone wants to hear of. One thread, started on first
// use, polls their pidfds, reaps each by its own pid and reports a failed end; the caller
// never waits. Reports of recorded programs go the same way.
class Watcher {
 public:
  static constexpr std::size_t kMaxWatched = 256;
  static Watcher& get() {
    static Watcher* w = new Watcher();  // lives until the process ends
    return *w;
  }
  // A child beyond the limit is left to run unwatched.
  void watch(Child child, std::string program, FailureReport report) {
    std::unique_lock l(m_);
    if (entries_.size() >= kMaxWatched) {
      l.unlock();
      child.detach();
      return;
    }
    entries_.push_back({std::move(child), std::nullopt, std::move(program), std::move(report)});
    wake_locked();
  }
  // A program that has already ended with `wait_status`.
  void ended(std::string program, int wait_status, FailureReport report) {
    std::lock_guard l(m_);
    if (entries_.size() >= kMaxWatched) return;
    entries_.push_back({Child(), wait_status, std::move(program), std::move(report)});
    wake_locked();
  }

 private:
  struct Entry {
    Child child;
    std::optional<int> status;  // known already (recorded), or from the reaped child
    std::string program;
    FailureReport report;
  };
  Watcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void wake_locked() {
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  void loop() {
    set_thread_name("wux-opener");
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      bool blind = false;  // a child without a pidfd is looked at now and then
      bool due_now = false;  // an end is known already: no waiting
      {
        std::lock_guard l(m_);
        for (auto& e : entries_) {
          if (e.status)
            due_now = true;
          else if (e.child.pidfd() >= 0)
            fds.push_back({e.child.pidfd(), POLLIN, 0});
          else
            blind = true;
        }
      }
      if (!due_now) {
        if (::poll(fds.data(), fds.size(), blind ? 200 : -1) < 0 && errno != EINTR) continue;
        if (fds[0].revents) {
          std::uint64_t v;
          [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
        }
      }
      std::vector<std::pair<std::string, FailureReport>> due;
      {
        std::lock_guard l(m_);
        for (std::size_t i = 0; i < entries_.size();) {
          Entry& e = entries_[i];
          if (!e.status) {
            auto st = e.child.try_wait();
            if (st && *st) e.status = **st;
            if (!st) e.status = 0;  // lost (not our child any more): nothing to tell
          }
          if (!e.status) {
            ++i;
            continue;
          }
          const bool failed = !(WIFEXITED(*e.status) && WEXITSTATUS(*e.status) == 0);
          if (failed && e.report) due.emplace_back(failure_text(e.program, *e.status), std::move(e.report));
          if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
          entries_.pop_back();
        }
      }
      for (auto& [text, report] : due) report(text);
    }
  }
  std::mutex m_;
  std::vector<Entry> entries_;
  bool started_ = false;
  int wake_;
};
std::string& program_slot() {
  static std::string p = "xdg-open";
  return p;
}

}  // namespace

void set_default_program(std::string program) {
  std::lock_guard l(g_m);
  program_slot() = std::move(program);
}

std::string default_program() {
  std::lock_guard l(g_m);
  return program_slot();
}

void set_recording(bool on) {
  std::lock_guard l(g_m);
  g_recording = on;
}

std::vector<Command> recorded() {
  std::lock_guard l(g_m);
  return g_recorded;
}

void set_recorded_exit(int code) {
  std::lock_guard l(g_m);
  g_recorded_exit = code;
}

std::string failure_text(const std::string& program, int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("{} exited with status {}", program, WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("{} was ended by signal {}", program, WTERMSIG(wait_status));
  return fmt::format("{} ended with wait status {}", program, wait_status);
}

std::optional<Command> command_for(std::string_view target, const std::optional<std::string>& application) {
  std::string arg(target);
  if (!arg.empty() && arg.front() == '-') arg.insert(0, "./");
  Command c;
  if (!application) {
    c.program = default_program();
    c.args.push_back(std::move(arg));
    return c;
  }
  // The name is an installed application, never a program to run.
  auto entry = desktop_entry::find(*application);
  if (!entry) return std::nullopt;
  auto line = desktop_entry::command_line(*entry, arg);
  if (line.empty()) return std::nullopt;
  c.program = std::move(line.front());
  c.args.assign(std::make_move_iterator(line.begin() + 1), std::make_move_iterator(line.end()));
  return c;
}

Status open(std::string_view target, const std::optional<std::string>& application, FailureReport on_failure,
            const std::string& startup_id) {
  auto found = command_for(target, application);
  // As with the desktop's own opener, an application that is not installed fails where
  // the caller does not see it.
  if (!found) return Ok();
  Command& cmd = *found;
  cmd.startup_id = startup_id;
  {
    std::lock_guard l(g_m);
    if (g_recording) {
      // A long-running process records without bound otherwise; the newest calls count.
      if (g_recorded.size() >= 1000) g_recorded.erase(g_recorded.begin());
      g_recorded.push_back(cmd);
      // The scripted program ends at once; its end is told as a real one's would be.
      if (g_recorded_exit != 0 && on_failure)
        Watcher::get().ended(cmd.program, (g_recorded_exit & 0xff) << 8, std::move(on_failure));
      return Ok();
    }
  }
  SpawnSpec spec;
  spec.program = std::move(cmd.program);
  spec.args = std::move(cmd.args);
  spec.in = spec.out = spec.err = Stdio::Null;
  spec.new_session = true;
  if (!cmd.startup_id.empty()) spec.env_set.emplace_back("DESKTOP_STARTUP_ID", cmd.startup_id);
  std::string program = spec.program;
  auto child = spawn(spec);
  WUX_TRY(child);
  if (on_failure)
    Watcher::get().watch(std::move(*child), std::move(program), std::move(on_failure));
  else
    child->detach();
  return Ok();
}

}  // namespace wux::platform::opener
