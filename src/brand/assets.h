// The PNG bytes of the two brand masks, built into the program from src/brand/assets.
#pragma once

#include <string_view>

namespace brand::assets {

std::string_view MarkPNG();      // 488 x 488, 8-bit grey
std::string_view WordmarkPNG();  // 384 x 80, 8-bit grey

}  // namespace brand::assets
