// Asset lookup plus decompression against the raw Brotli decoder on the same bytes: the
// largest shipped asset, and a synthetic entry of the size of the largest real one (2.6 MB).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <random>
#include <string>

#include "context/assets.h"

namespace {

using wux::context::AssetEntry;
using wux::context::AssetTable;
using wux::context::EmbeddedAssets;

// Sizes compared here are packed lengths in the blob, so the winner need not be the longest asset
// once decoded. The strict comparison keeps the first of equals, and the table must hold at least
// one entry.
const AssetEntry& largest(const AssetTable& t) {
  const AssetEntry* best = &t.entries[0];
  for (std::size_t i = 0; i < t.count; ++i)
    if (t.entries[i].size > best->size) best = &t.entries[i];
  return *best;
}

// The caller sizes out to the decoded length beforehand: n goes in as the room available and comes
// back as the number of bytes written.
std::size_t raw_decode(std::string_view packed, std::string& out) {
  std::size_t n = out.size();
  BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
  return n;
}

// A 2.6 MB text-like payload (script-shaped tokens), packed once.
struct Synthetic {
  std::string raw, packed;
  AssetEntry entry[1];
  std::uint32_t slots[2] = {0, 0};
  // Points into packed, entry and slots of this same object, so it is usable only while the object
  // stays where it was built.
  AssetTable table;
  Synthetic() {
    // The fixed seed yields the same tokens on each run, which keeps timings comparable.
    std::mt19937 rng(7);
    const char* words[] = {"function", "return", "const", "let", "=>", "{", "}", "(", ")", ";", "this", "value",
                           "render", "props", "state", "await", "async", "import", "export", "default"};
    while (raw.size() < 2'600'000) {
      raw += words[rng() % 20];
      raw += (rng() % 7 == 0) ? '\n' : ' ';
      if (rng() % 13 == 0) raw += std::to_string(rng());
    }
    // The buffer starts at the encoder's worst-case size; n then brings back the real length, and
    // the string is cut to it before the table takes its address.
    packed.resize(BrotliEncoderMaxCompressedSize(raw.size()));
    std::size_t n = packed.size();
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                          reinterpret_cast<const std::uint8_t*>(raw.data()), &n,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(n);
    entry[0] = AssetEntry{"/assets/big.js", 0, packed.size()};
    // With two slots, the lowest bit of the hash picks one. The value 1 stands for entry 0, so
    // slot values run one above the entry index.
    slots[wux::context::asset_key_hash("/assets/big.js") & 1] = 1;
    table = AssetTable{reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), entry, 1, slots, 2};
  }
};
Synthetic& synthetic() {
  static Synthetic s;
  return s;
}

void BM_ShippedLargest_Lookup(benchmark::State& st) {
  const AssetTable& t = wux::context::generated::dist_assets();
  EmbeddedAssets a(t);
  const std::string key(largest(t).key);
  for (auto _ : st) benchmark::DoNotOptimize(a.get(key));
  st.SetLabel(key);
}
void BM_ShippedLargest_RawDecoder(benchmark::State& st) {
  const AssetTable& t = wux::context::generated::dist_assets();
  const AssetEntry& e = largest(t);
  const std::string_view packed(reinterpret_cast<const char*>(t.blob) + e.offset, e.size);
  // The entry's size is the packed length, so one lookup before timing supplies the decoded length
  // that raw_decode needs.
  const std::size_t raw = EmbeddedAssets(t).get(e.key)->size();
  for (auto _ : st) {
    // Allocating and zero-filling the output is part of the measured time.
    std::string out(raw, '\0');
    benchmark::DoNotOptimize(raw_decode(packed, out));
  }
}
void BM_Synthetic2_6MB_Lookup(benchmark::State& st) {
  EmbeddedAssets a(synthetic().table);
  for (auto _ : st) benchmark::DoNotOptimize(a.get("/assets/big.js"));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(synthetic().raw.size()));
}
void BM_Synthetic2_6MB_RawDecoder(benchmark::State& st) {
  const auto& s = synthetic();
  for (auto _ : st) {
    std::string out(s.raw.size(), '\0');
    benchmark::DoNotOptimize(raw_decode(s.packed, out));
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(s.raw.size()));
}
BENCHMARK(BM_ShippedLargest_Lookup);
BENCHMARK(BM_ShippedLargest_RawDecoder);
BENCHMARK(BM_Synthetic2_6MB_Lookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Synthetic2_6MB_RawDecoder)->Unit(benchmark::kMillisecond);

}  // namespace
