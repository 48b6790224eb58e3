// Helper for bench/legacy_compare.sh: "read FILE" extracts a file the way read_file_text
// does and prints the text's size. "read FILE ROUNDS" extracts it ROUNDS times in this one
// process and prints the fastest and the median time of the extraction alone. "text FILE"
// writes the text itself, to compare two builds' output byte for byte.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/text_extract/text_extract.h"

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (argc < 3 || (mode != "read" && mode != "text")) {
    std::fprintf(stderr, "usage: legacy_tool read FILE [ROUNDS] | text FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const int rounds = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 1;
  std::vector<double> ms;
  std::size_t size = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t = std::chrono::steady_clock::now();
    auto text = wux::text_extract::extract_document(argv[2], bytes);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().c_str());
      return 1;
    }
    size = text->size();
    if (mode == "text") {
      std::fwrite(text->data(), 1, text->size(), stdout);
      return 0;
    }
  }
  std::printf("%zu bytes of text\n", size);
  if (argc >= 4) {
    std::sort(ms.begin(), ms.end());
    std::printf("extraction: fastest %.1f ms, median %.1f ms of %d\n", ms.front(), ms[ms.size() / 2], rounds);
  }
  return 0;
}
