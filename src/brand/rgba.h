// Pictures stored in the program as text: standard base64, and a PNG decoded to 8-bit
// straight RGBA.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace brand {

// W x H pixels in row order, four bytes each (R, G, B, A; colour not premultiplied).
struct RGBA8 {
  int W = 0;
  int H = 0;
  std::vector<std::uint8_t> Pix;
};

// Standard base64 with its "=" padding; any other byte, a missing or misplaced pad, or
// a length that is not a multiple of 4 is an error.
lib::Result<std::string> DecodeBase64Std(std::string_view text);
// Any PNG as 8-bit RGBA; the decoder's message on failure. Pictures above 4096 x 4096
// are refused: only the program's own pictures come here, and those are small.
lib::Result<RGBA8> DecodePNGRGBA(std::string_view png);

}  // namespace brand
