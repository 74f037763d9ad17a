// Small string helpers that several command files need. They live here once, not as
// copies in each file: the release build compiles a package's files together in
// batches, where two copies of one helper would be defined twice.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"

namespace lib {

// s without leading and trailing white space, as a string of its own.
inline std::string Trim(std::string_view s) { return std::string(lib::TrimSpace(s)); }

// The parts with sep between them.
inline std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The first text that is not blank, trimmed; empty when all are.
inline std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view s = TrimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

// "1 file", "3 files".
inline std::string plural(long long n, const std::string& one, const std::string& many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace lib
