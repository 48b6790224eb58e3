#pragma once
// What a running process holds, read from /proc: threads, descriptors, memory.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wux::test {

// Calls `f` with the name (comm) of each thread of `pid`.
template <class F>
void for_each_thread_name(pid_t pid, F&& f) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string c;
    if (std::getline(comm, c)) f(c);
  }
}

// Threads of `pid` whose name (comm) is `name`.
inline std::size_t threads_named(pid_t pid, const std::string& name) {
  std::size_t n = 0;
  for_each_thread_name(pid, [&](const std::string& c) { n += c == name; });
  return n;
}

// The threads of `pid` by name, as "name:count" in name order: what a count of threads that
// grew is made of.
inline std::string thread_census(pid_t pid) {
  std::map<std::string, std::size_t> by_name;
  for_each_thread_name(pid, [&](const std::string& c) { ++by_name[c]; });
  std::string out;
  for (const auto& [name, n] : by_name) out += (out.empty() ? "" : " ") + name + ":" + std::to_string(n);
  return out;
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

// Bytes of the memory files (memfd) the processes hold, each file counted once: its allocated
// size where a descriptor of it is open, else the most of it one of them has mapped. Their
// pages show in no process's resident size until it touches them.
inline std::uint64_t memory_file_bytes(const std::vector<pid_t>& pids) {
  std::map<ino_t, std::uint64_t> seen;
  const auto note = [&](ino_t ino, std::uint64_t n) { seen[ino] = std::max(seen[ino], n); };
  for (pid_t pid : pids) {
    const std::filesystem::path base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base / "fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code lec;
      struct stat st{};
      if (std::filesystem::read_symlink(it->path(), lec).string().starts_with("/memfd:") &&
          ::stat(it->path().c_str(), &st) == 0)
        note(st.st_ino, static_cast<std::uint64_t>(st.st_blocks) * 512);
    }
    // A mapping's line (address range, permissions, offset, device, inode, path), then its
    // fields, whose names begin with a capital.
    std::ifstream smaps(base / "smaps");
    bool memfd = false;
    ino_t ino = 0;
    for (std::string line; std::getline(smaps, line);) {
      if (line.empty()) continue;
      if (line[0] < 'A' || line[0] > 'Z') {
        std::istringstream in(line);
        std::string range, perms, offset, dev, path;
        in >> range >> perms >> offset >> dev >> ino >> path;
        memfd = path.starts_with("/memfd:");
      } else if (memfd && line.starts_with("Rss:")) {
        note(ino, std::stoull(line.substr(4)) * 1024);
      }
    }
  }
  std::uint64_t total = 0;
  for (auto& [ino, n] : seen) total += n;
  return total;
}

// Running processes whose environment holds `marker` (what a command started inherits it).
// Zombies have no environment left and do not count.
inline std::vector<pid_t> marked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether process `p` has ended (gone, or a zombie not yet reaped).
inline bool ended(pid_t p) {
  std::ifstream st("/proc/" + std::to_string(p) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace wux::test
