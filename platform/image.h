#pragma once
// Decoded images as RGBA pixels, with the limits every decoder keeps: the file's size first,
// then the pixel count that the header names, before any pixel is decoded.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wux::platform {

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

inline constexpr std::size_t kMaxImageFileBytes = 32u << 20;
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;

// The refusal for a header whose size is over the limit (or zero).
Status check_image_size(std::uint64_t width, std::uint64_t height);

// PNG through libpng: what the simulation decodes, and the fallback of every backend.
Result<Image> decode_png(std::string_view bytes);

}  // namespace wux::platform
