#pragma once
// What a running process holds, read from /proc: its threads by name, its resident memory.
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

// Resident memory of `pid` in KiB (0 when it cannot be read).
inline std::size_t rss_kib(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace wux::test
