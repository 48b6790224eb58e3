// Extraction of a large Word document (about 20 MB of document XML) end to end, and the
// tokenizer alone over the same XML. With WUX_BENCH_DOCUMENT=FILE, the extraction of that
// file as well (e.g. the fixture of `text_read_tool docx`): what the helper does for it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ooxml_docx_gen.h"
#include "src/text_extract/ooxml/package.h"
#include "src/text_extract/ooxml/xml.h"
#include "src/text_extract/text_extract.h"

namespace {

// Builds the document on the first call and keeps it for the life of the process, so both
// benchmarks below share one copy and generation stays out of their timed loops.
const std::string& docx() {
  static const std::string d = wux::bench::make_large_docx(20u << 20);
  return d;
}

void BM_ExtractLargeDocx(benchmark::State& state) {
  const std::string& bytes = docx();
  std::size_t out = 0;
  for (auto _ : state) {
    auto r = wux::text_extract::extract_document("large.docx", bytes);
    // SkipWithError does not leave the body, so r is tested again before its size is read.
    if (!r) state.SkipWithError(r.error().c_str());
    out = r ? r->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["text_bytes"] = static_cast<double>(out);
  // Throughput is counted in generated XML, 20 << 20 = 20,971,520 bytes per iteration, not in the
  // size of the zip that is passed in.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (20 << 20));
}
BENCHMARK(BM_ExtractLargeDocx)->Unit(benchmark::kMillisecond);

void BM_TokenizeDocumentXml(benchmark::State& state) {
  auto pkg = wux::text_extract::ooxml::Package::open(docx());
  auto xml = pkg->read_part("word/document.xml");
  // This reference points into what xml holds, so xml has to stay alive for the whole benchmark.
  const std::string& text = **xml;
  for (auto _ : state) {
    wux::text_extract::ooxml::xml::Reader r(text);
    std::size_t n = 0;
    // Counting stops at the Eof event, which is not counted, or at the first result that tests
    // false.
    for (auto ev = r.next(); ev && ev->kind != wux::text_extract::ooxml::xml::Kind::Eof; ev = r.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeDocumentXml)->Unit(benchmark::kMillisecond);

void BM_ExtractFile(benchmark::State& state, std::string path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t out = 0;
  for (auto _ : state) {
    auto r = wux::text_extract::extract_document(path, bytes);
    if (!r) state.SkipWithError(r.error().c_str());
    out = r ? r->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["text_bytes"] = static_cast<double>(out);
  // Here the rate is over the file's own bytes as stored, so it does not compare directly with
  // BM_ExtractLargeDocx.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The value is never the point: its initializer runs during static initialization and registers
// the benchmark as a side effect. An unset or empty variable registers nothing.
const bool file_registered = [] {
  if (const char* f = std::getenv("WUX_BENCH_DOCUMENT"); f && *f)
    benchmark::RegisterBenchmark("BM_ExtractFile", BM_ExtractFile, std::string(f))->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
