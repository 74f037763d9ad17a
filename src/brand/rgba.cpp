/*
 * Decodes base64 text and PNG images from memory into plain bytes. The two functions are
 * independent of each other, and both return a failure with a prefixed message instead of partial
 * output.
 */
#include "brand/rgba.h"

#include <png.h>

#include <array>
#include <cstring>

namespace brand {

lib::Result<std::string> DecodeBase64Std(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Unpadded text is refused here, while empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return lib::Fail(lib::Err("base64: length is not a multiple of 4"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only at the end of the last group, never in its first two places.
        if (!last || k < 2) return lib::Fail(lib::Err("base64: misplaced padding"));
        ++pads;
        continue;
      }
      if (pads > 0) return lib::Fail(lib::Err("base64: data after padding"));
      auto at = kAlphabet.find(c);
      if (at == std::string_view::npos) return lib::Fail(lib::Err("base64: illegal character"));
      v[static_cast<std::size_t>(k)] = static_cast<int>(at);
    }
    // Joins four 6-bit values into 24 bits, with padding places left at zero. "TWE=" gives 19, 22,
    // 4 and 0, so n is 0x4D6100; its one pad drops the last byte and leaves "Ma".
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

lib::Result<RGBA8> DecodePNGRGBA(std::string_view png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string msg = image.message;
    png_image_free(&image);
    return lib::Fail(lib::Err("png: " + msg));
  }
  // Checked before the pixel buffer is allocated, which limits it to 4096 * 4096 * 4 bytes.
  // Leaving before the read is finished means the image must be freed here.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return lib::Fail(lib::Err("png: picture size out of range"));
  }
  // Must be set before the size is computed, since PNG_IMAGE_SIZE depends on it; libpng converts
  // the source to this format.
  image.format = PNG_FORMAT_RGBA;
  RGBA8 out;
  out.W = static_cast<int>(image.width);
  out.H = static_cast<int>(image.height);
  out.Pix.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, as the W * H * 4 layout needs. On success
  // libpng releases its own state.
  if (!png_image_finish_read(&image, nullptr, out.Pix.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return lib::Fail(lib::Err("png: " + msg));
  }
  return out;
}

}  // namespace brand
