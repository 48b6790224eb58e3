#pragma once
// Child processes without a shell of our own: posix_spawn with every inherited
// descriptor closed in the child, a pidfd for the exit and for signals (so no wait
// ever consumes another child's status and a recycled pid is never signalled), and
// a background reaper for children that are abandoned or detached.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace wux::platform {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnSpec {
  std::string program;            // looked up on PATH when it holds no '/'
  std::vector<std::string> args;  // arguments after argv[0] (argv[0] is `program`)
  std::optional<std::string> cwd;  // the child's working folder; absent: ours
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  bool new_session = false;  // setsid in the child: own session, no controlling terminal
  // The child leads a process group of its own, which it and what it starts share; the
  // group is ended as a whole (end_group, destruction, end_all_groups).
  bool own_group = false;
  // Set in the child's environment over what it inherits from ours.
  std::vector<std::pair<std::string, std::string>> env_set;
};

// The text of a spawn whose program, arguments or folder hold a NUL.
inline constexpr const char* kNulByteText = "nul byte found in provided data";

// An owned child. Destroying it while it has not been reaped kills it (SIGKILL) and
// hands it to the reaper, unless it was detached.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended.
  int pidfd() const { return pidfd_; }
  // Read ends (non-blocking off) of piped output, -1 when not piped. Owned by the child.
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdout();
  void close_stderr();

  // Reaps the child if it has ended: its raw wait status, or nothing while it runs.
  Result<std::optional<int>> try_wait();
  bool reaped() const { return status_.has_value(); }
  std::optional<int> status() const { return status_; }

  // Sends SIGKILL to the child itself (not its descendants) unless it was reaped.
  Status kill();

  // The child's wait status once it has ended, without reaping it: while a group
  // leader stays unreaped its id cannot be given to another process or group.
  std::optional<int> peek_exit();

  // Sends SIGKILL to the child's whole group (only to the child without a group of its own)
  // unless it was reaped, and returns at once.
  void kill_group();
  // Whether a member of the child's group still runs (zombies do not count); without a
  // group of its own, whether the child has not ended.
  bool group_runs();

  // Ends the child's whole group: SIGTERM (and SIGCONT, so a stopped member sees it),
  // then SIGKILL to what is left after `grace`; returns once no member runs, or after a
  // short bound for members the system cannot end at once. The child is reaped, or
  // handed to the reaper. Without a group of its own, only the child is killed.
  void end_group(std::chrono::milliseconds grace);
  // Lets the child run on; the reaper collects it when it ends.
  void detach();

 private:
  friend Result<Child> spawn(const SpawnSpec& spec);
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  bool group_ = false;
};

// Starts the child. Errors are the system error text, or kNulByteText.
Result<Child> spawn(const SpawnSpec& spec);

// How long a group gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kGroupGrace{1000};

// Ends every group of a child that still runs (own_group), TERM then KILL after `grace`,
// at the process's end, so nothing a child started outlives the process.
void end_all_groups(std::chrono::milliseconds grace = kGroupGrace);

// Number of children the reaper still waits for (tests).
std::size_t reaper_pending();

// A process as its /proc/PID/stat line tells it: "pid (comm) state ppid pgrp ...".
struct ProcStat {
  std::string comm;  // its name, which may hold blanks and parentheses
  char state = 0;    // 'R', 'S', 'Z' (ended, not reaped), ...
  pid_t ppid = 0, pgrp = 0;
};
// False when the process is gone or its line cannot be read.
bool read_proc_stat(pid_t pid, ProcStat& out);
// Calls `fn` for each process there is now, until it returns false; false when the
// processes cannot be listed.
bool each_process(const std::function<bool(pid_t, const ProcStat&)>& fn);

}  // namespace wux::platform
