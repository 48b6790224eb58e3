#pragma once
// Seed corpora for the extraction fuzz targets, made from the tests' own fixtures: with
// WUX_FUZZ_SEED_DIR set, each fixture is also written to <dir>/<target>/<name>, where
// <target> is the fuzz binary (extract_fuzz_decode, extract_fuzz_rtf, extract_fuzz_pdf_text).
// Without the variable nothing is written.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wux::test {

// The folder of a target's seeds, created on first use; empty when seeds are not asked for.
inline std::string fuzz_seed_dir(std::string_view target) {
  const char* root = std::getenv("WUX_FUZZ_SEED_DIR");
  if (!root || !*root) return {};
  ::mkdir(root, 0755);
  std::string dir = fmt::format("{}/{}", root, target);
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// Writes one seed named by its content (FNV-1a), so a fixture met twice is one file.
inline void write_fuzz_seed(std::string_view target, std::string_view bytes) {
  const std::string dir = fuzz_seed_dir(target);
  if (dir.empty()) return;
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  std::ofstream(fmt::format("{}/{:016x}", dir, h), std::ios::binary) << bytes;
}

// The RTF target puts "{\rtf" before its input, so its seeds go without that mark.
inline void write_rtf_fuzz_seed(std::string_view document) {
  constexpr std::string_view kMark = "{\\rtf";
  if (document.starts_with(kMark)) document.remove_prefix(kMark.size());
  write_fuzz_seed("extract_fuzz_rtf", document);
}

}  // namespace wux::test
