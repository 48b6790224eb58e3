#pragma once
// Fixed-width fields read out of a byte buffer: the little-endian numbers of the binary
// formats (compound files, Word and BIFF8 streams, ZIP records), and a word in the
// machine's own order for looking at eight bytes at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wux::bytes {

// The caller has checked that the field lies within `b`.
inline std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}
inline std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// Eight bytes as one word in the machine's order: for masks that ask the same of every byte
// (is any above 0x7F?), where the order does not matter.
inline std::uint64_t word8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace wux::bytes
