#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/lib/run.h"

int main(int argc, char** argv) {
  wux::RunOptions opts;
  for (int i = 0; i < argc; ++i) opts.args.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--headless") {
      opts.headless = true;
    } else if (a == "--page-socket" && i + 1 < argc) {
      opts.page_socket = argv[++i];
      opts.headless = true;
    }
  }
  wux::run::run(std::move(opts));
}
