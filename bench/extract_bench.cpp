// Document extraction at the sizes the agent meets: a 200-page PDF's text, a 50 MB RTF
// and a 100 MB legacy-encoded text through read_file_text. The files are written once to
// $WUX_BENCH_DIR (default /tmp/wux-extract-bench), where bench/extract_compare.sh times
// the peer tools on the same files.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "src/file_ops.h"
#include "src/pdf_ops.h"
#include "src/text_extract/encoding.h"
#include "src/text_extract/text_extract.h"
#include "text_extract/pdf_fixture.h"

namespace {

// An empty WUX_BENCH_DIR counts as unset. mkdir creates just the last path component, so the
// parent must exist; a directory already there is left as it is.
std::string dir() {
  const char* d = std::getenv("WUX_BENCH_DIR");
  std::string p = d && *d ? d : "/tmp/wux-extract-bench";
  ::mkdir(p.c_str(), 0755);
  return p;
}

// The value itself is unused: its initialiser sets the environment during static initialisation,
// before a benchmark can run. The final 0 keeps a WUX_EXTRACT_HELPER that the user has already
// set.
const bool kHelper = [] {
#ifdef WUX_BENCH_EXTRACT_HELPER
  setenv("WUX_EXTRACT_HELPER", WUX_BENCH_EXTRACT_HELPER, 0);
#endif
  return true;
}();

// Presence alone decides whether a generated file is reused, so after a change to a generator
// below the old file must be deleted for the change to show.
bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

void write(const std::string& p, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a reader opens it.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string pdf_file() {
  std::string p = dir() + "/pages200.pdf";
  if (!exists(p)) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 200; ++i) {
      std::string page;
      // Forty lines on each of 200 pages make 8,000 lines of text.
      for (int l = 0; l < 40; ++l)
        page += "Page " + std::to_string(i) + " line " + std::to_string(l) +
                ": the quick brown fox jumps over the lazy dog.\n";
      pages.push_back(page);
    }
    write(p, wux::test::make_pdf(pages));
  }
  return p;
}

std::string rtf_file() {
  std::string p = dir() + "/doc50mb.rtf";
  if (!exists(p)) {
    std::string s = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times New Roman;}}"
                    "{\\colortbl;\\red0\\green0\\blue0;}\\f0\\fs24 ";
    const std::string para =
        "{\\b Caf\\'e9} cr\\'e8me br\\'fbl\\'e9e, {\\i na\\'efve} fa\\'e7ade \\u8364? and x{\\super 2} "
        "the quick brown fox jumps over the lazy dog. A\\cell B\\cell\\row\\par\n";
    while (s.size() < 50'000'000) s += para;
    // Closes the outermost group opened by the header; without it the braces would not balance.
    s += "}";
    write(p, s);
  }
  return p;
}

std::string legacy_file() {
  std::string p = dir() + "/text100mb-cp1252.txt";
  if (!exists(p)) {
    // The literal is split after \xE9 because a hex escape takes in every hex digit that follows,
    // and the next letter is an e. An E9 byte followed by a space is not valid UTF-8, so the text
    // cannot pass as such.
    const std::string line = "Le caf\xE9 est tr\xE8s bon, la cr\xE8me br\xFBl\xE9" "e aussi; \xE9t\xE9 comme hiver.\n";
    std::string s;
    // The loop stops before a line would cross this limit, so the string does not regrow and the
    // file stays at or just under 100 MB.
    s.reserve(100'000'000);
    while (s.size() + line.size() <= 100'000'000) s += line;
    write(p, s);
  }
  return p;
}

void BM_PdfExtractText200Pages(benchmark::State& st) {
  const std::string p = pdf_file();
  for (auto _ : st) {
    auto r = wux::pdf_ops::extract_text_command(p, 1, 200);
    // SkipWithError does not leave the body; it ends the loop at its next check, so the line below
    // still runs once with the failed result.
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PdfExtractText200Pages)->Unit(benchmark::kMillisecond);

void BM_ReadFileTextRtf50MB(benchmark::State& st) {
  const std::string p = rtf_file();
  for (auto _ : st) {
    auto r = wux::file_ops::read_file_text(p, std::nullopt, std::nullopt);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadFileTextRtf50MB)->Unit(benchmark::kMillisecond);

void BM_ReadFileTextLegacy100MB(benchmark::State& st) {
  const std::string p = legacy_file();
  for (auto _ : st) {
    auto r = wux::file_ops::read_file_text(p, std::nullopt, std::nullopt);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadFileTextLegacy100MB)->Unit(benchmark::kMillisecond);

// The readers alone, in this process, on bytes already in memory: what read_file_text
// costs beyond them is the file read and the trip through the extraction helper.
std::string slurp(const std::string& p) {
  // Opening at the end makes tellg give the file's size, hence the seek back to the start before
  // reading.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void BM_ExtractDocumentRtf50MB(benchmark::State& st) {
  // Generating and loading the file happen here, ahead of the timed loop.
  const std::string bytes = slurp(rtf_file());
  for (auto _ : st) {
    auto r = wux::text_extract::extract_document("doc50mb.rtf", bytes);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExtractDocumentRtf50MB)->Unit(benchmark::kMillisecond);

void BM_ExtractDocumentLegacy100MB(benchmark::State& st) {
  const std::string bytes = slurp(legacy_file());
  for (auto _ : st) {
    auto r = wux::text_extract::extract_document("text100mb-cp1252.txt", bytes);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExtractDocumentLegacy100MB)->Unit(benchmark::kMillisecond);

// The detector alone over the whole legacy text: the part Wux and the peer share.
void BM_DetectLegacy100MB(benchmark::State& st) {
  const std::string bytes = slurp(legacy_file());
  for (auto _ : st) benchmark::DoNotOptimize(wux::text_extract::encoding::detect(bytes));
}
BENCHMARK(BM_DetectLegacy100MB)->Unit(benchmark::kMillisecond);

}  // namespace
