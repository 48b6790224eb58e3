// Helper for bench/extract_compare.sh, so that Wux is timed as a process like the peer
// tools: "read FILE" answers read_file_text through the extraction helper and prints
// the numbered text; "extract FILE" runs the reader in this process and prints its text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/file_ops.h"
#include "src/text_extract/pool.h"
#include "src/text_extract/text_extract.h"

int main(int argc, char** argv) {
#ifdef WUX_BENCH_EXTRACT_HELPER
  setenv("WUX_EXTRACT_HELPER", WUX_BENCH_EXTRACT_HELPER, 0);
#endif
  const std::string_view mode = argc >= 3 ? argv[1] : "";
  wux::Result<std::string> r;
  if (mode == "read") {
    r = wux::file_ops::read_file_text(argv[2], std::nullopt, std::nullopt);
  } else if (mode == "extract") {
    auto bytes = wux::text_extract::pool::SharedBytes::read_file(argv[2], wux::file_ops::kTextReadLimit + 1);
    if (!bytes) {
      r = std::unexpected(bytes.error());
    } else {
      r = wux::text_extract::extract_document(argv[2], bytes->view());
    }
  } else {
    std::fprintf(stderr, "usage: extract_tool read|extract FILE\n");
    return 2;
  }
  // Reaped, the helper's CPU time counts in this process's children.
  wux::text_extract::pool::shutdown_idle();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::fwrite(r->data(), 1, r->size(), stdout);
  return 0;
}
