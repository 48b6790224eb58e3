/*
 * Reads the streams at the top level of an OLE compound file, a small file system of sectors
 * linked into chains. CompoundFile::open checks the header, builds the sector table, and with it
 * reads the directory, the mini sector table and the mini stream, in an order where later steps
 * need earlier ones. A caller then finds an entry by name and gets its bytes with read_stream or
 * stream_view, or their places in the file with stream_extents. Large streams go through
 * walk_chain, small ones through the mini stream. A chain that breaks off gives a shorter stream,
 * not an error.
 */
#include "src/text_extract/legacy_doc/compound_file.h"

#include <cstring>
#include <unordered_set>

#include "base/bytes.h"
#include "base/huge_pages.h"
#include "base/utf8.h"

namespace wux::text_extract::compound_file {
namespace {

using bytes::le16;
using bytes::le32;

constexpr std::string_view kSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// Byte range of sector `s`, or nothing when it overflows or ends beyond the data.
std::optional<std::uint64_t> sector_offset(std::uint32_t s, std::uint32_t sector_size, std::size_t len) {
  // The header fills the first slot, so sector 0 begins one sector in: with 512-byte sectors,
  // sector 3 is at 2048. The sum is made in 64 bits, where the largest number cannot wrap.
  const std::uint64_t start = (static_cast<std::uint64_t>(s) + 1) * sector_size;
  const std::uint64_t end = start + sector_size;
  if (end > len) return std::nullopt;
  return start;
}

// The sectors of the chain from `start`, as runs that follow one another in the file, each
// handed to `run` (its offset in the chain, in the file, its size) once the next begins,
// until `limit` bytes are covered or the chain ends or turns bad; never more than the file
// has slots.
template <class Run>
void walk_chain(const CompoundFile& cf, std::uint32_t start, std::optional<std::uint64_t> limit, Run&& run) {
  const std::uint64_t slots = cf.data.size() / cf.sector_size;
  // Also keeps `slots - 1` below from wrapping round when the data is shorter than a sector.
  if (slots < 2) return;
  std::uint64_t run_at = 0, run_start = 0, run_len = 0, covered = 0;
  std::uint32_t s = start;
  // A sound chain visits a sector once, so a chain that loops is cut off after as many steps as
  // there are sectors.
  for (std::uint64_t step = 0; step < slots - 1; ++step) {
    if (s > kMaxRegSect) break;
    if (limit && covered >= *limit) break;
    const auto off = sector_offset(s, cf.sector_size, cf.data.size());
    if (!off) break;
    // Sectors 3, 4 and 9 of 512 bytes give two runs: 1024 bytes at 2048, then 512 bytes at 5120,
    // whose place in the chain is 1024.
    if (run_len && run_start + run_len == *off) {
      run_len += cf.sector_size;
    } else {
      if (run_len) run(run_at, run_start, run_len);
      run_at = covered;
      run_start = *off;
      run_len = cf.sector_size;
    }
    // Whole sectors are counted, so the last run can pass the limit by less than a sector; the
    // callers trim it.
    covered += cf.sector_size;
    s = s < cf.fat.size() ? cf.fat[s] : kEndOfChain;
  }
  if (run_len) run(run_at, run_start, run_len);
}

}  // namespace

Result<std::uint32_t> u32_at(std::string_view bytes, std::size_t offset) {
  // The offset is compared first, so that the subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < 4) return Err("truncated compound file");
  return le32(bytes, offset);
}

// Reads 32 bits and widens them, as root_children does for a stream's size, so sizes stay below 4
// GB.
Result<std::uint64_t> u64_at(std::string_view entry) {
  if (entry.size() < 0x7C) return Err("truncated compound file");
  return static_cast<std::uint64_t>(le32(entry, 0x78));
}

std::vector<std::uint32_t> to_u32s(std::string_view bytes) {
  std::vector<std::uint32_t> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(le32(bytes, i));
  return out;
}

// Letter case is ignored for ASCII alone; other bytes of the UTF-8 names must match exactly.
bool name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks the tree of siblings below the root with a stack of its own, so a deep tree cannot exhaust
// the call stack. Entries must hold at least 0x7C bytes; open passes slices of 128. The result
// follows the walk, right branch before left, not the names.
std::vector<StreamEntry> root_children(std::span<const std::string_view> entries, std::uint32_t first_child) {
  std::vector<StreamEntry> out;
  std::vector<std::uint32_t> stack{first_child};
  std::unordered_set<std::uint32_t> seen;
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    // Numbers beyond the directory are skipped, and `seen` ends a tree whose links lead back into
    // it.
    if (id >= entries.size() || !seen.insert(id).second) continue;
    const std::string_view e = entries[id];
    const std::uint32_t left = le32(e, 0x44), right = le32(e, 0x48);
    if (left != kNoStream) stack.push_back(left);
    if (right != kNoStream) stack.push_back(right);
    // Type 2 is a stream. The test comes after the siblings are pushed, since a storage can have
    // streams beside it; what lies inside a storage is not visited.
    if (static_cast<unsigned char>(e[0x42]) != 2) continue;
    std::size_t n = le16(e, 0x40);
    // The length is in bytes and the name field has 64 of them; an odd length loses its last byte,
    // so 65 becomes 64 and 13 becomes 12.
    if (n > 64) n = 64;
    n &= ~std::size_t{1};
    std::u16string units;
    for (std::size_t i = 0; i + 2 <= n; i += 2) {
      const char16_t u = static_cast<char16_t>(le16(e, i));
      if (u == 0) break;
      units.push_back(u);
    }
    out.push_back(StreamEntry{utf8::from_utf16(units), le32(e, 0x74), static_cast<std::uint64_t>(le32(e, 0x78))});
  }
  return out;
}

std::string CompoundFile::read_chain(std::uint32_t start, std::optional<std::uint64_t> limit) const {
  std::string out;
  const std::uint64_t slots = data.size() / sector_size;
  if (slots < 2) return out;
  // The limit comes from the file and may be far too large, so no more is reserved than the
  // sectors could hold.
  const std::uint64_t most = (slots - 1) * sector_size;
  out.reserve(static_cast<std::size_t>(limit ? std::min(*limit, most) : std::min<std::uint64_t>(most, 1 << 20)));
  // A stream of a sound file fills its size: a large one is faulted in at once.
  if (limit) wux::prefault(out, static_cast<std::size_t>(std::min(*limit, most)));
  // Runs of consecutive sectors are copied at once.
  walk_chain(*this, start, limit, [&](std::uint64_t, std::uint64_t from, std::uint64_t len) {
    out.append(data.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(len)));
  });
  if (limit && out.size() > *limit) out.resize(static_cast<std::size_t>(*limit));
  return out;
}

// The size decides where `start` points: from the cutoff up it is a sector of the file, below it a
// mini sector of the mini stream.
std::string read_stream(const CompoundFile& cf, const StreamEntry& entry) {
  if (entry.size >= cf.mini_stream_cutoff) return cf.read_chain(entry.start, entry.size);
  std::string out;
  const std::uint64_t ms = cf.mini_sector_size;
  std::uint32_t s = entry.start;
  for (std::size_t step = 0; step < cf.mini_fat.size(); ++step) {
    if (s >= 0xFFFFFFFB || out.size() >= entry.size) break;
    // The mini stream has no header, so nothing is added to the number: mini sector 3 of 64 bytes
    // is at 192.
    const std::uint64_t start = static_cast<std::uint64_t>(s) * ms;
    if (start + ms > cf.mini_stream.size()) break;
    out.append(cf.mini_stream, static_cast<std::size_t>(start), static_cast<std::size_t>(ms));
    s = s < cf.mini_fat.size() ? cf.mini_fat[s] : kEndOfChain;
  }
  if (out.size() > entry.size) out.resize(static_cast<std::size_t>(entry.size));
  return out;
}

// The result points into cf.data or into `storage`, and holds only as long as that one stays
// unchanged. `storage` is left alone when the slice will do.
std::string_view stream_view(const CompoundFile& cf, const StreamEntry& entry, std::string& storage) {
  // When every sector follows the one before, the stream is a slice of the file.
  if (const auto runs = stream_extents(cf, entry); runs.size() == 1)
    return cf.data.substr(static_cast<std::size_t>(runs[0].file_offset), static_cast<std::size_t>(runs[0].size));
  storage = read_stream(cf, entry);
  return storage;
}

std::vector<Extent> stream_extents(const CompoundFile& cf, const StreamEntry& entry) {
  std::vector<Extent> out;
  // An empty list also stands for a stream kept in the mini stream; stream_view then falls back to
  // read_stream.
  if (entry.size < cf.mini_stream_cutoff || !cf.sector_size) return out;
  std::uint64_t covered = 0;
  walk_chain(cf, entry.start, entry.size, [&](std::uint64_t at, std::uint64_t from, std::uint64_t len) {
    out.push_back({at, from, len});
    covered = at + len;
  });
  // A stream of 5000 bytes in 512-byte sectors covers 5120, so the last extent loses 120. More
  // than zero bytes covered means that `out` has an extent.
  if (covered > entry.size) out.back().size -= covered - entry.size;
  return out;
}

// The first match in the order of the walk wins. The pointer leads into `streams` and goes bad
// when that vector changes.
const StreamEntry* CompoundFile::find(std::string_view name) const {
  for (const auto& s : streams)
    if (name_equals(s.name, name)) return &s;
  return nullptr;
}

Result<CompoundFile> CompoundFile::open(std::string_view data) {
  // The 512 bytes cover all header fields read below: the 109 numbers from 0x4C end at 76 + 436 =
  // 512.
  if (data.size() < 512 || data.substr(0, 8) != kSignature) return Err("not an OLE compound file");
  CompoundFile cf;
  cf.data = data;
  const std::uint16_t shift = le16(data, 0x1E), mini_shift = le16(data, 0x20);
  // These bounds keep the shifts valid and make a sector 128 to 65536 bytes, a multiple of the
  // four-byte table entries.
  if (shift < 7 || shift > 16 || mini_shift < 2 || mini_shift > shift) return Err("invalid sector size");
  cf.sector_size = 1u << shift;
  cf.mini_sector_size = 1u << mini_shift;
  cf.mini_stream_cutoff = le32(data, 0x38);
  const std::uint32_t ss = cf.sector_size;
  const std::uint64_t slots = data.size() / ss;

  // The FAT is built while the DIFAT is collected. Sectors at or beyond the last
  // slot can never be followed, so once the FAT covers every slot the rest of the
  // DIFAT cannot change any chain: a looping or oversized DIFAT chain stops there.
  const std::uint64_t fat_needed = slots;
  bool fat_done = false;
  auto add_fat_sector = [&](std::uint32_t sect) {
    // Numbers from 0xFFFFFFFB up are markers, not sectors; an unused place in the list is passed
    // over.
    if (fat_done || sect >= 0xFFFFFFFB) return;
    const auto off = sector_offset(sect, ss, data.size());
    if (!off) {
      // An entry's position in `fat` is the number of the sector it answers for, so nothing may be
      // added after a sector that cannot be read.
      fat_done = true;
      return;
    }
    for (std::uint32_t i = 0; i < ss; i += 4) cf.fat.push_back(le32(data, static_cast<std::size_t>(*off) + i));
    if (cf.fat.size() >= fat_needed) fat_done = true;
  };
  for (int i = 0; i < 109 && !fat_done; ++i) add_fat_sector(le32(data, 0x4C + 4 * i));
  if (slots >= 2) {
    std::uint32_t s = le32(data, 0x44);
    for (std::uint64_t step = 0; step < slots - 1 && !fat_done; ++step) {
      if (s >= 0xFFFFFFFB) break;
      const auto off = sector_offset(s, ss, data.size());
      if (!off) break;
      const std::size_t base = static_cast<std::size_t>(*off);
      // The last four bytes of the sector link to the next one of the list: 512 bytes hold 127
      // numbers and the link at 508.
      for (std::uint32_t i = 0; i + 4 < ss && !fat_done; i += 4) add_fat_sector(le32(data, base + i));
      s = le32(data, base + ss - 4);
    }
  }

  // From here on chains are followed, which needs the finished table. `dir` must outlive
  // `entries`, which point into it.
  const std::string dir = cf.read_chain(le32(data, 0x30), std::nullopt);
  std::vector<std::string_view> entries;
  for (std::size_t i = 0; i + 128 <= dir.size(); i += 128) entries.push_back(std::string_view(dir).substr(i, 128));
  if (entries.empty()) return Err("missing directory");

  cf.mini_fat = to_u32s(cf.read_chain(le32(data, 0x3C), std::nullopt));
  const std::string_view root = entries[0];
  auto root_start = u32_at(root, 0x74);
  WUX_TRY(root_start);
  auto root_size = u64_at(root);
  WUX_TRY(root_size);
  // The root entry's own chain holds the mini stream. It is read through the ordinary sectors
  // whatever its size, as read_stream would look for a small one inside itself.
  cf.mini_stream = cf.read_chain(*root_start, *root_size);
  auto child = u32_at(root, 0x4C);
  WUX_TRY(child);
  cf.streams = root_children(entries, *child);
  return cf;
}

}  // namespace wux::text_extract::compound_file
