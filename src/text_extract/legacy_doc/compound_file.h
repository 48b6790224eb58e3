#pragma once
// Read-only access to a compound (OLE2) file held in memory: the FAT, the directory,
// the mini stream, and the streams that sit directly under the root storage.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::text_extract::compound_file {

inline constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

struct StreamEntry {
  std::string name;
  std::uint32_t start = 0;
  std::uint64_t size = 0;
};

class CompoundFile {
 public:
  // Reasons: "not an OLE compound file", "invalid sector size", "missing directory",
  // "truncated compound file".
  static Result<CompoundFile> open(std::string_view data);

  // First root stream whose name matches, ASCII case ignored.
  const StreamEntry* find(std::string_view name) const;

  // The sectors of a regular-sector chain; never more than the file has slots.
  std::string read_chain(std::uint32_t start, std::optional<std::uint64_t> limit) const;

  std::vector<std::uint32_t> fat;
  std::vector<std::uint32_t> mini_fat;
  std::string mini_stream;
  std::vector<StreamEntry> streams;
  std::string_view data;
  std::uint32_t sector_size = 0;
  std::uint32_t mini_sector_size = 0;
  std::uint32_t mini_stream_cutoff = 0;
};

// A root stream's whole contents: from the regular sectors when it is at least the
// mini stream cutoff, else from the mini stream. A broken chain gives short contents.
std::string read_stream(const CompoundFile& cf, const StreamEntry& entry);

// The same contents without a copy when the stream's sectors lie one after another in
// the file (as writers store them); otherwise they are gathered into `storage`.
std::string_view stream_view(const CompoundFile& cf, const StreamEntry& entry, std::string& storage);

// Where the contents stream_view gives lie in the file: runs of sectors that follow one
// another, in stream order. Empty for a stream of the mini stream.
struct Extent {
  std::uint64_t at;           // offset in the stream
  std::uint64_t file_offset;  // offset in the file
  std::uint64_t size;
};
std::vector<Extent> stream_extents(const CompoundFile& cf, const StreamEntry& entry);

// The stream entries of the root's sibling tree, in walk order.
std::vector<StreamEntry> root_children(std::span<const std::string_view> entries, std::uint32_t first_child);

Result<std::uint32_t> u32_at(std::string_view bytes, std::size_t offset);
// The stream size field (low 32 bits at 0x78) of a directory entry.
Result<std::uint64_t> u64_at(std::string_view entry);
std::vector<std::uint32_t> to_u32s(std::string_view bytes);

// ASCII case-insensitive, byte-wise otherwise.
bool name_equals(std::string_view a, std::string_view b);

}  // namespace wux::text_extract::compound_file
