// Whether a path is in its cleaned form already, read without building anything.
#pragma once

#include <string_view>

namespace lib {

// No empty, "." or ".." element and no trailing "/" (the root alone excepted): what
// lexical cleaning gives back unchanged. Most paths a command meets are like this, and
// cleaning them through std::filesystem costs an allocation per element.
bool IsCleanPath(std::string_view p);

}  // namespace lib
