// Random version-4 UUIDs from the operating system's secure source. They never
// depend on a run's seed.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "lib/error.h"

namespace generator {

// Fills the bytes from the secure random source; replaceable for tests.
extern std::function<lib::Error(std::span<unsigned char>)> secure_random;

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex, y one of 8, 9, a, b.
lib::Result<std::string> NewUUIDv4();

}  // namespace generator
