// Runs one agent search from the command line, for timing beside rg, fd and grep:
//   tools_tool grep PATTERN ROOT [INCLUDE]
//   tools_tool glob PATTERN ROOT
//   tools_tool grep-calls N app|sliding PATTERN ROOT
// grep-calls runs the search N times in one process and prints the median wall time of a
// call, the fastest call's and the median CPU time of a call in milliseconds (the last is the
// steadier figure on a loaded machine), and the number of hits: "app" sets the allocator's
// thresholds as the app does, "sliding" leaves the allocator's own.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/arena.h"
#include "src/agent_tools.h"

namespace {

int grep_calls(int n, const std::string& mode, const char* pattern, const std::string& root) {
  using namespace wux::agent_tools;
  if (mode == "app")
    wux::platform::bound_arena_retention();
  else if (mode != "sliding")
    return 2;
  auto cpu_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  std::vector<double> ms, cpu;
  std::size_t hits = 0;
  for (int i = 0; i < n; ++i) {
    const auto t = std::chrono::steady_clock::now();
    const double c = cpu_ms();
    auto r = grep_files(pattern, root, std::nullopt, false);
    cpu.push_back(cpu_ms() - c);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    hits = r->empty() ? 0 : 1 + static_cast<std::size_t>(std::count(r->begin(), r->end(), '\n'));
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%.2f %.2f %.2f %zu\n", ms[ms.size() / 2], ms.front(), cpu[cpu.size() / 2], hits);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wux::agent_tools;
  if (argc >= 6 && std::strcmp(argv[1], "grep-calls") == 0)
    return grep_calls(std::max(1, std::atoi(argv[2])), argv[3], argv[4], argv[5]);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s grep|glob PATTERN ROOT [INCLUDE]\n       %s grep-calls N app|sliding PATTERN ROOT\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  wux::Result<std::string> r = std::string();
  if (mode == "grep")
    r = grep_files(argv[2], argv[3], argc > 4 ? std::optional<std::string>(argv[4]) : std::nullopt, false);
  else
    r = glob_files(argv[2], argv[3]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::fwrite(r->data(), 1, r->size(), stdout);
  if (!r->empty()) std::fputc('\n', stdout);
  return 0;
}
