#pragma once
// ZIP archive reader over bytes held in memory, for Office packages.
//
// Our own reader rather than libzip, for what the package reader needs and a general library
// does not give: its fault texts are this reader's descriptions word for word (encrypted
// entry, unsupported method, bad or short local header, and the directory faults below), and
// a part's read stops one byte past the caller's cap with an "over the limit" verdict, so a
// part that inflates without end produces at most cap + 1 bytes. It reads the document's bytes
// where they are (borrowed, never copied or written to a file); zlib does the inflating.
//
// What a hostile archive meets: the end record is searched only over the last 22 + 65535
// bytes; the entry count may not exceed what the central directory's size can hold (46 bytes
// a record), so a claimed count reserves no more than the archive could hold; every offset and size is checked against the
// bytes before it is read; the declared size is only a hint, never trusted past the cap. It
// refuses multi-disk archives, encrypted entries and methods other than stored and deflate;
// names that are not UTF-8 are kept with the bad bytes replaced.
//
// Usage:
//   auto ar = zip::Archive::open(bytes);          // bytes must outlive the archive
//   if (!ar) ... ar.error() is the reader's description of the fault
//   for (std::size_t i = 0; i < ar->entries().size(); ++i) ar->entries()[i].name ...
//   auto got = ar->read(i, limit);                // at most limit + 1 bytes are produced
//   if (!got) got.error().kind is Open (entry cannot be opened) or Read (decompression
//             or checksum fault); got.error().text is the description
//   else got->data, got->over_limit (more than `limit` bytes would come out)
//
// Stored and deflated entries (zlib, raw deflate) are read; the CRC-32 is checked when an
// entry has been read to its end. ZIP64 sizes and offsets are understood.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::text_extract::ooxml::zip {

struct Entry {
  std::string name;  // as stored (UTF-8; other bytes replaced)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // declared decompressed size (not trusted)
  std::uint64_t local_offset = 0;
};

struct ReadError {
  enum class Kind { Open, Read };
  Kind kind;
  std::string text;
};

struct ReadOutcome {
  std::string data;
  bool over_limit = false;  // data holds limit + 1 bytes and the rest was not read
};

class Archive {
 public:
  // Reads the central directory. The bytes are borrowed.
  static Result<Archive> open(std::string_view bytes);

  const std::vector<Entry>& entries() const { return entries_; }

  // Decompresses entry `index`, producing at most limit + 1 bytes.
  std::expected<ReadOutcome, ReadError> read(std::size_t index, std::uint64_t limit) const;

 private:
  std::string_view bytes_;
  std::vector<Entry> entries_;
};

}  // namespace wux::text_extract::ooxml::zip
