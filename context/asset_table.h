#pragma once
// The in-memory form of an embedded asset table, as tools/asset_pack generates it: one blob of
// Brotli-compressed blocks, the entries (key -> block), and an open-addressing hash index over
// the keys. Shared by the generator and the reader, so both hash the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wux::context {

struct AssetEntry {
  std::string_view key;     // "/" + the path inside the front-end folder
  std::uint64_t offset = 0;  // of the entry's compressed block in the blob
  std::uint64_t size = 0;    // compressed length
};

struct AssetTable {
  const unsigned char* blob = nullptr;
  std::uint64_t blob_size = 0;
  const AssetEntry* entries = nullptr;  // sorted by key (byte order)
  std::size_t count = 0;
  // Slot i holds entry index + 1, or 0 when empty; the slot count is a power of two.
  const std::uint32_t* slots = nullptr;
  std::size_t slot_count = 0;
};

// FNV-1a, 64 bit.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Exact (case-sensitive) match of the key; null when absent.
inline const AssetEntry* find_asset(const AssetTable& t, std::string_view key) {
  if (t.slot_count == 0) return nullptr;
  const std::size_t mask = t.slot_count - 1;
  for (std::size_t i = asset_key_hash(key) & mask, n = 0; n < t.slot_count; i = (i + 1) & mask, ++n) {
    const std::uint32_t s = t.slots[i];
    if (s == 0) return nullptr;
    const AssetEntry& e = t.entries[s - 1];
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace wux::context
