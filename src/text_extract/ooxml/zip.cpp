// Our own ZIP reader: the package reader's messages carry this reader's fault descriptions
// word for word (encrypted entry, unsupported method, bad local header, short local header),
// and the per-part cap must stop decompression one byte past the limit; libzip gives neither.
// libdeflate inflates a part whole into a buffer of its declared size; zlib's streaming
// inflate takes over whenever that does not succeed, so the cap, early ends and the fault
// texts stay zlib's.
#include "src/text_extract/ooxml/zip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/huge_pages.h"
#include "base/utf8.h"

namespace wux::text_extract::ooxml::zip {
namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;


std::string invalid(std::string_view what) { return "invalid Zip archive: " + std::string(what); }

// The end-of-central-directory record, searched backwards over the comment's maximum span.
std::optional<std::size_t> find_end(std::string_view b) {
  if (b.size() < kEndSize) return std::nullopt;
  std::size_t lowest = b.size() >= kEndSize + 65535 ? b.size() - kEndSize - 65535 : 0;
  for (std::size_t at = b.size() - kEndSize + 1; at-- > lowest;) {
    if (b[at] == 'P' && b[at + 1] == 'K' && le32(b, at) == kEndSig) return at;
  }
  return std::nullopt;
}

// ZIP64 extended information: values stored as all ones in the header are in the extra field.
void apply_zip64(std::string_view extra, Entry& e, bool want_size, bool want_csize, bool want_offset) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    std::uint16_t id = le16(extra, at);
    std::uint16_t len = le16(extra, at + 2);
    at += 4;
    if (len > extra.size() - at) return;
    if (id == 0x0001) {
      std::size_t p = at, end = at + len;
      auto take = [&](std::uint64_t& v) {
        if (p + 8 <= end) { v = le64(extra, p); p += 8; }
      };
      if (want_size) take(e.size);
      if (want_csize) take(e.compressed_size);
      if (want_offset) take(e.local_offset);
      return;
    }
    at += len;
  }
}

std::uint32_t crc_of(std::string_view data) { return libdeflate_crc32(0, data.data(), data.size()); }

// Whole-buffer inflate into at most `room` bytes. Nothing when the stream is faulty, ends
// early or needs more room: the streaming path then gives the verdict it always gave.
bool inflate_whole(std::string_view data, std::size_t room, std::string& out) {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
  if (!d) return false;
  bool ok = false;
  out.reserve(room);
  advise_huge_pages(out);
  out.resize_and_overwrite(room, [&](char* buf, std::size_t n) {
    std::size_t used_in = 0, produced = 0;
    ok = libdeflate_deflate_decompress_ex(d.get(), data.data(), data.size(), buf, n, &used_in, &produced) ==
         LIBDEFLATE_SUCCESS;
    return ok ? produced : 0;
  });
  if (!ok) std::string().swap(out);
  return ok;
}

}  // namespace

Result<Archive> Archive::open(std::string_view b) {
  auto end = find_end(b);
  if (!end) return Err(invalid("Could not find central directory end"));
  std::size_t e = *end;
  std::uint16_t disk = le16(b, e + 4), cd_disk = le16(b, e + 6);
  std::uint64_t count = le16(b, e + 10);
  std::uint64_t cd_size = le32(b, e + 12);
  std::uint64_t cd_offset = le32(b, e + 16);

  // ZIP64: the locator sits right before the classic end record.
  if (e >= 20 && le32(b, e - 20) == kEnd64LocatorSig) {
    std::uint64_t rec = le64(b, e - 20 + 8);
    if (rec <= b.size() && b.size() - rec >= 56 && le32(b, rec) == kEnd64Sig) {
      disk = static_cast<std::uint16_t>(std::min<std::uint32_t>(le32(b, rec + 16), 0xFFFF));
      cd_disk = static_cast<std::uint16_t>(std::min<std::uint32_t>(le32(b, rec + 20), 0xFFFF));
      count = le64(b, rec + 32);
      cd_size = le64(b, rec + 40);
      cd_offset = le64(b, rec + 48);
    } else {
      return Err(invalid("Invalid zip64 end of central directory record"));
    }
  }
  if (disk != 0 || cd_disk != 0)
    return Err("unsupported Zip archive: Support for multi-disk files is not implemented");
  if (cd_offset > b.size() || cd_size > b.size() - cd_offset)
    return Err(invalid("Invalid central directory size or offset"));
  // Each record takes at least 46 bytes, which bounds the count a hostile header may claim.
  if (count > cd_size / kCentralSize) return Err(invalid("Invalid central directory size or offset"));

  Archive ar;
  ar.bytes_ = b;
  ar.entries_.reserve(static_cast<std::size_t>(count));
  std::size_t at = static_cast<std::size_t>(cd_offset);
  const std::size_t cd_end = static_cast<std::size_t>(cd_offset + cd_size);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd_end - at < kCentralSize || le32(b, at) != kCentralSig)
      return Err(invalid("Invalid central directory header"));
    Entry en;
    en.flags = le16(b, at + 8);
    en.method = le16(b, at + 10);
    en.crc32 = le32(b, at + 16);
    en.compressed_size = le32(b, at + 20);
    en.size = le32(b, at + 24);
    std::size_t name_len = le16(b, at + 28), extra_len = le16(b, at + 30), comment_len = le16(b, at + 32);
    en.local_offset = le32(b, at + 42);
    std::size_t var = name_len + extra_len + comment_len;
    if (cd_end - at - kCentralSize < var) return Err(invalid("Invalid central directory header"));
    std::string_view raw_name = b.substr(at + kCentralSize, name_len);
    en.name = utf8::valid(raw_name) ? std::string(raw_name) : utf8::lossy(raw_name);
    apply_zip64(b.substr(at + kCentralSize + name_len, extra_len), en, en.size == 0xFFFFFFFF,
                en.compressed_size == 0xFFFFFFFF, en.local_offset == 0xFFFFFFFF);
    ar.entries_.push_back(std::move(en));
    at += kCentralSize + var;
  }
  return ar;
}

std::expected<ReadOutcome, ReadError> Archive::read(std::size_t index, std::uint64_t limit) const {
  auto open_fault = [](std::string t) { return std::unexpected(ReadError{ReadError::Kind::Open, std::move(t)}); };
  auto read_fault = [](std::string t) { return std::unexpected(ReadError{ReadError::Kind::Read, std::move(t)}); };
  const Entry& en = entries_.at(index);
  if (en.flags & 0x0001) return open_fault("unsupported Zip archive: Password required to decrypt file");
  if (en.local_offset > bytes_.size() || bytes_.size() - en.local_offset < kLocalSize)
    return open_fault("i/o error: failed to fill whole buffer");
  std::size_t lh = static_cast<std::size_t>(en.local_offset);
  if (le32(bytes_, lh) != kLocalSig) return open_fault("invalid Zip archive: Invalid local file header");
  if (en.method != 0 && en.method != 8)
    return open_fault("unsupported Zip archive: Compression method not supported");

  // Data follows the local header's own name and extra field; the sizes come from the
  // central directory, which is also right when a data descriptor follows the data.
  std::uint64_t data_at = static_cast<std::uint64_t>(lh) + kLocalSize + le16(bytes_, lh + 26) + le16(bytes_, lh + 28);
  std::string_view data;
  if (data_at <= bytes_.size()) {
    std::uint64_t avail = bytes_.size() - data_at;
    data = bytes_.substr(static_cast<std::size_t>(data_at),
                         static_cast<std::size_t>(std::min(avail, en.compressed_size)));
  }

  ReadOutcome out;
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  if (en.method == 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), want));
    out.data.assign(data.data(), n);
    if (n > limit) {
      out.over_limit = true;
      return out;
    }
  } else {
    // The room is the declared size and one byte, never more than limit + 1: a part larger
    // than declared runs out of room and takes the streaming path below, and so does one
    // whose checksum fails, so that a damaged stream gets zlib's own description.
    const auto declared = static_cast<std::size_t>(std::min<std::uint64_t>(en.size == UINT64_MAX ? en.size : en.size + 1, want));
    if (inflate_whole(data, declared, out.data)) {
      if (out.data.size() > limit) {
        out.over_limit = true;
        return out;
      }
      if (crc_of(out.data) == en.crc32) return out;
      std::string().swap(out.data);
    }
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return read_fault("failed to initialise the decompressor");
    // The declared size is only a hint: reserving it never exceeds the cap, and pages of an
    // untouched reservation cost nothing.
    out.data.reserve(declared);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t in_left = data.size();
    static constexpr std::size_t kChunk = 256 * 1024;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    std::string fault;
    for (;;) {
      if (zs.avail_in == 0 && in_left > 0) {
        zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
        in_left -= zs.avail_in;
      }
      std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - out.data.size()));
      zs.next_out = reinterpret_cast<Bytef*>(chunk.get());
      zs.avail_out = static_cast<uInt>(room);
      int rc = inflate(&zs, Z_NO_FLUSH);
      out.data.append(chunk.get(), room - zs.avail_out);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) {
        if (out.data.size() >= want) break;  // one byte past the cap: stop here
        continue;
      }
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) break;  // data ended early; the CRC judges
      fault = zs.msg ? zs.msg : "corrupt deflate stream";
      break;
    }
    inflateEnd(&zs);
    if (!fault.empty()) return read_fault(fault);
    if (out.data.size() > limit) {
      out.over_limit = true;
      return out;
    }
  }
  if (crc_of(out.data) != en.crc32) return read_fault("Invalid checksum");
  return out;
}

}  // namespace wux::text_extract::ooxml::zip
