// Runs one agent search from the command line, for timing beside rg and fd:
//   tools_tool grep PATTERN ROOT [INCLUDE]
//   tools_tool glob PATTERN ROOT
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "src/agent_tools.h"

int main(int argc, char** argv) {
  using namespace wux::agent_tools;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s grep|glob PATTERN ROOT [INCLUDE]\n", argv[0]);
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
