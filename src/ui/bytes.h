// Byte counts for people: "0 B", "512 B", "1.5 KB", "1.0 MB".
#pragma once

#include <cstdint>
#include <string>

namespace ui {

// "0 B" for zero or less; the exact count and " B" below 1024; otherwise the count in
// the largest power of 1024 that leaves a whole part below 1024, with one decimal and
// the unit letter (K, M, G, T, P, E) before "B".
std::string HumanBytes(std::int64_t n);

}  // namespace ui
