// Small cryptographic helpers of the local platform.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace local {

// Base64url without padding.
std::string Base64URL(std::string_view bytes);
// Equal length and equal bytes; for equal lengths every byte is looked at, whatever
// the earlier ones were, so the time taken tells nothing about where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// n bytes from the secure random source.
lib::Result<std::string> RandomBytes(std::size_t n);
// A random version-4 UUID, 36 lower-case characters with hyphens.
lib::Result<std::string> NewUUIDv4();

}  // namespace local
