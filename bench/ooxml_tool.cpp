// Helper for bench/ooxml_compare.sh: "make FILE [MB]" writes the benchmark's large .docx;
// "read FILE" extracts a file the way read_file_text does and prints the text's size.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ooxml_docx_gen.h"
#include "src/text_extract/text_extract.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "make") {
    std::size_t mb = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 20;
    std::string d = wux::bench::make_large_docx(mb << 20);
    std::ofstream(argv[2], std::ios::binary).write(d.data(), static_cast<std::streamsize>(d.size()));
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "read") {
    std::ifstream in(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = wux::text_extract::extract_document(argv[2], bytes);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    std::printf("%zu bytes of text\n", r->size());
    return 0;
  }
  std::fprintf(stderr, "usage: ooxml_tool make FILE [MB] | read FILE\n");
  return 2;
}
