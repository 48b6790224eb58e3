#include "platform/opener.h"

#include <mutex>

#include "platform/desktop_entry.h"
#include "platform/spawn.h"

namespace wux::platform::opener {
namespace {

std::mutex g_m;
bool g_recording = false;
std::vector<Command> g_recorded;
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

Status open(std::string_view target, const std::optional<std::string>& application) {
  auto found = command_for(target, application);
  // As with the desktop's own opener, an application that is not installed fails where
  // the caller does not see it.
  if (!found) return Ok();
  Command& cmd = *found;
  {
    std::lock_guard l(g_m);
    if (g_recording) {
      // A long-running process records without bound otherwise; the newest calls count.
      if (g_recorded.size() >= 1000) g_recorded.erase(g_recorded.begin());
      g_recorded.push_back(std::move(cmd));
      return Ok();
    }
  }
  SpawnSpec spec;
  spec.program = std::move(cmd.program);
  spec.args = std::move(cmd.args);
  spec.in = spec.out = spec.err = Stdio::Null;
  spec.new_session = true;
  auto child = spawn(spec);
  if (!child) return Err(std::move(child.error()));
  child->detach();
  return Ok();
}

}  // namespace wux::platform::opener
