// Legacy Word, BIFF8 and .xlsx extraction of generated files held in memory.
#include <benchmark/benchmark.h>

#include <string>

#include "src/text_extract/text_extract.h"
#include "text_extract/legacy/biff8_writer.h"
#include "text_extract/legacy/cfb_writer.h"
#include "text_extract/legacy/doc_writer.h"
#include "text_extract/legacy/xlsx_writer.h"

namespace {

using namespace wux::test;

// About 3 MB of text in 16-bit units, paragraphs with a field and a table row now and then.
const std::string& large_doc() {
  // Built on the first call and kept for the whole run, so repeated calls hand out the same bytes.
  static const std::string doc = [] {
    std::u16string text;
    for (int i = 0; text.size() < 1'500'000; ++i) {
      text += u"The quick brown fox jumps over the lazy dog, paragraph number ";
      // Decimal digits are ASCII, so widening each char gives the right UTF-16 unit.
      for (char c : std::to_string(i)) text.push_back(static_cast<char16_t>(c));
      // 0x13 opens a field, 0x14 separates its instruction from its result and 0x15 closes it, so
      // "link" is the visible part.
      if (i % 10 == 0) text += u" \x13 HYPERLINK \"x\" \x14link\x15";
      // 0x07 ends a cell, and the second one at the end closes the row. The literal is split
      // because B is a hex digit: \x07B would be read as the single unit 0x7B.
      if (i % 25 == 0) text += u"\rA\x07" u"B\x07\x07";
      text += u"\r";
    }
    return write_doc(simple_doc(text));
  }();
  return doc;
}

// 50,000 rows of six cells: shared strings, numbers, whole numbers.
const std::string& large_xls() {
  static const std::string xls = [] {
    XlsBook b;
    for (int i = 0; i < 1000; ++i) b.strings.push_back("name " + std::to_string(i));
    XlsSheet s{"Data"};
    // 50,000 fits a 16-bit row number; a bound above 65,535 would make r wrap and the loop never
    // end.
    for (std::uint16_t r = 0; r < 50000; ++r) {
      s.records.push_back(xls_label_sst(r, 0, r % 1000));
      s.records.push_back(xls_number(r, 1, r * 1.25));
      // In an RK value bit 1 marks an integer held in the upper 30 bits: row 5 gives 5 * 4 + 2 =
      // 22.
      s.records.push_back(xls_rk(r, 2, (static_cast<std::uint32_t>(r) << 2) | 2));
      s.records.push_back(xls_label(r, 3, "text cell"));
      s.records.push_back(xls_number(r, 4, 0.5));
      s.records.push_back(xls_bool(r, 5, r % 2));
    }
    b.sheets = {s};
    return write_cfb({{"Workbook", write_biff8(b)}});
  }();
  return xls;
}

// Holds the same six columns as large_xls, but rows count from 1: row 1 refers to "name 1", and
// row 1000 wraps round to "name 0".
const std::string& large_xlsx() {
  static const std::string xlsx = [] {
    std::string rows;
    for (int r = 1; r <= 50000; ++r) {
      const std::string n = std::to_string(r);
      rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 1000) + "</v></c><c r=\"B" + n +
              "\"><v>" + std::to_string(r * 1.25) + "</v></c><c r=\"C" + n + "\"><v>" + n + "</v></c><c r=\"D" + n +
              "\" t=\"inlineStr\"><is><t>text cell</t></is></c><c r=\"E" + n + "\"><v>0.5</v></c><c r=\"F" + n +
              "\" t=\"b\"><v>" + std::to_string(r % 2) + "</v></c></row>";
    }
    std::vector<std::string> shared;
    // The cells of column A store r % 1000 as an index, so this list needs all 1,000 strings.
    for (int i = 0; i < 1000; ++i) shared.push_back("name " + std::to_string(i));
    return write_xlsx({{"Data", "", "worksheet", rows}}, shared);
  }();
  return xlsx;
}

void run(benchmark::State& state, const std::string& bytes, const char* path) {
  std::size_t out = 0;
  for (auto _ : state) {
    auto r = wux::text_extract::extract_document(path, bytes);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    out = r->size();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts bytes of the input container, not of the extracted text, which text_bytes
  // reports separately.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["text_bytes"] = static_cast<double>(out);
}

// The document is generated while the arguments are evaluated, before run starts timing.
void BM_LegacyWord(benchmark::State& s) { run(s, large_doc(), "large.doc"); }
void BM_Biff8(benchmark::State& s) { run(s, large_xls(), "large.xls"); }
void BM_Xlsx(benchmark::State& s) { run(s, large_xlsx(), "large.xlsx"); }

BENCHMARK(BM_LegacyWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Biff8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx)->Unit(benchmark::kMillisecond);

}  // namespace
