// Helper for bench/legacy_compare.sh: "read FILE" extracts a file the way read_file_text
// does and prints the text's size.
#include <cstdio>
#include <fstream>
#include <string>

#include "src/text_extract/text_extract.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "read") {
    std::fprintf(stderr, "usage: legacy_tool read FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto r = wux::text_extract::extract_document(argv[2], bytes);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%zu bytes of text\n", r->size());
  return 0;
}
