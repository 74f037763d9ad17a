#include "ui/bytes.h"

#include <fmt/format.h>

namespace ui {

std::string HumanBytes(std::int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  // Pick the unit on the integer count so that rounding of the printed decimal never
  // moves a value into the next unit (1048575 bytes is "1024.0 KB", never "1.0 MB").
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

}  // namespace ui
