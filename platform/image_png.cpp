/*
 * Turns the bytes of a PNG into 8-bit RGBA, four bytes a pixel, rows packed top to bottom. The
 * file's size, signature and header dimensions are checked by hand first; only then does libpng
 * pull the data through read_fn from a cursor over the caller's bytes. A fault inside libpng
 * writes its text to a Fault and jumps back into decode_png, which frees the libpng structs and
 * returns that text as the error.
 */
#include <png.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/image.h"

namespace wux::platform {

Status check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return Err("the image has no pixels");
  // Each side is bounded before multiplying, so the product stays within 2^48 and cannot wrap.
  // 4096 x 4096 just passes; 4097 x 4096 is refused.
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels)
    return Err(fmt::format("the image is larger than {} pixels", kMaxImagePixels));
  return Ok();
}

namespace {

struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // `at` never passes the end, so the subtraction cannot wrap. png_error does not return, so the
  // copy runs only when all n bytes are there.
  if (n > r->bytes.size() - r->at) png_error(png, "the image data ends early");
  std::memcpy(out, r->bytes.data() + r->at, n);
  r->at += n;
}

// libpng reports faults through longjmp; the text lands here.
struct Fault {
  char text[200] = "the image could not be decoded";
};
void error_fn(png_structp png, png_const_charp msg) {
  auto* f = static_cast<Fault*>(png_get_error_ptr(png));
  std::snprintf(f->text, sizeof f->text, "the image could not be decoded: %s", msg ? msg : "unknown fault");
  png_longjmp(png, 1);
}
void warn_fn(png_structp, png_const_charp) {}

}  // namespace

Result<Image> decode_png(std::string_view bytes) {
  if (bytes.size() > kMaxImageFileBytes) return Err(fmt::format("the image file is larger than {} bytes", kMaxImageFileBytes));
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes cover the signature (8), chunk length (4), chunk type (4), width (4) and height (4),
  // so be32(20) stays in bounds.
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSig, 8) != 0) return Err("the image format is not supported");
  // The IHDR chunk comes first: its size is checked before libpng allocates anything.
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  if (std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return Err("the image could not be decoded: no header");
  WUX_TRY(check_image_size(be32(16), be32(20)));

  Fault fault;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &fault, error_fn, warn_fn);
  if (!png) return Err("the image could not be decoded");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Err("the image could not be decoded");
  }
  Reader reader{bytes, 0};
  Image img;
  // Declared before setjmp so the longjmp path frees them.
  std::vector<png_bytep> rows;
  // Must precede the calls below that can raise a fault: error_fn lands here with a nonzero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Err(std::string(fault.text));
  }
  png_set_read_fn(png, &reader, read_fn);
  png_set_user_limits(png, static_cast<png_uint_32>(kMaxImagePixels), static_cast<png_uint_32>(kMaxImagePixels));
  png_set_chunk_malloc_max(png, kMaxImageFileBytes);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
  if (depth == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Opaque alpha is added only where neither the colour type nor tRNS supplies it. A 1-bit gray
  // image thus goes to 8 bits, then three channels, then four.
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers below assume w * 4 bytes a row; a wider row would overrun img.rgba.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) png_error(png, "unexpected row layout");
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.rgba.data() + static_cast<std::size_t>(y) * w * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

}  // namespace wux::platform
