#pragma once
// A card payload with `rows` files, for the benchmarks of long cards.
#include <string>

inline std::string long_card(int rows) {
  std::string files;
  for (int k = 0; k < rows; ++k) {
    if (k) files += ',';
    files += R"({"id":"f)" + std::to_string(k) + R"(","fileName":"notes-)" + std::to_string(k) +
             R"(.pdf","filePath":"/tmp/none/notes.pdf","docType":"pdf","extension":"pdf"})";
  }
  return R"({"files":[)" + files + R"(],"subtitle":"Long card"})";
}
