#pragma once
// What a running process holds, read from /proc: threads, descriptors, memory.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace wux::test {

// Threads of `pid` whose name (comm) is `name`.
inline std::size_t threads_named(pid_t pid, const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string c;
    if (std::getline(comm, c) && c == name) ++n;
  }
  return n;
}

// A field of /proc/<pid>/status counted in KiB, such as "VmRSS" or "VmHWM" (0 when it cannot be read).
inline std::size_t status_kib(pid_t pid, const char* field) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(st, line);)
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  return 0;
}

// Resident memory of `pid` in KiB (0 when it cannot be read).
inline std::size_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// The process's open descriptors (inotify instances among them), threads and resident memory.
struct Usage {
  std::size_t fds = 0, inotify = 0, threads = 0, rss_kib = 0;
};

inline Usage usage_of(pid_t pid) {
  Usage u;
  const std::filesystem::path base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++u.fds;
    if (std::filesystem::read_symlink(it->path(), ec).string() == "anon_inode:inotify") ++u.inotify;
  }
  u.threads = status_kib(pid, "Threads");
  u.rss_kib = status_kib(pid, "VmRSS");
  return u;
}

}  // namespace wux::test
